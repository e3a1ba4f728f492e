// The control-block link against hand-made byte fixtures: framing, CRC, the
// receiver's answers, the sender's tries, on a scripted port and the fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "common/param_name.h"
#include "log/log.h"
#include "modem/fossil.h"
#include "modem/line.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "transfer/control_block.h"

namespace tolvara {
namespace {

// The byte-wise CRC of the link layer, written out again as the reference.
std::uint16_t ReferenceCrc(const std::string& s) {
  std::uint16_t crc = 0;
  for (unsigned char c : s) {
    std::uint16_t x = static_cast<std::uint16_t>((crc >> 8) ^ c) & 0xFF;
    x ^= x >> 4;
    crc = static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
  }
  return crc;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Type 1, sequence 1, day 17655 (03.05.26), second -75600 (21:00:00, exact).
const std::string kClockBlock13(
    "\xEA"
    "\x8B\xAA"          // CRC AA8Bh over the 11 bytes that follow it
    "\x0D\x00"          // Length 13
    "\x01\x00"          // Sequence 1
    "\x01"              // Type 1
    "\xF7\x44"          // day 17655
    "\xB0\xD8\xFE\xFF", // -75600
    14);
// Type 2, sequence 2, packer "Z", protocol "Z".
const std::string kProtocolBlock9(
    "\xEA"
    "\xE4\x1B"  // CRC 1BE4h
    "\x09\x00"  // Length 9
    "\x02\x00"  // Sequence 2
    "\x02"      // Type 2
    "ZZ",
    10);
const std::string kAck("\x7B\x84", 2);
const std::string kNak("\xD5\x2A", 2);

// A port with scripted input; `on_send` sees every byte sent and may answer.
class ScriptPort : public SerialPort {
 public:
  std::function<void(ScriptPort&, std::uint8_t)> on_send;
  bool carrier = true;

  bool Init(std::string*) override { return true; }
  void Deinit() override {}
  LineStatus SetRate(std::int32_t) override { return Status(); }
  LineStatus SendByte(std::uint8_t b) override {
    sent += static_cast<char>(b);
    if (on_send) on_send(*this, b);
    return Status();
  }
  std::uint8_t ReceiveByte() override {
    if (input.empty()) return 0;
    char c = input.front();
    input.pop_front();
    return static_cast<std::uint8_t>(c);
  }
  LineStatus Status() override {
    LineStatus s;
    s.data_ready = !input.empty();
    s.output_room = s.output_empty = true;
    s.carrier_detect = carrier;
    return s;
  }
  void SetDtr(bool) override {}
  void PurgeInput() override {
    purged += input.size();
    input.clear();
  }
  void FlowControl(bool, bool, bool, bool) override {}
  std::uint16_t BreakControl(bool, bool) override { return 0; }
  void Watchdog(bool) override {}
  int LineDescriptor() const override { return -1; }

  void Push(const std::string& s) { input.insert(input.end(), s.begin(), s.end()); }

  std::deque<char> input;
  std::string sent;
  std::size_t purged = 0;
};

class ControlBlockTest : public ::testing::Test {
 protected:
  ControlBlockTest()
      : clock_(DateTime{2026, 5, 4, 21, 0, 0, 0, 0}),
        log_(console_, clock_),
        fossil_(console_, clock_),
        line_(fossil_, console_, clock_, log_),
        link_(line_, clock_, log_, console_) {
    auto p = std::make_unique<ScriptPort>();
    port_ = p.get();
    fossil_.AddPort(0, std::move(p));
    line_.CarrierOn = true;
  }

  // Answers each complete block (start byte plus `len` bytes) with the next
  // reply from `replies` ("" = silence).
  void AnswerBlocks(std::size_t len, std::vector<std::string> replies) {
    auto pending = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
    auto count = std::make_shared<std::size_t>(0);
    port_->on_send = [=](ScriptPort& p, std::uint8_t b) {
      if (*count == 0 && b != kBlockStartByte) return;
      if (++*count < len + 1) return;
      *count = 0;
      if (pending->empty()) return;
      p.Push(pending->front());
      pending->pop_front();
    };
  }

  FakeConsole console_;
  FakeClock clock_;
  Log log_;
  Fossil fossil_;
  Line line_;
  ControlBlockLink link_;
  ScriptPort* port_;
};

TEST(ControlBlockCrcTest, KnownAnswerAndReference) {
  const std::string nine = "123456789";
  EXPECT_EQ(ControlBlockCrc({reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size()}),
            0x31C3);
  EXPECT_EQ(ReferenceCrc(nine), 0x31C3);
  EXPECT_EQ(ReferenceCrc(kClockBlock13.substr(3)), 0xAA8B);
  EXPECT_EQ(ReferenceCrc(kProtocolBlock9.substr(3)), 0x1BE4);
}

TEST(ControlBlockFormatTest, LengthsByType) {
  EXPECT_EQ(ControlBlockLength(0), 7);
  EXPECT_EQ(ControlBlockLength(1), 13);
  EXPECT_EQ(ControlBlockLength(2), 9);
  EXPECT_EQ(ControlBlockLength(3), 15);
}

TEST_F(ControlBlockTest, SendPutsTheFixtureOnTheLineAndTakesTheAck) {
  AnswerBlocks(9, {kAck, kAck});
  ControlBlock b;
  b.set_type(2);
  b.payload()[0] = 'Z';
  b.payload()[1] = 'Z';
  EXPECT_TRUE(link_.Send(b));  // sequence 1
  port_->sent.clear();
  EXPECT_TRUE(link_.Send(b));  // sequence 2
  EXPECT_EQ(Hex(port_->sent), Hex(kProtocolBlock9));
  EXPECT_EQ(link_.send_sequence(), 3);
  EXPECT_NE(console_.text().find("Send GA1GA2GA3"), std::string::npos);
}

TEST_F(ControlBlockTest, NakThenAckRepeatsWithTheSameSequence) {
  AnswerBlocks(9, {kNak, kAck});
  ControlBlock b;
  b.set_type(2);
  EXPECT_TRUE(link_.Send(b));
  ASSERT_EQ(port_->sent.size(), 20u);
  EXPECT_EQ(port_->sent.substr(0, 10), port_->sent.substr(10));
  EXPECT_EQ(link_.counters().sent_tries, 2);
  EXPECT_EQ(link_.counters().naks_received, 1);
}

TEST_F(ControlBlockTest, SenderGivesUpAfterThreeTries) {
  // Silence; a lone byte (read as the pair 00 ??); a pair that means nothing.
  AnswerBlocks(9, {"", std::string("\x7B", 1), "xy"});
  ControlBlock b;
  b.set_type(2);
  EXPECT_FALSE(link_.Send(b));
  EXPECT_EQ(link_.counters().sent_tries, 3);
  EXPECT_EQ(link_.send_sequence(), 2);  // one block, however many tries
}

TEST_F(ControlBlockTest, AckArrivingWhileTheBlockIsStillGoingOutIsKept) {
  // A fast line: the reply is there before the sender starts waiting for it.
  port_->on_send = [](ScriptPort& p, std::uint8_t) {
    if (p.sent.size() == 10) p.Push(kAck);
  };
  port_->Push("stale");  // left over from before: purged before sending
  ControlBlock b;
  b.set_type(2);
  EXPECT_TRUE(link_.Send(b));
  EXPECT_EQ(link_.counters().sent_tries, 1);
}

TEST_F(ControlBlockTest, SendWithoutCarrierFails) {
  port_->carrier = false;
  line_.CarrierOn = false;
  ControlBlock b;
  b.set_type(1);
  EXPECT_FALSE(link_.Send(b));
  EXPECT_TRUE(port_->sent.empty());
}

TEST_F(ControlBlockTest, ReceiveTakesABlockAndAcknowledgesItsRepeatWithoutTakingItTwice) {
  port_->Push(kClockBlock13);
  ControlBlock b;
  ASSERT_TRUE(link_.Receive(b));
  EXPECT_EQ(b.type(), 1);
  EXPECT_EQ(b.payload()[0], 0xF7);
  EXPECT_EQ(port_->sent, kAck);
  EXPECT_EQ(link_.receive_sequence(), 2);
  EXPECT_NE(console_.text().find("Len:13Block komplett "), std::string::npos);

  port_->sent.clear();
  port_->Push(kClockBlock13);  // the sender missed our acknowledgement
  EXPECT_FALSE(link_.Receive(b));
  EXPECT_EQ(port_->sent, kAck);
  EXPECT_EQ(link_.receive_sequence(), 2);
  EXPECT_EQ(link_.counters().repeats_taken, 1);
}

struct ReceiveCase {
  const char* what;
  std::string input;
  bool taken;
  std::string reply;  // what the receiver answers to the first attempt
};

// The description stands for the case in test names and failure messages.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.what; }

class ReceiveCases : public ControlBlockTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveCases, AnswersAsExpected) {
  const ReceiveCase& c = GetParam();
  port_->Push(c.input);
  ControlBlock b;
  EXPECT_EQ(link_.Receive(b), c.taken) << c.what;
  EXPECT_EQ(Hex(port_->sent.substr(0, c.reply.size())), Hex(c.reply)) << c.what;
}

std::string WithByte(std::string s, std::size_t i, char v) {
  s[i] = v;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReceiveCases,
    ::testing::Values(
        ReceiveCase{"two garbage bytes before the start", "\x01\x02" + kClockBlock13, true, kAck},
        ReceiveCase{"three garbage bytes hide the start", "\x01\x02\x03" + kClockBlock13, false,
                    kNak},
        ReceiveCase{"length 15 is more than a receiver holds",
                    WithByte(kClockBlock13, 3, 15), false, kNak},
        ReceiveCase{"length below the header", WithByte(kClockBlock13, 3, 2), false, kNak},
        ReceiveCase{"damaged payload byte", WithByte(kClockBlock13, 10, 0x55), false, kNak},
        ReceiveCase{"sequence 2 where 1 is due", WithByte(kClockBlock13, 5, 2), false, kNak},
        ReceiveCase{"block cut after the header", kClockBlock13.substr(0, 9), false, kNak},
        ReceiveCase{"nothing at all", "", false, ""}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) {
      return test_common::ParamName(info.param.what);
    });

TEST_F(ControlBlockTest, ThreeFailedAttemptsEndTheReceive) {
  port_->Push("\x01\x02\x03");
  ControlBlock b;
  EXPECT_FALSE(link_.Receive(b));
  // One refusal; then silence twice ("Nichts").
  EXPECT_EQ(link_.counters().naks_sent, 1);
  EXPECT_NE(console_.text().find("Nak"), std::string::npos);
  EXPECT_NE(console_.text().find("Nichts"), std::string::npos);
}

}  // namespace
}  // namespace tolvara
