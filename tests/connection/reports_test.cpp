// Connection report files, the log block and sysop lines; the deadline rule of
// the manual modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/file_io.h"
#include "connection/connection_reports.h"
#include "connection/manual_modes.h"
#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

class ReportsTest : public ::testing::Test {
 protected:
  // The directory name carries the pid and the test name, so separate tests and runs do not share
  // files. reports_ gets that path with a trailing "/".
  ReportsTest()
      : clock_(DateTime{2026, 5, 4, 21, 3, 44, 0, 0}),
        log_(console_, clock_),
        report_(clock_, [this](std::string_view l) { log_.Line(l); }),
        dir_(std::filesystem::temp_directory_path() /
             ("tlreports_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        reports_(log_, report_, io_, (dir_ / "").string()) {
    // Leftovers from an earlier run are removed, so Open(false) starts on missing files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    report_.Start();
  }
  ~ReportsTest() override { std::filesystem::remove_all(dir_); }

  std::string File(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeConsole console_;
  FakeClock clock_;
  Log log_;
  SysopReport report_;
  IoErrors io_;
  // dir_ is declared before reports_, whose constructor uses it.
  std::filesystem::path dir_;
  ConnectionReports reports_;
};

// A fresh report file starts with the header line and a rule of 55 '\xC4' characters, each ending
// in CR LF.
const std::string kHead = std::string(kReportHeader) + "\r\n" + std::string(55, '\xC4') + "\r\n";
const std::uint16_t kDay = DayNumberOf(2026, 5, 4);

TEST_F(ReportsTest, FreshFilesGetHeaderAndRuleThenRecords) {
  reports_.Open(false);
  // The arguments are direction, label, box, day, minute, status, seconds, records, cps and error
  // cost. Status 0 prints "Ok".
  reports_.TransferLine(ReportDirection::kSent, "Daten -> VUSK ", "HB", kDay, 21 * 60 + 3, 0, 42,
                        80, 3086, 0);
  reports_.TransferLine(ReportDirection::kReceived, "Daten <- VUSK ", "HB", kDay, 21 * 60 + 3, 0,
                        42, 1024, 512, 0);
  reports_.Close();
  // date     time  box (9) status (13)  secs (6) records (6) cps (6)
  EXPECT_EQ(File("TL-OUT.LOG"), kHead + "04.05.26 21:03 HB       Ok               42    80  3086\r\n");
  EXPECT_EQ(File("TL-IN.LOG"), kHead + "04.05.26 21:03 HB       Ok               42  1024   512\r\n");
  // 1024 records are 128.0 KB; the sent line shows no cost when there is none.
  EXPECT_NE(report_.text().find("Daten <- VUSK HB      :  00:42 min,   128.0 KB,   512 cps.\r"),
            std::string::npos)
      << report_.text();
  EXPECT_NE(console_.text().find("Empfangen:         128.0 KB, 512 cps\r\n"), std::string::npos);
  EXPECT_NE(console_.text().find("Gesendet:          10.0 KB, 3086 cps"), std::string::npos);

  // A second run appends below the existing lines.
  ConnectionReports again(log_, report_, io_, (dir_ / "").string());
  // Open(true) appends below the lines already there instead of writing a new header.
  again.Open(true);
  again.TransferLine(ReportDirection::kSent, "Daten -> VUSK ", "HB", 100, 5, 1, 7, 0, 0, 50);
  EXPECT_EQ(File("TL-OUT.LOG"), kHead +
                                    "04.05.26 21:03 HB       Ok               42    80  3086\r\n"
                                    "01.01.80 00:05 HB       Nicht Ok          7     0     0\r\n");
  again.Close();
}

TEST_F(ReportsTest, FailedAndBidirectionalAndOverlongConnections) {
  reports_.Open(false);
  report_.Start();
  // Failed: a record line, no sysop line.
  reports_.TransferLine(ReportDirection::kSent, "Daten -> VUSK ", "AC", kDay, 60, 1, 30, 8, 100, 30);
  EXPECT_EQ(report_.text(), "");
  // Both ways at once: no record line, but a sysop line and "Bidirektional:".
  reports_.TransferLine(ReportDirection::kBoth, "Daten <> VUSK ", "AC", kDay, 60, 0, 0, 16, 900, 0);
  EXPECT_NE(report_.text().find("Daten <> VUSK AC      :                 2.0 KB,   900 cps."),
            std::string::npos)
      << report_.text();
  EXPECT_NE(console_.text().find("Bidirektional:     2.0 KB, 900 cps"), std::string::npos);
  // A sent line with error cost; a connection time past 99 minutes counts as 1 s.
  reports_.TransferLine(ReportDirection::kSent, "Daten -> VUSK ", "AC", kDay, 60, 0, 6000, 8, 10, 31);
  EXPECT_NE(report_.text().find("AC: 6000 Sekunden ??"), std::string::npos);
  EXPECT_NE(report_.text().find("Daten -> VUSK AC      :  00:01 min,     1.0 KB,    10 cps,   31% Fehler."),
            std::string::npos)
      << report_.text();
  reports_.Close();
  EXPECT_EQ(File("TL-OUT.LOG"), kHead +
                                    "04.05.26 01:00 AC       Nicht Ok         30     8   100\r\n"
                                    "04.05.26 01:00 AC       Ok                1     8    10\r\n");
  // kBoth and kSent write nothing to TL-IN.LOG, so it holds only its header.
  EXPECT_EQ(File("TL-IN.LOG"), kHead);
}

TEST_F(ReportsTest, HeaderAndStatusLines) {
  // Header writes the title and the duration; status 0 then shows "Ok" with the extra text in
  // parentheses, and status 2 shows "VUSK erreicht".
  reports_.Header("Anruf zur", "HB", 17);
  reports_.StatusLine(0, "Empfang von Msgs gescheitert!");
  reports_.StatusLine(2, "");
  EXPECT_EQ(console_.text(),
            "\r\nVerbindungsreport: Anruf zur VUSK HB\r\n"
            "Dauer:             17 Sekunden\r\n"
            "Status:            Ok (Empfang von Msgs gescheitert!)\r\n\r\n"
            "Status:            VUSK erreicht\r\n\r\n");
}

TEST(ReportRecordRead, LinesReadBackAsWrittenAndOtherLinesRefused) {
  const std::uint16_t day = DayNumberOf(2026, 5, 4);
  const struct {
    int status;
    std::string box;
    std::int32_t seconds, records, cps;
  } cases[] = {{kStatusOk, "HB", 42, 80, 3086},
               {kStatusFailed, "HB3", 7, 0, 0},
               {kStatusWrongBox, "LANGNAME", 5940, 99999, 123456},
               {kStatusOk, "K2", 1234567, 1, 2}};  // seconds wider than their column
  for (const auto& c : cases) {
    // Every written line must parse back to the same fields, even when seconds are wider than
    // their column or the box name fills its field.
    const std::string line = ReportRecordLine(day, 21 * 60 + 3, c.box, c.status, c.seconds, c.records, c.cps);
    const std::optional<ReportRecord> r = ParseReportRecordLine(line);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ(r->day, day);
    EXPECT_EQ(r->minute, 21 * 60 + 3);
    EXPECT_EQ(r->box, c.box);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, StatusText(c.status));
    EXPECT_EQ(r->seconds, c.seconds) << line;
    EXPECT_EQ(r->records, c.records);
    EXPECT_EQ(r->cps, c.cps);
  }
  // The header, the rule, an empty line, an impossible date and a non-digit field are all refused.
  for (std::string bad : {std::string(kReportHeader), std::string(55, '\xC4'), std::string(),
                          std::string("31.02.26 21:03 HB       Ok               42    80  3086"),
                          std::string("04.05.26 21:03 HB       Ok               4x    80  3086")})
    EXPECT_FALSE(ParseReportRecordLine(bad).has_value()) << bad;
}

TEST(Deadline, WindowOfTwoHoursAlsoAcrossMidnight) {
  struct Case {
    int given, now, want;
  } cases[] = {
      {0, 600, 630},                // none: now + 30
      {30, 23 * 60 + 45, 1470},     // 00:30 at 23:45: tomorrow
      {30, 21 * 60, -1},            // 00:30 at 21:00: passed
      {21 * 60 + 10, 21 * 60, 1270},
      {23 * 60 + 1, 21 * 60, -1},   // more than two hours ahead
      {20 * 60 + 59, 21 * 60, -1},  // a minute ago
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(DeadlineFor(c.given, c.now), c.want);
  }
}

}  // namespace
}  // namespace tolvara
