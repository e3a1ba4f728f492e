// The driver layer over the SerialPort drivers.
#include "modem/fossil.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/console.h"
#include "support/datetime.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// At the 182 ticks per 10 seconds used by Line::LineSetTimeout, this is roughly 593 seconds.
constexpr std::uint32_t kOutputRoomTicks = 10800;
// These values are only reported, as AX and BX in the Init line, and only when the port opened.
constexpr std::uint16_t kSignature = 0x1954;
constexpr std::uint16_t kRevisionAndMaxFunction = 0x051b;  // revision 5, functions to 1Bh

std::string Hex4(unsigned v) {
  char buf[8];
  // The mask and the %04x format always give four digits; for example 0x1954 prints as "1954".
  std::snprintf(buf, sizeof buf, "%04x", v & 0xffffu);
  return buf;
}

}  // namespace

Fossil::Fossil(Console& console, Clock& clock) : console_(console), clock_(clock) {}

void Fossil::AddPort(std::uint16_t port, std::unique_ptr<SerialPort> driver) {
  // Assigning to the unique_ptr destroys any driver already held for this port.
  ports_[port] = std::move(driver);
}

SerialPort* Fossil::Port(std::uint16_t port) const {
  auto it = ports_.find(port);
  // Each Fossil* call treats an unknown port as a no-op, or answers 0.
  return it == ports_.end() ? nullptr : it->second.get();
}

bool Fossil::FossilInit(std::uint16_t port) {
  SerialPort* p = Port(port);
  // This text stands when there is no driver at all; Init may replace it with its own reason.
  std::string error = "no driver for this port";
  bool ok = p != nullptr && p->Init(&error);
  // On failure both registers print as 0000.
  unsigned ax = ok ? kSignature : 0, bx = ok ? kRevisionAndMaxFunction : 0;
  std::string n = std::to_string(port);
  if (!console_.PlainOutput())
    console_.Write("<Port " + n + " - Init 04: AX:" + Hex4(ax) + " BX:" + Hex4(bx) + ">\r\n");
  // The reason is given even under plain output, when the register line is left out.
  if (!ok) {
    const std::string reason = "<Port " + n + " - " + error + ">";
    if (failure_log_)
      failure_log_(reason);
    else
      console_.Write(reason + "\r\n");
  }
  return ok;
}

void Fossil::FossilDeinit(std::uint16_t port) {
  if (!console_.PlainOutput()) console_.Write("<Port " + std::to_string(port) + " - Deinit 05>\r\n");
  if (SerialPort* p = Port(port)) p->Deinit();
}

void Fossil::FossilSetRate(std::uint16_t port, std::int32_t bps) {
  // Without a driver, FossilLineStatus keeps its earlier flags.
  if (SerialPort* p = Port(port)) FossilLineStatus = p->SetRate(bps);
}

void Fossil::FossilSendByte(std::uint16_t port, std::uint8_t b) {
  SerialPort* p = Port(port);
  if (p == nullptr) return;
  // The status is refreshed before testing for room, so stale flags from an earlier call are not
  // trusted.
  FossilStatus(port);
  if (!FossilLineStatus.output_room) {
    std::uint32_t start = TickCount(clock_);
    while (!FossilLineStatus.output_room) {
      if (TicksSince(clock_, start) > kOutputRoomTicks) RaiseError(81);
      // The loop polls every 10 ms, refreshing the status each time.
      clock_.SleepMs(10);
      FossilStatus(port);
    }
  }
  FossilLineStatus = p->SendByte(b);
}

std::uint8_t Fossil::FossilReceiveByte(std::uint16_t port) {
  SerialPort* p = Port(port);
  return p == nullptr ? 0 : p->ReceiveByte();
}

void Fossil::FossilStatus(std::uint16_t port) {
  SerialPort* p = Port(port);
  // An unknown port gives a value-initialised LineStatus.
  FossilLineStatus = p == nullptr ? LineStatus{} : p->Status();
}

void Fossil::FossilSetDtr(std::uint16_t port, bool on) {
  if (SerialPort* p = Port(port)) p->SetDtr(on);
}

void Fossil::FossilPurgeInput(std::uint16_t port) {
  if (SerialPort* p = Port(port)) p->PurgeInput();
}

void Fossil::FossilFlowControl(std::uint16_t port, bool xon_out, bool cts_rts, bool bit2,
                               bool xon_in) {
  if (SerialPort* p = Port(port)) p->FlowControl(xon_out, cts_rts, bit2, xon_in);
}

std::uint16_t Fossil::FossilBreakControl(std::uint16_t port, bool ctrl_ck, bool tx_off) {
  SerialPort* p = Port(port);
  return p == nullptr ? 0 : p->BreakControl(ctrl_ck, tx_off);
}

void Fossil::FossilWatchdog(std::uint16_t port, bool on) {
  if (SerialPort* p = Port(port)) p->Watchdog(on);
}

}  // namespace tolvara
