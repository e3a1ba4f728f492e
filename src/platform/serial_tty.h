// The serial driver for a real serial device (a modem on /dev/ttyS0, a USB
// adapter, ...): raw 8N1 through termios, hardware handshake, carrier from the
// modem status lines and DTR through the modem-control calls.
//
// The device is opened by the first Init() and stays open until the object goes:
// Deinit() only stops using it (see the release rule in serial_port.h), so a
// transfer program that gets the line keeps the call. When the object goes, or
// the process ends in any way, DTR drops (HUPCL), so the modem hangs up and does
// not answer calls for a box that is no longer running. A device without
// modem-control lines (a pseudo terminal) reports the carrier as always on and
// ignores DTR changes.
//
// A port whose rate the program never sets (FixedBaudRate) runs at its locked
// rate, set at every Init().
#pragma once

#include <string>

#include "platform/serial_port.h"

namespace tolvara {

// True for the rates a locked port can run at (300 .. 230400 bps).
bool LockedRateSupported(std::int32_t bps);

class TtyPort : public SerialPort {
 public:
  // `locked_bps`: the rate set at Init() (a rate of LockedRateSupported); 0 leaves
  // the device's rate as it is.
  explicit TtyPort(std::string device, std::int32_t locked_bps = 0);
  ~TtyPort() override;
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  bool Init(std::string* error) override;
  void Deinit() override;
  LineStatus SetRate(std::int32_t bps) override;
  LineStatus SendByte(std::uint8_t b) override;
  std::uint8_t ReceiveByte() override;
  LineStatus Status() override;
  void SetDtr(bool on) override;
  void PurgeInput() override;
  void FlowControl(bool xon_out, bool cts_rts, bool bit2, bool xon_in) override;
  std::uint16_t BreakControl(bool ctrl_ck, bool tx_off) override;
  void Watchdog(bool on) override;
  int LineDescriptor() const override { return fd_; }

  const std::string& device() const { return device_; }

 private:
  std::string device_;
  std::int32_t locked_bps_ = 0;
  int fd_ = -1;
  bool active_ = false;
  long last_overruns_ = -1;
};

}  // namespace tolvara
