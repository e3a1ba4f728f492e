// The serial driver layer: one operation per driver function on a driver port
// number, with the line status flags the driver returns after SetRate, SendByte
// and Status. The ports themselves are SerialPort drivers (tty or vmodem), one
// per driver port number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/serial_port.h"

namespace tolvara {

class Clock;
class Console;

class Fossil {
 public:
  Fossil(Console& console, Clock& clock);

  // Gives the driver of driver port `port` (replacing an earlier one).
  void AddPort(std::uint16_t port, std::unique_ptr<SerialPort> driver);
  SerialPort* Port(std::uint16_t port) const;

  // Where the reason a port cannot be opened goes (the log device: screen and
  // Tolvara.Log); without one it goes to the screen only.
  void SetFailureLog(std::function<void(std::string_view)> log) { failure_log_ = std::move(log); }

  // Opens the port; writes "<Port n - Init 04: AX:1954 BX:051b>" (AX 0000 when
  // the port cannot be used, followed by the line "<Port n - reason>").
  bool FossilInit(std::uint16_t port);
  // Writes "<Port n - Deinit 05>", then releases the port (the call stays up).
  // Both register lines are for a screen: plain output leaves them out.
  void FossilDeinit(std::uint16_t port);
  void FossilSetRate(std::uint16_t port, std::int32_t bps);
  // Waits for room in the output (run-time error 81 after 10800 ticks).
  void FossilSendByte(std::uint16_t port, std::uint8_t b);
  std::uint8_t FossilReceiveByte(std::uint16_t port);
  void FossilStatus(std::uint16_t port);
  void FossilSetDtr(std::uint16_t port, bool on);
  void FossilPurgeInput(std::uint16_t port);
  void FossilFlowControl(std::uint16_t port, bool xon_out, bool cts_rts, bool bit2, bool xon_in);
  std::uint16_t FossilBreakControl(std::uint16_t port, bool ctrl_ck, bool tx_off);
  void FossilWatchdog(std::uint16_t port, bool on);

  // The flags of the last SetRate, SendByte or Status.
  LineStatus FossilLineStatus;

 private:
  Console& console_;
  Clock& clock_;
  std::function<void(std::string_view)> failure_log_;
  std::map<std::uint16_t, std::unique_ptr<SerialPort>> ports_;
};

}  // namespace tolvara
