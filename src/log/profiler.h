// The profiler: how long the main steps of a run take. A step is bracketed by
// Start(name) and End(name); steps nest, and a name started inside another step is
// counted apart from the same name started elsewhere. Report() prints the table of
// all steps, with their number of calls and total seconds, to the log.
//
//   profiler.Start("Packen");  ...  profiler.End("Packen");
//
// Durations are counted in timer ticks (18.2 per second) and are right across
// midnight. Misuse (a 51st step, a step started twice, an End that does not match
// the innermost step) is reported through the report-line callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

class Clock;
class Log;

class Profiler {
 public:
  static constexpr std::size_t kMaxEntries = 50;
  static constexpr std::size_t kNameMax = 10;

  // `report_line` takes the warnings: a line for the sysop report and the log
  // (SysopReport::ReportLine).
  using ReportLineFn = std::function<void(std::string_view)>;

  struct Entry {
    std::string name;          // at most kNameMax characters
    std::size_t parent = 0;    // number of the enclosing entry, 0 = top level
    bool running = false;
    std::uint16_t calls = 0;
    std::uint32_t start_ticks = 0;
    std::uint32_t total_ticks = 0;
  };

  Profiler(Clock& clock, ReportLineFn report_line);

  // Empties the table (at the start of the run records).
  void Clear();

  void Start(std::string_view name);
  void End(std::string_view name);

  // The table to the log: heading, one line per entry indented by its depth,
  // calls, seconds with one decimal, " läuft!" for a step still running.
  void Report(Log& log) const;

  // Entries numbered from 1 in order of first use.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t current() const { return current_; }

 private:
  void Stop(Entry& e, std::uint32_t now);
  int Depth(std::size_t number) const;

  Clock& clock_;
  ReportLineFn report_line_;
  std::vector<Entry> entries_;
  std::size_t current_ = 0;
};

// Start on construction, End on destruction.
class ProfileScope {
 public:
  ProfileScope(Profiler& profiler, std::string_view name) : profiler_(profiler), name_(name) {
    profiler_.Start(name_);
  }
  ~ProfileScope() { profiler_.End(name_); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  Profiler& profiler_;
  std::string name_;
};

}  // namespace tolvara
