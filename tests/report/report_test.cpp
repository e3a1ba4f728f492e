// The night report of a box after a known night (night_box.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "box_report.h"
#include "common/scratch_box.h"
#include "night_box.h"
#include "render.h"
#include "connection/night_run.h"
#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/null_console.h"
#include <algorithm>

namespace tolvara::report {
namespace {

using test_common::ReadFile;
using test_common::ScratchDir;
using test_common::WriteFile;

using night_box::kNight;

// Each test gets a fresh box in its own scratch directory from night_box::Make, removed again in
// TearDown, so a test may delete or rewrite files of the box.
class NightReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("tlreport");
    const night_box::Box b = night_box::Make(dir_);
    // net_ is the NET directory holding Tolvara.Log, tlLog.*, TL-MSG.DAT and TL-GRU.DAT; TL-IN.LOG
    // and TL-OUT.LOG lie in dir_ itself.
    net_ = b.net;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `today` is pinned to the night's day, so the report chosen does not depend on the real date.
  BoxReport Load() {
    ReportOptions o;
    o.dir = dir_;
    o.today = kNight;
    return LoadBoxReport(o);
  }

  // Every file under the box with its contents and modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> Snapshot() const {
    // Directories are included with empty contents. Comparing two snapshots therefore catches
    // files that were written, touched, created or deleted.
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The modification time in nanoseconds: seconds * 1000000000 + tv_nsec.
      out[e.path().string()] = {e.is_regular_file() ? ReadFile(e.path().string()) : "",
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                    st.st_mtim.tv_nsec};
    }
    return out;
  }

  std::string dir_, net_;
};

TEST_F(NightReportTest, PageNamesTheBoxItsCallsAndTheCountsOfTheStatistics) {
  const std::string page = RenderHtml(Load());
  EXPECT_NE(page.find("<title>Nachtbericht VUSK HB</title>"), std::string::npos);
  EXPECT_NE(page.find("Hansebox Bremen"), std::string::npos);
  // Every call of the night, with its direction and result, on the timeline.
  EXPECT_NE(page.find("Anruf von VUSK HB3, 03:01:00-03:01:40, 40 Sekunden, Ok"), std::string::npos);
  EXPECT_NE(page.find("Anruf zu VUSK AC, 03:03:00-03:03:40, 30 Sekunden, Ok"), std::string::npos);
  EXPECT_NE(page.find("Anruf zu VUSK K2, 03:07:00-03:07:15, NO CARRIER"), std::string::npos);
  // The connections from TL-IN.LOG and TL-OUT.LOG: 80 and 160 records of 128 bytes.
  EXPECT_NE(page.find("<td>14.12.26 03:01</td><td>HB3</td><td>Anruf von</td><td class=\"n\">40</td>"
                      "<td class=\"n\">-</td><td class=\"n\">10240</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>AC</td><td>Anruf zu</td><td class=\"n\">30</td><td class=\"n\">20480</td>"),
            std::string::npos);
  // The counts of TL-MSG.DAT (only the night's day) and TL-GRU.DAT.
  EXPECT_NE(page.find("von AC an HB: 5 Mitteilungen, 5000 Bytes"), std::string::npos);
  EXPECT_NE(page.find("von HB3 an AC: 3 Mitteilungen, 1234 Bytes"), std::string::npos);
  EXPECT_NE(page.find("von HB3 an K2: 1 Mitteilungen, 300 Bytes"), std::string::npos);
  // 5 messages from AC plus 3 from HB3 give 8, and 5000 + 1234 give 6234. The earlier run's 2 /
  // 900 is not counted.
  EXPECT_NE(page.find("allgemein 8 Mitteilungen (6234 Bytes)"), std::string::npos);
  // TL-GRU.DAT's net group 1, written with 7 / 6234.
  EXPECT_NE(page.find("7 Mitt., 6234 Bytes"), std::string::npos);
  // Failures from the log and the sysop report, and the report's own lines.
  EXPECT_NE(page.find("<li>VUSK K2 nicht erreicht!</li>"), std::string::npos);
  EXPECT_NE(page.find("Kein Anruf von VUSK K2 erhalten!"), std::string::npos);
  // The report line "Daten -> VUSK AC" comes out HTML-escaped.
  EXPECT_NE(page.find("Daten -&gt; VUSK AC"), std::string::npos);
  // Two nights in the trend: Saturday's from tlLog.Sa, Monday's.
  EXPECT_NE(page.find("12.12.26"), std::string::npos);
  // Saturday's date appears before the last occurrence of Monday's, so the older night is listed
  // first.
  EXPECT_LT(page.find("12.12.26"), page.rfind("14.12.26"));
}

TEST_F(NightReportTest, SubjectWithMarkupIsEscaped) {
  const std::string page = RenderHtml(Load());
  // night_box writes a message whose subject is markup. The page must hold it escaped and contain
  // no raw "<script" anywhere.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST_F(NightReportTest, PlanFromTheTimetableSettingsAndTheTree) {
  const BoxReport r = Load();
  ASSERT_TRUE(r.plan_missing.empty()) << r.plan_missing;
  ASSERT_EQ(r.plan.size(), 4u);
  // Phases 1 and 4 list the boxes below HB, K2 before HB3, as in their box numbers. Phases 2 and 3
  // list AC above HB. K2 is not waited for because of DontWaitFor in tolvara.cfg.
  EXPECT_EQ(r.plan[0].boxes, (std::vector<std::string>{"K2", "HB3"}));
  EXPECT_EQ(r.plan[0].not_waited, (std::vector<std::string>{"K2"}));
  EXPECT_EQ(r.plan[1].boxes, (std::vector<std::string>{"AC"}));
  EXPECT_EQ(r.plan[2].boxes, (std::vector<std::string>{"AC"}));
  EXPECT_EQ(r.plan[3].boxes, (std::vector<std::string>{"K2", "HB3"}));
  // Phase 2 starts at EndeVonUnten, 03:02, and phase 4 ends at EndeNachUnten, 03:08, both from the
  // configuration.
  EXPECT_EQ(r.plan[1].start, 3 * 60 + 2);
  EXPECT_EQ(r.plan[3].end, 3 * 60 + 8);
  EXPECT_EQ(r.plan_log.front(), "AnfangSenden  : 03:00");
}

