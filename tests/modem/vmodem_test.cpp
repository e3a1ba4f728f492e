// The virtual modem on loopback: two (or three) modems calling each other, plain
// TCP programs on either end, the escape, hang-ups, handing the line over, and
// the modem dialogue running on top of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "modem/modem_fixture.h"
#include "modem/vmodem.h"
#include "modem/vmodem_dte.h"
#include "platform/clock.h"

namespace tolvara {
namespace {

using test_common::FreePort;
using namespace std::string_literals;

class VModemTest : public ::testing::Test {
 protected:
  VModemTest() : port_a_(FreePort()), port_b_(FreePort()) {
    book_.Add("111", Addr(port_a_));
    book_.Add("222", Addr(port_b_));
  }
 public:
  // A calls B and B answers; A reports CONNECT only after the answer.
  void Connect(Dte& a, Dte& b) {
    a.Send("ATDT222\r");
    ASSERT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
    a.Drain();
    EXPECT_EQ(a.got.find("CONNECT"), std::string::npos) << a.got;
    EXPECT_EQ(a.modem.StateName(), "dialling");
    b.Send("ATA\r");
    ASSERT_NE(b.ReadUntil("CONNECT 38400\r\n").find("CONNECT"), std::string::npos);
    ASSERT_NE(a.ReadUntil("CONNECT 38400\r\n").find("CONNECT 38400"), std::string::npos);
  }

