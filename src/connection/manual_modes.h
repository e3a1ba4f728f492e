// The manual modes that use the connection layer: calling given boxes (mode 2,
// a box list or /m) and expecting calls (mode 3, /e or /e:BOX), each bounded by a
// deadline at most two hours ahead (across midnight too).
//
// Deadline: minutes of the day, may exceed 1439 (the next day); 0 given on the
// command line means now + 30 minutes.
#pragma once

#include <cstdint>

#include "connection/connection_state.h"
#include "util/boxset.h"

namespace tolvara {

class CallSettings;
class CallSetup;
class Clock;
class Console;
class ExchangeSteps;
class Log;
class Modems;
class NetDefinition;
class SysopReport;
struct ConnectionSettings;

// The deadline arithmetic, apart for tests: the deadline for `given` (minute of
// the day, 0 = now + 30) at minute `now`; nullopt-like -1 when it has passed
// (more than 120 minutes ahead, or behind now and not tomorrow's).
int DeadlineFor(int given, int now);

class ManualModes {
 public:
  ManualModes(ConnectionRun& run, const ConnectionSettings& settings, CallSetup& setup,
              ExchangeSteps& steps, Modems& modems, const NetDefinition& net,
              const CallSettings& calls, Log& log, Console& console, Clock& clock,
              SysopReport& report);

  // SetDeadline: logs "Zeit-Limit: - hh:mm. Es ist hh:mm:ss." [+ " TimeOut!"];
  // false when the deadline has passed.
  bool SetDeadline(int given);
  bool DeadlinePassed();

  // Mode 2: calls every box of `boxes` in rotation until each is done or given
  // up, or the deadline passed; waits for calls in between.
  void CallBoxes(const BoxSet& boxes, int deadline);
  // Mode 3: waits for calls of the neighbours in `boxes` (empty: one call of any
  // neighbour) until the deadline, packing their packets first.
  void ExpectCalls(const BoxSet& boxes, int deadline);

  // Mode 6: the call the mailbox program answered, at once, from any neighbour.
  void TakeOverCall();

  int deadline() const { return deadline_; }

 private:
  void ShowTime();

  ConnectionRun& run_;
  const ConnectionSettings& settings_;
  CallSetup& setup_;
  ExchangeSteps& steps_;
  Modems& modems_;
  const NetDefinition& net_;
  const CallSettings& calls_;
  Log& log_;
  Console& console_;
  Clock& clock_;
  SysopReport& report_;
  int deadline_ = 0;
  std::uint16_t deadline_day_ = 0;
};

}  // namespace tolvara
