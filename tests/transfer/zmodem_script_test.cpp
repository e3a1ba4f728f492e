// The shipped ZMODEM.BAT with real lrzsz: two boxes joined by a socket pair, each
// running ZmodemTransfer, the line handed over as an inherited descriptor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "transfer/zmodem.h"
#include "zmodem_fixture.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// One box: its directories with ZMODEM.BAT, and the transfer module.
struct Box {
  Box(const fs::path& root, int line_fd)
      : clock(DateTime{2020, 1, 1, 12, 0, 0, 0, 0}),
        line(line_fd),
        report(clock, [this](std::string_view l) { log.emplace_back(l); }),
        exec(runner, console, [this](std::string_view l) { log.emplace_back(l); }, ""),
        zmodem(exec, line, clock, report, [this](std::string_view l) { log.emplace_back(l); }) {
    fs::create_directories(root / "IO");
    fs::copy_file(fs::path(TL_SOURCE_DIR) / "examples" / "ZMODEM.BAT", root / "ZMODEM.BAT",
                  fs::copy_options::overwrite_existing);
    io = (root / "IO").string() + "/";
    ZmodemSettings s;
    s.tolvara_path = root.string() + "/";
    s.net_io_path = io;
    s.dsz_log_file = io + "DSZ.LOG";
    zmodem.Start(s);
  }
  std::vector<std::string> DszLines() const {
    std::vector<std::string> lines;
    std::string text = ReadFile(io + "DSZ.LOG"), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    return lines;
  }

  FakeClock clock;
  FakeConsole console;
  SystemProcessRunner runner;
  RecordingLine line;
  std::vector<std::string> log;
  SysopReport report;
  ProgramRunner exec;
  ZmodemTransfer zmodem;
  std::string io;
  bool send_ok = false, receive_ok = false;
};

std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<std::string> Words(const std::string& line) { return DszLogWords(line); }

class ZmodemScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ScratchDir("zscript");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // In the program the line's number is above 9 (the log, the message base and
    // the listener come first), which a shell cannot redirect: the same here.
    for (int i = 0; i < 2; ++i) {
      fds_[i] = ::fcntl(pair[i], F_DUPFD_CLOEXEC, 20);
      ::close(pair[i]);
      ASSERT_GE(fds_[i], 20);
    }
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    fs::remove_all(root_);
  }
  fs::path root_;
  int fds_[2] = {-1, -1};
};

TEST_F(ZmodemScriptTest, PacketTravelsAndBothSidesLogIt) {
  Box ac(root_ / "AC", fds_[0]);
  Box hb(root_ / "HB", fds_[1]);
  const std::string packet = RandomBytes(300000);
  WriteFile(ac.io + "AC--HB--.ZIP", packet);
  WriteFile(hb.io + "AC--HB--.ZIP", "a leftover of an earlier call");

  int sent = -1, received = -1;
  std::thread sender([&] {
    sent = ac.zmodem.Transfer(TransferDirection::kSend, 'Z', ac.io + "AC--HB--.ZIP", "", true,
                              &ac.send_ok, &ac.receive_ok);
  });
  received = hb.zmodem.Transfer(TransferDirection::kReceive, 'Z', "", hb.io + "AC--HB--.ZIP",
                                true, &hb.send_ok, &hb.receive_ok);
  sender.join();

  EXPECT_EQ(sent, 0);
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(ac.send_ok);
  EXPECT_TRUE(hb.receive_ok);
  EXPECT_EQ(ReadFile(hb.io + "AC--HB--.ZIP"), packet);
  EXPECT_TRUE(fs::exists(ac.io + "zmodem.ok"));
  EXPECT_TRUE(fs::exists(hb.io + "zmodem.ok"));

  auto out = ac.DszLines(), in = hb.DszLines();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  auto w = Words(out[0]);
  ASSERT_GE(w.size(), 11u);
  EXPECT_EQ(w[0], "Z");
  EXPECT_EQ(w[1], "300000");
  EXPECT_EQ(w[10], "AC--HB--.ZIP");
  w = Words(in[0]);
  ASSERT_GE(w.size(), 11u);
  EXPECT_EQ(w[0], "R");
  EXPECT_EQ(w[1], "300000");
  EXPECT_EQ(w[10], "AC--HB--.ZIP");
  // Nothing else of the receiver's work stays in the exchange directory.
  for (const auto& e : fs::directory_iterator(hb.io))
    EXPECT_NE(e.path().filename().string().rfind(".rz", 0), 0u) << e.path();
}

