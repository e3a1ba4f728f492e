// The log device: every progress line of a run reaches the screen and the day's
// "Tolvara.Log", each file line stamped "hh:mm:ss>".
//
// Contract for callers (all modules):
//   log.Line("Phase 0: Export eigener Mitteilungen");
//   log.Write("Len:"); log.Write("13"); log.Line();  // one line, one stamp
//   log.LineNoScroll("1234 Msgs");                    // counters overwrite on screen
// Texts are CP437. Before Open() lines go to the screen only.
//
// The file is plain CP437 text with CR LF line ends; each line begins with the
// time at which its first piece was written, "hh:mm:ss>". One file per day: when a
// run finds a Tolvara.Log of another day (by its modification date) it renames it
// to "tlLog." + the two-letter day name of that day, and a run that went past
// midnight files its log under the day it started when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/line_sink.h"

namespace tolvara {

class Clock;
class Config;
class Console;

// The two settings of the log (read from the configuration by Open(Config&, ...)).
struct LogSettings {
  bool flush_log = false;   // FlushLog: close and reopen after every line
  bool dont_scroll = true;  // DontScroll: no-scroll lines overwrite on screen
};

class Log {
 public:
  Log(Console& console, Clock& clock);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // OpenLog: reads FlushLog and DontScroll, opens (or rotates) Tolvara.Log in
  // `log_dir` (ending in "/"), writes the empty line and "Tolvara Log vom ...".
  // Defined apart (log_config.cpp) so the log can be used without the
  // configuration library.
  void Open(Config& config, const std::string& log_dir);

  // The same with settings given: FlushLog takes effect before the file is
  // opened, DontScroll after the heading lines. A file that cannot be created or
  // written ends the program through RaiseError with the I/O error code.
  void Open(const LogSettings& settings, const std::string& log_dir);

  void Write(std::string_view text);
  void Line(std::string_view text = {});
  // Line, for modules that take a LineSink; the log must outlive it.
  LineSink sink() {
    return [this](std::string_view text) { Line(text); };
  }
  void LineNoScroll(std::string_view text);
  // Progress lines handed on in a batch (the distribution's lines per message):
  // the file gets them as they are; with DontScroll each ended line is shown
  // with a carriage return only, so the next overwrites it.
  void WriteNoScroll(std::string_view text);

  // Switched off by the end-of-run reports so their long lines carry no stamps.
  void SetTimeStamps(bool on);

  // Closes the file; past midnight it is filed under the day the run started.
  // Never throws; afterwards lines go to the screen only.
  void Close();

  // Deletes "tlLog." + the day name of `day_number` and renames Tolvara.Log to
  // it, in the directory given to Open(). False when the rename failed.
  bool RotateLog(std::uint16_t day_number);

  void SetDontScroll(bool on);

  bool is_open() const;
  // FlushLog as read by Open(): other files of the run (the connection reports)
  // follow the same rule.
  bool flush_log() const;
  // The day the open file belongs to (the day it was opened).
  std::uint16_t log_day() const;
  // Full name of the log file ("" before the first Open()).
  std::string file_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvara
