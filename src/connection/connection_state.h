// The run-wide and per-connection state of the connection layer, shared by the
// call set-up, the exchange steps and the manual modes (and read by the night
// run): error costs, the dial settings of the links, the box sets of the run and
// the outcome of the current connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/zmodem.h"
#include "util/boxset.h"

namespace tolvara {

// The run modes as the connection layer sees them (the driver's RunMode numbers).
enum class ConnectionMode : std::uint8_t {
  kNone = 0,
  kNightRun = 1,
  kCallBoxes = 2,
  kExpectCalls = 3,
  kImport = 4,
  kExport = 5,
  kTakeOver = 6,
};

// How one neighbour is dialled (per link 1..12).
struct DialEntry {
  int modem = 1;        // DialModem
  std::string prefix;   // DialPrefix, up to 40 characters
  std::string number;   // DialNumber, up to 40 characters
};

// MinFreeKB before any packing step (disks today hold more than 16 bits of KB).
inline constexpr std::uint64_t kNoFreeSpaceSeen = ~std::uint64_t{0};

struct ConnectionRun {
  ConnectionMode mode = ConnectionMode::kNone;
  int modem_choice = 0;  // /p:n; 0 = per box

  // Whole run.
  std::array<std::int32_t, 256> error_cost{};  // ErrorCost per box, percent
  std::array<DialEntry, 13> dial;              // per link; [0] unused
  bool line_started = false;                   // LineStarted
  BoxSet packed_boxes;                         // PackedBoxes
  BoxSet expected_boxes;                       // ExpectedBoxes
  BoxSet boxes_to_call;                        // BoxesToCall
  bool both_ways = false;                      // BothWays
  std::uint64_t min_free_kb = kNoFreeSpaceSeen;  // MinFreeKB
  std::int32_t last_call_end_second = -1;      // end of the last call (second of the day)
  bool sound_on = false;                       // SoundOn
  // The deadline of the current phase (night run) or of the run (manual modes)
  // has passed: a transfer then running is ended. Empty: no deadline.
  std::function<bool()> transfer_time_up;

  // Current connection (reset at every connect).
  std::uint16_t call_start_day = 0;
  int call_start_minute = 0;
  std::int32_t call_start_second = 0;
  bool sent_ok = false;
  bool received_ok = false;
  bool bidirectional = false;  // the transfer ran both ways at once
  TransferStats counters;      // TransferBlocksOut/In/Both, TransferCpsOut/In/Both

  bool night_run() const { return mode == ConnectionMode::kNightRun; }
  bool take_over() const { return mode == ConnectionMode::kTakeOver; }
};

}  // namespace tolvara
