// The main run and the end-of-run report.
#include "driver/main_run.h"

#include <csignal>

#include "connection/night_run.h"
#include "driver/version.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "util/end_hooks.h"
#include "util/fatal.h"

namespace tolvara {

// With arguments "AC3" and "/x" this yields the version text followed by mit Parameter "AC3 /x"
// gestartet. The words are joined as given, not upper-cased.
std::string StartReportText(const std::vector<std::string>& args) {
  std::string text = std::string("Tolvara Version ") + kVersionText;
  if (!args.empty()) {
    text += " mit Parameter \"";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) text += ' ';
      text += args[i];
    }
    text += '"';
  }
  return text + " gestartet";
}

MainRun::MainRun(RunServices& services, SysopReport& report, EndHooks& hooks, Console& console,
                 Clock& clock)
    : s_(services), report_(report), hooks_(hooks), console_(console), clock_(clock) {}

void MainRun::Step(int n, std::string_view what) {
  if (s_.trace) s_.trace(n, what);
}

// A configured text function wins. Otherwise the names of the set's boxes are joined by ", " in
// box-number order, and the text is empty without a box table.
std::string MainRun::BoxListText(const BoxSet& set) const {
  if (s_.box_list_text) return s_.box_list_text(set);
  const BoxDirectory* boxes = s_.boxes();
  std::string out;
  if (boxes == nullptr) return out;
  for (int b = 1; b <= boxes->BoxCount() && b <= 255; ++b) {
    if (!set.Contains(static_cast<std::uint8_t>(b))) continue;
    if (!out.empty()) out += ", ";
    out += boxes->Name(b);
  }
  return out;
}

void MainRun::Run(const std::vector<std::string>& args) {
  // A reference, so it shows the mode that Parse sets at step 5; no step before that reads it.
  const RunMode& mode = options_.run_mode;

  Step(1, "banner");
  s_.enable_break();
  s_.clear_screen();
  s_.screen("");
  s_.screen("");
  s_.screen(std::string(">>> Tolvara (R) Version ") + kVersionText + " vom " + kVersionDate +
            " <<<");
  s_.screen("");
  s_.screen(Cp("    Netzprogramm für Vusk-Mailboxen unter Linux"));
  s_.screen("");
  s_.screen("");
  s_.screen("");

  Step(2, "LoadNetDefinition");
  s_.load_net_definition();

  Step(3, "banner lines in the log");
  OwnBoxInfo own = s_.own_box();
  s_.log("");
  s_.log("");
  s_.log(std::string("Version: ") + kVersionText + " (VUSK-Units " + kUnitsVersionText + ")");
  s_.log("VUSK   : " + own.long_name + ", " + own.name);
  s_.log("Nummer : " + own.phone);
  s_.log("VuskDir: " + s_.vusk_path());
  s_.log("NetDir : " + s_.tolvara_path());
  s_.log("");
  s_.log("");

  Step(4, "file limit");
  s_.raise_file_limit();

  Step(5, "ParseCommandLine");
  // Stands in when there is no box table, so CommandLine always has one to read. Every box name
  // then fails, and /m ends the program.
  struct NoBoxes : BoxDirectory {
    int BoxCount() const override { return 0; }
    std::string Name(int) const override { return {}; }
    bool IsUplink(int) const override { return false; }
    bool IsDownlink(int) const override { return false; }
    bool LinkOff(int) const override { return false; }
  } no_boxes;
  const BoxDirectory* boxes = s_.boxes();
  CommandLine cl(console_, clock_, s_.log, boxes ? *boxes : no_boxes, s_.modem_count(), own.name);
  cl.Parse(args, &options_);

  Step(6, "sysop report");
  report_.Start();
  report_.SetOwnBox(own.name);
  report_.Report(StartReportText(args));
  report_.Report("");

  Step(7, "ReadDialSettings");
  s_.read_dial_settings();

  Step(8, "CheckTimeTable");
  if (mode == RunMode::NightRun) s_.check_time_table();

  Step(9, "StartLine");
  // Import and Export need no line. Without a modem the line is not started, and step 18 decides
  // whether that ends the run.
  if (!s_.no_modem() && mode != RunMode::Import && mode != RunMode::Export) s_.start_line();

  Step(10, "own phone number");
  // Ends before StartRunRecords registers the end-of-run report, so this exit writes no such
  // report.
  if (own.phone == "0") {
    // Also to the log: the report is not yet entered at this point of the run.
    report_.ReportLine("Keine eigene Tel-Nr in TL-nn.CNF angegeben.");
    ExitProgram(0);
  }

  Step(11, "LoadIndexes");
  // A takeover also skips the import of leftovers at step 14.
  if (mode != RunMode::TakeOver) {
    s_.load_indexes();
    s_.log("");
  }

  Step(12, "StartRunRecords");
  StartRunRecords();

  Step(13, "installation check");
  if (s_.installed_version() != kVersionText) {
    s_.store_installed_version(kVersionText);
    report_.ReportLine(std::string("Tolvara (R) Version ") + kVersionText + " neu installiert.");
  }
  s_.log("");

  Step(14, "ImportLeftovers");
  if (mode != RunMode::TakeOver) s_.import_leftovers();

  Step(15, "night statistics");
  if (mode == RunMode::NightRun) {
    s_.start_night_stats();
    // Seconds since midnight, e.g. 04:05:30 gives 4 * 3600 + 5 * 60 + 30 = 14730. It is not noted
    // for /2, which runs only phases 3 and 4.
    if (options_.night_part != 2) {
      DateTime now = clock_.Now();
      night_run_start_ = now.hour * 3600 + now.minute * 60 + now.second;
    }
  }

  Step(16, "Phase 0");
  // Skipped for Import, TakeOver, /2 and /x; for Export this is the whole work of the run.
  if (mode != RunMode::Import && mode != RunMode::TakeOver && options_.night_part != 2 &&
      options_.export_local_messages) {
    s_.log(kPhaseTitles[0]);
    s_.export_run(options_.export_allg_from, options_.export_pers_from);
  }

  Step(17, "CloseConfig");
  s_.close_config();

  Step(18, "modem check");
  // Comes after Phase 0, so a run without a modem still exports before it stops with exit code 0.
  if (mode != RunMode::Import && mode != RunMode::Export && s_.no_modem()) {
    report_.ReportLine("Kein Modem konfiguriert.");
    ExitProgram(0);
  }

  Step(19, "OpenReportFiles");
  s_.open_report_files();
  s_.log("");

  Step(20, "dispatch");
  switch (mode) {
    case RunMode::NightRun:
      s_.run_night_phases();
      break;
    case RunMode::CallBoxes:
      s_.log("Mache Anruf(e) nach " + BoxListText(options_.command_boxes));
      s_.call_boxes(options_.command_boxes, options_.run_deadline);
      break;
    case RunMode::ExpectCalls:
      s_.log("Erwarte einen/mehrere Anruf(e)");
      s_.expect_calls(options_.command_boxes, options_.run_deadline);
      break;
    case RunMode::TakeOver:
      s_.log(Cp("Übernehme einzelnen Anruf"));
      s_.take_over_call();
      break;
    case RunMode::None:
    case RunMode::Import:
    case RunMode::Export:
      break;  // their work was done by the import and Phase 0
  }

  Step(21, "end");
  s_.log("");
  s_.log(Cp("Tolvara regulär beendet."));
  s_.close_all_link_files();
}

