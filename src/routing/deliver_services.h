// What delivery, local entry and distribution report to and count with: the log,
// the sysop report, the message and net group statistics, the profiler and the
// clock's day and minute. The program wires them to its modules; tests capture
// them. Every member has a do-nothing default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvara {

struct DeliveryServices {
  using Text = std::function<void(std::string_view)>;

  Text log_write = [](std::string_view) {};     // a piece of a log line
  Text log_line = [](std::string_view) {};      // the rest and the line end
  // A whole line that stays on the screen (a question to the operator), where
  // the lines per message overwrite each other (DontScroll).
  Text log_kept_line = [](std::string_view) {};
  // Hands on log lines held back for speed (see LogLineJoiner), at the end of
  // a packet.
  std::function<void()> log_flush = [] {};
  Text sysop_report = [](std::string_view) {};  // SysopReport: the report only
  Text report_line = [](std::string_view) {};   // ReportLine: report and log
  // CountMessage (kind, from box, to box, bytes); 'F' is not counted.
  std::function<void(char, std::uint8_t, std::uint8_t, std::uint32_t)> count_message =
      [](char, std::uint8_t, std::uint8_t, std::uint32_t) {};
  // CountGroup (net group, bytes).
  std::function<void(int, std::uint32_t)> count_group = [](int, std::uint32_t) {};
  Text profile_start = [](std::string_view) {};
  Text profile_end = [](std::string_view) {};
  std::function<std::uint16_t()> today = [] { return std::uint16_t{0}; };
  std::function<int()> minute_of_day = [] { return 0; };
  // The mass-mail filter's pending summary, reported before the next public
  // record and at the end of a packet (nothing while no filter is wired).
  std::function<void()> mass_filter_summary = [] {};
  // Ends the program the way a stop signal ends it (exit 255) when one is
  // pending; long loops call it between two pieces of work.
  std::function<void()> poll_stop = [] {};
};

// Joins the pieces of a log line ("A12@AC Betreff -> ", "#7 ", "K2 ", line end)
// and hands finished lines to the log device in batches: a packet of thousands
// of messages then costs one log write per batch, not one per piece. The
// distribution flushes at the end of each of its batches; otherwise a batch is
// handed on once it holds kBatchBytes, when it is older than kBatchMs, and at
// Flush (the end of a packet); the log stamps each line.
class LogLineJoiner {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::int64_t kBatchMs = 200;

  // `write` takes text without adding a line end (Log::Write).
  explicit LogLineJoiner(Sink write) : write_(std::move(write)) {}
  ~LogLineJoiner() { Flush(); }
  LogLineJoiner(const LogLineJoiner&) = delete;
  LogLineJoiner& operator=(const LogLineJoiner&) = delete;

  void Write(std::string_view text) { pending_ += text; }
  void Line(std::string_view text) {
    if (lines_ == 0) first_ = std::chrono::steady_clock::now();
    pending_ += text;
    pending_ += "\r\n";
    ++lines_;
    // The clock is looked at every 16th line only: it costs more than a line.
    if (pending_.size() >= kBatchBytes ||
        (lines_ % 16 == 0 &&
         std::chrono::steady_clock::now() - first_ > std::chrono::milliseconds(kBatchMs)))
      Flush();
  }
  // Hands everything pending on, an unfinished line as it is.
  void Flush() {
    if (!pending_.empty()) write_(pending_);
    pending_.clear();
    lines_ = 0;
  }

 private:
  Sink write_;
  std::string pending_;
  int lines_ = 0;
  std::chrono::steady_clock::time_point first_;
};

// ProfileStart on construction, ProfileEnd on destruction.
class ProfileSection {
 public:
  ProfileSection(const DeliveryServices& s, std::string_view name) : s_(s), name_(name) {
    s_.profile_start(name_);
  }
  ~ProfileSection() { s_.profile_end(name_); }
  ProfileSection(const ProfileSection&) = delete;
  ProfileSection& operator=(const ProfileSection&) = delete;

 private:
  const DeliveryServices& s_;
  std::string_view name_;
};

}  // namespace tolvara
