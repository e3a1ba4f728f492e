// The line layer: the shared deadline across midnight and the carrier
// supervision, on a scripted port and the fake clock.
#include <gtest/gtest.h>

#include "log/log.h"
#include "modem/fake_modem_port.h"
#include "modem/fossil.h"
#include "modem/line.h"
#include "platform/fake_clock.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

class LineTest : public ::testing::Test {
 protected:
  LineTest()
      : clock_(DateTime{2026, 5, 4, 21, 0, 0, 0, 0}),
        log_(console_, clock_),
        fossil_(console_, clock_),
        line_(fossil_, console_, clock_, log_) {
    auto p = std::make_unique<FakeModemPort>();
    port_ = p.get();
    fossil_.AddPort(0, std::move(p));
  }
  // The carrier is off from `off` to `on` milliseconds after now.
  void CarrierGap(std::uint64_t off_ms, std::uint64_t on_ms) {
    std::uint32_t start = TickCount(clock_);
    port_->carrier = [=, this] {
      std::uint64_t ms = TicksSince(clock_, start) * 10000ull / 182;
      return ms < off_ms || ms >= on_ms;
    };
  }

  FakeConsole console_;
  FakeClock clock_;
  Log log_;
  Fossil fossil_;
  Line line_;
  FakeModemPort* port_;
};

TEST_F(LineTest, DeadlineInTicks) {
  line_.LineSetTimeout(0);
  EXPECT_EQ(line_.LineDeadline, static_cast<std::int32_t>(TickCount(clock_)) + 2);
  line_.LineSetTimeout(5);
  EXPECT_EQ(line_.LineDeadline, static_cast<std::int32_t>(TickCount(clock_)) + 91);
  clock_.AdvanceMs(4900);
  EXPECT_FALSE(line_.LineTimedOut());
  clock_.AdvanceMs(200);
  EXPECT_TRUE(line_.LineTimedOut());
}

TEST_F(LineTest, DeadlineSetBeforeMidnightExpiresShortlyAfter) {
  clock_.Set(DateTime{2026, 5, 4, 23, 59, 58, 0, 0});
  line_.LineSetTimeout(5);
  clock_.AdvanceMs(4000);  // 00:00:02
  EXPECT_FALSE(line_.LineTimedOut());
  clock_.AdvanceMs(1200);  // 00:00:03.2, five seconds after setting
  EXPECT_TRUE(line_.LineTimedOut());
}

TEST_F(LineTest, CarrierThatReturnsWithinASecondIsKept) {
  line_.CarrierExpected = true;
  line_.CallEnded = false;
  line_.LineSetTimeout(60);
  CarrierGap(0, 1000);
  line_.CarrierPoll(false);
  EXPECT_TRUE(line_.CarrierOn);
  EXPECT_FALSE(line_.CallEnded);
  EXPECT_FALSE(line_.LineTimedOut());
}

TEST_F(LineTest, CarrierOffForMoreThanTwoSecondsEndsTheCall) {
  line_.CarrierExpected = true;
  line_.CallEnded = false;
  line_.GetCallWithDTR = true;
  line_.LineSetTimeout(60);
  CarrierGap(0, 2600);
  line_.CarrierPoll(false);
  EXPECT_FALSE(line_.CarrierOn);
  EXPECT_TRUE(line_.CallEnded);
  EXPECT_TRUE(line_.LineTimedOut());
  ASSERT_FALSE(port_->dtr.empty());
  EXPECT_FALSE(port_->dtr.back());  // GetCallWithDTR drops DTR on the loss
}

// After the loss the modem still has its NO CARRIER text (and maybe the far end's
// last words) in the buffer; reading them must not wait for the carrier again.
TEST_F(LineTest, LostCarrierIsNotAwaitedAgainForEveryByte) {
  line_.CarrierExpected = true;
  line_.CallEnded = false;
  port_->carrier = [] { return false; };
  port_->Push("bye\r\nNO CARRIER\r\n");
  line_.CarrierPoll(false);
  EXPECT_TRUE(line_.CallEnded);
  EXPECT_FALSE(line_.CarrierExpected);
  const std::uint32_t lost = TickCount(clock_);
  std::string rest;
  while (line_.LineByteReady()) rest += static_cast<char>(line_.LineReadByte());
  EXPECT_EQ(rest, "bye\r\nNO CARRIER\r\n");
  EXPECT_EQ(TickCount(clock_), lost);  // no carrier waits on the fake clock
  EXPECT_FALSE(line_.CarrierOn);
}

TEST_F(LineTest, FlickeringCarrierIsGivenUpAfterFiveAttempts) {
  line_.CarrierExpected = true;
  line_.CallEnded = false;
  int polls = 0;
  port_->carrier = [&polls] { return ++polls % 3 != 1; };  // off at every third poll
  line_.CarrierPoll(false);
  EXPECT_TRUE(line_.CallEnded);
  EXPECT_FALSE(line_.CarrierOn);
}

TEST_F(LineTest, WithoutExpectedCarrierNothingIsLost) {
  line_.CallEnded = false;
  line_.CarrierPoll(false);
  EXPECT_FALSE(line_.CarrierOn);
  EXPECT_FALSE(line_.CallEnded);
}

TEST_F(LineTest, SendTextStopsWithTheCarrier) {
  line_.CarrierOn = false;
  line_.LineSendText("hello");
  EXPECT_EQ(port_->sent, "");
  line_.CarrierOn = true;
  line_.LineSendText("hi");
  EXPECT_EQ(port_->sent, "hi");
}

TEST_F(LineTest, SnoopReadsKeysAsLineBytes) {
  line_.SnoopActive = true;
  console_.PushKey('x');
  EXPECT_TRUE(line_.LineByteReady());
  EXPECT_EQ(line_.LineReadByte(), 'x');
  line_.LineSendByte(7);
  EXPECT_EQ(console_.text(), "#7");
}

TEST(RateCode, Table) {
  const std::pair<int, int> cases[] = {{300, 2},  {600, 3},   {1200, 4}, {2400, 5}, {4800, 6},
                                       {9600, 7}, {19200, 0}, {38400, 1}, {0, 1},   {14400, 1}};
  for (auto [bps, code] : cases) EXPECT_EQ(RateCode(bps), code) << bps;
}

}  // namespace
}  // namespace tolvara
