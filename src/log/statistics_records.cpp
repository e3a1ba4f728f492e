// Encoding and decoding of the statistics records (layouts in statistics_records.h).
#include "log/statistics_records.h"

#include <algorithm>
#include <limits>

#include "util/coding.h"

namespace tolvara {

// ---- TL-MSG.DAT -------------------------------------------------------------

std::array<std::uint8_t, MessageStatsLayout::kSize> EncodeMessageStats(const MessageStatsRecord& r) {
  using L = MessageStatsLayout;
  // The fields written below cover all 2759 bytes, so none of the zero fill survives: 2 + 1 + 13×4
  // = 55 header bytes, then 2×13×13×8 = 2704 cell bytes.
  std::array<std::uint8_t, L::kSize> out{};
  EncodeFixed16(out.data() + L::kDay, r.day);
  out[L::kLinkCount] = r.link_count;
  for (std::size_t i = 0; i < kStatLinks; ++i)
    EncodeShortStr(out.data() + L::kBoxNumbers + i * L::kBoxNumberSize, L::kBoxNumberSize,
                   r.link_boxes[i]);
  // Cells are written in the file's own order, area then from then to. For example, area 1, from
  // 2, to 3 lands at 55 + 1352 + 208 + 24 = 1639.
  for (int a = 0; a < static_cast<int>(kStatAreas); ++a)
    for (int f = 0; f < static_cast<int>(kStatLinks); ++f)
      for (int t = 0; t < static_cast<int>(kStatLinks); ++t) {
        const StatCell& c = r.cell(a, f, t);
        std::uint8_t* p = out.data() + L::CellOffset(a, f, t);
        // Each cell is 8 bytes, which is kToStride: the count is followed by the byte total.
        EncodeFixed32(p, c.count);
        EncodeFixed32(p + 4, c.bytes);
      }
  return out;
}

// Each field is decoded only when all of its bytes lie inside `data`, so a record of an earlier,
// shorter layout never reads past its end. For example, a 1000-byte record fills the header and
// every cell up to area 0, from 9, to 0 (offset 991, ending at 999).
MessageStatsRecord DecodeMessageStats(std::span<const std::uint8_t> data) {
  using L = MessageStatsLayout;
  MessageStatsRecord r;
  const std::size_t n = data.size();
  const std::uint8_t* d = data.data();
  if (n >= L::kDay + 2) r.day = DecodeFixed16(d + L::kDay);
  if (n >= L::kLinkCount + 1) r.link_count = d[L::kLinkCount];
  for (std::size_t i = 0; i < kStatLinks; ++i) {
    std::size_t off = L::kBoxNumbers + i * L::kBoxNumberSize;
    // A box-number slot that is cut short stays an empty string.
    if (n >= off + L::kBoxNumberSize) r.link_boxes[i] = DecodeShortStr(d + off, L::kBoxNumberSize);
  }
  for (int a = 0; a < static_cast<int>(kStatAreas); ++a)
    for (int f = 0; f < static_cast<int>(kStatLinks); ++f)
      for (int t = 0; t < static_cast<int>(kStatLinks); ++t) {
        std::size_t off = L::CellOffset(a, f, t);
        // Offsets grow in loop order, so once one cell fails this test every later one does too.
        // Those cells keep their zero default.
        if (n < off + L::kToStride) continue;
        r.cell(a, f, t) = StatCell{DecodeFixed32(d + off), DecodeFixed32(d + off + 4)};
      }
  return r;
}

std::uint16_t MessageStatsEntry::day() const {
  // A record of 0 or 1 bytes, which the reader accepts, has no day, hence the 0.
  return record.size() >= 2 ? DecodeFixed16(record.data()) : 0;
}

bool MessageStatsReader::Next(MessageStatsEntry* entry) {
  // kEnd and kDamaged are final: once reached, every later call returns false without moving.
  if (state_ != State::kOk) return false;
  // Reaching the end exactly after a whole entry is the clean end. Empty data ends at once with no
  // entries.
  if (pos_ == data_.size()) {
    state_ = State::kEnd;
    return false;
  }
  const std::size_t start = pos_;
  // pos_ only ever moves past entries checked to fit, so it never exceeds data_.size() and this
  // subtraction cannot wrap.
  if (data_.size() - pos_ < 2) {
    // A single byte where a length word should be: a cut-off write.
    state_ = State::kDamaged;
    damage_offset_ = start;
    truncated_ = true;
    return false;
  }
  const std::uint16_t len = DecodeFixed16(data_.data() + pos_);
  // An over-long length word is damage but not truncation, so damage_is_truncation() stays false.
  // Any length below 2760 is accepted, including 0 and the shorter lengths of earlier layouts.
  if (len >= MessageStatsLayout::kDamagedLength) {
    state_ = State::kDamaged;
    damage_offset_ = start;
    return false;
  }
  // The test is written against the bytes left after the length word. For example, 10 bytes left
  // and len 9 gives 8 < 9, so the entry is cut off.
  if (data_.size() - pos_ - 2 < len) {
    state_ = State::kDamaged;
    damage_offset_ = start;
    truncated_ = true;
    return false;
  }
  entry->offset = start;
  entry->length = len;
  // The record is a view into data_, so data_ must outlive the entry.
  entry->record = data_.subspan(pos_ + 2, len);
  pos_ += 2 + static_cast<std::size_t>(len);
  return true;
}

// ---- TL-GRU.DAT -------------------------------------------------------------

namespace {

template <typename T>
T SaturatingAdd(T a, T b) {
  // Comparing a with max − b before adding keeps the sum from wrapping. For example, with
  // uint16_t, 65000 + 1000 exceeds 65535 − 1000 = 64535, so the result is 65535.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max()
                                                : static_cast<T>(a + b);
}

}  // namespace

// Only the group cells are summed; this record's day is kept.
void GroupStatsRecord::Add(const GroupStatsRecord& other) {
  for (std::size_t g = 0; g < kStatNetGroups; ++g) {
    groups[g].count = SaturatingAdd<std::uint16_t>(groups[g].count, other.groups[g].count);
    groups[g].bytes = SaturatingAdd<std::uint32_t>(groups[g].bytes, other.groups[g].bytes);
  }
}

bool GroupStatsRecord::Empty() const {
  // The day is not looked at: a record with a day but only zero cells counts as empty.
  return std::all_of(groups.begin(), groups.end(),
                     [](const GroupStatCell& c) { return c.count == 0 && c.bytes == 0; });
}

std::array<std::uint8_t, GroupStatsLayout::kSize> EncodeGroupStats(const GroupStatsRecord& r) {
  using L = GroupStatsLayout;
  std::array<std::uint8_t, L::kSize> out{};
  EncodeFixed16(out.data() + L::kDay, r.day);
  // The last group, 511, starts at 2 + 3066 = 3068 and ends at 3074 = kSize, so every byte is
  // written.
  for (std::size_t g = 0; g < kStatNetGroups; ++g) {
    std::uint8_t* p = out.data() + L::GroupOffset(static_cast<int>(g));
    EncodeFixed16(p, r.groups[g].count);
    EncodeFixed32(p + 2, r.groups[g].bytes);
  }
  return out;
}

std::optional<GroupStatsRecord> DecodeGroupStats(std::span<const std::uint8_t> data) {
  using L = GroupStatsLayout;
  // Unlike the message records, a short group record is rejected whole. Bytes past kSize are
  // ignored.
  if (data.size() < L::kSize) return std::nullopt;
  GroupStatsRecord r;
  r.day = DecodeFixed16(data.data() + L::kDay);
  for (std::size_t g = 0; g < kStatNetGroups; ++g) {
    const std::uint8_t* p = data.data() + L::GroupOffset(static_cast<int>(g));
    r.groups[g] = GroupStatCell{DecodeFixed16(p), DecodeFixed32(p + 2)};
  }
  return r;
}

// ---- TL-TIM.DAT -------------------------------------------------------------

std::array<std::uint8_t, NightStatsLayout::kSize> EncodeNightStats(const NightStatsRecord& r) {
  using L = NightStatsLayout;
  // The zero fill is what leaves the reserved tail, bytes 51 to 127, at zero.
  std::array<std::uint8_t, L::kSize> out{};
  out[L::kBox] = r.box;
  out[L::kUplinkBox] = r.uplink_box;
  EncodeFixed16(out.data() + L::kDay, r.day);
  EncodeShortStr(out.data() + L::kVersion, L::kVersionSize, r.version);
  for (std::size_t i = 0; i < kNightEvents; ++i)
    EncodeFixed32(out.data() + L::kTimes + i * L::kTimeStride, static_cast<std::uint32_t>(r.times[i]));
  EncodeFixed16(out.data() + L::kUplinkBlocks, r.uplink_blocks);
  EncodeFixed16(out.data() + L::kUplinkCps, r.uplink_cps);
  return out;
}

std::optional<NightStatsRecord> DecodeNightStats(std::span<const std::uint8_t> data) {
  using L = NightStatsLayout;
  // Only the first 51 bytes are read; the reserved tail is not checked.
  if (data.size() < L::kSize) return std::nullopt;
  const std::uint8_t* d = data.data();
  NightStatsRecord r;
  r.box = d[L::kBox];
  r.uplink_box = d[L::kUplinkBox];
  r.day = DecodeFixed16(d + L::kDay);
  r.version = DecodeShortStr(d + L::kVersion, L::kVersionSize);
  for (std::size_t i = 0; i < kNightEvents; ++i)
    r.times[i] = DecodeSigned32(d + L::kTimes + i * L::kTimeStride);
  r.uplink_blocks = DecodeFixed16(d + L::kUplinkBlocks);
  r.uplink_cps = DecodeFixed16(d + L::kUplinkCps);
  return r;
}

const char* NightEventLabel(NightEvent e) {
  switch (e) {
    case NightEvent::kRunStart: return "Start Nachtlauf";
    case NightEvent::kPhase1Start: return "Start Phase 1";
    case NightEvent::kPhase1End: return "Ende Phase 1";
    case NightEvent::kFirstCallUp: return "Erster Anruf nach oben";
    case NightEvent::kPhase2End: return "Ende Phase 2";
    case NightEvent::kUplinkConnectStart: return "Start Verbindung Uplink";
    case NightEvent::kUplinkConnectEnd: return "Ende Verbindung Uplink";
    case NightEvent::kUplinkDistributed: return "Uplink-Paket verteilt";
    case NightEvent::kPhase3End: return "Ende Phase 3";
    case NightEvent::kPhase4End: return "Ende Phase 4";
  }
  // A value outside the ten enumerators, for example one cast from 10, gets "?".
  return "?";
}

}  // namespace tolvara
