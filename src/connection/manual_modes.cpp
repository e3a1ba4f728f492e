// The manual modes: calling given boxes, expecting calls, against a deadline.
#include "connection/manual_modes.h"

#include "connection/call_setup.h"
#include "connection/connection_settings.h"
#include "connection/exchange_steps.h"
#include "log/log.h"
#include "modem/modem.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"

namespace tolvara {

namespace {

constexpr int kMinutesPerDay = 1440;
constexpr int kDefaultMinutes = 30;   // no deadline given
constexpr int kLatestAhead = 120;     // a deadline lies at most two hours ahead
constexpr int kWaitSeconds = 30;      // one wait for calls

}  // namespace

// At now = 1410, a given 30 lies more than 1320 minutes behind, so it is tomorrow's time and
// becomes 1470; a given 1400 is behind but recent and gives -1. At now = 600, 730 is over 120
// minutes ahead and gives -1, while 700 stays 700. A given 0 at 1430 gives 1460, past midnight.
int DeadlineFor(int given, int now) {
  if (given == 0) return now + kDefaultMinutes;
  if (given < now) {
    // Far behind now: it is tomorrow's time.
    if (given < now - (kMinutesPerDay - kLatestAhead)) return given + kMinutesPerDay;
    return -1;
  }
  if (given > now + kLatestAhead) return -1;
  return given;
}

ManualModes::ManualModes(ConnectionRun& run, const ConnectionSettings& settings, CallSetup& setup,
                         ExchangeSteps& steps, Modems& modems, const NetDefinition& net,
                         const CallSettings& calls, Log& log, Console& console, Clock& clock,
                         SysopReport& report)
    : run_(run),
      settings_(settings),
      setup_(setup),
      steps_(steps),
      modems_(modems),
      net_(net),
      calls_(calls),
      log_(log),
      console_(console),
      clock_(clock),
      report_(report) {}

bool ManualModes::SetDeadline(int given) {
  const int now = MinuteOfDay(clock_);
  // The day is kept so DeadlinePassed can count minutes across midnight.
  deadline_day_ = TodayDayNumber(clock_);
  const int d = DeadlineFor(given, now);
  // A passed deadline shows the time asked for.
  deadline_ = d >= 0 ? d : given;
  // Installed even for a passed deadline; with deadline_ = -1, every transfer is then told its
  // time is up.
  run_.transfer_time_up = [this] { return DeadlinePassed(); };
  // The % 1440 shows 1470 as 00:30.
  std::string line = "Zeit-Limit: - " + ClockText(deadline_ % kMinutesPerDay) + ". Es ist " +
                     TimeText(clock_) + ".";
  if (d < 0) line += " TimeOut!";
  log_.Line(line);
  if (d < 0) {
    deadline_ = -1;
    return false;
  }
  return true;
}

bool ManualModes::DeadlinePassed() {
  if (deadline_ < 0) return true;
  const int days = TodayDayNumber(clock_) - deadline_day_;
  // Counts minutes since the start of the day the deadline was set: a deadline of 1470 set on day
  // D passes at minute 31 of day D+1 (31 + 1440 > 1470). The deadline minute itself is still in
  // time.
  return MinuteOfDay(clock_) + days * kMinutesPerDay > deadline_;
}

void ManualModes::ShowTime() { console_.Write(TimeText(clock_) + ","); }

void ManualModes::CallBoxes(const BoxSet& boxes, int deadline) {
  if (!SetDeadline(deadline)) return;
  run_.boxes_to_call = boxes;
  run_.both_ways = true;
  run_.packed_boxes.Clear();
  const int box_count = net_.BoxCount();
  int i = 0;
  bool first = true;
  while (!run_.boxes_to_call.Empty() && !DeadlinePassed()) {
    // Plain rotation by box number.
    do {
      // Cycles i through 1..box_count, continuing after the last box called and skipping boxes no
      // longer to be called; i starts at 0, so the first round begins at box 1.
      i = i >= box_count ? 1 : i + 1;
    } while (!run_.boxes_to_call.Contains(static_cast<std::uint8_t>(i)));
    const std::uint8_t box = static_cast<std::uint8_t>(i);
    // Before the first call the wait for incoming calls is 2 instead of settings_.call_delay;
    // later rounds also show the time.
    if (first) {
      setup_.ExpectCall(BoxSet(), 2);
      first = false;
    } else {
      ShowTime();
      setup_.ExpectCall(BoxSet(), settings_.call_delay);
    }
    steps_.PackIfNeeded(box);
    setup_.CallBox(box);
    // Once this box has left the list, the record of packed boxes is cleared, so PackIfNeeded
    // decides anew for the boxes still to call.
    if (!run_.boxes_to_call.Contains(box)) run_.packed_boxes.Clear();
  }
  if (!run_.boxes_to_call.Empty())
    report_.Report("Keine Verbindung zu VUSK " + net_.BoxListText(run_.boxes_to_call) +
                   " bekommen!");
}

void ManualModes::ExpectCalls(const BoxSet& boxes, int deadline) {
  if (!SetDeadline(deadline)) return;
  run_.expected_boxes.Clear();
  for (int b = 1; b <= net_.BoxCount(); ++b) {
    const std::uint8_t box = static_cast<std::uint8_t>(b);
    // Only neighbours are expected; an empty `boxes` means every neighbour.
    if (calls_.neighbour_boxes().Contains(box) && (boxes.Empty() || boxes.Contains(box)))
      run_.expected_boxes.Add(box);
  }
  for (int b = 1; b <= net_.BoxCount(); ++b) {
    const std::uint8_t box = static_cast<std::uint8_t>(b);
    // Only boxes with an expected packing time above 0 are packed here, yet every expected box is
    // marked as packed below.
    if (run_.expected_boxes.Contains(box) && steps_.ExpectedPackTime(box) > 0) steps_.Pack(box);
  }
  run_.packed_boxes = run_.expected_boxes;
  run_.both_ways = true;

  if (boxes.Empty()) {
    // One call of any neighbour.
    const BoxSet before = run_.expected_boxes;
    // Waits in kWaitSeconds rounds until any call changes the expected set, or the deadline
    // passes.
    while (run_.expected_boxes == before && !DeadlinePassed()) {
      ShowTime();
      modems_.ModemSelect(1);
      setup_.ExpectCall(run_.expected_boxes, kWaitSeconds);
    }
    return;
  }
  do {
    const BoxSet before = run_.expected_boxes;
    // A change in either set ends the waiting, so the remaining boxes are repacked after each
    // call.
    while (run_.expected_boxes == before && run_.packed_boxes == before && !DeadlinePassed()) {
      ShowTime();
      setup_.ExpectCall(run_.expected_boxes, kWaitSeconds);
    }
    if (!DeadlinePassed() && !run_.expected_boxes.Empty()) {
      // New messages may have come in with the call: pack the others again.
      modems_.ModemOffHook();
      for (int b = 1; b <= net_.BoxCount(); ++b) {
        const std::uint8_t box = static_cast<std::uint8_t>(b);
        if (run_.expected_boxes.Contains(box)) steps_.Pack(box);
      }
      run_.packed_boxes = run_.expected_boxes;
      modems_.ModemHangUpAll();
    }
  } while (!run_.expected_boxes.Empty() && !DeadlinePassed());
}

void ManualModes::TakeOverCall() {
  modems_.OnlineClockStart();
  run_.expected_boxes = calls_.neighbour_boxes();
  run_.both_ways = true;
  // Every neighbour is expected and the wait is 0, since the call was already answered.
  setup_.ExpectCall(run_.expected_boxes, 0);
}

}  // namespace tolvara
