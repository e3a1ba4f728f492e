// The log device: every progress line of a run reaches the screen and the day's
// "Tolvara.Log", each file line stamped "hh:mm:ss>".
//
// Contract for callers (all modules):
//   log.Line("Phase 0: Export eigener Mitteilungen");
//   log.Write("Len:"); log.Write("13"); log.Line();  // one line, one stamp
//   log.LineNoScroll("1234 Msgs");                    // counters overwrite on screen
// Texts are CP437. Before Open() lines go to the screen only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;
class Config;
class Console;

class Log {
 public:
  Log(Console& console, Clock& clock);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // OpenLog: reads FlushLog and DontScroll, opens (or rotates) Tolvara.Log in
  // `log_dir` (ending in "/"), writes the empty line and "Tolvara Log vom ...".
  void Open(Config& config, const std::string& log_dir);

  void Write(std::string_view text);
  void Line(std::string_view text = {});
  void LineNoScroll(std::string_view text);

  // Switched off by the end-of-run reports so their long lines carry no stamps.
  void SetTimeStamps(bool on);

  // Closes the file; past midnight it is filed under the day the run started.
  void Close();

  bool is_open() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvara
