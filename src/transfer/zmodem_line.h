// The modem line as the transfer script gets it: the current modem's port number
// and speed, and the connected descriptor (the vmodem's socket or the tty) lent to
// the child as descriptor 3, named in TOLVARA_LINE_FD, while the driver is off the
// line.
#pragma once

#include <string>

#include "modem/modem.h"
#include "transfer/zmodem.h"

namespace tolvara {

class ModemTransferLine : public TransferLine {
 public:
  explicit ModemTransferLine(Modems& modems) : modems_(modems) {}

  int ComPort() const override { return modems_.current().ComPort; }
  std::int32_t ConnectBaud() const override { return modems_.ConnectBaud; }
  void PurgeInput() override { modems_.line().LinePurgeInput(); }
  void ReleasePort(ChildExtras* extras) override {
    modems_.ModemReleasePort();
    int fd = modems_.ModemLineDescriptor();
    if (fd >= 0) LendLineToChild(fd, extras);
  }
  void ReclaimPort() override { modems_.ModemReclaimPort(); }
  std::optional<std::uint64_t> BytesCarried() override {
    return modems_.ModemLineBytesCarried();
  }

 private:
  Modems& modems_;
};

}  // namespace tolvara
