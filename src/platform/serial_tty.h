// The serial driver for a real serial device (a modem on /dev/ttyS0, a USB
// adapter, ...): raw 8N1 through termios, hardware handshake, carrier from the
// modem status lines and DTR through the modem-control calls.
//
// The device is opened by the first Init() and stays open until the object goes:
// Deinit() only stops using it (see the release rule in serial_port.h), and
// HUPCL is cleared so that closing the device never drops DTR. A device without
// modem-control lines (a pseudo terminal) reports the carrier as always on and
// ignores DTR changes.
#pragma once

#include <string>

#include "platform/serial_port.h"

namespace tolvara {

class TtyPort : public SerialPort {
 public:
  explicit TtyPort(std::string device);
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
  int fd_ = -1;
  bool active_ = false;
  long last_overruns_ = -1;
};

}  // namespace tolvara
