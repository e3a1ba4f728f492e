// The profiler's table and report.
#include "log/profiler.h"

#include <cstdio>

#include "log/log.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

Profiler::Profiler(Clock& clock, ReportLineFn report_line)
    : clock_(clock), report_line_(std::move(report_line)) {}

void Profiler::Clear() {
  // Number 0 means top level, so the next Start adds a top-level entry.
  entries_.clear();
  current_ = 0;
}

void Profiler::Start(std::string_view name) {
  const std::string key = Left(name, kNameMax);
  // A step's own entries always come after it in the table.
  std::size_t found = 0;
  // Entries are numbered from 1. The search looks only for a child of the current step with the
  // same name, so the same name under another parent gets an entry of its own.
  for (std::size_t n = current_ + 1; n <= entries_.size(); ++n) {
    const Entry& e = entries_[n - 1];
    if (e.parent == current_ && e.name == key) {
      found = n;
      break;
    }
  }
  if (found == 0) {
    // At 50 entries a new name is only reported; current_ stays on the enclosing step and no time
    // is counted.
    if (entries_.size() >= kMaxEntries) {
      report_line_(Cp("ProfilerMax überschritten."));
      return;
    }
    Entry e;
    e.name = key;
    e.parent = current_;
    entries_.push_back(e);
    found = entries_.size();
  }
  current_ = found;
  Entry& e = entries_[found - 1];
  // A second Start of a running entry only warns; the start tick is then reset, so the time since
  // the first start is not counted.
  if (e.running) report_line_("Profile " + key + Cp(" läuft schon."));
  e.running = true;
  e.start_ticks = TickCount(clock_);
  ++e.calls;
}

void Profiler::Stop(Entry& e, std::uint32_t now) {
  e.running = false;
  e.total_ticks += TicksBetween(e.start_ticks, now);
}

void Profiler::End(std::string_view name) {
  const std::string key = Left(name, kNameMax);
  const std::uint32_t now = TickCount(clock_);
  // The normal case: the name ends the innermost step, which then hands control back to its
  // parent.
  if (current_ != 0 && entries_[current_ - 1].name == key) {
    Entry& e = entries_[current_ - 1];
    if (e.running) Stop(e, now);
    current_ = e.parent;
    return;
  }
  // Reports "ProfilerEnde von X statt Y" and leaves current_ where it is.
  const std::string current_name = current_ == 0 ? std::string() : entries_[current_ - 1].name;
  report_line_("ProfilerEnde von " + key + " statt " + current_name);
  // Stop every running step of that name; one already stopped keeps its time.
  for (Entry& e : entries_)
    if (e.name == key && e.running) Stop(e, now);
}

int Profiler::Depth(std::size_t number) const {
  int depth = 0;
  // The parent always has a smaller number, so this walk ends.
  while (number != 0 && entries_[number - 1].parent != 0 && depth < static_cast<int>(kMaxEntries)) {
    number = entries_[number - 1].parent;
    ++depth;
  }
  return depth;
}

void Profiler::Report(Log& log) const {
  log.Line();
  log.Line();
  log.Line("Profile");
  log.Line();
  log.Line("Name      " + std::string(20, ' ') + "Aufrufe   Zeit[s]");
  log.Line(std::string(47, '-'));
  for (std::size_t n = 1; n <= entries_.size(); ++n) {
    const Entry& e = entries_[n - 1];
    int depth = Depth(n);
    // Indent plus padded name fill 30 columns. At depth 2 the name gets 4 spaces and is padded to
    // 26, so the calls column stays aligned.
    int width = 30 - 2 * depth;
    std::string line(static_cast<std::size_t>(2 * depth), ' ');
    line += e.name;
    if (static_cast<int>(e.name.size()) < width) line.append(static_cast<std::size_t>(width) - e.name.size(), ' ');
    line += PadLeft(std::to_string(e.calls), 7);
    char seconds[32];
    // Ticks become seconds at 18.2 per second: 182 ticks print as 10.0, right-aligned in 10
    // columns.
    std::snprintf(seconds, sizeof seconds, "%10.1f", e.total_ticks / 18.2);
    line += seconds;
    if (e.running) line += Cp(" läuft!");
    log.Line(line);
  }
  log.Line(std::string(47, '-'));
}

}  // namespace tolvara
