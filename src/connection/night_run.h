// The night run: four phases on the box's timetable. Phase 1 waits for the calls
// of the boxes below, phase 2 calls upward, phase 3 waits for the call from
// above, phase 4 calls the boxes below, so that a message written anywhere
// reaches the root and every leaf in one night. Calls go out in a growing window
// over the call order (1, 2, 1, 2, 3, 1, 2, 3, 4, ...), a failing box costing its
// error percentage until it is given up. Boxes that did not call or could not be
// reached are reported to the sysop; the run goes on with the next phase.
//
//   NightRun night(run, net, calls, settings, log, console, clock, report, profiler);
//   night.SetServices({...});             // the line and the statistics
//   night.CheckTimeTable();               // start-up of a night run (mode 1)
//   night.RunNightPhases(night_part);     // 0 all, 1 phases 1-2 (/1), 2 phases 3-4 (/2)
//
// In the night run every connection carries data one way only, from the caller
// to the called box (BothWays false).
#pragma once

#include <cstdint>
#include <functional>

#include "connection/connection_state.h"
#include "connection/timetable.h"
#include "log/statistics_records.h"
#include "util/boxset.h"

namespace tolvara {

class CallSettings;
class Clock;
class Console;
class Log;
class NetDefinition;
class Profiler;
class SysopReport;
struct ConnectionSettings;

// The log lines that open the phases of a run (phase 0 is the export of every
// run); the sysop's tools find the phases in the log by them.
inline constexpr const char* kPhaseTitles[5] = {
    "Phase 0: Export eigener Mitteilungen", "Phase 1: Anrufe von unten",
    "Phase 2: Anrufe nach oben", "Phase 3: Anrufe von oben", "Phase 4: Anrufe nach unten"};

// ExpectedBoxes of a wait phase (1: the boxes below, 3: the boxes above); links
// that are switched off are not waited for.
BoxSet ExpectedBoxesOf(const NetDefinition& net, int phase);
// BoxesToCall at the start of a call phase (2: upward, 4: downward): links not
// switched off whose phone number is not "0", without DontCall.
BoxSet BoxesToCallOf(const NetDefinition& net, const CallSettings& calls, int phase);

// What the night run does on the line and where it books its times. The program
// wires these to the connection layer and the statistics; tests script them.
struct NightServices {
  // CallBox: one call with its exchange; updates ErrorCost and BoxesToCall.
  std::function<int(std::uint8_t box)> call_box = [](std::uint8_t) { return 1; };
  // ExpectCall: waits up to `seconds` for one call on the modems of `boxes`.
  std::function<bool(const BoxSet& boxes, int seconds)> expect_call =
      [](const BoxSet&, int) { return false; };
  // PackIfNeeded: a failed packing takes the box out of BoxesToCall.
  std::function<void(std::uint8_t box)> pack_if_needed = [](std::uint8_t) {};
  std::function<void(int modem)> modem_select = [](int) {};
  // ReadStatusCheck of the export (after phase 4).
  std::function<void()> read_status_check = [] {};
  // The night statistics (TL-TIM.DAT): note and read a time, write the record.
  std::function<void(NightEvent, std::int32_t second)> set_night_time =
      [](NightEvent, std::int32_t) {};
  std::function<std::int32_t(NightEvent)> night_time = [](NightEvent) { return 0; };
  std::function<void()> write_night_stats = [] {};
};

class NightRun {
 public:
  // How long one wait for calls lasts before the phase's end is looked at again.
  static constexpr int kWaitSeconds = 30;

  NightRun(ConnectionRun& run, const NetDefinition& net, const CallSettings& calls,
           const ConnectionSettings& settings, Log& log, Console& console, Clock& clock,
           SysopReport& report, Profiler& profiler);

  void SetServices(NightServices services) { s_ = std::move(services); }

  // CheckTimeTable: the timetable of the own level and today, with the
  // configured times (logged).
  void CheckTimeTable();
  void SetTimeTable(const TimeTable& t) { table_ = t; }
  const TimeTable& time_table() const { return table_; }

  // RunNightPhases with NightPart 0, 1 or 2. Does nothing once the night is over
  // (after EndeNachUnten).
  void RunNightPhases(int night_part);

  // WaitPhase for phase 1 or 3; CallPhase for phase 2 or 4.
  void WaitPhase(int phase);
  void CallPhase(int phase);

  bool MaySend();
  bool PhaseOpen(int phase);

 private:
  void ZeitLimit(int phase);
  void ShowTime();
  void Note(NightEvent e);
  // The next box of the growing window over the call order, 0 when no box of
  // BoxesToCall is in the call order at all.
  std::uint8_t NextBox(std::size_t* j, std::size_t* k) const;

  ConnectionRun& run_;
  const NetDefinition& net_;
  const CallSettings& calls_;
  const ConnectionSettings& settings_;
  Log& log_;
  Console& console_;
  Clock& clock_;
  SysopReport& report_;
  Profiler& profiler_;
  NightServices s_;
  TimeTable table_{};
};

}  // namespace tolvara