TEST_F(NightReportTest, TextFormHoldsTheSameSummary) {
  const std::string text = RenderText(Load());
  EXPECT_NE(text.find("Nachtbericht der VUSK HB - Nacht vom 14.12.26"), std::string::npos);
  EXPECT_NE(text.find("03:03:00 Anruf zu  VUSK AC  Ok, 30 s"), std::string::npos);
  EXPECT_NE(text.find("allgemein   AC -> HB: 5 / 5000"), std::string::npos);
  EXPECT_NE(text.find("VUSK K2 nicht erreicht!"), std::string::npos);
}

TEST_F(NightReportTest, ReadingChangesNoFileOfTheBox) {
  const auto before = Snapshot();
  (void)Load();
  EXPECT_EQ(Snapshot(), before);  // also: no TOLVARA.Req, no new directory
}

TEST_F(NightReportTest, MissingOrDamagedFilesLeaveTheirSectionOutWithAReason) {
  std::filesystem::remove(net_ + "TL-GRU.DAT");
  std::filesystem::remove(dir_ + "TL-IN.LOG");
  std::filesystem::remove(dir_ + "TL-OUT.LOG");
  // A length word of 2760 or more marks TL-MSG.DAT as damaged from there on.
  std::string msg = ReadFile(net_ + "TL-MSG.DAT");
  // The earlier run's record comes first, behind its own 2-byte length word. Writing at 2 + 2759 =
  // 2761 turns the next length word into 0xFFFF. The reader then stops at byte 2761, keeps only
  // the earlier run and finds no run of 14.12.26.
  msg.replace(2 + 2759, 2, std::string("\xff\xff", 2));
  WriteFile(net_ + "TL-MSG.DAT", msg);
  const BoxReport r = Load();
  EXPECT_EQ(r.groups_missing, "TL-GRU.DAT fehlt");
  EXPECT_EQ(r.connections_missing, "TL-IN.LOG fehlt, TL-OUT.LOG fehlt");
  EXPECT_NE(r.matrix_missing.find("kein Lauf vom 14.12.26"), std::string::npos) << r.matrix_missing;
  const std::string page = RenderHtml(r);
  EXPECT_NE(page.find("Abschnitt ausgelassen: TL-GRU.DAT fehlt"), std::string::npos);
  EXPECT_NE(page.find("TL-MSG.DAT ist besch\xc3\xa4" "digt ab Byte 2761"), std::string::npos);
  // The rest is still there.
  EXPECT_NE(page.find("Anruf zu VUSK AC"), std::string::npos);
}

TEST_F(NightReportTest, NightFiledUnderItsDayWhenTheDaysLogHoldsOnlyALaterRun) {
  // Tuesday morning: Monday's log was filed as tlLog.Mo by an export run.
  std::filesystem::rename(net_ + "Tolvara.Log", net_ + "tlLog.Mo");
  FakeClock clock(night_box::At(15, 8, 0, 0));
  NullConsole console;
  Log log(console, clock);
  log.Open(LogSettings{}, net_);
  log.Line(kPhaseTitles[0]);
  log.Close();
  const BoxReport r = Load();
  EXPECT_EQ(r.night_day, kNight);
  EXPECT_TRUE(r.night.night_run);
  EXPECT_EQ(r.night.calls.size(), 3u);
  EXPECT_NE(std::find(r.notes.begin(), r.notes.end(),
                      "Die Nacht steht in tlLog.Mo (Tolvara.Log hat keinen Nachtlauf)."),
            r.notes.end());
}

TEST_F(NightReportTest, ConfigurationErrorsAreShownAndTheDefaultsPlanned) {
  // The file now holds only these two lines: 'abc' is no time, and 02:00 runs backwards against
  // the default EndeVonUnten.
  WriteFile(dir_ + "tolvara.cfg", "EndeVonUnten := 'abc'\r\nEndeNachOben := '02:00'\r\n");
  const BoxReport r = Load();
  std::string notes;
  for (const std::string& n : r.notes) notes += n + "\n";
  EXPECT_NE(notes.find("EndeVonUnten := 'abc': keine Uhrzeit hh:mm"), std::string::npos) << notes;
  // 02:00 before the default EndeVonUnten (03:28): the defaults of level 2 hold.
  ASSERT_FALSE(r.plan_log.empty());
  EXPECT_EQ(r.plan_log.front(), "Fehler: EndeVonUnten > EndeNachOben. Defaults werden benutzt.\x07");
  EXPECT_EQ(r.plan_table, DefaultTimeTable(2, kNight));
}

// No box is made here and `today` is left unset. Every section must name what is missing, and
// loading must create nothing, which is_empty checks afterwards.
TEST(NightReportEmpty, ADirectoryWithoutABoxSaysSoInEverySection) {
  const std::string dir = ScratchDir("tlreport-empty");
  ReportOptions o;
  o.dir = dir;
  const BoxReport r = LoadBoxReport(o);
  EXPECT_EQ(r.night_missing, "Tolvara.Log fehlt");
  EXPECT_FALSE(r.plan_missing.empty());
  const std::string page = RenderHtml(r);
  EXPECT_NE(page.find("Abschnitt ausgelassen: Tolvara.Log fehlt"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // not even VUSK/ was made
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvara::report
