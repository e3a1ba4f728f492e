// Reading log files back.
#include "log/log_reader.h"

#include "support/datetime.h"

namespace tolvara {

namespace {

constexpr std::int32_t kDay = 24 * 60 * 60;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The second of a "hh:mm:ss>" stamp at the start of `line`, or -1.
std::int32_t StampSecond(std::string_view line) {
  if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != '>') return -1;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!Digit(line[static_cast<std::size_t>(i)])) return -1;
  const int h = (line[0] - '0') * 10 + (line[1] - '0');
  const int m = (line[3] - '0') * 10 + (line[4] - '0');
  const int s = (line[6] - '0') * 10 + (line[7] - '0');
  if (h > 23 || m > 59 || s > 59) return -1;
  return h * 3600 + m * 60 + s;
}

}  // namespace

std::vector<LogLine> ReadLogLines(std::string_view contents) {
  std::vector<LogLine> out;
  std::int32_t offset = 0, last = -1;
  std::size_t pos = 0;
  while (pos < contents.size()) {
    std::size_t end = contents.find('\n', pos);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogLine l;
    const std::int32_t s = StampSecond(line);
    if (s >= 0) {
      // A stamp far below the one before is the next day (a run past midnight).
      if (last >= 0 && s + offset < last - kDay / 2) offset += kDay;
      l.second = s + offset;
      last = l.second;
      line.remove_prefix(9);
    }
    l.text = std::string(line);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<LogRun> SplitLogRuns(std::vector<LogLine> lines) {
  std::vector<LogRun> runs;
  const std::string_view heading = kLogHeading;
  for (LogLine& l : lines) {
    if (l.text.compare(0, heading.size(), heading) == 0) {
      LogRun r;
      const std::string date = l.text.substr(heading.size(), 8);
      // A damaged date reads as day 731; only a real date names the run's day.
      r.day = DateTextOfDay(DayNumberOfText(date)) == date ? DayNumberOfText(date) : 0;
      r.start = l.second;
      runs.push_back(std::move(r));
    } else if (runs.empty()) {
      runs.emplace_back();
    }
    runs.back().lines.push_back(std::move(l));
  }
  return runs;
}

}  // namespace tolvara
