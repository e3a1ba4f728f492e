// The night run: the four phases, waiting for calls and calling on the timetable.
#include "connection/night_run.h"

#include <algorithm>
#include <string>

#include "connection/connection_settings.h"
#include "log/log.h"
#include "log/profiler.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

namespace {

constexpr std::int32_t kSecondsPerDay = 24 * 3600;
constexpr std::int32_t kLongestWaitShown = 3600;  // the report shows at most an hour

// `a` without the boxes of `b`.
BoxSet Without(const BoxSet& a, const BoxSet& b) {
  BoxSet out;
  // Box numbers 1..255.
  for (int n = 1; n < 256; ++n) {
    const auto box = static_cast<std::uint8_t>(n);
    if (a.Contains(box) && !b.Contains(box)) out.Add(box);
  }
  return out;
}

}  // namespace

NightRun::NightRun(ConnectionRun& run, const NetDefinition& net, const CallSettings& calls,
                   const ConnectionSettings& settings, Log& log, Console& console, Clock& clock,
                   SysopReport& report, Profiler& profiler)
    : run_(run),
      net_(net),
      calls_(calls),
      settings_(settings),
      log_(log),
      console_(console),
      clock_(clock),
      report_(report),
      profiler_(profiler) {}

void NightRun::CheckTimeTable() {
  // Qualified so the namespace-scope function is called; unqualified lookup would find this member
  // and recurse. MaySend and PhaseOpen do the same.
  table_ = tolvara::CheckTimeTable(net_.OwnLevel(), TodayDayNumber(clock_),
                                   settings_.config_times, log_);
}

bool NightRun::MaySend() { return tolvara::MaySend(table_, MinuteOfDay(clock_)); }

bool NightRun::PhaseOpen(int phase) {
  return tolvara::PhaseOpen(table_, phase, MinuteOfDay(clock_));
}

// Passes the second of the day at the moment of the event.
void NightRun::Note(NightEvent e) { s_.set_night_time(e, SecondOfDay(clock_)); }

void NightRun::ShowTime() { console_.Write(TimeText(clock_) + ","); }

void NightRun::ZeitLimit(int phase) {
  // A transfer of this phase ends with it.
  run_.transfer_time_up = [this, phase] { return !PhaseOpen(phase); };
  log_.Line("Zeit-Limit:  - " + ClockText(table_[static_cast<std::size_t>(phase)]) +
            ". Es ist " + TimeText(clock_));
}

void NightRun::RunNightPhases(int night_part) {
  // Nothing runs once the minute of the day lies past table_'s kEndeNachUnten entry.
  if (MinuteOfDay(clock_) > table_[kEndeNachUnten]) return;  // the night is over
  run_.both_ways = false;
  // night_part 1 runs phases 1 and 2 only, 2 runs phases 3 and 4 only, and any other value runs
  // all four.
  if (night_part != 2) {
    ProfileScope mark(profiler_, "Phase 1-2");
    Note(NightEvent::kPhase1Start);
    log_.Line(kPhaseTitles[1]);
    WaitPhase(1);
    Note(NightEvent::kPhase1End);
    log_.Line();
    log_.Line(kPhaseTitles[2]);
    CallPhase(2);
    Note(NightEvent::kPhase2End);
    log_.Line();
  }
  if (night_part != 1) {
    ProfileScope mark(profiler_, "Phase 3-4");
    log_.Line(kPhaseTitles[3]);
    WaitPhase(3);
    Note(NightEvent::kPhase3End);
    log_.Line();
    log_.Line(kPhaseTitles[4]);
    CallPhase(4);
    Note(NightEvent::kPhase4End);
    // Reached only when phases 3 and 4 ran; write_night_stats follows either part.
    s_.read_status_check();
  }
  s_.write_night_stats();
}

BoxSet ExpectedBoxesOf(const NetDefinition& net, int phase) {
  BoxSet set;
  for (int b = 1; b <= net.BoxCount(); ++b) {
    const BoxRecord& r = net.BoxTable(b);
    // Phase 1 waits for downlinks and any other phase for uplinks; boxes with link_off are left
    // out.
    if (!r.link_off && (phase == 1 ? r.is_downlink : r.is_uplink))
      set.Add(static_cast<std::uint8_t>(b));
  }
  return set;
}

BoxSet BoxesToCallOf(const NetDefinition& net, const CallSettings& calls, int phase) {
  BoxSet set;
  for (int b = 1; b <= net.BoxCount(); ++b) {
    const BoxRecord& r = net.BoxTable(b);
    // Phase 2 calls uplinks and any other phase downlinks, leaving out link_off boxes, a trimmed
    // phone of "0" and boxes in dont_call. So phase 1 waits for downlinks, 2 calls uplinks, 3
    // waits for uplinks and 4 calls downlinks.
    if ((phase == 2 ? r.is_uplink : r.is_downlink) && !r.link_off && Trim(r.phone) != "0")
      set.Add(static_cast<std::uint8_t>(b));
  }
  return Without(set, calls.dont_call());
}

