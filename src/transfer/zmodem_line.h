// The modem line as the transfer script gets it: the current modem's port number
// and speed, and the connected descriptor (the vmodem's socket or the tty) lent to
// the child as TOLVARA_LINE_FD while the driver is off the line.
#pragma once

#include <string>

#include "modem/modem.h"
#include "transfer/zmodem.h"

namespace tolvara {

inline constexpr const char* kLineFdVariable = "TOLVARA_LINE_FD";

class ModemTransferLine : public TransferLine {
 public:
  explicit ModemTransferLine(Modems& modems) : modems_(modems) {}

  int ComPort() const override { return modems_.current().ComPort; }
  std::int32_t ConnectBaud() const override { return modems_.ConnectBaud; }
  void PurgeInput() override { modems_.line().LinePurgeInput(); }
  void ReleasePort(ChildExtras* extras) override {
    modems_.ModemReleasePort();
    int fd = modems_.ModemLineDescriptor();
    if (fd >= 0) {
      extras->inherit_fds.push_back(fd);
      extras->environment.emplace_back(kLineFdVariable, std::to_string(fd));
    }
  }
  void ReclaimPort() override { modems_.ModemReclaimPort(); }

 private:
  Modems& modems_;
};

}  // namespace tolvara
