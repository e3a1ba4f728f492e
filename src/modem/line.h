// The line layer: single bytes on the port in use, carrier supervision, draining
// the output, re-opening a stuck port, and the one shared deadline that the
// connection protocol, the control blocks and the modem commands all use.
//
// The modem dialogue (modem.h) keeps ModemPort, CurrentModem and the three
// settings below up to date; the connection code reads CarrierOn and the deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvara {

class Clock;
class Console;
class Fossil;
class Log;

class Line {
 public:
  Line(Fossil& fossil, Console& console, Clock& clock, Log& log);

  // Line state, shared with the modem dialogue.
  std::uint16_t PortInUse = 0;
  bool CarrierOn = false;
  bool CarrierExpected = false;
  bool CallEnded = true;
  bool SnoopActive = false;
  std::int32_t LineDeadline = 0;

  // Set by the modem dialogue.
  std::uint16_t ModemPort = 0;  // the current modem's driver port
  int CurrentModem = 1;
  bool GetCallWithDTR = false;
  bool ModemPortWakeup = false;
  bool FixedBaudRate = true;

  void LineSendByte(std::uint8_t b);
  // Sends s while the carrier is on; the rest is dropped once it is gone.
  void LineSendText(std::string_view s);
  bool LineByteReady();
  // Waits without limit: callers that must not hang test LineByteReady first.
  std::uint8_t LineReadByte();
  void LinePurgeInput();
  void LineWaitSent(bool watch_carrier);
  void LineSetTimeout(int seconds);
  bool LineTimedOut();
  bool CarrierPoll(bool for_output);
  void CarrierLost();
  void PortWakeup(int code);

  // Gives up the processor for a moment inside a polling loop.
  void Idle();

 private:
  bool KeyWaiting();

  Fossil& fossil_;
  Console& console_;
  Clock& clock_;
  Log& log_;
  std::optional<int> key_;  // a key seen by KeyWaiting, not yet read
};

}  // namespace tolvara
