// libFuzzer target: arbitrary bytes arriving where a control block is expected,
// through the receiver (start-byte hunt, header, length, CRC, sequence). A
// taken block must never be longer than a receiver holds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "log/log.h"
#include "modem/fossil.h"
#include "modem/line.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "transfer/control_block.h"

using namespace tolvara;

namespace {

class BytesPort : public SerialPort {
 public:
  std::deque<std::uint8_t> input;
  bool Init(std::string*) override { return true; }
  void Deinit() override {}
  LineStatus SetRate(std::int32_t) override { return Status(); }
  LineStatus SendByte(std::uint8_t) override { return Status(); }
  std::uint8_t ReceiveByte() override {
    if (input.empty()) return 0;
    std::uint8_t b = input.front();
    input.pop_front();
    return b;
  }
  LineStatus Status() override {
    LineStatus s;
    s.data_ready = !input.empty();
    s.output_room = s.output_empty = s.carrier_detect = true;
    return s;
  }
  void SetDtr(bool) override {}
  // Purging drops only what "has arrived so far": one byte, so the rest of the
  // input still reaches the next attempt.
  void PurgeInput() override {
    if (!input.empty()) input.pop_front();
  }
  void FlowControl(bool, bool, bool, bool) override {}
  std::uint16_t BreakControl(bool, bool) override { return 0; }
  void Watchdog(bool) override {}
  int LineDescriptor() const override { return -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeConsole console;
  FakeClock clock(DateTime{2026, 5, 4, 21, 0, 0, 0, 0});
  Log log(console, clock);
  Fossil fossil(console, clock);
  Line line(fossil, console, clock, log);
  auto port = std::make_unique<BytesPort>();
  port->input.assign(data, data + size);
  fossil.AddPort(0, std::move(port));
  line.CarrierOn = true;
  ControlBlockLink link(line, clock, log, console);
  for (int i = 0; i < 3; ++i) {
    ControlBlock block;
    if (link.Receive(block) && block.length() > ControlBlock::kMaxReceiveSize) __builtin_trap();
  }
  return 0;
}