void NightRun::WaitPhase(int phase) {
  ProfileScope mark(profiler_, "HoleAlleAnrufe");
  ZeitLimit(phase);
  run_.expected_boxes = ExpectedBoxesOf(net_, phase);
  // A box in DontWaitFor is still accepted when it calls; the phase only does
  // not wait for it.
  auto awaited = [this] { return Without(run_.expected_boxes, calls_.dont_wait_for()); };
  // Whether the phase was open at its start decides both the waiting and the blank report line
  // below.
  const bool open = PhaseOpen(phase);
  if (open) {
    run_.last_call_end_second = SecondOfDay(clock_);
    while (!awaited().Empty() && PhaseOpen(phase)) {
      ShowTime();
      s_.expect_call(awaited(), kWaitSeconds);
    }
  }
  if (!awaited().Empty()) {
    std::int32_t waited = 0;
    // Without a recorded call end, the wait is reported as 0.
    if (run_.last_call_end_second >= 0) {
      waited = SecondOfDay(clock_) - run_.last_call_end_second;
      if (waited < 0) waited += kSecondsPerDay;  // the wait went past midnight
    }
    // Capped at 3600 s so the report shows at most an hour; a last end at 86000 and now 400 give
    // 400 - 86000 + 86400 = 800.
    waited = std::min(waited, kLongestWaitShown);
    // The report names every expected box, including those in dont_wait_for.
    report_.Report(ClockText(waited) + " Minuten gewartet. Kein Anruf von VUSK " +
                   net_.BoxListText(run_.expected_boxes) + " erhalten!");
    if (open) report_.Report("");
  }
}

std::uint8_t NightRun::NextBox(std::size_t* j, std::size_t* k) const {
  const auto& order = calls_.call_order();
  // A box outside the call order would never come round: without any box of
  // BoxesToCall in the order the phase has nothing left to call.
  const bool any = std::any_of(order.begin(), order.end(), [this](std::uint8_t b) {
    return run_.boxes_to_call.Contains(b);
  });
  if (!any) return 0;
  // j walks 1..k over the call order, and k grows by one each time j wraps, up to the whole order,
  // so the first boxes come round more often. With order A B C D and k = 2: A B, A B C, A B C D, A
  // B C D, and so on; boxes no longer to call are skipped.
  for (;;) {
    if (*j < *k) {
      ++*j;
    } else {
      *j = 1;
      if (*k < order.size()) ++*k;
    }
    const std::uint8_t box = order[*j - 1];
    if (run_.boxes_to_call.Contains(box)) return box;
  }
}

void NightRun::CallPhase(int phase) {
  ProfileScope mark(profiler_, "MacheAnruf");
  ZeitLimit(phase);
  if (!MaySend()) {
    log_.Write("darf noch nicht senden,");
    // Until sending is allowed, incoming calls are still taken in kWaitSeconds rounds.
    while (!MaySend()) {
      ShowTime();
      s_.modem_select(1);
      s_.expect_call(BoxSet(), kWaitSeconds);  // calls that come in are still handled
    }
    log_.Write("darf senden (!),");
  }
  run_.boxes_to_call = BoxesToCallOf(net_, calls_, phase);
  run_.packed_boxes.Clear();

  std::size_t j = 0;
  std::size_t k = std::min<std::size_t>(2, calls_.call_order_count());
  if (PhaseOpen(phase)) {
    while (!run_.boxes_to_call.Empty() && PhaseOpen(phase)) {
      const std::uint8_t box = NextBox(&j, &k);
      // 0 means no box still to call appears in the call order.
      if (box == 0) break;
      s_.pack_if_needed(box);
      // The first call-up is noted once, in phase 2, while its stored time is still 0.
      if (phase == 2 && s_.night_time(NightEvent::kFirstCallUp) == 0)
        Note(NightEvent::kFirstCallUp);
      // Checked again after packing: the box is called only while it is still in boxes_to_call.
      if (run_.boxes_to_call.Contains(box)) {
        s_.call_box(box);
        ShowTime();
        s_.modem_select(1);
        s_.expect_call(BoxSet(), settings_.call_delay);  // a neighbour may call meanwhile
      }
    }
  }
  if (!run_.boxes_to_call.Empty())
    report_.Report("Keine Verbindung zu VUSK " + net_.BoxListText(run_.boxes_to_call) +
                   " bekommen!");
  // The blank report line is written whether or not every box was reached.
  report_.Report("");
}

}  // namespace tolvara
