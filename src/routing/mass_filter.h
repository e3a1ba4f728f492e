// The mass personal-mail filter: a sender flooding one recipient (a runaway
// program, a looping gateway) would fill the packets of every box on the route.
// Runs of consecutive personal messages with the same sender and recipient are
// watched as they pass through the personal routing; once a run's bytes exceed
// PMMassenFilter KB the rest of the run goes to the own sysop instead, and a run
// above PMMassenHinweis KB is only noted. Each run that reached a threshold is
// summed up in the sysop report.
//
// A run ends with a message from another sender or to another recipient, with a
// public message and with the end of a packet (both call Report()).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvara {

class Config;

struct MassFilterSettings {
  std::uint16_t filter_kb = 64;  // PMMassenFilter: 0 = never filter
  std::uint16_t notice_kb = 0;   // PMMassenHinweis: 0 = no notice
};

class MassFilter {
 public:
  using LineSink = std::function<void(std::string_view)>;

  static constexpr std::size_t kAddressMax = 128;

  // `sysop_report` adds one line to the sysop report.
  explicit MassFilter(LineSink sysop_report) : report_(std::move(sysop_report)) {}

  // Reads PMMassenFilter and PMMassenHinweis (the caller has named the module).
  void Start(Config& config);
  void SetSettings(const MassFilterSettings& s) { settings_ = s; }
  const MassFilterSettings& settings() const { return settings_; }

  // MassFilterCheck: called for every personal message before it is routed.
  // True when the message is to be redirected to the own sysop. The first
  // message of a run is never filtered. With both thresholds 0 nothing changes.
  bool Check(std::string_view from, std::string_view to, std::uint32_t length);

  // MassFilterReport: the summary of the current run, if one is pending:
  //   "PM-Massen: <count> Msgs mit <bytes> Bytes gefiltert|transportiert"
  //   "   von: <from> an: <to>"
  void Report();

  bool pending() const { return pending_; }
  bool filtered() const { return filtered_; }
  std::uint16_t count() const { return count_; }
  std::uint32_t total() const { return total_; }

 private:
  LineSink report_;
  MassFilterSettings settings_;
  bool new_run_ = true;
  std::string last_from_;
  std::string last_to_;
  std::uint16_t count_ = 0;
  std::uint32_t total_ = 0;
  bool filtered_ = false;
  bool pending_ = false;
};

}  // namespace tolvara
