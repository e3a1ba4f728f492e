// The statistics files of a box, kept in its program directory (TolvaraPath):
//   TL-MSG.DAT  the message volume of each run between the links (and the
//               "Mitteilungs-Aufkommen:" matrix printed at the end of the run),
//   TL-GRU.DAT  the volume per net group and day,
//   TL-TIM.DAT  the timetable of each night run, one record per box and night
//               (records of the boxes below arrive through the network).
// Old records are dropped after MsgStatTage / TimStatTage days. Layouts in
// statistics_records.h, formats with examples in docs/statistics.md.
//
// Who calls what:
//   start-up (exchange files module)   ReadSettings(config)
//   StartRunRecords                    StartMessageStats, StartGroupStats
//   export, distribution, routing      CountMessage, CountGroup
//   main run, night run (mode 1 only)  StartNightStats, SetNightTime,
//                                      SetUplinkTransfer, LowerNightTimes,
//                                      WriteNightStats
//   export of configuration files      night_record(), EncodedNightRecord()
//   received file records              AppendReceivedNightRecord
//   end-of-run report                  MessageStatsReport, WriteGroupStats
// The night operations do nothing unless StartNightStats ran (night run only).
//
// A failed file operation ends the program through the I/O error path: the
// "I/O Error" line and a fatal end with the error's code (IoErrors::CheckIO).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/statistics_records.h"

namespace tolvara {

class Config;
class Console;
class IoErrors;
class Log;
class SysopReport;
struct NetAllFile;

inline constexpr const char* kMessageStatsFile = "TL-MSG.DAT";
inline constexpr const char* kMessageStatsTemp = "TL-MSG.$$$";
inline constexpr const char* kGroupStatsFile = "TL-GRU.DAT";
inline constexpr const char* kNightStatsFile = "TL-TIM.DAT";
inline constexpr const char* kNightStatsTemp = "TL-TIM.$$$";

// What the statistics need from the net definition, taken once after it is loaded.
struct StatsNet {
  std::uint8_t own_box = 0;
  std::uint8_t link_count = 0;                     // 0..12
  std::array<std::uint8_t, kStatLinks> link_box{};  // [0] = own box
  std::array<bool, kStatLinks> link_shown{};       // false: switched-off downlink
  std::array<std::uint8_t, 256> link_of_box{};     // LinkOfBox, 0..12
  std::array<std::string, 256> box_name;           // BoxName; "#0" for box 0

  // LinkOfBox: 0 for the own box, else the link number of the box's RouteBox
  // (0 when the box has no route).
  int LinkOfBox(std::uint8_t box) const { return link_of_box[box]; }
};

// Builds the view from NET-ALL.DAT's contents. Numbers that cannot index the
// per-link tables (a link number above 12 or above LinkCount) count as link 0.
StatsNet StatsNetOf(const NetAllFile& net);

struct StatsSettings {
  std::uint16_t msg_stat_tage = 45;  // days TL-MSG.DAT keeps
  std::uint16_t tim_stat_tage = 90;  // days TL-TIM.DAT keeps
};

// Where the statistics write. Texts are CP437.
struct StatsOutput {
  // One line of the log device (screen and Tolvara.Log).
  std::function<void(std::string_view)> log_line = [](std::string_view) {};
  // Text for the screen only; a trailing "\r" returns to the start of the line.
  std::function<void(std::string_view)> screen = [](std::string_view) {};
  // A line for the sysop report that also goes to the log.
  std::function<void(std::string_view)> report_line = [](std::string_view) {};
  // Switches the log's time stamps (off for the long report lines at the end).
  std::function<void(bool)> log_time_stamps = [](bool) {};
};

// The program's sinks: Log, Console and the sysop report.
StatsOutput StatsOutputOf(Log& log, Console& console, SysopReport& report);

class Statistics {
 public:
  // `dir` is the program directory (TolvaraPath), ending in "/". The files are
  // reached through the guarded file operations, whose failures `io` reports.
  Statistics(std::string dir, IoErrors& io, StatsOutput out);

  // Reads MsgStatTage and TimStatTage (no section title; called by the start-up
  // of the exchange files module, which has named the module).
  void ReadSettings(Config& config);
  void SetSettings(const StatsSettings& s) { settings_ = s; }
  const StatsSettings& settings() const { return settings_; }

  // ---- TL-MSG.DAT ----------------------------------------------------------

  // StartMessageStats: a zeroed record for day `today` with the link count and
  // the links' box numbers; nothing counted yet.
  void StartMessageStats(const StatsNet& net, std::uint16_t today);

  // CountMessage: kind 'F' (file records) is not counted; 'P' counts in the
  // personal area, every other kind in the public one, in the cell
  // [LinkOfBox(from_box)][LinkOfBox(to_box)].
  void CountMessage(char kind, std::uint8_t from_box, std::uint8_t to_box, std::uint32_t bytes);

  bool nothing_counted() const { return nothing_counted_; }
  const MessageStatsRecord& message_record() const { return msg_; }

