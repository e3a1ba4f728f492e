// The profiler: nesting, timing across midnight, misuse warnings and the report.
#include "log/profiler.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/cp437.h"

namespace tolvara {
namespace {

// Fixes the date at 17 March 2026, so tests only choose the time of day.
DateTime At(int h, int m, int s) {
  DateTime t;
  t.year = 2026; t.month = 3; t.day = 17; t.hour = h; t.minute = m; t.second = s;
  t.weekday = WeekdayOf(2026, 3, 17);
  return t;
}

// The profiler reads the fixture's fake clock, and its warnings land in warnings_ through the
// callback.
class ProfilerTest : public ::testing::Test {
 protected:
  // The report is written to an unopened log, so it appears only on the screen. The console text
  // is then split at each CR LF, which expects every report line to end with one.
  std::vector<std::string> ReportLines() {
    console_.ClearText();
    profiler_.Report(log_);
    std::vector<std::string> lines;
    std::string text = console_.text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  FakeClock clock_{At(10, 0, 0)};
  FakeConsole console_;
  // Declared after clock_ and console_ so that both exist when log_ is constructed from them.
  Log log_{console_, clock_};  // not opened: the report reaches the screen only
  std::vector<std::string> warnings_;
  Profiler profiler_{clock_, [this](std::string_view s) { warnings_.emplace_back(s); }};
};

// Entries are keyed by name and parent: A inside B is its own entry apart from top-level A. Parent
// and current() count entries from 1, with 0 meaning top level or no running step.
TEST_F(ProfilerTest, SameNameInsideAnotherStepIsAnEntryOfItsOwn) {
  profiler_.Start("B");
  profiler_.Start("A");
  clock_.AdvanceMs(10000);
  profiler_.End("A");
  profiler_.End("B");
  profiler_.Start("A");
  clock_.AdvanceMs(1000);
  profiler_.End("A");
  profiler_.Start("B");
  profiler_.Start("A");
  profiler_.End("A");
  profiler_.End("B");
  EXPECT_TRUE(warnings_.empty());
  ASSERT_EQ(profiler_.entries().size(), 3u);
  EXPECT_EQ(profiler_.entries()[1].parent, 1u);
  EXPECT_EQ(profiler_.entries()[2].parent, 0u);
  EXPECT_EQ(profiler_.current(), 0u);

  std::vector<std::string> lines = ReportLines();
  // The report has two empty lines, the title, a column header between 47-dash rules, and then one
  // row per entry. Nesting is shown as two spaces of indent, and seconds have one decimal. B's
  // second call added no time, so B stays at 10.0.
  const std::vector<std::string> want = {
      "",
      "",
      "Profile",
      "",
      "Name                          Aufrufe   Zeit[s]",
      std::string(47, '-'),
      "B                                   2      10.0",
      "  A                                 2      10.0",
      "A                                   1       1.0",
      std::string(47, '-'),
  };
  EXPECT_EQ(lines, want);
}

TEST_F(ProfilerTest, StepAcrossMidnightCountsItsTicks) {
  // The step runs from 23:59:50 to 00:00:10. The bounds hold only if the time across midnight is
  // counted as the 20 seconds that actually passed.
  clock_.Set(At(23, 59, 50));
  profiler_.Start("Nacht");
  clock_.AdvanceMs(20000);
  profiler_.End("Nacht");
  std::uint32_t ticks = profiler_.entries()[0].total_ticks;
  EXPECT_GE(ticks, 363u);
  EXPECT_LE(ticks, 365u);
}

// Ending A while B is current gives a warning naming both steps and stops A, but B keeps running
// and stays current (entry 2).
TEST_F(ProfilerTest, EndOfAnotherStepWarnsAndStopsEveryStepOfThatName) {
  profiler_.Start("A");
  profiler_.Start("B");
  clock_.AdvanceMs(2000);
  profiler_.End("A");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "ProfilerEnde von A statt B");
  EXPECT_FALSE(profiler_.entries()[0].running);
  EXPECT_GT(profiler_.entries()[0].total_ticks, 0u);
  EXPECT_TRUE(profiler_.entries()[1].running);
  EXPECT_EQ(profiler_.current(), 2u);  // B stays current

  // A second stray End adds no time to a step already stopped.
  std::uint32_t before = profiler_.entries()[0].total_ticks;
  clock_.AdvanceMs(5000);
  profiler_.End("A");
  EXPECT_EQ(profiler_.entries()[0].total_ticks, before);
}

// Fifty distinct steps fit. Starting a 51st name warns, adds no entry and leaves no step current,
// while a name that is already known still starts and counts its second call.
TEST_F(ProfilerTest, FiftyFirstStepIsRefusedAndNotTimed) {
  for (int i = 1; i <= 50; ++i) {
    profiler_.Start("S" + std::to_string(i));
    profiler_.End("S" + std::to_string(i));
  }
  EXPECT_TRUE(warnings_.empty());
  profiler_.Start("S51");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], Cp("ProfilerMax überschritten."));
  EXPECT_EQ(profiler_.entries().size(), 50u);
  EXPECT_EQ(profiler_.current(), 0u);
  profiler_.Start("S7");  // a known step still runs
  EXPECT_EQ(profiler_.entries()[6].calls, 2u);
}

TEST_F(ProfilerTest, RunningStepIsMarkedAndLongNamesAreCut) {
  // Names are cut to their first 10 characters, so "Verteilen und mehr" is stored as "Verteilen ".
  profiler_.Start("Verteilen und mehr");
  profiler_.Start("MsgEin");
  profiler_.End("MsgEin");
  EXPECT_EQ(profiler_.entries()[0].name, "Verteilen ");
  std::vector<std::string> lines = ReportLines();
  // A step still running at report time gets a marker after its time; the expected text goes
  // through Cp because the marker holds a non-ASCII letter.
  EXPECT_EQ(lines[6], "Verteilen                           1       0.0" + Cp(" läuft!"));
  EXPECT_EQ(lines[7], "  MsgEin                            1       0.0");
}

}  // namespace
}  // namespace tolvara
