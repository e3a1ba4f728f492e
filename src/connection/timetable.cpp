// The night timetable: default tables by level and date, configured times, check.
#include "connection/timetable.h"

#include <string>

#include "connection/connection_settings.h"
#include "log/log.h"
#include "support/datetime.h"

namespace tolvara {

namespace {

// Minutes of the day: HM(4, 5) is 4 * 60 + 5 = 245.
constexpr std::uint16_t HM(int h, int m) { return static_cast<std::uint16_t>(h * 60 + m); }
// Larger than any minute of a day (at most 1439), so it cannot be taken for a real time.
constexpr std::uint16_t kSame = 0xFFFF;  // "as the entry before"

// Rows for the levels 1..5; kSame takes the value to its left.
constexpr std::array<TimeTable, kMaxTimeTableLevel> kFirstTables = {{
    {HM(4, 5), HM(4, 30), kSame, kSame, HM(5, 25)},
    {HM(4, 5), HM(4, 18), HM(4, 29), HM(5, 26), HM(6, 0)},
    {HM(4, 3), HM(4, 8), HM(4, 17), HM(6, 2), HM(6, 15)},
    {HM(4, 0), HM(4, 5), HM(4, 7), HM(6, 16), HM(6, 30)},
    {HM(3, 55), kSame, HM(4, 4), HM(6, 31), kSame},
}};
constexpr std::array<TimeTable, kMaxTimeTableLevel> kSecondTables = {{
    {HM(3, 15), HM(3, 37), kSame, kSame, HM(4, 18)},
    {HM(3, 15), HM(3, 28), HM(3, 36), HM(4, 20), HM(4, 33)},
    {HM(3, 13), HM(3, 19), HM(3, 27), HM(4, 35), HM(4, 46)},
    {HM(3, 9), HM(3, 15), HM(3, 18), HM(4, 48), HM(4, 58)},
    {HM(3, 5), kSame, HM(3, 14), HM(5, 0), kSame},
}};

}  // namespace

TimeTable DefaultTimeTable(int level, std::uint16_t day) {
  // Out-of-range levels are clamped, so level 0 uses row 1 and level 7 uses row 5.
  if (level < 1) level = 1;
  if (level > kMaxTimeTableLevel) level = kMaxTimeTableLevel;
  // The night schedule of the whole network moved on 16.12.95.
  const auto& tables = day < DayNumberOf(1995, 12, 16) ? kFirstTables : kSecondTables;
  TimeTable t = tables[static_cast<std::size_t>(level - 1)];
  // Runs left to right, so a run of kSame copies one value: level 5's second row becomes 185, 185,
  // 194, 300, 300. Entry 0 is never kSame.
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i] == kSame) t[i] = t[i - 1];
  return t;
}

TimeTable CheckTimeTable(int level, std::uint16_t day, const TimeTable& config_times, Log& log) {
  TimeTable t = DefaultTimeTable(level, day);
  // A configured 0 keeps the default for that entry.
  for (std::size_t i = 0; i < t.size(); ++i)
    if (config_times[i] != 0) t[i] = config_times[i];
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Equal neighbours pass. A single backward step discards every configured entry, not just the
    // two involved: a configured EndeVonUnten of 280 followed by a default EndeNachOben of 269
    // resets all five times.
    if (t[i] < t[i - 1]) {
      log.Line("Fehler: " + std::string(kTimeTableKeys[i - 1]) + " > " + kTimeTableKeys[i] +
               ". Defaults werden benutzt.\x07");
      t = DefaultTimeTable(level, day);
      break;
    }
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::string key = kTimeTableKeys[i];
    // Pads or cuts each key to 14 characters so the logged times line up in one column.
    key.resize(14, ' ');
    log.Line(key + ": " + ClockText(t[i]));
  }
  log.Line();
  return t;
}

}  // namespace tolvara
