// The virtual modem on loopback: two (or three) modems calling each other, plain
// TCP programs on either end, the escape, hang-ups, handing the line over, and
// the modem dialogue running on top of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/free_port.h"
#include "modem/modem_fixture.h"
#include "modem/vmodem.h"
#include "platform/clock.h"

namespace tolvara {
namespace {

using test_common::FreePort;

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The computer's side of a virtual modem.
class Dte {
 public:
  Dte(Clock& clock, const std::string& address, const PhoneBook* book)
      : modem(clock, VModemOptions{address, "CONNECT 38400", book}) {
    std::string error;
    EXPECT_TRUE(modem.Init(&error)) << error;
  }
  void Send(const std::string& s) {
    for (char c : s) modem.SendByte(static_cast<std::uint8_t>(c));
  }
  // Reads until `text` has arrived (or about two seconds have passed).
  std::string ReadUntil(const std::string& text) {
    for (int i = 0; i < 400 && got.find(text) == std::string::npos; ++i) {
      if (modem.Status().data_ready) {
        got += static_cast<char>(modem.ReceiveByte());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::string all;
    all.swap(got);
    return all;
  }
  std::string ReadBytes(std::size_t n) {
    std::string out;
    for (int i = 0; i < 400 && out.size() < n;) {
      if (modem.Status().data_ready) {
        out += static_cast<char>(modem.ReceiveByte());
      } else {
        ++i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return out;
  }
  VModem modem;
  std::string got;
};

class VModemTest : public ::testing::Test {
 protected:
  VModemTest() : port_a_(FreePort()), port_b_(FreePort()) {
    book_.Add("111", Addr(port_a_));
    book_.Add("222", Addr(port_b_));
  }
  // A calls B and B answers.
  void Connect(Dte& a, Dte& b) {
    a.Send("ATDT222\r");
    ASSERT_NE(a.ReadUntil("CONNECT 38400\r\n").find("CONNECT 38400"), std::string::npos);
    ASSERT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
    b.Send("ATA\r");
    ASSERT_NE(b.ReadUntil("CONNECT 38400\r\n").find("CONNECT"), std::string::npos);
  }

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
  EXPECT_NE(c.ReadUntil("CONNECT").find("CONNECT"), std::string::npos);
  EXPECT_NE(b.ReadUntil("RING\r\n").find("RING"), std::string::npos);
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
  VModem taker(clock_, VModemOptions{"", "CONNECT 38400", &book_}, handed);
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

TEST(VModemInherited, RefusesADescriptorThatIsNoLine) {
  SystemClock clock;
  VModem m(clock, VModemOptions{}, dup(0) >= 0 ? 9999 : 9999);
  std::string error;
  EXPECT_FALSE(m.Init(&error));
  EXPECT_NE(error.find("no connected line"), std::string::npos);
}

// The modem dialogue on a virtual modem: activation, dial, hang-up.
using VModemDialogueTest = ModemFixture;

TEST_F(VModemDialogueTest, DialAndHangUpThroughTheDialogue) {
  SystemClock real;
  PhoneBook book;
  int far_port = FreePort();
  Dte far(real, Addr(far_port), &book);
  std::ofstream(dir_ / "tolvara.cfg")
      << "ModemDa := TRUE\nComPort := 1\nPort0.Device := 'vmodem:" << Addr(FreePort())
      << "'\nConnectString4 := 'CONNECT 38400'\nConnectBaud4 := 38400\nModemLog := TRUE\n"
      << "VModem.Nummer.0815 := '" << Addr(far_port) << "'\n";
  config_ = std::make_unique<Config>(console_, clock_, (dir_ / "tolvara").string());
  config_->Open();
  modems_ = std::make_unique<Modems>(*config_, log_, console_, clock_);
  modems_->Start(nullptr, dir_.string() + "/");
  modems_->ReadPhoneBookEntry("0815");
  modems_->ModemActivate(true);
  EXPECT_EQ(modems_->ModemResponse, RespOk);  // ATS2? answered 000 and OK
  ASSERT_EQ(modems_->ModemDial("0815"), kDialConnected);
  EXPECT_EQ(modems_->ConnectBaud, 38400);
  EXPECT_EQ(modems_->ConnectText, "384");
  EXPECT_NE(far.ReadUntil("RING\r\n").find("RING"), std::string::npos);
  far.Send("ATA\r");
  far.ReadUntil("CONNECT 38400\r\n");
  modems_->line().LineSendText("hello");
  EXPECT_EQ(far.ReadBytes(5), "hello");
  modems_->ModemHangUp();
  EXPECT_NE(far.ReadUntil("NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
  EXPECT_FALSE(modems_->line().CarrierOn);
  modems_->End();
  std::string log = ReadFile("MODEM.LOG");
  EXPECT_NE(log.find("1> <cr>ATDP0815<cr>"), std::string::npos) << log;
  EXPECT_NE(log.find("1< CONNECT 38400"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvara
