// The night report of a box after a known night: box HB between AC above and
// HB3 and K2 below. The night is written by the program's own writers (the log
// device, the connection reports, the sysop report, the message base, the
// statistics encoders), so the report reads what tolvara writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "box_report.h"
#include "common/scratch_box.h"
#include "config/file_io.h"
#include "connection/connection_reports.h"
#include "connection/night_run.h"
#include "log/log.h"
#include "log/statistics_records.h"
#include "msgbase/message_base.h"
#include "netdef/net_all_file.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/null_console.h"
#include "render.h"
#include "reports/sysop_message.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"
#include "util/coding.h"

namespace tolvara::report {
namespace {

using test_common::ReadFile;
using test_common::ScratchDir;
using test_common::WriteFile;

constexpr const char* kNetwork =
    "box 1 AC  -  0241-1 \"Aachen Centrum\"\n"
    "box 2 HB  AC 0421-2 \"Hansebox Bremen\"\n"
    "box 3 K2  HB 0221-3 \"K\xc3\xb6ln Zwei\"\n"
    "box 4 HB3 HB 0421-4 \"Bremen Drei\"\n"
    "netgroup 1 TOLVARA.INFO AC:1 HB:1 K2:1 HB3:1\n";

constexpr const char* kConfig =
    "AnfangSenden := '03:00'\r\nEndeVonUnten := '03:02'\r\nEndeNachOben := '03:04'\r\n"
    "EndeVonOben := '03:06'\r\nEndeNachUnten := '03:08'\r\nDontWaitFor := 'K2'\r\n";

const std::uint16_t kNight = DayNumberOf(2026, 12, 14);

DateTime At(int day, int h, int m, int s) { return DateTime{2026, 12, day, h, m, s, 0, 0}; }

class NightReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("tlreport");
    vusk_ = dir_ + "VUSK/";
    net_ = vusk_ + "NET/";
    test_common::MakeEmptyBox(vusk_);
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kNetwork, &errors);
    ASSERT_TRUE(d.has_value());
    const auto net_all = EncodeNetAll(d->BuildNetAll(2));
    WriteFile(net_ + "NET-ALL.DAT", std::string(net_all.begin(), net_all.end()));
    WriteFile(dir_ + "tolvara.cfg", kConfig);
    WriteEarlierNight();
    WriteNight();
    WriteStatistics();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Saturday's night, filed as tlLog.Sa: one call up that found no carrier.
  void WriteEarlierNight() {
    const std::string other = dir_ + "sa/";
    std::filesystem::create_directories(other);
    FakeClock clock(At(12, 3, 0, 0));
    NullConsole console;
    Log log(console, clock);
    log.Open(LogSettings{}, other);
    log.Line(kPhaseTitles[1]);
    clock.AdvanceMs(60000);
    log.Line(kPhaseTitles[2]);
    log.Write(std::string(kLogDial) + "AC,");
    clock.AdvanceMs(20000);
    log.Line();
    log.Write(std::string(kLogDialError) + "NO CARRIER, ");
    log.Line("Fehlerkosten: 30%");
    log.Close();
    std::filesystem::rename(other + kLogFileName, net_ + "tlLog.Sa");
  }

  // Monday's night: HB3 calls in phase 1, HB calls AC in phase 2, K2 cannot be
  // reached in phase 4; the sysop report is entered at the end, and a public
  // message from K2 whose subject holds markup has come in.
  void WriteNight() {
    FakeClock clock(At(14, 3, 0, 0));
    NullConsole console;
    Log log(console, clock);
    log.Open(LogSettings{}, net_);
    SysopReport report(clock, [&log](std::string_view l) { log.Line(l); });
    report.Start();
    report.SetOwnBox("HB");
    IoErrors io;
    ConnectionReports reports(log, report, io, dir_);
    reports.Open(false);
    log.Line(kPhaseTitles[0]);
    clock.AdvanceMs(2000);
    log.Line(kPhaseTitles[1]);
    clock.Set(At(14, 3, 1, 0));
    log.Line(std::string(kLogConnect) + "38400");
    clock.AdvanceMs(40000);
    reports.Header(kHeaderIncoming, "HB3", 40);
    reports.TransferLine(ReportDirection::kReceived, "Daten <- VUSK ", "HB3", kNight, 3 * 60 + 1,
                         kStatusOk, 40, 80, 3086, 0);
    reports.StatusLine(kStatusOk, "");
    report.Report("01:00 Minuten gewartet. Kein Anruf von VUSK K2 erhalten!");
    clock.Set(At(14, 3, 3, 0));
    log.Line(kPhaseTitles[2]);
    log.Write(std::string(kLogDial) + "AC,");
    clock.AdvanceMs(10000);
    log.Line();
    log.Line(std::string(kLogConnect) + "38400");
    clock.AdvanceMs(30000);
    log.Line("Fehlerkosten: 0%");
    reports.Header(kHeaderOutgoing, "AC", 30);
    reports.TransferLine(ReportDirection::kSent, "Daten -> VUSK ", "AC", kNight, 3 * 60 + 3,
                         kStatusOk, 30, 160, 2900, 0);
    reports.StatusLine(kStatusOk, "");
    clock.Set(At(14, 3, 5, 0));
    log.Line(kPhaseTitles[3]);
    clock.Set(At(14, 3, 7, 0));
    log.Line(kPhaseTitles[4]);
    log.Write(std::string(kLogDial) + "K2,");
    clock.AdvanceMs(15000);
    log.Line();
    log.Write(std::string(kLogDialError) + "NO CARRIER, ");
    log.Line("Fehlerkosten: 100%");
    report.ReportLine("VUSK K2 nicht erreicht!");
    clock.Set(At(14, 3, 8, 30));
    reports.Close();

    MessageBase base(console, clock, [](std::string_view) {}, MsgBaseSettings::InDirectory(vusk_));
    base.set_own_box(2);
    ParRecord msg;
    msg.kind = kKindPublic;
    msg.msg_id = MsgId{17, 3};
    msg.sender = kUserNetwork;
    msg.date = kNight;
    msg.time = 3 * 60 + 1;
    msg.subject = "<script>alert(1)</script>";
    msg.group_or_recipient = 1;
    base.MsgEintragen(kAreaAllg, msg, "Hallo\r");
    ASSERT_GT(WriteSysopReport(report, base, clock, kSysopReportSender, kSysopReportSubject), 0);
    base.End(0);
    log.Line("Tolvara beendet");
    log.Close();
  }

  void WriteStatistics() {
    MessageStatsRecord m;
    m.day = kNight;
    m.link_count = 3;
    m.link_boxes = {"2", "1", "3", "4"};  // own box HB, then the links AC, K2, HB3
    m.cell(kAreaPublic, 1, 0) = {5, 5000};   // from AC to HB
    m.cell(kAreaPublic, 3, 1) = {3, 1234};   // from HB3 to AC
    m.cell(kAreaPersonal, 3, 2) = {1, 300};  // from HB3 to K2
    MessageStatsRecord earlier;
    earlier.day = kNight - 2;
    earlier.link_count = 3;
    earlier.link_boxes = m.link_boxes;
    earlier.cell(kAreaPublic, 1, 0) = {2, 900};
    std::string msg;
    for (const MessageStatsRecord* r : {&earlier, &m}) {
      const auto bytes = EncodeMessageStats(*r);
      std::uint8_t len[2];
      EncodeFixed16(len, static_cast<std::uint16_t>(bytes.size()));
      msg.append(reinterpret_cast<const char*>(len), 2);
      msg.append(bytes.begin(), bytes.end());
    }
    WriteFile(net_ + "TL-MSG.DAT", msg);
    GroupStatsRecord g;
    g.day = kNight;
    g.groups[1] = {7, 6234};
    const auto gb = EncodeGroupStats(g);
    WriteFile(net_ + "TL-GRU.DAT", std::string(gb.begin(), gb.end()));
  }

  BoxReport Load() {
    ReportOptions o;
    o.dir = dir_;
    o.today = kNight;
    return LoadBoxReport(o);
  }

  // Every file under the box with its contents and modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> Snapshot() const {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[e.path().string()] = {e.is_regular_file() ? ReadFile(e.path().string()) : "",
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                    st.st_mtim.tv_nsec};
    }
    return out;
  }

  std::string dir_, vusk_, net_;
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
  EXPECT_NE(page.find("allgemein 8 Mitteilungen (6234 Bytes)"), std::string::npos);
  EXPECT_NE(page.find("7 Mitt., 6234 Bytes"), std::string::npos);
  // Failures from the log and the sysop report, and the report's own lines.
  EXPECT_NE(page.find("<li>VUSK K2 nicht erreicht!</li>"), std::string::npos);
  EXPECT_NE(page.find("Kein Anruf von VUSK K2 erhalten!"), std::string::npos);
  EXPECT_NE(page.find("Daten -&gt; VUSK AC"), std::string::npos);
  // Two nights in the trend: Saturday's from tlLog.Sa, Monday's.
  EXPECT_NE(page.find("12.12.26"), std::string::npos);
  EXPECT_LT(page.find("12.12.26"), page.rfind("14.12.26"));
}

TEST_F(NightReportTest, SubjectWithMarkupIsEscaped) {
  const std::string page = RenderHtml(Load());
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST_F(NightReportTest, PlanFromTheTimetableSettingsAndTheTree) {
  const BoxReport r = Load();
  ASSERT_TRUE(r.plan_missing.empty()) << r.plan_missing;
  ASSERT_EQ(r.plan.size(), 4u);
  EXPECT_EQ(r.plan[0].boxes, (std::vector<std::string>{"K2", "HB3"}));
  EXPECT_EQ(r.plan[0].not_waited, (std::vector<std::string>{"K2"}));
  EXPECT_EQ(r.plan[1].boxes, (std::vector<std::string>{"AC"}));
  EXPECT_EQ(r.plan[2].boxes, (std::vector<std::string>{"AC"}));
  EXPECT_EQ(r.plan[3].boxes, (std::vector<std::string>{"K2", "HB3"}));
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