  // MessageStatsReport (end of run, only when something was counted): logs the
  // "Mitteilungs-Aufkommen:" matrix, appends the record to TL-MSG.DAT and
  // shrinks the file to MsgStatTage days counted back from `today`. A damaged
  // file is reported ("TL-MSG.DAT defekt - bitte löschen") and left alone.
  void MessageStatsReport(std::uint16_t today);

  // ---- TL-GRU.DAT ----------------------------------------------------------

  // StartGroupStats: a zeroed record for day `today`.
  void StartGroupStats(std::uint16_t today);
  // CountGroup: one message of `bytes` in net group 0..511 (others are ignored).
  void CountGroup(int net_group, std::uint32_t bytes);
  const GroupStatsRecord& group_record() const { return grp_; }

  // WriteGroupStats: adds the run's record to the last record of TL-GRU.DAT when
  // that is of the same day, else appends it.
  void WriteGroupStats();

  // ---- TL-TIM.DAT ----------------------------------------------------------

  // StartNightStats: builds the own record (box, uplink, day, version bytes) and
  // continues today's record of the own box when an earlier start on the same
  // day left one in TL-TIM.DAT.
  void StartNightStats(std::uint8_t own_box, std::uint8_t uplink_box, std::uint16_t today,
                       std::span<const std::uint8_t, 2> version_bytes);
  bool night_active() const { return night_active_; }

  // Notes the second of the day at which an event of the night happened.
  void SetNightTime(NightEvent e, std::int32_t second_of_day);
  std::int32_t NightTime(NightEvent e) const;
  // What came from the uplink: blocks of 128 bytes and characters per second
  // (stored as 16-bit values; larger ones are stored as 65535).
  void SetUplinkTransfer(std::int32_t blocks, std::int32_t cps);
  // The clock was set: every positive time noted so far is lowered by
  // `correction` (own second minus the peer's second).
  void LowerNightTimes(std::int32_t correction);

  const NightStatsRecord& night_record() const { return night_; }
  std::array<std::uint8_t, NightStatsLayout::kSize> EncodedNightRecord() const {
    return EncodeNightStats(night_);
  }

  // WriteNightStats: writes the own record where it was found (or appends it),
  // then shrinks TL-TIM.DAT to TimStatTage days counted back from `today`.
  void WriteNightStats(std::uint16_t today);

  // A timetable record received from another box: appended as it is.
  // False (nothing written) unless it is exactly 128 bytes.
  bool AppendReceivedNightRecord(std::span<const std::uint8_t> record);

  // Shrinks TL-TIM.DAT (also part of WriteNightStats).
  void ShrinkNightStats(std::uint16_t today);

 private:
  std::string PathOf(const char* name) const;
  void ShrinkMessageStats(std::uint16_t today);

  std::string dir_;
  IoErrors& io_;
  StatsOutput out_;
  StatsSettings settings_;
  StatsNet net_;

  MessageStatsRecord msg_;
  bool nothing_counted_ = true;
  bool msg_started_ = false;

  GroupStatsRecord grp_;
  bool grp_started_ = false;

  NightStatsRecord night_;
  bool night_active_ = false;
  std::optional<std::size_t> night_position_;  // record index in TL-TIM.DAT
};

// The "Mitteilungs-Aufkommen:" report lines (without the leading empty line,
// the title and the empty line after it): four blocks, public/count,
// public/bytes, personal/count, personal/bytes. `links` are the link numbers to
// show, in order; `names` gives each link's column title.
struct MatrixLink {
  int link;
  std::string name;
};
std::vector<std::string> FormatMatrixBlock(const MessageStatsRecord& r, int area, bool bytes,
                                           const std::vector<MatrixLink>& links);
std::vector<std::string> FormatMessageMatrix(const MessageStatsRecord& r,
                                             const std::vector<MatrixLink>& links);

// What shrinking TL-MSG.DAT decides, computed from the file's bytes.
struct MessageShrinkPlan {
  enum class Action { kKeep, kDamaged, kRewrite };
  Action action = Action::kKeep;
  std::vector<std::uint8_t> new_content;  // for kRewrite
  std::size_t entries_before = 0;
  std::size_t entries_after = 0;
  // kDamaged found only while copying (the first entry was sound).
  bool damaged_while_copying = false;
};
// Rewritten only when the first entry's day is earlier than today - keep - 1;
// then the entries whose day is later than today - keep are kept.
MessageShrinkPlan PlanMessageShrink(std::span<const std::uint8_t> file, std::uint16_t today,
                                    std::uint16_t keep_days);

// The records of TL-TIM.DAT to keep, or nullopt when the file stays as it is
// (its first record is not earlier than today - keep - 2).
std::optional<std::vector<std::size_t>> PlanNightShrink(std::span<const std::uint8_t> file,
                                                        std::uint16_t today,
                                                        std::uint16_t keep_days);

}  // namespace tolvara
