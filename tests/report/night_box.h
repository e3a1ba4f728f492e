// A box after a known night, for the tests of tlreport and its render test:
// box HB between AC above and HB3 and K2 below. The night is written by the
// program's own writers (the log device, the connection reports, the sysop
// report, the message base, the statistics encoders), so the report reads what
// tolvara writes.
//
//   Monday 14.12.26: HB3 calls in phase 1 (40 s, 80 records in), HB calls AC in
//   phase 2 (30 s, 160 records out), K2 is not reached in phase 4 (NO CARRIER)
//   and was not waited for (DontWaitFor); a public message from K2 with the
//   subject "<script>alert(1)</script>" came in. TL-MSG.DAT: AC->HB 5 / 5000,
//   HB3->AC 3 / 1234, personal HB3->K2 1 / 300 (and a run two days earlier);
//   TL-GRU.DAT: net group 1 7 / 6234. Saturday 12.12.26 (tlLog.Sa): one call
//   to AC, NO CARRIER.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "connection/connection_reports.h"
#include "connection/night_run.h"
#include "log/log.h"
#include "log/log_reader.h"
#include "log/statistics_records.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "netdef/net_all_file.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/null_console.h"
#include "reports/sysop_message.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"
#include "util/coding.h"

namespace tolvara::night_box {

inline constexpr const char* kNetwork =
    "box 1 AC  -  0241-1 \"Aachen Centrum\"\n"
    "box 2 HB  AC 0421-2 \"Hansebox Bremen\"\n"
    "box 3 K2  HB 0221-3 \"K\xc3\xb6ln Zwei\"\n"
    "box 4 HB3 HB 0421-4 \"Bremen Drei\"\n"
    "netgroup 1 TOLVARA.INFO AC:1 HB:1 K2:1 HB3:1\n";

inline constexpr const char* kConfig =
    "AnfangSenden := '03:00'\r\nEndeVonUnten := '03:02'\r\nEndeNachOben := '03:04'\r\n"
    "EndeVonOben := '03:06'\r\nEndeNachUnten := '03:08'\r\nDontWaitFor := 'K2'\r\n";

inline const std::uint16_t kNight = DayNumberOf(2026, 12, 14);

inline DateTime At(int day, int h, int m, int s) { return DateTime{2026, 12, day, h, m, s, 0, 0}; }

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

struct Box {
  std::string dir, vusk, net;  // each ends in "/"
};

// Saturday's night, filed as tlLog.Sa.
inline void WriteEarlierNight(const Box& b) {
  const std::string other = b.dir + "sa/";
  std::filesystem::create_directories(other);
  {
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
  }
  std::filesystem::rename(other + kLogFileName, b.net + "tlLog.Sa");
  std::filesystem::remove_all(other);
}

inline void WriteNight(const Box& b) {
  FakeClock clock(At(14, 3, 0, 0));
  NullConsole console;
  Log log(console, clock);
  log.Open(LogSettings{}, b.net);
  SysopReport report(clock, [&log](std::string_view l) { log.Line(l); });
  report.Start();
  report.SetOwnBox("HB");
  IoErrors io;
  ConnectionReports reports(log, report, io, b.dir);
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

  MessageBase base(console, clock, [](std::string_view) {}, MsgBaseSettings::InDirectory(b.vusk));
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
  if (WriteSysopReport(report, base, clock, kSysopReportSender, kSysopReportSubject) == 0)
    throw std::runtime_error("no sysop report entered");
  base.End(0);
  log.Line("Tolvara beendet");
  log.Close();
}

inline void WriteStatistics(const Box& b) {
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
  Write(b.net + "TL-MSG.DAT", msg);
  GroupStatsRecord g;
  g.day = kNight;
  g.groups[1] = {7, 6234};
  const auto gb = EncodeGroupStats(g);
  Write(b.net + "TL-GRU.DAT", std::string(gb.begin(), gb.end()));
}

// The whole box in `dir` (an existing, empty directory ending in "/").
inline Box Make(const std::string& dir) {
  Box b{dir, dir + "VUSK/", dir + "VUSK/NET/"};
  std::vector<std::string> created;
  std::string failed;
  if (CreateEmptyBox(BoxDirs::InDirectory(b.vusk), &created, &failed) != 0)
    throw std::runtime_error("cannot create the box: " + failed);
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(kNetwork, &errors);
  if (!d) throw std::runtime_error("bad network description");
  const auto net_all = EncodeNetAll(d->BuildNetAll(2));
  Write(b.net + "NET-ALL.DAT", std::string(net_all.begin(), net_all.end()));
  Write(b.dir + "tolvara.cfg", kConfig);
  WriteEarlierNight(b);
  WriteNight(b);
  WriteStatistics(b);
  return b;
}

}  // namespace tolvara::night_box
