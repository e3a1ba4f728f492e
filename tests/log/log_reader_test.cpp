// Reading log files back: stamps, runs and the turn of midnight.
#include <gtest/gtest.h>

#include "log/log_reader.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

TEST(LogReader, StampsAreTakenOffAndCountOnPastMidnight) {
  const std::string file =
      "\r\n"
      "23:59:50>Tolvara Log vom 13.12.26 23:59:50\r\n"
      "23:59:59>Phase 1: Anrufe von unten\r\n"
      "00:00:05>nach Mitternacht\r\n"
      "ohne Stempel\r\n"
      "1:00:00>kein Stempel\n"
      "00:01:00>letzte Zeile ohne Zeilenende";
  const std::vector<LogLine> lines = ReadLogLines(file);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].second, -1);
  EXPECT_EQ(lines[0].text, "");
  EXPECT_EQ(lines[2].second, 23 * 3600 + 59 * 60 + 59);
  EXPECT_EQ(lines[2].text, "Phase 1: Anrufe von unten");
  EXPECT_EQ(lines[3].second, 86400 + 5);
  EXPECT_EQ(lines[4].second, -1);
  EXPECT_EQ(lines[5].text, "1:00:00>kein Stempel");
  EXPECT_EQ(lines[6].second, 86400 + 60);
}

TEST(LogReader, RunsSplitAtEachHeadingWithTheirDay) {
  const std::string file =
      "08:00:00>Zeile vor jeder Kopfzeile\r\n"
      "\r\n"
      "03:00:00>Tolvara Log vom 14.12.26 03:00:00\r\n"
      "03:00:01>eins\r\n"
      "\r\n"
      "04:00:00>Tolvara Log vom 14.12.26 04:00:00\r\n"
      "04:00:00>Tolvara Log vom 99.99.99 04:00:00\r\n";
  const std::vector<LogRun> runs = SplitLogRuns(ReadLogLines(file));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].day, 0);  // lines of a cut file before the first heading
  EXPECT_EQ(runs[1].day, DayNumberOf(2026, 12, 14));
  EXPECT_EQ(runs[1].start, 3 * 3600);
  EXPECT_EQ(runs[1].lines.size(), 3u);  // heading, "eins", the empty line
  EXPECT_EQ(runs[2].start, 4 * 3600);
  EXPECT_EQ(runs[3].day, 0);  // a damaged date names no day
}

}  // namespace
}  // namespace tolvara
