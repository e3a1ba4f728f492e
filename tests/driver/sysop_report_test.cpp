// The sysop report buffer: line form, the 9899-byte limit and ReportLine's log copy.
#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "reports/sysop_report.h"

namespace tolvara {
namespace {

class SysopReportTest : public ::testing::Test {
 protected:
  // The stamp keeps only hours and minutes, so 03:07:59 shows as "03:07".
  FakeClock clock_{DateTime{2026, 5, 4, 3, 7, 59}};
  std::vector<std::string> log_;
  SysopReport report_{clock_, [this](std::string_view l) { log_.emplace_back(l); }};
};

// A line is stored as "hh:mm  ", then the text, then CR; empty text stores a bare CR. ReportLine
// also copies the text to the log.
TEST_F(SysopReportTest, LinesAreStampedAndEmptyTextIsACarriageReturn) {
  report_.Start();
  report_.Report("Anruf bei AC");
  report_.Report("");
  report_.ReportLine("Kein Modem konfiguriert.");
  EXPECT_EQ(report_.text(), "03:07  Anruf bei AC\r\r03:07  Kein Modem konfiguriert.\r");
  EXPECT_EQ(log_, std::vector<std::string>{"Kein Modem konfiguriert."});
}

TEST_F(SysopReportTest, OverflowRefusesTheLineAndStopsReporting) {
  report_.Start();
  // 9890 bytes in use; a stored line of 10 bytes ("hh:mm  " + 2 + CR) would reach 9900.
  while (report_.length() + 100 <= 9890) report_.Report(std::string(92, 'x'));
  report_.Report(std::string(9890 - report_.length() - 8, 'y'));
  ASSERT_EQ(report_.length(), 9890u);
  // "ab" would need 10 bytes and reach 9900, one past the 9899 limit. The line is refused,
  // reporting is switched off and a single log line is written, so even the later empty line adds
  // nothing.
  report_.Report("ab");
  EXPECT_EQ(report_.length(), 9890u);
  EXPECT_FALSE(report_.enabled());
  EXPECT_EQ(log_, std::vector<std::string>{"Sysop-Report zu lang!"});
  report_.Report("");
  EXPECT_EQ(report_.length(), 9890u);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(SysopReportTest, LineUpToTheLimitIsKept) {
  report_.Start();
  // 9891 characters plus the 8 bytes of stamp and CR come to exactly 9899, which is kept.
  report_.Report(std::string(9899 - 8, 'z'));
  EXPECT_EQ(report_.length(), 9899u);
  EXPECT_TRUE(report_.enabled());
}

TEST_F(SysopReportTest, OwnBoxSuffixIsCutTo11Characters) {
  // The suffix is " @ " followed by the name cut to 8 characters, 11 characters in all.
  report_.SetOwnBox("HB3");
  EXPECT_EQ(report_.own_box_suffix(), " @ HB3");
  report_.SetOwnBox("ABCDEFGH");
  EXPECT_EQ(report_.own_box_suffix(), " @ ABCDEFGH");
  report_.SetOwnBox("ABCDEFGHIJ");
  EXPECT_EQ(report_.own_box_suffix(), " @ ABCDEFGH");
}

}  // namespace
}  // namespace tolvara
