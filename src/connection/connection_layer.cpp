// The connection layer: building and wiring its parts.
#include "connection/connection_layer.h"

#include "config/config.h"
#include "modem/modem.h"
#include "util/end_hooks.h"

namespace tolvara {

// Members are built in declaration order, so each part receives only parts declared before it.
// run_ and settings_ are handed out as references while they still hold their defaults; Start
// fills them in later, and every part sees the new values through those references.
ConnectionLayer::ConnectionLayer(Log& log, Console& console, Clock& clock, SysopReport& report,
                                 IoErrors& io, Modems& modems, const NetDefinition& net,
                                 CallSettings& calls, Profiler& profiler)
    : modems_(modems),
      reports_(log, report, io),
      link_(modems.line(), clock, log, console),
      blocks_(link_, log, report, net, calls),
      clock_sync_(blocks_, clock, log, report, net),
      handshake_(modems.line(), clock, log, console, report, net, calls, blocks_, clock_sync_),
      steps_(run_, net, calls, blocks_, clock_sync_, modems, log, profiler),
      setup_(run_, settings_, modems, net, calls, reports_, handshake_, log, console, clock, report,
             profiler),
      modes_(run_, settings_, setup_, steps_, modems, net, calls, log, console, clock, report) {
  // setup_ keeps a pointer to steps_. Both are members of this layer, which can be neither copied
  // nor moved, so the pointer stays valid for the layer's whole life.
  setup_.SetExchangeSteps(&steps_);
  WireHandshake();
  // Two empty storage routines already give the clock a working hang-up and night-run flag before
  // the program plugs in its own routines. By ClockSyncHooks, an empty member does nothing.
  SetClockHooks({}, {});
}

// Every hook captures this and reads run_, steps_ or modems_ at call time, not at wiring time.
void ConnectionLayer::WireHandshake() {
  HandshakeHooks h;
  h.run_transfer = [this](std::uint8_t peer, Side side, bool* sent, bool* received) {
    steps_.RunTransfer(peer, side, sent, received);
  };
  h.expected_pack_time = [this](std::uint8_t box) { return steps_.ExpectedPackTime(box); };
  h.pack = [this](std::uint8_t box) { return steps_.Pack(box); };
  // These read run_ on every call, so a run.mode or both_ways set after construction is what the
  // handshake sees.
  h.both_ways = [this] { return run_.both_ways; };
  h.night_run = [this] { return run_.night_run(); };
  h.expected = [this](std::uint8_t box) { return run_.expected_boxes.Contains(box); };
  h.caller_may_be = [this](std::uint8_t box, const std::string& name, std::string* why) {
    return modems_.CallerMayBe(box, name, why);
  };
  handshake_.SetHooks(std::move(h));
}

// Replaces the clock's whole hook set, so hang_up and night_run are built again next to the two
// routines given.
void ConnectionLayer::SetClockHooks(
    std::function<void(std::int32_t)> lower_night_times,
    std::function<void(std::uint16_t, std::uint16_t)> store_clock_setting) {
  ClockSyncHooks h;
  h.hang_up = [this] { modems_.ModemHangUp(); };
  h.night_run = [this] { return run_.night_run(); };
  h.lower_night_times = std::move(lower_night_times);
  h.store_clock_setting = std::move(store_clock_setting);
  clock_sync_.SetHooks(std::move(h));
}

// Copies the three clock values the connection settings already read, then reads UhrStellen and
// UhrStellenDatei after all connection keys.
void ConnectionLayer::Start(Config& config, EndHooks* hooks, std::uint16_t last_clock_set_day,
                            std::uint16_t last_clock_set_minute) {
  ConnectionSettings s = ReadConnectionSettings(config);
  ClockSyncSettings c;
  c.funkuhr = s.funkuhr;
  c.funkuhr_zeit_fuer_min = s.funkuhr_zeit_fuer_min;
  c.uhr_abgleich_max = s.uhr_abgleich_max;
  ReadClockSetMode(config, &c);
  Start(s, c, hooks, last_clock_set_day, last_clock_set_minute);
}

void ConnectionLayer::Start(const ConnectionSettings& settings,
                            const ClockSyncSettings& clock_settings, EndHooks* hooks,
                            std::uint16_t last_clock_set_day,
                            std::uint16_t last_clock_set_minute) {
  settings_ = settings;
  // Each box starts the run with no accumulated error cost, and min_free_kb goes back to the value
  // meaning no packing step has been seen.
  run_.error_cost.fill(0);
  run_.min_free_kb = kNoFreeSpaceSeen;
  // Decides OwnRadioClock, either from Funkuhr or from the last clock setting given here.
  clock_sync_.Start(clock_settings, last_clock_set_day, last_clock_set_minute);
  HandshakeSettings h;
  h.init_to_vusk_count = settings_.init_to_vusk_count;
  h.init_to_vusk_delay = settings_.init_to_vusk_delay;
  h.init_to_net_delay = settings_.init_to_net_delay;
  h.warte_auf_packen = settings_.warte_auf_packen;
  handshake_.SetSettings(h);
  modems_.DualLine = settings_.dual_line;
  // Registered late, so it runs early at the end: the line is hung up first.
  if (hooks != nullptr) hooks->Register("Connection", [this](const ProgramEnd&) { setup_.End(); });
}

}  // namespace tolvara
