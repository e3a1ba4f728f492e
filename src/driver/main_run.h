// MainRun, the program's spine: banner, box table, command line, the steps all
// modes share (indexes, import of leftovers, Phase 0 export), CloseConfig, the
// dispatch by run mode and the regular end. Every step goes through RunServices,
// so the order lives here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/run_services.h"

namespace tolvara {

class Clock;
class Console;
class EndHooks;
class SysopReport;
struct ProgramEnd;

class MainRun {
 public:
  MainRun(RunServices& services, SysopReport& report, EndHooks& hooks, Console& console,
          Clock& clock);

  // Runs steps 1..21 and returns at the regular end (exit code 0). Early regular
  // ends (help, parameter error, the two configuration stops) throw ProgramExit(0).
  // `args` are the words after the program name, CP437, as typed.
  void Run(const std::vector<std::string>& args);

  // StartRunRecords (step 12): clears the profile table, assigns the link files,
  // starts the statistics and registers EndOfRunReport.
  void StartRunRecords();

  // The end-of-run report, an end-of-program hook.
  void EndOfRunReport(const ProgramEnd& end);

  const RunOptions& options() const { return options_; }
  // Second of the day at which the night run started (mode 1, not /2); -1 if none.
  std::int32_t night_run_start() const { return night_run_start_; }

 private:
  void Step(int n, std::string_view what);
  std::string BoxListText(const BoxSet& set) const;

  RunServices& s_;
  SysopReport& report_;
  EndHooks& hooks_;
  Console& console_;
  Clock& clock_;
  RunOptions options_;
  std::int32_t night_run_start_ = -1;
};

// The text of the report's first line: Tolvara Version 2.60 mit Parameter "ac /x" gestartet
std::string StartReportText(const std::vector<std::string>& args);

}  // namespace tolvara
