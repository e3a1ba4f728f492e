// The sysop report: everything the box's operator should read after an unattended
// run, collected during the run as one text and entered at the end as a personal
// message to the sysop (reports/sysop_message).
//
// Contract for callers (all modules):
//   report.Report("Anruf bei AC: besetzt");   // report only
//   report.ReportLine("Kein Modem konfiguriert.");  // report and log
// Texts are CP437. Each stored line is "hh:mm" + two blanks + text + CR; an empty
// text is a CR alone. Past 9899 bytes the log shows "Sysop-Report zu lang!" once
// and nothing more is collected for the rest of the run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;

// Sender and subject of the report message entered at the end of a run.
inline constexpr const char* kSysopReportSender = "Tolvara";
inline constexpr const char* kSysopReportSubject = "Tolvara-Report";

class SysopReport {
 public:
  using LineSink = std::function<void(std::string_view)>;

  static constexpr std::size_t kBufferSize = 10000;
  static constexpr std::size_t kLimit = 9899;

  // `log` receives the log lines (ReportLine's copy and the overflow notice).
  SysopReport(Clock& clock, LineSink log);

  // StartSysopReport: empties the buffer and enables collecting.
  void Start();

  // SysopReport: appends one line, if collecting is still enabled.
  void Report(std::string_view text);

  // ReportLine: Report(text), then the text as a line of the log.
  void ReportLine(std::string_view text);

  // The own-box suffix " @ " + the own box's name (at most 11 characters), used by
  // the report message's header lines.
  void SetOwnBox(std::string_view box_name);
  const std::string& own_box_suffix() const { return suffix_; }

  const std::string& text() const { return buffer_; }
  std::size_t length() const { return buffer_.size(); }
  bool enabled() const { return enabled_; }

  // Hands the collected text over (for entering it as a message) and empties the
  // buffer, so the report is entered at most once.
  std::string Take();

 private:
  Clock& clock_;
  LineSink log_;
  std::string buffer_;
  bool enabled_ = true;
  std::string suffix_;
};

}  // namespace tolvara
