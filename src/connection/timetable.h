// The night timetable: five times of day that split the night into its four
// phases (calls from below, calls upward, calls from above, calls downward) and
// say from when on the box may send. Each box's times depend on its level in the
// tree, so that a message travels up to the root and down to every leaf in one
// night; the sysop may move single times by configuration.
//
//   TimeTable t = CheckTimeTable(net.OwnLevel(), today, settings.config_times, log);
//   if (MaySend(t, minute)) ...;  if (PhaseOpen(t, 2, minute)) ...;
#pragma once

#include <array>
#include <cstdint>

namespace tolvara {

class Log;

// The indexes of TimeTable (the names are the configuration keys).
enum TimeTableEntry : int {
  kAnfangSenden = 0,   // from here on the box may send (phases 2 and 4)
  kEndeVonUnten = 1,   // end of phase 1, calls from below
  kEndeNachOben = 2,   // end of phase 2, calls upward
  kEndeVonOben = 3,    // end of phase 3, calls from above
  kEndeNachUnten = 4,  // end of phase 4, calls downward
};
inline constexpr int kTimeTableEntries = 5;

// Minutes of the day, in the order of TimeTableEntry.
using TimeTable = std::array<std::uint16_t, kTimeTableEntries>;

// The highest level with a timetable of its own; deeper boxes share it.
inline constexpr int kMaxTimeTableLevel = 5;

// The default timetable for a box of `level` on day `day` (day number): the
// first table up to 15.12.95, the second from 16.12.95 on. Level 0 (a box
// without a level, or an own box outside the tree) gets the root's table: with
// no uplink its phases 2 and 3 are empty anyway. Levels above 5 get level 5's.
TimeTable DefaultTimeTable(int level, std::uint16_t day);

// CheckTimeTable: the defaults for `level` and `day`, every non-zero entry of
// `config_times` in place of its default; a configured table whose times run
// backwards is dropped as a whole ("Fehler: A > B. Defaults werden benutzt.").
// Logs the five times and an empty line.
TimeTable CheckTimeTable(int level, std::uint16_t day, const TimeTable& config_times, Log& log);

// MaySend: `minute` is not before AnfangSenden.
inline bool MaySend(const TimeTable& t, int minute) { return minute >= t[kAnfangSenden]; }
// PhaseOpen: `minute` is not after the end of phase `phase` (1..4).
inline bool PhaseOpen(const TimeTable& t, int phase, int minute) {
  return minute <= t[static_cast<std::size_t>(phase)];
}

}  // namespace tolvara
