// Reading a log file back, for the sysop's tools: the lines of "Tolvara.Log" or
// a weekday file "tlLog.Mo" with their "hh:mm:ss>" stamps taken off, and the
// runs the file holds (each run opens with "Tolvara Log vom dd.mm.yy hh:mm:ss").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

inline constexpr const char* kLogFileName = "Tolvara.Log";
// A day's file is filed under this prefix and the day's two-letter name.
inline constexpr const char* kRotatedLogPrefix = "tlLog.";
// The first stamped line of every run.
inline constexpr const char* kLogHeading = "Tolvara Log vom ";

struct LogLine {
  // Second of the stamp; a file that runs past midnight counts on (86400 + s),
  // so the lines of one file stay in order. -1 for a line without a stamp.
  std::int32_t second = -1;
  std::string text;  // CP437, without stamp and line end
};

// The lines of a log file's contents (CR LF or LF line ends).
std::vector<LogLine> ReadLogLines(std::string_view contents);

struct LogRun {
  std::uint16_t day = 0;     // from the heading; 0 when the heading is damaged
  std::int32_t start = -1;   // second of the heading
  std::vector<LogLine> lines;  // from the heading on
};

// The runs of a file. Lines before the first heading (a damaged or cut file)
// form a run of their own with day 0.
std::vector<LogRun> SplitLogRuns(std::vector<LogLine> lines);

}  // namespace tolvara