// The sending box dies in the middle: the receiver logs "E", leaves no marker, and
// neither the partial file nor the earlier leftover passes for the packet.
TEST_F(ZmodemScriptTest, PeerKilledMidTransferGivesErrorLine) {
  Box hb(root_ / "HB", fds_[1]);
  WriteFile(hb.io + "AC--HB--.ZIP", "a leftover of an earlier call");
  const fs::path src = root_ / "big" / "AC--HB--.ZIP";
  fs::create_directories(src.parent_path());
  WriteFile(src.string(), RandomBytes(64 << 20));

  pid_t sz = ::fork();
  ASSERT_GE(sz, 0);
  if (sz == 0) {
    ::setpgid(0, 0);
    ::dup2(fds_[0], 0);
    ::dup2(fds_[0], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::chdir(src.parent_path().c_str());
    ::execlp("sz", "sz", "-b", "-q", "AC--HB--.ZIP", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds_[0]);
  fds_[0] = -1;

  // Kill the sender once the receiver has written part of the file.
  std::thread killer([&] {
    for (int i = 0; i < 3000; ++i) {
      bool partial = false;
      std::error_code ec;
      for (const auto& d : fs::directory_iterator(hb.io, ec)) {
        if (d.path().filename().string().rfind(".rz", 0) != 0) continue;
        for (const auto& f : fs::directory_iterator(d.path(), ec))
          if (fs::file_size(f.path(), ec) > 0) partial = true;
      }
      if (partial) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(sz, SIGKILL);
  });
  int received = hb.zmodem.Transfer(TransferDirection::kReceive, 'Z', "",
                                    hb.io + "AC--HB--.ZIP", true, &hb.send_ok, &hb.receive_ok);
  killer.join();
  ::waitpid(sz, nullptr, 0);

  EXPECT_FALSE(hb.receive_ok);
  EXPECT_NE(received, 0);
  EXPECT_FALSE(fs::exists(hb.io + "zmodem.ok"));
  EXPECT_FALSE(fs::exists(hb.io + "AC--HB--.ZIP"));
  auto in = hb.DszLines();
  ASSERT_FALSE(in.empty());
  auto w = Words(in.back());
  ASSERT_GE(w.size(), 11u);
  EXPECT_EQ(w[0], "E");
  EXPECT_EQ(w[10], "AC--HB--.ZIP");
}

// A telephone line between two boxes that drops once `cut_after` bytes went
// one way (from the sender when `forward`, else back from the receiver); -1 never.
// It counts what went each way.
class DroppingLine {
 public:
  DroppingLine(long cut_after, bool forward) : cut_after_(cut_after), forward_(forward) {
    for (int side = 0; side < 2; ++side) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      box_fd_[side] = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 20);  // above 9, as in the program
      ::close(pair[0]);
      relay_fd_[side] = pair[1];
    }
    relay_ = std::thread([this] { Relay(); });
  }
  ~DroppingLine() {
    stop_ = true;
    relay_.join();
    for (int fd : box_fd_) ::close(fd);
    Drop();
  }
  int sender_fd() const { return box_fd_[0]; }
  int receiver_fd() const { return box_fd_[1]; }
  // Bytes that went from the sender to the receiver and back; call after the
  // transfer.
  long sent(int from) const { return moved_[from]; }

 private:
  void Drop() {
    for (int& fd : relay_fd_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void Relay() {
    char buf[4096];
    while (!stop_ && relay_fd_[0] >= 0) {
      pollfd p[2] = {{relay_fd_[0], POLLIN, 0}, {relay_fd_[1], POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int from = 0; from < 2 && relay_fd_[0] >= 0; ++from) {
        if ((p[from].revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = ::read(relay_fd_[from], buf, sizeof buf);
        if (n <= 0) continue;
        const bool counted = (from == 0) == forward_;
        long pass = n;
        if (counted && cut_after_ >= 0 && moved_[from] + pass >= cut_after_)
          pass = cut_after_ - moved_[from];
        if (pass > 0 && ::write(relay_fd_[1 - from], buf, static_cast<std::size_t>(pass)) > 0)
          moved_[from] += pass;
        if (pass < n || (counted && moved_[from] == cut_after_)) Drop();
      }
    }
  }

  long cut_after_;
  bool forward_;
  int box_fd_[2] = {-1, -1};
  int relay_fd_[2] = {-1, -1};
  std::atomic<long> moved_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

struct Outcome {
  bool sent = false, received = false;
  std::string packet;  // what the receiver holds under the packet's name
  long forward = 0, back = 0;
};

// The packet from AC to HB over a line dropping as given, on the boxes' own
// directories (what an earlier call left stays).
Outcome TransferOver(const fs::path& root, const std::string& packet, long cut_after,
                     bool forward) {
  Outcome o;
  DroppingLine line(cut_after, forward);
  Box ac(root / "AC", line.sender_fd());
  Box hb(root / "HB", line.receiver_fd());
  WriteFile(ac.io + "AC--HB--.ZIP", packet);
  std::thread sender([&] {
    ac.zmodem.Transfer(TransferDirection::kSend, 'Z', ac.io + "AC--HB--.ZIP", "", true,
                       &ac.send_ok, &ac.receive_ok);
  });
  hb.zmodem.Transfer(TransferDirection::kReceive, 'Z', "", hb.io + "AC--HB--.ZIP", true,
                     &hb.send_ok, &hb.receive_ok);
  sender.join();
  o.sent = ac.send_ok;
  o.received = hb.receive_ok;
  if (fs::exists(hb.io + "AC--HB--.ZIP")) o.packet = ReadFile(hb.io + "AC--HB--.ZIP");
  o.forward = line.sent(0);
  o.back = line.sent(1);
  return o;
}

// The line drops at every block of a transfer, either way, and near its end at
// every few bytes: the sender never takes the packet for sent (and so never
// erases what it holds for the receiver) unless the receiver has all of it, the
// receiver never keeps part of it under its name, and the next call brings it.
TEST_F(ZmodemScriptTest, LineDroppedAnywhereLosesNoPacket) {
  ::close(fds_[0]);
  ::close(fds_[1]);
  fds_[0] = fds_[1] = -1;
  const std::string packet = RandomBytes(12000);
  const Outcome whole = TransferOver(root_ / "whole", packet, -1, true);
  ASSERT_TRUE(whole.sent && whole.received);
  ASSERT_EQ(whole.packet, packet);

  for (const bool forward : {true, false}) {
    const long total = forward ? whole.forward : whole.back;
    std::vector<long> cuts;
    for (long k = 0; k < total; k += 1024) cuts.push_back(k);
    for (long k = std::max(0L, total - 96); k < total; k += 8) cuts.push_back(k);
    for (long cut : cuts) {
      SCOPED_TRACE((forward ? "to the receiver after " : "back to the sender after ") +
                   std::to_string(cut) + " of " + std::to_string(total) + " bytes");
      const fs::path root = root_ / ((forward ? "f" : "b") + std::to_string(cut));
      const Outcome o = TransferOver(root, packet, cut, forward);
      if (o.sent) {
        EXPECT_TRUE(o.received);
      }
      EXPECT_EQ(o.packet, o.received ? packet : "");
      // The next call, on what this one left behind.
      const Outcome next = TransferOver(root, packet, -1, true);
      EXPECT_TRUE(next.sent && next.received);
      EXPECT_EQ(next.packet, packet);
    }
  }
}

TEST_F(ZmodemScriptTest, ScriptRefusesWhatItCannotDo) {
  Box ac(root_ / "AC", fds_[0]);
  // lrzsz has no protocol for both directions at once; a missing file cannot go.
  WriteFile(ac.io + "AC--HB--.ZIP", "x");
  ac.zmodem.Transfer(TransferDirection::kBoth, 'Z', ac.io + "AC--HB--.ZIP",
                     ac.io + "HB--AC--.ZIP", false, &ac.send_ok, &ac.receive_ok);
  EXPECT_FALSE(ac.send_ok);
  EXPECT_FALSE(ac.receive_ok);
  EXPECT_FALSE(fs::exists(ac.io + "zmodem.ok"));
  auto lines = ac.DszLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Words(lines[0])[0], "E");
}

}  // namespace
}  // namespace tolvara