void MainRun::StartRunRecords() {
  s_.clear_profile();
  s_.assign_link_files();
  s_.start_message_stats();
  s_.start_group_stats();
  // Registered only here, so program ends before this step produce no end-of-run report.
  hooks_.Register("EndOfRunReport", [this](const ProgramEnd& end) { EndOfRunReport(end); });
}

void MainRun::EndOfRunReport(const ProgramEnd& end) {
  // Closed first, even for the codes that return early.
  s_.close_all_link_files();
  // Codes 1..79 and 90..254 other than kErrAreaFull stop after closing the link files. 0, 80..89,
  // 255 and kErrAreaFull go on to the statistics and the report.
  int c = end.code;
  // A full message area is a clean stop: the sysop report names the area.
  if (((c >= 1 && c <= 79) || (c >= 90 && c <= 254)) && c != kErrAreaFull) return;
  s_.profile_report();
  s_.write_message_stats();
  s_.write_group_stats();
  // Strangers the line refused in this run (a night is one run): once, by address.
  for (const std::string& line : s_.stranger_report()) report_.Report(line);
  report_.Report("");
  // The break signal is asked for only with code 255; any other code counts as no signal.
  const int sig = c == 255 ? s_.break_signal() : 0;
  // Code 255 with any other signal, or none, is reported as Ctrl-Break; codes 80..89 are reported
  // as a modem fault.
  if (sig == SIGTERM || sig == SIGHUP)
    // Stopped from outside (systemd, a shutdown, a closed terminal): the log says
    // so too, since no one watched the screen.
    report_.ReportLine(std::string("Tolvara durch ") + (sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                       " beendet");
  else if (c == 255)
    report_.Report("Tolvara durch Ctrl-Break beendet");
  else if (c >= 80 && c <= 89)
    report_.Report("Tolvara durch Modemfehler beendet");
  else if (c == kErrAreaFull)
    report_.Report("Tolvara wegen voller Nachrichtenbasis beendet");
  else
    report_.Report("Tolvara beendet");
  // Written last, after every report line above.
  s_.write_sysop_message(kSysopReportSender, kSysopReportSubject);
}

}  // namespace tolvara
