// The program context: owns every module of a run, starts them in the fixed
// start-up order, runs MainRun and ends the program through the end-of-program
// hook chain. Nothing of a run lives outside this object (the signal flag aside,
// see signals.h).
//
// Start-up order (each module's start-up names itself to the configuration first):
//   1 console; 2 string routines; 3 configuration files (OpenConfig), paths,
//   I/O error reporting, CheckBreak, VUSKVAR.DAT; 4 date and time, screen layout;
//   5 message base settings; 6 net paths; 7 ISDN rejection, serial port, modem
//   settings, modem driver; 8 external programs, header lines, fatal error handler,
//   group list; 9 addresses and aliases; 10 the log (Tolvara.Log); 11 exchange
//   files, packing, statistics settings, transfer, routing, export and import;
//   12 connection settings; 13 the driver's own values; then MainRun.
// docs/running.md lists how each start-up is called and which are still seams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/main_run.h"
#include "driver/run_services.h"
#include "driver/signals.h"
#include "reports/sysop_report.h"
#include "util/end_hooks.h"
#include "util/fatal_handler.h"

namespace tolvara {

class Clock;
class Config;
class Console;
class Log;

// Start-up routines of modules still to come: each is called at its place in the
// order; a later module assigns its own routine here (do nothing until then).
struct StartupSeams {
  using Action = std::function<void()>;
  Action screen_layout = [] {};        // 4: vkvideo
  Action message_base = [] {};         // 5: vkdisk
  Action isdn_reject = [] {};          // 7: vkreject
  Action serial_port = [] {};          // 7: vkfossil
  Action modem_settings = [] {};       // 7: modem configuration
  Action modem_driver = [] {};         // 7: vkraw
  Action external_programs = [] {};    // 8: RunProgram settings
  Action header_lines = [] {};         // 8: header lines (with vkutilg)
  Action group_list = [] {};           // 8: vkgrplo
  Action addresses = [] {};            // 9: addresses and aliases
  Action exchange_files = [] {};       // 11: link files
  Action packing = [] {};              // 11
  Action statistics_settings = [] {};  // 11
  Action transfer = [] {};             // 11
  Action routing = [] {};              // 11
  Action export_import = [] {};        // 11
  Action connection_settings = [] {};  // 12: ReadConnectionSettings
};

class ProgramContext {
 public:
  // `program_path` is argv[0] (the main configuration file is also looked for in
  // its directory).
  ProgramContext(Console& console, Clock& system_clock, std::string program_path);
  ~ProgramContext();

  // The whole program: start-up, MainRun, the end hooks. Returns the exit code.
  // `args` are the words after the program name, as the shell passed them (UTF-8).
  int Run(const std::vector<std::string>& args);

  // Start-up of every module in order (public for tests of the order).
  void Startup();

  // The end: runs the hook chain for `code` (and a fatal error, if any); returns
  // the exit code, non-zero also when an end step failed.
  int End(int code, const FatalError* fatal);

  RunServices& services() { return services_; }
  StartupSeams& startup_seams() { return startup_; }
  EndHooks& hooks() { return hooks_; }
  SysopReport& report() { return report_; }
  const FatalErrorHandler& fatal_handler() const { return fatal_; }
  Clock& clock() { return clock_; }
  Console& console() { return console_; }

 private:
  void WireServices();
  // Start-up of delivery, import and distribution (step 11).
  void StartImport();
  // Personal-mail routing and received file records; the export (step 11).
  void StartRouting();
  void StartExport();
  // The night run on the connection layer (step 12).
  void StartNightRun();
  // Names a received file record may not take (routing/received_files.h).
  void GuardOwnFiles();
  void ModuleStart(const char* name);
  FatalReportInfo ReportInfo(int code) const;
  static void OnCrash(const FatalError& error);

  Console& console_;
  BreakCheckingClock clock_;
  std::string program_path_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Log> log_;
  EndHooks hooks_;
  FatalErrorHandler fatal_;
  SysopReport report_;
  RunServices services_;
  StartupSeams startup_;
  MainRun main_run_;
  bool check_break_ = false;

  struct Modules;  // the modules that have landed, built in start-up order
  std::unique_ptr<Modules> m_;
};

}  // namespace tolvara
