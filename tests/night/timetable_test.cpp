// The night timetable: default tables by level and date, configured times and
// the fall-back to the defaults when they run backwards.
#include <gtest/gtest.h>

#include "connection/timetable.h"
#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

// Packs hours and minutes into minutes of the day, the unit of every TimeTable entry; HM(4, 30) is
// 4 * 60 + 30 = 270.
constexpr std::uint16_t HM(int h, int m) { return static_cast<std::uint16_t>(h * 60 + m); }

// One expected default table. `want` holds the five entries in the order AnfangSenden,
// EndeVonUnten, EndeNachOben, EndeVonOben, EndeNachUnten, the order in which CheckTimeTable logs
// them.
struct DefaultCase {
  int level;
  int year, month, day;
  TimeTable want;
};

// The rows pin the switch between the two tables to the day between 15.12.95 and 16.12.95; level 1
// on both sides of that day shows the change.
TEST(TimeTableTest, DefaultsByLevelAndDate) {
  const DefaultCase cases[] = {
      // The first table up to 15.12.95, dashes filled from the left.
      {1, 1995, 12, 15, {HM(4, 5), HM(4, 30), HM(4, 30), HM(4, 30), HM(5, 25)}},
      {3, 1995, 1, 1, {HM(4, 3), HM(4, 8), HM(4, 17), HM(6, 2), HM(6, 15)}},
      {5, 1990, 6, 1, {HM(3, 55), HM(3, 55), HM(4, 4), HM(6, 31), HM(6, 31)}},
      // The second table from 16.12.95 on.
      {1, 1995, 12, 16, {HM(3, 15), HM(3, 37), HM(3, 37), HM(3, 37), HM(4, 18)}},
      {2, 2026, 12, 12, {HM(3, 15), HM(3, 28), HM(3, 36), HM(4, 20), HM(4, 33)}},
      {4, 2026, 1, 1, {HM(3, 9), HM(3, 15), HM(3, 18), HM(4, 48), HM(4, 58)}},
      {5, 2026, 1, 1, {HM(3, 5), HM(3, 5), HM(3, 14), HM(5, 0), HM(5, 0)}},
      // Deeper boxes share level 5's row; level 0 gets the root's.
      {7, 2026, 1, 1, {HM(3, 5), HM(3, 5), HM(3, 14), HM(5, 0), HM(5, 0)}},
      {0, 2026, 1, 1, {HM(3, 15), HM(3, 37), HM(3, 37), HM(3, 37), HM(4, 18)}},
  };
  for (const auto& c : cases) {
    // Labels a failing row with its level and date, given as day.month.year, so the row can be
    // found in the table.
    SCOPED_TRACE(testing::Message() << "level " << c.level << " " << c.day << "." << c.month
                                    << "." << c.year);
    // The whole five-entry table is compared, so one wrong entry fails its row.
    EXPECT_EQ(DefaultTimeTable(c.level, DayNumberOf(c.year, c.month, c.day)), c.want);
  }
}

// The clock stands at 02:00 on 12.12.2026. The log writes to the fake console, so CheckTimeTable's
// lines can be read back through Screen.
class CheckTimeTableTest : public ::testing::Test {
 protected:
  CheckTimeTableTest() : clock_(DateTime{2026, 12, 12, 2, 0, 0, 0, 0}), log_(console_, clock_) {}
  // The fixture clock's day number, the date the defaults are chosen for.
  std::uint16_t today() { return TodayDayNumber(clock_); }
  // The screen without the CRs of the log's line ends.
  std::string Screen() const {
    std::string out;
    for (char c : console_.text())
      if (c != '\r') out += c;
    return out;
  }

  FakeClock clock_;
  FakeConsole console_;
  Log log_;
};

TEST_F(CheckTimeTableTest, ConfiguredTimesReplaceSingleEntriesAndAllAreLogged) {
  // A value-initialised table holds zeros. Here only the two set entries are taken; the other
  // three come out as 03:19, 03:27 and 04:35 for level 3 on this date.
  TimeTable config{};
  config[kAnfangSenden] = HM(2, 50);
  config[kEndeNachUnten] = HM(5, 10);
  // All five entries of the result are logged, then an empty line.
  const TimeTable t = CheckTimeTable(3, today(), config, log_);
  EXPECT_EQ(t, (TimeTable{HM(2, 50), HM(3, 19), HM(3, 27), HM(4, 35), HM(5, 10)}));
  EXPECT_EQ(Screen(),
            "AnfangSenden  : 02:50\n"
            "EndeVonUnten  : 03:19\n"
            "EndeNachOben  : 03:27\n"
            "EndeVonOben   : 04:35\n"
            "EndeNachUnten : 05:10\n"
            "\n");
}

TEST_F(CheckTimeTableTest, BackwardTimesDropEveryConfiguredValue) {
  // Only EndeNachOben runs backwards, yet the valid AnfangSenden 01:00 is dropped too: one
  // backward pair makes CheckTimeTable return the whole default table of level 2.
  TimeTable config{};
  config[kAnfangSenden] = HM(1, 0);     // would be fine alone
  config[kEndeNachOben] = HM(3, 0);     // before EndeVonUnten 03:28
  const TimeTable t = CheckTimeTable(2, today(), config, log_);
  EXPECT_EQ(t, DefaultTimeTable(2, today()));
  // rfind(x, 0) can only match at position 0, so this is a prefix test: the error line with its
  // bell comes first, followed by the logged default AnfangSenden 03:15.
  EXPECT_EQ(Screen().rfind("Fehler: EndeVonUnten > EndeNachOben. Defaults werden benutzt.\a\n"
                                  "AnfangSenden  : 03:15\n",
                                  0),
            0u)
      << Screen();
}

// Both bounds include their minute. MaySend holds from AnfangSenden (03:15) on. PhaseOpen holds up
// to and including the phase's end minute: 03:28 for phase 1, 04:33 for phase 4.
TEST(TimeTableTest, MaySendAndPhaseOpenIncludeTheirMinute) {
  const TimeTable t{HM(3, 15), HM(3, 28), HM(3, 36), HM(4, 20), HM(4, 33)};
  EXPECT_FALSE(MaySend(t, HM(3, 14)));
  EXPECT_TRUE(MaySend(t, HM(3, 15)));
  EXPECT_TRUE(PhaseOpen(t, 1, HM(3, 28)));
  EXPECT_FALSE(PhaseOpen(t, 1, HM(3, 29)));
  EXPECT_TRUE(PhaseOpen(t, 4, HM(4, 33)));
  EXPECT_FALSE(PhaseOpen(t, 4, HM(4, 34)));
}

}  // namespace
}  // namespace tolvara
