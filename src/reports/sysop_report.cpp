// The sysop report buffer.
#include "reports/sysop_report.h"

#include <cstdio>

#include "platform/clock.h"

namespace tolvara {

SysopReport::SysopReport(Clock& clock, LineSink log) : clock_(clock), log_(std::move(log)) {
  buffer_.reserve(kBufferSize);
}

void SysopReport::Start() {
  // Clearing also re-enables collecting after an earlier overflow, the only way to do so.
  buffer_.clear();
  enabled_ = true;
}

void SysopReport::Report(std::string_view text) {
  if (!enabled_) return;
  std::string line;
  // An empty text gets no time stamp and stores a lone CR.
  if (!text.empty()) {
    DateTime now = clock_.Now();
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", now.hour, now.minute);
    line = hhmm;
    line += "  ";
    line += text;
  }
  line += '\r';
  // An overflowing line is dropped whole, not cut. For example, with 9890 bytes stored, a 15-byte
  // line would reach 9905, which is over 9899. The notice is logged once because collecting stops
  // here.
  if (buffer_.size() + line.size() > kLimit) {
    if (log_) log_("Sysop-Report zu lang!");
    enabled_ = false;
    return;
  }
  buffer_ += line;
}

void SysopReport::ReportLine(std::string_view text) {
  Report(text);
  if (log_) log_(text);
}

void SysopReport::SetOwnBox(std::string_view box_name) {
  suffix_ = " @ ";
  suffix_ += box_name;
  // " @ " takes three of the 11 characters, so at most 8 characters of the box name remain.
  if (suffix_.size() > 11) suffix_.resize(11);
}

std::string SysopReport::Take() {
  std::string out;
  out.swap(buffer_);
  // Take leaves enabled_ unchanged, so a report that overflowed stays disabled after its text is
  // taken.
  buffer_.reserve(kBufferSize);
  return out;
}

}  // namespace tolvara
