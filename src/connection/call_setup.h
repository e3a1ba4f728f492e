// Call set-up: the telephone line from the connection layer's point of view. It
// reads how each neighbour is dialled, brings the modems into their idle state
// (off hook, so no caller reaches a line nobody watches), places one call and
// books its cost when it fails, waits for and answers one call (or takes over the
// call the mailbox program answered), turns away callers who are not a
// neighbour's Tolvara, and leaves the lines as configured at the end.
//
// Contract for the modes (manual modes, night run):
//   setup.CallBox(box);                   // one call with its exchange and reports
//   setup.ExpectCall(boxes, seconds);     // one wait; handles at most one call
// Both read and update the shared ConnectionRun (ErrorCost, BoxesToCall,
// ExpectedBoxes, PackedBoxes).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection/connection_settings.h"
#include "connection/connection_state.h"
#include "util/boxset.h"

namespace tolvara {

class CallSettings;
class Clock;
class Config;
class ConnectionReports;
class Console;
class ExchangeSteps;
class Handshake;
class Log;
class Modems;
class NetDefinition;
class Profiler;
class SysopReport;

// What the call set-up needs from the distribution, the message base and the
// statistics. Every member may stay empty.
struct CallHooks {
  // Verteilen: unpack and distribute what `box` sent in this connection.
  std::function<void(std::uint8_t box)> distribute;
  // LoadIndexes (mode 6 loads them only after the call).
  std::function<void()> load_indexes;
  // Night run, call from the upward neighbour: the received data for TL-TIM.DAT
  // (start and end second of the call, 128-byte records, cps).
  std::function<void(std::int32_t start, std::int32_t end, std::int32_t blocks,
                     std::int32_t cps)>
      uplink_transfer;
  // The port the mailbox program left in its shared variables (mode 6).
  std::function<int()> take_over_port;
};

class CallSetup {
 public:
  CallSetup(ConnectionRun& run, const ConnectionSettings& settings, Modems& modems,
            const NetDefinition& net, CallSettings& calls, ConnectionReports& reports,
            Handshake& handshake, Log& log, Console& console, Clock& clock,
            SysopReport& report, Profiler& profiler);

  void SetHooks(CallHooks hooks) { hooks_ = std::move(hooks); }
  // The handshake of the call set-up; ExchangeSteps runs the transfer within it.
  void SetExchangeSteps(ExchangeSteps* steps) { steps_ = steps; }

  // ReadDialSettings: reads the per-box call settings (NeighbourBoxes) and, for
  // every neighbour, its modem, dial prefix and number (before CloseConfig).
  void ReadDialSettings(Config& config);
  // StartLine: the modems into their idle state; mode 6 takes over the answered
  // call instead.
  void StartLine();
  // CallBox: one call to `box` with its exchange, costs and reports. Returns the
  // connection status (0 ok, 1 failed, 2 another box answered twice; 1 also
  // when no connection came about).
  int CallBox(std::uint8_t box);
  // ExpectCall: waits up to `seconds` for a call on the modems `boxes` are dialled
  // through and handles it. True when a call was answered.
  bool ExpectCall(const BoxSet& boxes, int seconds);
  // RejectCaller: the closed-box text for a caller who is not a neighbour's Tolvara.
  void RejectCaller();
  // The connection layer's end-of-program hook (without the hand-on).
  void End();
  // ToggleSound: the modem speaker while waiting on hook ("S" while waiting).
  void ToggleSound();

  const DialEntry& dial(int link) const { return run_.dial[static_cast<std::size_t>(link)]; }

 private:
  // A link whose protocol letter asks for a transfer both ways at once, while the
  // transfer program has no such mode: one line to the screen, the request file
  // and the log at start-up (such a transfer runs one way after the other).
  void NoteBothWaysLinks(Config& config);
  void ResetConnection();
  // After CONNECT: whether the line runs inside TLS, and whose key it shows.
  void LogCallSecurity();
  std::string Name(std::uint8_t box) const;
  // Sends a line of the rejection text (CR LF appended).
  void SendLine(const std::string& text);

  ConnectionRun& run_;
  const ConnectionSettings& settings_;
  Modems& modems_;
  const NetDefinition& net_;
  CallSettings& calls_;
  ConnectionReports& reports_;
  Handshake& handshake_;
  Log& log_;
  Console& console_;
  Clock& clock_;
  SysopReport& report_;
  Profiler& profiler_;
  ExchangeSteps* steps_ = nullptr;
  CallHooks hooks_;
  bool abwimmel_missing_ = false;  // AbwimmelFile could not be opened: built-in texts
};

}  // namespace tolvara
