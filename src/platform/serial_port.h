// The SerialPort seam: one modem port as the program's serial driver offers it.
//
// The operations mirror the driver functions the line layer relies on (init,
// deinit, rate, send, receive, status, DTR, purge, flow control, break control,
// watchdog). Two drivers implement it: a real serial device (serial_tty.h) and the
// virtual Hayes modem whose telephone line is TCP (modem/vmodem.h).
//
// Release rule (around the transfer program): after Deinit() the driver touches
// the line no more until the next Init(): it reads nothing, writes nothing, keeps
// the call up (no hang-up, no DTR change) and keeps LineDescriptor() open, so a
// child process can be given that descriptor as its standard input and output.
// Deinit() first sends out whatever the driver still holds for the line, and the
// drivers never read ahead from the line into a buffer of their own, so no byte
// is lost to the child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/line_counter.h"

namespace tolvara {

// The five status flags the driver reports after SetRate, SendByte and Status.
struct LineStatus {
  bool data_ready = false;     // received data is waiting
  bool overrun = false;        // input overrun
  bool output_room = false;    // room in the output buffer
  bool output_empty = false;   // output buffer and transmitter empty
  bool carrier_detect = false; // carrier detect line is on
};

// The driver's rate codes: 300 -> 2, 600 -> 3, 1200 -> 4, 2400 -> 5, 4800 -> 6,
// 9600 -> 7, 19200 -> 0, 38400 -> 1; every other rate (0 included) gives 1.
inline int RateCode(std::int32_t bps) {
  switch (bps) {
    case 300: return 2;
    case 600: return 3;
    case 1200: return 4;
    case 2400: return 5;
    case 4800: return 6;
    case 9600: return 7;
    case 19200: return 0;
    default: return 1;
  }
}

// The rate in bps that a rate code stands for.
inline std::int32_t RateOfCode(int code) {
  static const std::int32_t kRates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
  return kRates[code & 7];
}

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens (or re-opens after Deinit) the driver on the port. False when the
  // device cannot be used; `error` then tells why.
  virtual bool Init(std::string* error) = 0;
  // Stops using the port (see the release rule above). Never hangs up.
  virtual void Deinit() = 0;

  // Sets the line speed in bps (8N1 always). A driver may ignore it.
  virtual LineStatus SetRate(std::int32_t bps) = 0;
  // Hands one byte to the driver's output; the caller has seen output_room.
  virtual LineStatus SendByte(std::uint8_t b) = 0;
  // The next received byte; waits for one when none is ready.
  virtual std::uint8_t ReceiveByte() = 0;
  virtual LineStatus Status() = 0;
  virtual void SetDtr(bool on) = 0;
  virtual void PurgeInput() = 0;
  virtual void FlowControl(bool xon_out, bool cts_rts, bool bit2, bool xon_in) = 0;
  virtual std::uint16_t BreakControl(bool ctrl_ck, bool tx_off) = 0;
  virtual void Watchdog(bool on) = 0;

  // The descriptor a child process gets as its line (standard input and output),
  // or -1 when there is none (no device open, a virtual modem without a call).
  virtual int LineDescriptor() const = 0;

  // The bytes the line has carried both ways so far, for a watch on a transfer
  // that stalls; none when the line keeps no count.
  virtual std::optional<std::uint64_t> LineBytesCarried() const {
    return tolvara::LineBytesCarried(LineDescriptor());
  }
};

}  // namespace tolvara
