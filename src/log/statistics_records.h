// The records of the three statistics files: their byte layouts, and encoding and
// decoding through util/coding.h. No file access here (statistics.h does that).
//
// TL-MSG.DAT, the message volume of each run between the links:
//   a sequence of entries  [u16 length][record of that length]
//   record (2759 bytes):
//     0   u16   day number of the run
//     2   u8    link count
//     3   13 x  short strings of up to 3 characters (4 bytes each): decimal box
//               number of each link 0..12 (link 0 = own box), "" beyond the count
//     55  u32 count, u32 bytes  per cell [area 0..1][from 0..12][to 0..12]
//               cell offset = 55 + area*1352 + from*104 + to*8
//               area 1 = personal messages, area 0 = everything else
//   Shorter records of earlier layouts are accepted when read; a length of 2760
//   or more marks the file as damaged.
//
// TL-GRU.DAT, the volume per net group and day: records of 3074 bytes,
//     0   u16   day number
//     2+6g u16 count, u32 bytes   for net group g = 0..511
//
// TL-TIM.DAT, the timetable of each night run: records of 128 bytes,
//     0 u8 box, 1 u8 uplink box, 2 u16 day, 4 short string of 2 (version bytes),
//     7..43 ten signed 32-bit seconds of the day (0 = did not happen),
//     47 u16 blocks received from the uplink, 49 u16 cps from the uplink,
//     51..127 zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvara {

// ---- TL-MSG.DAT -------------------------------------------------------------

inline constexpr std::size_t kStatLinks = 13;  // links 0..12, 0 = own box
inline constexpr std::size_t kStatAreas = 2;
inline constexpr int kAreaPublic = 0;
inline constexpr int kAreaPersonal = 1;

struct MessageStatsLayout {
  static constexpr std::size_t kDay = 0;
  static constexpr std::size_t kLinkCount = 2;
  static constexpr std::size_t kBoxNumbers = 3;
  static constexpr std::size_t kBoxNumberSize = 4;  // length byte + 3 digits
  static constexpr std::size_t kCells = 55;
  static constexpr std::size_t kAreaStride = 1352;
  static constexpr std::size_t kFromStride = 104;
  static constexpr std::size_t kToStride = 8;
  static constexpr std::size_t kSize = 2759;
  // A length word at or above this marks TL-MSG.DAT as damaged.
  static constexpr std::size_t kDamagedLength = 2760;

  static constexpr std::size_t CellOffset(int area, int from, int to) {
    return kCells + static_cast<std::size_t>(area) * kAreaStride +
           static_cast<std::size_t>(from) * kFromStride + static_cast<std::size_t>(to) * kToStride;
  }
};

struct StatCell {
  std::uint32_t count = 0;
  std::uint32_t bytes = 0;
  bool operator==(const StatCell&) const = default;
};

struct MessageStatsRecord {
  std::uint16_t day = 0;
  std::uint8_t link_count = 0;
  std::array<std::string, kStatLinks> link_boxes;  // decimal box numbers
  // cells[area][from][to]
  std::array<std::array<std::array<StatCell, kStatLinks>, kStatLinks>, kStatAreas> cells{};

  StatCell& cell(int area, int from, int to) { return cells[area][from][to]; }
  const StatCell& cell(int area, int from, int to) const { return cells[area][from][to]; }
  bool operator==(const MessageStatsRecord&) const = default;
};

std::array<std::uint8_t, MessageStatsLayout::kSize> EncodeMessageStats(const MessageStatsRecord& r);

// Decodes a record of `data.size()` bytes. A shorter record (an earlier layout)
// fills only the fields it holds completely; the rest stays zero.
MessageStatsRecord DecodeMessageStats(std::span<const std::uint8_t> data);

// One entry of TL-MSG.DAT as found in the file.
struct MessageStatsEntry {
  std::size_t offset = 0;  // of the length word
  std::uint16_t length = 0;
  std::span<const std::uint8_t> record;  // `length` bytes
  // Day of the record; 0 when the record is too short to hold one.
  std::uint16_t day() const;
};

// Walks the entries of TL-MSG.DAT. `Next` yields entries until the end of the
// data or until the data turns out damaged: a length of 2760 or more, or an entry
// that runs past the end of the file (a cut-off write). Reads never go past
// `data`.
class MessageStatsReader {
 public:
  enum class State { kOk, kEnd, kDamaged };

  explicit MessageStatsReader(std::span<const std::uint8_t> data) : data_(data) {}