 protected:
  SystemClock clock_;
  PhoneBook book_;
  int port_a_, port_b_;
};

// A caller without a modem: a plain TCP connection to a vmodem's line address.
// Returns the socket, or -1 when the connection was refused.
int ConnectPlainCaller(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST_F(VModemTest, CommandsEchoAndRegisters) {
  Dte a(clock_, "", &book_);
  a.Send("\rATE1 M1 L2 S2=0 S7=30\r");
  EXPECT_EQ(a.ReadUntil("OK\r\n"), "\rATE1 M1 L2 S2=0 S7=30\r\r\nOK\r\n");
  a.Send("ATS2?S7?\r");
  EXPECT_EQ(a.ReadUntil("OK\r\n"), "ATS2?S7?\r\r\n000\r\n\r\n030\r\n\r\nOK\r\n");
  a.Send("ATE0 J\r");
  EXPECT_EQ(a.ReadUntil("ERROR\r\n"), "ATE0 J\r\r\nERROR\r\n");
  a.Send("AT\r");
  EXPECT_EQ(a.ReadUntil("OK\r\n"), "\r\nOK\r\n");  // E0 was done before the error
  a.Send("ATZ V0\r");
  EXPECT_EQ(a.ReadUntil("OK\r\n"), "\r\nOK\r\n");  // Z ends the line
  a.Send("ATV0\r");
  EXPECT_EQ(a.ReadUntil("\r0\r"), "ATV0\r0\r");
}

TEST_F(VModemTest, CallAnswerDataBothWaysEscapeAndHangUp) {
  Dte a(clock_, Addr(port_a_), &book_);
  Dte b(clock_, Addr(port_b_), &book_);
  Connect(a, b);
  EXPECT_TRUE(a.modem.Status().carrier_detect);
  EXPECT_TRUE(b.modem.Status().carrier_detect);

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  a.Send(all + all);
  EXPECT_EQ(b.ReadBytes(512), all + all);
  b.Send(all);
  EXPECT_EQ(a.ReadBytes(256), all);

  // The escape with the guard time (S12 = 5: 100 ms) before and after.
  a.Send("+++");  // too soon after the data: no escape
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(a.modem.StateName(), "online");
  EXPECT_EQ(b.ReadBytes(3), "+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a.Send("+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(a.ReadUntil("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(a.modem.StateName(), "online command");
  EXPECT_TRUE(a.modem.Status().carrier_detect);

  // Back online, then hang up: the other side loses the carrier.
  a.Send("ATO\r");
  std::string online = a.ReadUntil("CONNECT 38400");
  EXPECT_NE(online.find("CONNECT 38400"), std::string::npos) << online;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a.Send("+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a.ReadUntil("OK\r\n");
  a.Send("ATH\r");
  EXPECT_NE(a.ReadUntil("OK\r\n").find("OK"), std::string::npos);
  EXPECT_NE(b.ReadUntil("NO CARRIER\r\n").find("+++\r\nNO CARRIER"), std::string::npos);
  EXPECT_FALSE(b.modem.Status().carrier_detect);
  EXPECT_FALSE(a.modem.Status().carrier_detect);
}

TEST_F(VModemTest, ThirdCallerAndOffHookGetBusy) {
  Dte a(clock_, Addr(port_a_), &book_);
  Dte b(clock_, Addr(port_b_), &book_);
  Dte c(clock_, "", &book_);
  Connect(a, b);
  c.Send("ATDP222\r");
  EXPECT_NE(c.ReadUntil("BUSY\r\n").find("BUSY"), std::string::npos);

  // A DTR drop hangs up; both sides report NO CARRIER.
  a.modem.SetDtr(false);
  EXPECT_NE(a.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  EXPECT_NE(b.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);

  // Off hook: callers are refused; back on hook they ring again.
  b.Send("ATH1\r");
  b.ReadUntil("OK\r\n");
  c.Send("ATDP222\r");
  EXPECT_NE(c.ReadUntil("BUSY\r\n").find("BUSY"), std::string::npos);
  b.Send("ATH0\r");
  b.ReadUntil("OK\r\n");
  c.Send("ATDP222\r");
  EXPECT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
  b.Send("ATA\r");
  EXPECT_NE(c.ReadUntil("CONNECT").find("CONNECT"), std::string::npos);
}

TEST_F(VModemTest, UnknownNumberAndNothingListening) {
  Dte c(clock_, "", &book_);
  c.Send("ATDP999\r");
  EXPECT_NE(c.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  c.Send("ATDP" + Addr(FreePort()) + "\r");  // refused
  EXPECT_NE(c.ReadUntil("BUSY\r\n").find("BUSY"), std::string::npos);
}

TEST_F(VModemTest, NoAnswerWhenTheConnectionIsNotMadeInS7) {
  // A listener whose queue is full takes no more connections.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(l, 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fill;
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(s);
  }
  Dte c(clock_, "", &book_);
  c.Send("ATS7=1DP127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\r");
  std::string got = c.ReadUntil("\r\n\r\n") + c.ReadUntil("NO ANSWER\r\n");
  EXPECT_NE(got.find("NO ANSWER"), std::string::npos) << got;
  for (int s : fill) close(s);
  close(l);
}

TEST_F(VModemTest, PlainTcpCallerAndAutoAnswerDropBytesBeforeTheAnswer) {
  Dte b(clock_, Addr(port_b_), &book_);
  b.Send("ATS0=1\r");
  b.ReadUntil("OK\r\n");
  int s = ConnectPlainCaller(port_b_);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, "early", 5, 0), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(b.ReadUntil("CONNECT 38400\r\n").find("RING\r\n\r\nCONNECT 38400"), std::string::npos);
  ASSERT_EQ(send(s, "late", 4, 0), 4);
  EXPECT_EQ(b.ReadBytes(4), "late");
  b.Send("pong");
  char buf[8] = {};
  EXPECT_EQ(recv(s, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  close(s);
  EXPECT_NE(b.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
}

TEST_F(VModemTest, RingingCallSurvivesTheResetAndInitOfAStartingBox) {
  Dte b(clock_, Addr(port_b_), &book_);
  int s = ConnectPlainCaller(port_b_);  // the moment the line is there
  ASSERT_GE(s, 0);
  EXPECT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
  // What a box sends while it starts: DTR toggle, reset, init, on hook.
  b.modem.SetDtr(false);
  b.modem.SetDtr(true);
  for (const char* cmd : {"ATZ\r", "ATE1 V1 S0=0\r", "ATH0\r"}) {
    b.Send(cmd);
    EXPECT_NE(b.ReadUntil("OK\r\n").find("OK"), std::string::npos) << cmd;
    EXPECT_EQ(b.modem.StateName(), "ringing") << cmd;
  }
  b.Send("ATA\r");
  EXPECT_NE(b.ReadUntil("CONNECT 38400\r\n").find("CONNECT"), std::string::npos);
  ASSERT_EQ(send(s, "hello", 5, 0), 5);
  EXPECT_EQ(b.ReadBytes(5), "hello");
  close(s);
  EXPECT_NE(b.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);

  // Going off hook ends a ringing call: the caller hears the line close.
  s = ConnectPlainCaller(port_b_);
  ASSERT_GE(s, 0);
  EXPECT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
  b.Send("ATH1\r");
  b.ReadUntil("OK\r\n");
  EXPECT_EQ(b.modem.StateName(), "off hook");
  char buf[4];
  EXPECT_LE(recv(s, buf, sizeof buf, 0), 0);
  close(s);
}

TEST_F(VModemTest, ReleasedLineIsTheChildsAndTakenOverCallsWork) {
  Dte a(clock_, Addr(port_a_), &book_);
  Dte b(clock_, Addr(port_b_), &book_);
  Connect(a, b);
  int fd = b.modem.LineDescriptor();
  ASSERT_GE(fd, 0);
  b.modem.Deinit();  // the transfer program runs: the call stays, nothing is read
  a.Send("for the child");
  char buf[32] = {};
  EXPECT_EQ(recv(fd, buf, 13, MSG_WAITALL), 13);
  EXPECT_EQ(std::string(buf, 13), "for the child");
  EXPECT_EQ(send(fd, "answer", 6, 0), 6);
  std::string error;
  ASSERT_TRUE(b.modem.Init(&error));
  EXPECT_TRUE(b.modem.Status().carrier_detect);
  EXPECT_EQ(a.ReadBytes(6), "answer");

  // Another process takes the call over from an inherited descriptor.
  int handed = dup(fd);
  VModem taker(clock_, LineOptions("", &book_), handed);
  ASSERT_TRUE(taker.Init(&error)) << error;
  EXPECT_TRUE(taker.Status().carrier_detect);
  a.Send("x");
  for (int i = 0; i < 200 && !taker.Status().data_ready; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(taker.ReceiveByte(), 'x');
}

TEST_F(VModemTest, FarEndGoneWhileTheChildHasTheLineIsALostCarrier) {
  // The far end is cut off (a reset, as when its program is killed) while the
  // transfer program has the line: taking the port back must work, and the call
  // is over.
  Dte b(clock_, Addr(port_b_), &book_);
  b.Send("ATS0=1\r");
  b.ReadUntil("OK\r\n");
  int s = ConnectPlainCaller(port_b_);
  ASSERT_GE(s, 0);
  ASSERT_NE(b.ReadUntil("CONNECT 38400\r\n").find("CONNECT 38400"), std::string::npos);
  b.modem.Deinit();
  linger cut{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
  close(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string error;
  ASSERT_TRUE(b.modem.Init(&error)) << error;
  EXPECT_NE(b.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  EXPECT_FALSE(b.modem.Status().carrier_detect);
}

// Polls every modem until `done` holds or about five seconds have passed.
template <typename Done>
void PumpAll(const std::vector<Dte*>& dtes, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    for (Dte* d : dtes) d->Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Has(const Dte& d, const char* text) { return d.got.find(text) != std::string::npos; }

TEST_F(VModemTest, CallerHearsBusyWhenTheLineIsTaken) {
  // The far box in a call, ringing for another caller, or off hook: BUSY, and
  // never a CONNECT.
  struct Case {
    const char* name;
    void (*take_line)(VModemTest&, Dte& b, Dte& other);
  };
  const Case cases[] = {
      {"in a call", [](VModemTest& t, Dte& b, Dte& other) { t.Connect(other, b); }},
      {"ringing for another",
       [](VModemTest&, Dte& b, Dte& other) {
         other.Send("ATDT222\r");
         ASSERT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
       }},
      {"off hook",
       [](VModemTest&, Dte& b, Dte&) {
         b.Send("ATH1\r");
         b.ReadUntil("OK\r\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dte a(clock_, Addr(port_a_), &book_);
    Dte b(clock_, Addr(port_b_), &book_);
    Dte caller(clock_, "", &book_);
    c.take_line(*this, b, a);
    caller.Send("ATDT222\r");
    PumpAll({&a, &b, &caller}, [&] { return Has(caller, "BUSY\r\n"); });
    EXPECT_TRUE(Has(caller, "BUSY\r\n")) << caller.got;
    EXPECT_FALSE(Has(caller, "CONNECT")) << caller.got;
  }
}

TEST_F(VModemTest, SixCallersAtOnceGetOneConnectAndBusy) {
  // Six callers dial one box in the same moment. The box answers the call that
  // rings; every other caller hears busy. The one CONNECT is a call that the box
  // answered and that carries data both ways.
  Dte b(clock_, Addr(port_b_), &book_);
  std::vector<std::unique_ptr<Dte>> callers;
  for (int i = 0; i < 6; ++i) callers.push_back(std::make_unique<Dte>(clock_, "", &book_));
  for (auto& c : callers) c->Send("ATDT222\r");
  std::vector<Dte*> all{&b};
  for (auto& c : callers) all.push_back(c.get());
  auto decided = [&](Dte& c) { return Has(c, "CONNECT") || Has(c, "BUSY") || Has(c, "NO "); };
  bool answered = false;
  PumpAll(all, [&] {
    if (!answered && Has(b, "RING")) {
      b.Send("ATA\r");
      answered = true;
    }
    for (auto& c : callers)
      if (!decided(*c)) return false;
    return true;
  });
  Dte* connected = nullptr;
  for (auto& c : callers) {
    EXPECT_TRUE(Has(*c, "CONNECT 38400\r\n") != Has(*c, "BUSY\r\n")) << c->got;
    if (Has(*c, "CONNECT")) {
      EXPECT_EQ(connected, nullptr) << "a second CONNECT";
      connected = c.get();
    }
  }
  ASSERT_NE(connected, nullptr);
  ASSERT_TRUE(Has(b, "CONNECT 38400"));
  connected->got.clear();
  b.got.clear();
  connected->Send("from the caller");
  EXPECT_EQ(b.ReadBytes(15), "from the caller");
  b.Send("from the box");
  EXPECT_EQ(connected->ReadBytes(12), "from the box");
  EXPECT_TRUE(connected->modem.Status().carrier_detect);
  EXPECT_FALSE(Has(*connected, "NO CARRIER"));
}

TEST_F(VModemTest, NoAnswerWhenTheBoxRingsOrDoesNotPoll) {
  // Ringing without an answer, and a box whose program does not poll (the call
  // waits in the queue): NO ANSWER after S7 seconds, never CONNECT.
  for (bool polls : {true, false}) {
    SCOPED_TRACE(polls ? "ringing" : "not polled");
    Dte b(clock_, Addr(port_b_), &book_);
    Dte caller(clock_, "", &book_);
    caller.Send("ATS7=1DT222\r");
    PumpAll({&caller}, [&] {
      if (polls) b.Drain();
      return Has(caller, "NO ANSWER");
    });
    EXPECT_TRUE(Has(caller, "NO ANSWER\r\n")) << caller.got;
    EXPECT_FALSE(Has(caller, "CONNECT")) << caller.got;
    EXPECT_EQ(Has(b, "RING"), polls) << b.got;
    // The box finds the caller gone and takes calls again.
    for (int i = 0; i < 20; ++i) b.Drain();
    EXPECT_FALSE(Has(b, "CONNECT")) << b.got;
    EXPECT_TRUE(b.modem.listening());
  }
}

TEST_F(VModemTest, PlainTcpProgramThatAnswers) {
  // A listener that is no virtual modem gets the call request first. Replying
  // with the answer gives CONNECT; a first byte of its own counts as the answer
  // and is data; one that stays silent is NO ANSWER after S7.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(l, 4);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string number = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string request = "\0VMODEM CALL\r"s;
  const std::string answer = "\0VMODEM ANSWER\r"s;
  struct Case {
    const char* name;
    std::string reply;
    const char* result;
    std::string data;  // what the caller's computer reads after CONNECT
  };
  const Case cases[] = {
      {"answer", answer, "CONNECT 38400\r\n", ""},
      {"answer and data", answer + "hello", "CONNECT 38400\r\n", "hello"},
      {"speaks first", "\r\nMailbox\r\n", "CONNECT 38400\r\n", "\r\nMailbox\r\n"},
      {"silent", "", "NO ANSWER\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dte caller(clock_, "", &book_);
    caller.Send("ATS7=1DT" + number + "\r");
    int s = -1;
    PumpAll({&caller}, [&] { return (s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; });
    ASSERT_GE(s, 0);
    std::string got;
    PumpAll({&caller}, [&] {
      char buf[64];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= request.size();
    });
    EXPECT_EQ(got, request);
    if (!c.reply.empty()) {
      ASSERT_EQ(send(s, c.reply.data(), c.reply.size(), 0), static_cast<ssize_t>(c.reply.size()));
    }
    PumpAll({&caller}, [&] { return Has(caller, c.result); });
    const std::size_t at = caller.got.find(c.result);
    ASSERT_NE(at, std::string::npos) << caller.got;
    std::string data = caller.got.substr(at + std::strlen(c.result));
    if (data.size() < c.data.size()) data += caller.ReadBytes(c.data.size() - data.size());
    EXPECT_EQ(data, c.data);
    close(s);
  }
  close(l);
}

TEST_F(VModemTest, BoxAnswersARequestThatComesAfterItsAnswer) {
  // Auto-answer on the first ring can come before the caller's request has
  // arrived: the answer follows the request; a plain caller's first bytes are
  // data. Once the box has sent data, a late request is taken silently.
  struct Case {
    const char* name;
    bool box_sends_first;
    std::string caller_sends;
    std::string box_reads;
    std::string caller_reads;
  };
  const std::string request = "\0VMODEM CALL\r"s;
  const std::string answer = "\0VMODEM ANSWER\r"s;
  const Case cases[] = {
      {"request after the answer", false, request + "up", "up", answer},
      {"plain caller", false, "\0up", "\0up", ""},
      {"box spoke first", true, request + "up", "up", "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dte b(clock_, Addr(port_b_), &book_);
    b.Send("ATS0=1\r");
    b.ReadUntil("OK\r\n");
    int s = ConnectPlainCaller(port_b_);
    ASSERT_GE(s, 0);
    ASSERT_NE(b.ReadUntil("CONNECT 38400\r\n").find("CONNECT"), std::string::npos);
    if (c.box_sends_first) b.Send("down");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(send(s, c.caller_sends.data(), c.caller_sends.size(), 0),
              static_cast<ssize_t>(c.caller_sends.size()));
    EXPECT_EQ(b.ReadBytes(c.box_reads.size()), c.box_reads);
    b.Send("!");
    std::string want = c.caller_reads + "!";
    std::string got(want.size(), '\0');
    EXPECT_EQ(recv(s, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(want.size()));
    EXPECT_EQ(got, want);
    close(s);
  }
}

TEST(VModemInherited, RefusesADescriptorThatIsNoLine) {
  SystemClock clock;
  VModem m(clock, VModemOptions{}, dup(0) >= 0 ? 9999 : 9999);
  std::string error;
  EXPECT_FALSE(m.Init(&error));
  EXPECT_NE(error.find("no connected line"), std::string::npos);
}

// A fake clock that lets another modem work while the code under test sleeps.
class PumpingClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  void SleepMs(std::uint32_t ms) override {
    FakeClock::SleepMs(ms);
    if (pump) pump();
  }
  std::function<void()> pump;
};

// The modem dialogue on a virtual modem: activation, dial, hang-up.
using VModemDialogueTest = ModemFixture;

TEST_F(VModemDialogueTest, DialAndHangUpThroughTheDialogue) {
  SystemClock real;
  PhoneBook book;
  int far_port = FreePort();
  Dte far(real, Addr(far_port), &book);
  far.Send("ATS0=1\r");
  far.ReadUntil("OK\r\n");
  std::ofstream(dir_ / "tolvara.cfg")
      << "ModemDa := TRUE\nComPort := 1\nPort0.Device := 'vmodem:" << Addr(FreePort())
      << "'\nConnectString4 := 'CONNECT 38400'\nConnectBaud4 := 38400\nModemLog := TRUE\n"
      << "VModem.Nummer.0815 := '" << Addr(far_port) << "'\n";
  config_ = std::make_unique<Config>(console_, clock_, (dir_ / "tolvara").string());
  config_->Open();
  PumpingClock dial_clock(clock_.Now());
  modems_ = std::make_unique<Modems>(*config_, log_, console_, dial_clock);
  modems_->Start(nullptr, dir_.string() + "/");
  modems_->ReadPhoneBookEntry("0815");
  modems_->ModemActivate(true);
  EXPECT_EQ(modems_->ModemResponse, RespOk);  // ATS2? answered 000 and OK
  // The far modem answers on the first ring, polled whenever the dialogue waits.
  dial_clock.pump = [&] { far.Drain(); };
  const int dialled = modems_->ModemDial("0815");
  dial_clock.pump = nullptr;
  ASSERT_EQ(dialled, kDialConnected);
  EXPECT_NE(far.got.find("RING\r\n\r\nCONNECT 38400"), std::string::npos) << far.got;
  far.got.clear();
  EXPECT_EQ(modems_->ConnectBaud, 38400);
  EXPECT_EQ(modems_->ConnectText, "384");
  modems_->line().LineSendText("hello");
  EXPECT_EQ(far.ReadBytes(5), "hello");
  modems_->ModemHangUp();
  EXPECT_NE(far.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  EXPECT_FALSE(modems_->line().CarrierOn);
  modems_->End();
  modems_.reset();  // it holds the dialling clock
  std::string log = ReadFile("MODEM.LOG");
  EXPECT_NE(log.find("1> <cr>ATDP0815<cr>"), std::string::npos) << log;
  EXPECT_NE(log.find("1< CONNECT 38400"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvara
