// The line layer on the port in use.
#include "modem/line.h"

#include "log/log.h"
#include "modem/fossil.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "support/datetime.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// Each attempt allows 4 polls 500 ms apart (2 s) for the carrier to return, and 2 s more to check
// that it stays.
constexpr int kCarrierAttempts = 5;
constexpr int kPollsPerAttempt = 4;
constexpr std::uint32_t kCarrierPollMs = 500;
// At 18.2 ticks per second, as in LineSetTimeout, 1080 ticks is about 59 s and 2160 ticks about
// 119 s.
constexpr std::uint32_t kWakeupTicks = 1080;
constexpr std::uint32_t kGiveUpTicks = 2160;
// A deadline this far ahead was set before the tick counter passed midnight.
constexpr std::int32_t kHalfDayTicks = 0xC0000;
constexpr std::uint32_t kIdleMs = 10;

}  // namespace

Line::Line(Fossil& fossil, Console& console, Clock& clock, Log& log)
    : fossil_(fossil), console_(console), clock_(clock), log_(log) {}

void Line::Idle() { clock_.SleepMs(kIdleMs); }

bool Line::KeyWaiting() {
  // A key is polled only when none is cached, so a key seen here is kept for LineReadByte.
  if (!key_) key_ = console_.PollKey();
  return key_.has_value();
}

void Line::LineSendByte(std::uint8_t b) {
  // Outside snoop mode, local keys are thrown away before each byte, including one cached by
  // KeyWaiting, so they cannot pile up.
  if (!SnoopActive) {
    key_.reset();
    while (console_.PollKey()) {
    }
  }
  fossil_.FossilSendByte(PortInUse, b);
  if (SnoopActive) {
    // Byte 7 (BEL) is shown as "#7" instead of ringing the console.
    if (b == 7) {
      console_.Write("#7");
    } else {
      char c = static_cast<char>(b);
      console_.Write(std::string_view(&c, 1));
    }
  }
}

void Line::LineSendText(std::string_view s) {
  for (char c : s) {
    // CarrierOn changes only in CarrierPoll and CarrierLost, so text is dropped only after a poll
    // has found the carrier gone.
    if (!CarrierOn) return;
    LineSendByte(static_cast<std::uint8_t>(c));
  }
}

bool Line::LineByteReady() {
  // In snoop mode a local key counts as input ahead of the line.
  if (SnoopActive && KeyWaiting()) return true;
  return CarrierPoll(false);
}

std::uint8_t Line::LineReadByte() {
  if (SnoopActive && KeyWaiting()) {
    int k = *key_;
    key_.reset();
    return static_cast<std::uint8_t>(k);
  }
  while (!LineByteReady()) Idle();
  // The key is checked again because LineByteReady may have returned true for a key pressed while
  // waiting.
  if (SnoopActive && KeyWaiting()) {
    int k = *key_;
    key_.reset();
    return static_cast<std::uint8_t>(k);
  }
  return fossil_.FossilReceiveByte(PortInUse);
}

void Line::LinePurgeInput() { fossil_.FossilPurgeInput(PortInUse); }

void Line::LineWaitSent(bool watch_carrier) {
  std::uint32_t start = TickCount(clock_);
  bool woke = false;
  for (;;) {
    std::uint32_t elapsed = TicksSince(clock_, start);
    // The port wakeup is tried once, after 1080 ticks. Error 81 follows after 2160 ticks if the
    // output still has not drained.
    if (elapsed > kWakeupTicks && !woke) {
      PortWakeup(81);
      woke = true;
    }
    if (elapsed > kGiveUpTicks) RaiseError(81);
    if (watch_carrier) {
      // Watching the carrier can spend up to 20 s per call in CarrierPoll's pauses, and that time
      // counts against the limits above.
      if (CarrierPoll(true) && fossil_.FossilLineStatus.output_empty) return;
    } else {
      fossil_.FossilStatus(PortInUse);
      if (fossil_.FossilLineStatus.output_empty) return;
    }
    Idle();
  }
}

void Line::LineSetTimeout(int seconds) {
  std::int32_t now = static_cast<std::int32_t>(TickCount(clock_));
  if (seconds <= 0) {
    // A zero or negative timeout still allows 2 ticks.
    LineDeadline = now + 2;
  } else {
    // Seconds become ticks at 18.2 per second, rounded: 10 s gives (1820 + 5) / 10 = 182 ticks,
    // and 1 s gives 18.
    LineDeadline = now + (static_cast<std::int32_t>(seconds) * 182 + 5) / 10;
  }
}

bool Line::LineTimedOut() {
  std::int32_t now = static_cast<std::int32_t>(TickCount(clock_));
  // The tick counter starts again at midnight: a deadline set before that is
  // brought into the new day by one day's ticks.
  if (LineDeadline - now > kHalfDayTicks) LineDeadline -= static_cast<std::int32_t>(kTicksPerDay);
  return now >= LineDeadline;
}

bool Line::CarrierPoll(bool for_output) {
  fossil_.FossilStatus(PortInUse);
  // Supervision runs only while a call is expected on the modem port and the first status already
  // shows no carrier.
  if (CarrierExpected && PortInUse == ModemPort && !fossil_.FossilLineStatus.carrier_detect) {
    for (int attempt = 1; attempt <= kCarrierAttempts; ++attempt) {
      for (int i = 0; i < kPollsPerAttempt; ++i) {
        Pause(clock_, kCarrierPollMs);
        fossil_.FossilStatus(ModemPort);
        if (fossil_.FossilLineStatus.carrier_detect) break;
      }
      // No carrier in the first 2 s: the call is lost.
      if (!fossil_.FossilLineStatus.carrier_detect) {
        CarrierLost();
        break;
      }
      bool steady = true;
      for (int i = 0; i < kPollsPerAttempt; ++i) {
        Pause(clock_, kCarrierPollMs);
        fossil_.FossilStatus(ModemPort);
        if (!fossil_.FossilLineStatus.carrier_detect) steady = false;
      }
      // The carrier came back but flickered: another attempt is made. After the fifth flickering
      // attempt the call counts as lost.
      if (steady) break;
      if (attempt == kCarrierAttempts) CarrierLost();
    }
  }
  CarrierOn = fossil_.FossilLineStatus.carrier_detect;
  // Callers get output room when sending and data ready when reading; CarrierOn is updated either
  // way.
  return for_output ? fossil_.FossilLineStatus.output_room : fossil_.FossilLineStatus.data_ready;
}

void Line::CarrierLost() {
  // The call is over: later polls must not wait for the carrier again, or every
  // byte still to be read (the modem's NO CARRIER) would cost seconds.
  CarrierExpected = false;
  // A deadline of −1 makes LineTimedOut true at once.
  LineDeadline = -1;
  CarrierOn = false;
  fossil_.FossilLineStatus.carrier_detect = false;
  CallEnded = true;
  // Dropping DTR is done only when the modem is set up to be hung up by DTR.
  if (GetCallWithDTR) fossil_.FossilSetDtr(ModemPort, false);
}

void Line::PortWakeup(int code) {
  // Only the log line and the re-opening are skipped here; LineWaitSent still raises error 81
  // later.
  if (!ModemPortWakeup) return;
  log_.Write(" Wakeup(" + std::to_string(CurrentModem) + "," + std::to_string(code) + ") ");
  fossil_.FossilDeinit(PortInUse);
  // If the port cannot be opened again, error 83 is raised.
  if (!fossil_.FossilInit(PortInUse)) RaiseError(83);
  if (!FixedBaudRate) fossil_.FossilSetRate(PortInUse, 0);
  fossil_.FossilFlowControl(ModemPort, false, true, false, false);
  fossil_.FossilBreakControl(ModemPort, false, false);
}

}  // namespace tolvara
