// What delivery, local entry and distribution report to and count with: the log,
// the sysop report, the message and net group statistics, the profiler and the
// clock's day and minute. The program wires them to its modules; tests capture
// them. Every member has a do-nothing default.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tolvara {

struct DeliveryServices {
  using Text = std::function<void(std::string_view)>;

  Text log_write = [](std::string_view) {};     // a piece of a log line
  Text log_line = [](std::string_view) {};      // the rest and the line end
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
