// The virtual modem's line inside TLS: box keys and their files, two modems with
// pinned keys, a key that is not the pinned one, the line lent to a child through
// the relay, and callers in their handshake within the limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "modem/vmodem.h"
#include "modem/vmodem_dte.h"
#include "platform/clock.h"
#include "platform/tls_line.h"

namespace tolvara {
namespace {

using test_common::FreePort;

class VModemTlsTest : public ::testing::Test {
 protected:
  VModemTlsTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vmodem-tls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    a_ = Key("A.KEY");
    b_ = Key("B.KEY");
  }
  ~VModemTlsTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<tls::Identity> Key(const std::string& name) {
    std::string fingerprint, error;
    EXPECT_TRUE(tls::MakeKey(Path(name), &fingerprint, &error)) << error;
    auto id = tls::Identity::Load(Path(name), &error);
    EXPECT_TRUE(id) << error;
    EXPECT_EQ(id->fingerprint(), fingerprint);
    return id;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A modem with key `id` listening on `port` (0: none); it knows the keys in
  // `known` and logs into log_.
  VModemOptions Options(const tls::Identity& id, int port,
                        std::vector<std::string> known) {
    VModemOptions o = LineOptions(port ? Addr(port) : "", &book_);
    o.security.identity = &id;
    o.security.known_key = [known](const std::string& f) {
      return std::find(known.begin(), known.end(), f) != known.end();
    };
    o.log = [this](const std::string& line) { log_ += line + "\n"; };
    return o;
  }

  // Polls both modems (a TLS handshake needs both ends) until `text` has come
  // to `until`'s computer, or about two seconds have passed.
  static void PollBoth(Dte& one, Dte& two, Dte& until, const std::string& text) {
    for (int i = 0; i < 200 && until.got.find(text) == std::string::npos; ++i) {
      one.Drain();
      two.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A calls B ("222", B's key pinned) and B answers: both CONNECTed.
  void Connect(Dte& a, Dte& b) {
    a.Send("ATDT222\r");
    PollBoth(a, b, b, "RING");
    ASSERT_NE(b.got.find("RING"), std::string::npos) << log_;
    b.Send("ATA\r");
    PollBoth(a, b, a, "CONNECT 38400\r\n");
    ASSERT_NE(a.got.find("CONNECT"), std::string::npos) << log_;
    a.got.clear();
    b.got.clear();
  }

  SystemClock clock_;
  PhoneBook book_;
  std::filesystem::path dir_;
  std::unique_ptr<tls::Identity> a_, b_;
  std::string log_;
};

TEST(TlsKeyTest, FingerprintTexts) {
  const std::string hex(64, 'a');
  struct Case { std::string text, want; } cases[] = {
      {"SHA256:" + hex, "SHA256:" + hex},
      {"sha256:" + std::string(64, 'A'), "SHA256:" + hex},
      {"SHA256:" + std::string("aa:") + std::string(62, 'a'), "SHA256:" + hex},
      {"SHA256:" + std::string(63, 'a'), ""},
      {"SHA256:" + std::string(63, 'a') + "g", ""},
      {"MD5:" + hex, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tls::NormaliseFingerprint(c.text), c.want) << c.text;
}

TEST_F(VModemTlsTest, KeyFileIsTheOwnersAloneAndNeverReplaced) {
  struct stat st{};
  ASSERT_EQ(stat(Path("A.KEY").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string fingerprint, error;
  EXPECT_FALSE(tls::MakeKey(Path("A.KEY"), &fingerprint, &error));
  EXPECT_TRUE(tls::FingerprintOfFile(Path("A.KEY"), &fingerprint, &error)) << error;
  EXPECT_EQ(fingerprint, a_->fingerprint());

  chmod(Path("A.KEY").c_str(), 0640);
  EXPECT_FALSE(tls::Identity::Load(Path("A.KEY"), &error));
  EXPECT_NE(error.find("permissions 0640"), std::string::npos) << error;
}

TEST_F(VModemTlsTest, PinnedCallDataAndTheLineLentToAChild) {
  const int port_b = FreePort();
  book_.Add("222", Addr(port_b));
  book_.Pin("222", b_->fingerprint());
  Dte a(clock_, Options(*a_, 0, {}));
  Dte b(clock_, Options(*b_, port_b, {a_->fingerprint()}));
  Connect(a, b);
  EXPECT_TRUE(a.modem.secure_call());
  EXPECT_EQ(b.modem.peer_fingerprint(), a_->fingerprint());
  EXPECT_EQ(a.modem.peer_fingerprint(), b_->fingerprint());
  a.Send("hello");
  EXPECT_EQ(b.ReadBytes(5), "hello");

  // The transfer program's line: a plain socket whose bytes go through TLS.
  // What the child leaves unread is read by the modem afterwards.
  b.Send("0123456789");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.modem.Deinit();
  const int child = a.modem.LineDescriptor();
  ASSERT_GE(child, 0);
  char buf[4] = {};
  ASSERT_EQ(read(child, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_EQ(write(child, "from child", 10), 10);
  // The socket pair keeps no count: a watch on a stalled transfer reads the
  // relay's, which counts a piece once it has passed it on (10 bytes each way).
  std::optional<std::uint64_t> carried;
  for (int i = 0; i < 500; ++i) {
    carried = a.modem.LineBytesCarried();
    if (!carried || *carried >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(*carried, 20u);
  std::string error;
  ASSERT_TRUE(a.modem.Init(&error)) << error;
  EXPECT_EQ(b.ReadBytes(10), "from child");
  EXPECT_EQ(a.ReadBytes(6), "456789");
}

// Both ends lent to children that stream at once, both ways, more than the
// relays hold (their buffers fill, wrap and drain many times): every byte
// arrives, in order.
TEST_F(VModemTlsTest, ChildrenOnBothEndsStreamBothWaysAtOnce) {
  const int port_b = FreePort();
  book_.Add("222", Addr(port_b));
  book_.Pin("222", b_->fingerprint());
  Dte a(clock_, Options(*a_, 0, {}));
  Dte b(clock_, Options(*b_, port_b, {a_->fingerprint()}));
  Connect(a, b);
  a.modem.Deinit();
  b.modem.Deinit();
  const int child_a = a.modem.LineDescriptor(), child_b = b.modem.LineDescriptor();
  ASSERT_GE(child_a, 0);
  ASSERT_GE(child_b, 0);
  constexpr std::size_t kTotal = 3 * 1000 * 1000 + 17;
  auto byte_at = [](std::size_t i, int seed) {
    return static_cast<std::uint8_t>((i * 131 + i / 251 + static_cast<std::size_t>(seed)) & 0xff);
  };
  auto write_all = [&](int fd, int seed) {
    std::vector<std::uint8_t> piece(7000);
    for (std::size_t sent = 0; sent < kTotal;) {
      std::size_t n = std::min(piece.size(), kTotal - sent);
      for (std::size_t k = 0; k < n; ++k) piece[k] = byte_at(sent + k, seed);
      ssize_t w = write(fd, piece.data(), n);
      if (w <= 0) return;
      sent += static_cast<std::size_t>(w);
    }
  };
  // The first position where the stream differs from what was written; kTotal
  // when all of it came.
  auto read_all = [&](int fd, int seed) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t got = 0;
    while (got < kTotal) {
      ssize_t n = read(fd, buf.data(), std::min(buf.size(), kTotal - got));
      if (n <= 0) return got;
      for (ssize_t k = 0; k < n; ++k)
        if (buf[static_cast<std::size_t>(k)] != byte_at(got + static_cast<std::size_t>(k), seed))
          return got + static_cast<std::size_t>(k);
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  std::thread a_writes([&] { write_all(child_a, 1); });
  std::thread b_writes([&] { write_all(child_b, 2); });
  std::size_t at_a = 0;
  std::thread a_reads([&] { at_a = read_all(child_a, 2); });
  EXPECT_EQ(read_all(child_b, 1), kTotal);
  a_reads.join();
  EXPECT_EQ(at_a, kTotal);
  a_writes.join();
  b_writes.join();
  EXPECT_EQ(a.modem.LineBytesCarried(), 2 * kTotal);
}

TEST_F(VModemTlsTest, AKeyThatIsNotThePinnedOneIsNoCarrierAndNoRing) {
  const int port_b = FreePort();
  book_.Add("222", Addr(port_b));
  book_.Pin("222", a_->fingerprint());  // not B's key
  Dte a(clock_, Options(*a_, 0, {}));
  Dte b(clock_, Options(*b_, port_b, {a_->fingerprint()}));
  a.Send("ATDT222\r");
  PollBoth(a, b, a, "NO CARRIER");
  PollBoth(a, b, b, "never");  // b sees the caller's refusal
  EXPECT_NE(a.got.find("NO CARRIER"), std::string::npos) << a.got;
  EXPECT_NE(log_.find("vmodem: 222: Schluessel " + b_->fingerprint() + " ist nicht der von 222"),
            std::string::npos) << log_;
  b.Drain();
  EXPECT_EQ(b.got.find("RING"), std::string::npos);
  EXPECT_NE(log_.find("vmodem: Fremder von 127.0.0.1"), std::string::npos) << log_;
}

TEST_F(VModemTlsTest, SilentCallersTakeNoLineAndOneAddressHasItsLimit) {
  const int port_b = FreePort();
  VModemOptions o = Options(*b_, port_b, {});
  o.security.handshake_ms = 1000;
  o.security.max_per_address = 2;
  Dte b(clock_, std::move(o));
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_b));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    silent.push_back(s);
    b.Drain();
  }
  EXPECT_TRUE(b.modem.listening());
  // The third is refused at once, the first two after their handshake time.
  char c;
  EXPECT_LE(recv(silent[2], &c, 1, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  b.Drain();
  EXPECT_LE(recv(silent[0], &c, 1, 0), 0);
  EXPECT_EQ(b.got.find("RING"), std::string::npos);
  EXPECT_TRUE(b.modem.listening());
  EXPECT_NE(log_.find("too many handshakes from this address"), std::string::npos) << log_;
  auto strangers = b.modem.TakeStrangers();
  EXPECT_EQ(strangers["127.0.0.1"].refused, 3);
  for (int s : silent) close(s);
}

// Addresses as on the internet: a modem listening on all IPv6 (and IPv4)
// addresses is reached at an IPv6 literal and at 127.0.0.1; a name that does
// not resolve is NO CARRIER with the reason in the log.
TEST_F(VModemTlsTest, AllAddressesIpv6LiteralsAndNamesThatDoNotResolve) {
  const int port = FreePort();
  book_.Add("6", "[::1]:" + std::to_string(port));
  book_.Add("4", "127.0.0.1:" + std::to_string(port));
  book_.Add("9", "nosuchbox.invalid:6401");
  Dte b(clock_, LineOptions("[::]:" + std::to_string(port), &book_));
  VModemOptions o = LineOptions("", &book_);
  o.log = [this](const std::string& line) { log_ += line + "\n"; };
  Dte a(clock_, std::move(o));
  for (const char* number : {"6", "4"}) {
    a.Send(std::string("ATDT") + number + "\r");
    PollBoth(a, b, b, "RING");
    EXPECT_NE(b.got.find("RING"), std::string::npos) << number;
    a.Send("ATH\r");  // a character aborts the dial; the ringing stops
    PollBoth(a, b, a, "NO CARRIER");
    a.got.clear();
    b.got.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.Drain();
    b.got.clear();
  }
  a.Send("ATDT9\r");
  EXPECT_NE(a.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  EXPECT_NE(log_.find("vmodem: 9: nosuchbox.invalid: "), std::string::npos) << log_;
}

}  // namespace
}  // namespace tolvara
