// The connection settings: error costs of failed calls, the pauses and limits of
// the handshake, the clock limits, how the lines are left at the end, the text
// for turned-away callers and the night timetable. Read once at start-up by the
// connection layer's start-up routine, in the order of the request file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvara {

class Config;

// CostTable: the error cost in percent by ModemDial result (0 connected, 1 no
// carrier, 2 busy, 3 no dial tone, 4 no answer) and 5 for a connect that sent
// nothing.
inline constexpr int kCostConnectFailed = 5;
using CostTable = std::array<std::int16_t, 6>;

// The five timetable keys, in the order of TimeTable.
inline constexpr std::array<const char*, 5> kTimeTableKeys = {
    "AnfangSenden", "EndeVonUnten", "EndeNachOben", "EndeVonOben", "EndeNachUnten"};

struct ConnectionSettings {
  CostTable cost = {100, 30, 1, 10, 5, 50};  // [0] is fixed at 100
  std::int16_t call_delay = 15;              // CallDelay, seconds
  bool funkuhr = false;                      // Funkuhr: the own clock is exact
  std::int16_t funkuhr_zeit_fuer_min = 60;   // FunkuhrZeitFuerMin (only without Funkuhr)
  std::uint16_t init_to_vusk_count = 3;      // InitToVUSKCount
  std::uint16_t init_to_vusk_delay = 250;    // InitToVUSKDelay, ms
  std::uint16_t init_to_net_delay = 3000;    // InitToNetDelay, ms
  std::uint16_t uhr_abgleich_max = 300;      // UhrAbgleichMax, seconds
  std::uint16_t warte_auf_packen = 60;       // WarteAufPacken, seconds, at least 5
  bool am_ende_abheben = true;               // AmEndeAbheben
  bool dual_line = true;                     // DualLine
  std::string abwimmel_file;                 // AbwimmelFile ("" = built-in texts)
  // ConfigTimes: the timetable as configured (hh:mm) and as minutes, 0 = empty.
  std::array<std::string, 5> time_texts;
  std::array<std::uint16_t, 5> config_times{};
};

// The smallest packing wait the caller accepts.
inline constexpr std::uint16_t kMinWarteAufPacken = 5;

// ReadConnectionSettings, the reading part: the keys in their fixed order (the
// caller has named the module). A timetable value that is not hh:mm is a
// configuration error reported through the configuration's messages.
ConnectionSettings ReadConnectionSettings(Config& config);

}  // namespace tolvara
