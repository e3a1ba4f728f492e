// The connection layer as one module of the program: the connection settings,
// the report files, the control-block link, the handshake with its clock and
// protocol blocks, the exchange steps, the call set-up and the manual modes,
// built once and wired to each other. The program context builds it at step 12
// of the start-up and plugs its routines into the main run:
//
//   ConnectionLayer conn(config, log, console, clock, report, io, modems, net,
//                        calls, profiler);
//   conn.Start(config, &hooks, today, last_set_day, last_set_minute);
//   conn.SetExchangeHooks(...); conn.SetCallHooks(...); conn.SetClockHooks(...);
//   run.mode = ...; conn.setup().ReadDialSettings(config); conn.setup().StartLine();
//   conn.reports().Open(flush_log); conn.modes().CallBoxes(boxes, deadline);
#pragma once

#include <cstdint>
#include <memory>

#include "connection/call_setup.h"
#include "connection/clock_sync.h"
#include "connection/connection_reports.h"
#include "connection/connection_settings.h"
#include "connection/connection_state.h"
#include "connection/exchange_steps.h"
#include "connection/handshake.h"
#include "connection/handshake_blocks.h"
#include "connection/manual_modes.h"
#include "transfer/control_block.h"

namespace tolvara {

class CallSettings;
class Clock;
class Config;
class Console;
class EndHooks;
class IoErrors;
class Log;
class Modems;
class NetDefinition;
class Profiler;
class SysopReport;

class ConnectionLayer {
 public:
  ConnectionLayer(Log& log, Console& console, Clock& clock, SysopReport& report, IoErrors& io,
                  Modems& modems, const NetDefinition& net, CallSettings& calls,
                  Profiler& profiler);
  ConnectionLayer(const ConnectionLayer&) = delete;
  ConnectionLayer& operator=(const ConnectionLayer&) = delete;

  // ReadConnectionSettings: the settings (the caller has named the module), the
  // error costs, OwnRadioClock from Funkuhr or the last clock setting noted in
  // the shared variables, DualLine for the modems, and the end hook.
  void Start(Config& config, EndHooks* hooks, std::uint16_t last_clock_set_day,
             std::uint16_t last_clock_set_minute);
  // The same with settings given (tests).
  void Start(const ConnectionSettings& settings, const ClockSyncSettings& clock_settings,
             EndHooks* hooks, std::uint16_t last_clock_set_day,
             std::uint16_t last_clock_set_minute);

  void SetExchangeHooks(ExchangeHooks hooks) { steps_.SetHooks(std::move(hooks)); }
  void SetCallHooks(CallHooks hooks) { setup_.SetHooks(std::move(hooks)); }
  // The clock's storage: the night statistics times and VUSKVAR.DAT.
  void SetClockHooks(std::function<void(std::int32_t)> lower_night_times,
                     std::function<void(std::uint16_t, std::uint16_t)> store_clock_setting);

  ConnectionRun& run() { return run_; }
  const ConnectionSettings& settings() const { return settings_; }
  ConnectionReports& reports() { return reports_; }
  Handshake& handshake() { return handshake_; }
  ClockSync& clock_sync() { return clock_sync_; }
  ConnectionBlocks& blocks() { return blocks_; }
  ExchangeSteps& steps() { return steps_; }
  CallSetup& setup() { return setup_; }
  ManualModes& modes() { return modes_; }

 private:
  void WireHandshake();

  Modems& modems_;
  ConnectionSettings settings_;
  ConnectionRun run_;
  ConnectionReports reports_;
  ControlBlockLink link_;
  ConnectionBlocks blocks_;
  ClockSync clock_sync_;
  Handshake handshake_;
  ExchangeSteps steps_;
  CallSetup setup_;
  ManualModes modes_;
};

}  // namespace tolvara
