// The command line: turns the program's arguments into one run mode, an optional
// set of boxes and the options of the run; owns the help text and the start-number
// dialogue of EXPORT?.
//
// Every argument is cut to 40 characters and upper-cased, a leading "-" reads as
// "/". An invalid argument logs
//   Falscher Parameter "/T:9:00" - Abbruch!
// and ends the program regularly with exit code 0 (nothing on disk has changed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/boxset.h"

namespace tolvara {

class Clock;
class Console;

enum class RunMode : std::uint8_t {
  None = 0,         // only options were given: import and Phase 0 export, no calls
  NightRun = 1,     // no argument, /1, /2
  CallBoxes = 2,    // /m, a box list
  ExpectCalls = 3,  // /e, /e:list
  Import = 4,       // IMPORT
  Export = 5,       // EXPORT, EXPORT?
  TakeOver = 6,     // /c
};

// Everything the command line decides, with the driver's start-up values.
struct RunOptions {
  RunMode run_mode = RunMode::None;
  std::uint8_t night_part = 0;       // 0 whole night, 1 phases 1+2, 2 phases 3+4
  BoxSet command_boxes;              // mode 2: to call; mode 3: expected (empty = any)
  std::int16_t run_deadline = 0;     // minute of the day; 0 = now + 30 minutes
  bool export_local_messages = true; // false after /x: no Phase 0
  std::uint8_t modem_choice = 0;     // /p:n; 0 = chosen per box
  std::uint16_t export_allg_from = 0;
  std::uint16_t export_pers_from = 0;
};

// What the command line needs of the box table (boxes 1..BoxCount).
class BoxDirectory {
 public:
  virtual ~BoxDirectory() = default;
  virtual int BoxCount() const = 0;
  virtual std::string Name(int box) const = 0;
  virtual bool IsUplink(int box) const = 0;
  virtual bool IsDownlink(int box) const = 0;
  virtual bool LinkOff(int box) const = 0;
};

// The help text's lines (CP437), empty lines included.
std::vector<std::string> HelpLines();

class CommandLine {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // `log` writes one line to the log device; `modem_count` is the number of
  // configured modems (the range of /p:n); `own_box_name` names the own box in the
  // EXPORT? log lines.
  CommandLine(Console& console, Clock& clock, LineSink log, const BoxDirectory& boxes,
              int modem_count, std::string own_box_name);

  // ParseCommandLine: `args` are the words after the program name (CP437). Sets
  // *opts; ends the program (ProgramExit 0) on an invalid argument or after the help.
  void Parse(const std::vector<std::string>& args, RunOptions* opts);

  // The first neighbour box (link not switched off) named `name`; 0 with a log line.
  std::uint8_t FindCallableBox(std::string_view name);

  // Clears *set and adds every box of the comma-separated list; false at the first
  // name that is no callable box.
  bool ParseBoxList(std::string_view text, BoxSet* set);

  // Prompts on the screen and reads a number 0..65535 (empty input: 0; anything
  // else is read again without a new prompt).
  std::uint16_t ReadNumber(std::string_view prompt);

  // Prints the help text and ends the program with exit code 0.
  [[noreturn]] void ShowHelp();

 private:
  [[noreturn]] void ParameterError(const std::string& arg);
  void SetRunMode(RunOptions* opts, RunMode mode, const std::string& arg);
  void ParseSwitch(const std::string& arg, RunOptions* opts);
  void ExportDialogue(RunOptions* opts);

  Console& console_;
  Clock& clock_;
  LineSink log_;
  const BoxDirectory& boxes_;
  int modem_count_;
  std::string own_box_name_;
};

}  // namespace tolvara