  // True with *entry filled, or false at the end (state() kEnd) or at damage
  // (state() kDamaged, damage_offset() where the bad entry begins).
  bool Next(MessageStatsEntry* entry);
  State state() const { return state_; }
  std::size_t damage_offset() const { return damage_offset_; }
  bool damage_is_truncation() const { return truncated_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  State state_ = State::kOk;
  std::size_t damage_offset_ = 0;
  bool truncated_ = false;
};

// ---- TL-GRU.DAT -------------------------------------------------------------

inline constexpr std::size_t kStatNetGroups = 512;

struct GroupStatsLayout {
  static constexpr std::size_t kDay = 0;
  static constexpr std::size_t kGroups = 2;
  static constexpr std::size_t kGroupStride = 6;  // u16 count, u32 bytes
  static constexpr std::size_t kSize = 2 + 6 * kStatNetGroups;  // 3074

  static constexpr std::size_t GroupOffset(int group) {
    return kGroups + static_cast<std::size_t>(group) * kGroupStride;
  }
};

struct GroupStatCell {
  std::uint16_t count = 0;
  std::uint32_t bytes = 0;
  bool operator==(const GroupStatCell&) const = default;
};

struct GroupStatsRecord {
  std::uint16_t day = 0;
  std::array<GroupStatCell, kStatNetGroups> groups{};

  // Adds `other`'s counts and bytes; the sums stop at the field's largest value
  // instead of wrapping round.
  void Add(const GroupStatsRecord& other);
  bool Empty() const;
  bool operator==(const GroupStatsRecord&) const = default;
};

std::array<std::uint8_t, GroupStatsLayout::kSize> EncodeGroupStats(const GroupStatsRecord& r);
// `data` must hold at least GroupStatsLayout::kSize bytes; std::nullopt otherwise.
std::optional<GroupStatsRecord> DecodeGroupStats(std::span<const std::uint8_t> data);

// ---- TL-TIM.DAT -------------------------------------------------------------

// The events of a night run whose second of the day the record keeps.
enum class NightEvent : int {
  kRunStart = 0,           // start of the night run
  kPhase1Start = 1,        // start of phase 1
  kPhase1End = 2,          // end of phase 1
  kFirstCallUp = 3,        // first call upward in phase 2
  kPhase2End = 4,          // end of phase 2
  kUplinkConnectStart = 5, // start of the connection with the uplink
  kUplinkConnectEnd = 6,   // end of the connection with the uplink
  kUplinkDistributed = 7,  // a packet received from an uplink was distributed
  kPhase3End = 8,          // end of phase 3
  kPhase4End = 9,          // end of phase 4
};
inline constexpr std::size_t kNightEvents = 10;

struct NightStatsLayout {
  static constexpr std::size_t kBox = 0;
  static constexpr std::size_t kUplinkBox = 1;
  static constexpr std::size_t kDay = 2;
  static constexpr std::size_t kVersion = 4;  // short string of 2, 3 bytes
  static constexpr std::size_t kVersionSize = 3;
  static constexpr std::size_t kTimes = 7;    // ten signed 32-bit seconds
  static constexpr std::size_t kTimeStride = 4;
  static constexpr std::size_t kUplinkBlocks = 47;
  static constexpr std::size_t kUplinkCps = 49;
  static constexpr std::size_t kReserved = 51;  // zero up to the end
  static constexpr std::size_t kSize = 128;

  static constexpr std::size_t TimeOffset(NightEvent e) {
    return kTimes + static_cast<std::size_t>(e) * kTimeStride;
  }
};

struct NightStatsRecord {
  std::uint8_t box = 0;
  std::uint8_t uplink_box = 0;
  std::uint16_t day = 0;
  std::string version;  // the two version bytes, as a short string
  std::array<std::int32_t, kNightEvents> times{};
  std::uint16_t uplink_blocks = 0;
  std::uint16_t uplink_cps = 0;

  std::int32_t time(NightEvent e) const { return times[static_cast<std::size_t>(e)]; }
  void set_time(NightEvent e, std::int32_t second) { times[static_cast<std::size_t>(e)] = second; }
  bool operator==(const NightStatsRecord&) const = default;
};

std::array<std::uint8_t, NightStatsLayout::kSize> EncodeNightStats(const NightStatsRecord& r);
// `data` must hold at least NightStatsLayout::kSize bytes; std::nullopt otherwise.
// The reserved tail is not looked at.
std::optional<NightStatsRecord> DecodeNightStats(std::span<const std::uint8_t> data);

// The label of each night event as the printed form shows it.
const char* NightEventLabel(NightEvent e);

}  // namespace tolvara
