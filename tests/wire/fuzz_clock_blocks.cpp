// libFuzzer target: the contents of the clock and protocol blocks a peer sends,
// not only their framing. The peer's two blocks (type and payload) come from the
// input and travel through the real control-block link to a box that compares
// the clocks, agrees on packer and protocol and applies the clock rules. The
// first bytes choose the own side, the radio clocks, the own time of day and how
// long the transfer took. Whatever the peer claims, the own clock may be set only
// within UhrAbgleichMax and never across midnight.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "support/datetime.h"
#include "wire/station.h"

using namespace tolvara;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t Next() { return pos < size ? data[pos++] : 0; }
};

// A block of the peer: a type byte (0..3) and the payload bytes from the input.
void FillBlock(Input& in, ControlBlock* block, std::uint8_t* type) {
  *type = in.Next() & 3;
  for (std::size_t k = ControlBlock::kPayloadOffset; k < ControlBlock::kMaxSize; ++k)
    block->bytes[k] = in.Next();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t flags = in.Next();
  std::int32_t own_second = (in.Next() | (in.Next() << 8) | (in.Next() << 16)) % 86400;
  ControlBlock clock_block, protocol_block;
  std::uint8_t clock_type = 0, protocol_type = 0;
  FillBlock(in, &clock_block, &clock_type);
  FillBlock(in, &protocol_block, &protocol_type);
  const std::uint32_t transfer_ms = (in.Next() | (in.Next() << 8)) * 10u;

  const bool own_calls = (flags & 1) != 0;
  DateTime own_start{2026, 5, 4, own_second / 3600, own_second / 60 % 60, own_second % 60, 0, 0};
  SimWorld world;
  SimWire wire;
  auto own = std::make_unique<Station>(world, wire, 0, kAC, own_start);
  auto peer = std::make_unique<Station>(world, wire, 1, kHB, DateTime{2026, 5, 4, 12, 0, 0, 0, 0});
  ClockSyncSettings s;
  s.funkuhr = (flags & 2) != 0;
  s.set_mode = (flags & 4) ? ClockSetMode::kLeave : ClockSetMode::kSet;
  s.uhr_abgleich_max = static_cast<std::uint16_t>(60 * (1 + (flags >> 5)));
  own->sync.Start(s, 0, 0);
  ClockSyncHooks hooks;
  const bool night = (flags & 8) != 0;
  hooks.night_run = [night] { return night; };
  hooks.lower_night_times = [](std::int32_t) {};
  own->sync.SetHooks(hooks);

  DateTime before{}, after{};
  RunBoth(
      world,
      [&] {
        if (own->sync.ExchangeClocks(kHB, own_calls ? Side::kCaller : Side::kCalled)) {
          own->clock.SleepMs(transfer_ms);
          before = own->clock.Now();
          own->sync.SetClockFromPeer();
          after = own->clock.Now();
        }
      },
      [&] {
        Station& p = *peer;
        p.link.Reset();
        ControlBlock got;
        if (own_calls) {
          if (!p.blocks.ReceiveBlock(got, kClockBlockType)) return;
          if (!p.blocks.SendBlock(clock_block, clock_type)) return;
          if (!p.blocks.ReceiveBlock(got, kProtocolBlockType)) return;
          p.blocks.SendBlock(protocol_block, protocol_type);
        } else {
          if (!p.blocks.SendBlock(clock_block, clock_type)) return;
          if (!p.blocks.ReceiveBlock(got, kClockBlockType)) return;
          if (!p.blocks.SendBlock(protocol_block, protocol_type)) return;
          p.blocks.ReceiveBlock(got, kProtocolBlockType);
        }
      });
  if (before.year != 0) {
    // Every setting of the own clock stays on the same day and within the limit.
    const std::int32_t a = before.hour * 3600 + before.minute * 60 + before.second;
    const std::int32_t b = after.hour * 3600 + after.minute * 60 + after.second;
    if (before.day != after.day || std::abs(a - b) > s.uhr_abgleich_max + 2) __builtin_trap();
  }
  return 0;
}
