// MsgIndex: the in-memory index of one message area, entry k holding the MsgId
// of message k (0/0 for a deleted message), plus the DayTable of the first message
// of each recent day and the serial of the last own-box MsgId met.
//
// Entry k is the message at record position k, so the newest message with a
// given MsgId is the highest k holding it: a hash table from MsgId to that MsgNr
// answers FindMsgId in constant time, whatever the size of the area. The entries
// grow with the area (up to a full area); the first allocation is only a size.
//
// The companion file MSG-PERS.IDX / MSG-ALLG.IDX, little-endian:
//   0        2      N, number of entries
//   2        3 x N  MsgId of MsgNr 1..N (serial 2, box 1)
//   2 + 3N   734    DayTable: 367 16-bit MsgNrs for day offsets -365..+1
// Its size is therefore 736 + 3N.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "msgbase/records.h"

namespace tolvara {

class MsgIndex {
 public:
  // An area holds at most 65534 messages; the index covers a full area.
  static constexpr std::uint16_t kMaxCapacity = 65534;
  static constexpr int kDayTableSize = 367;   // offsets -365..+1
  static constexpr int kDayMin = -365;
  static constexpr int kDayMax = 1;
  static constexpr std::size_t kFileFixedSize = 2 + 2 * kDayTableSize;  // 736
  static constexpr std::uint16_t kNoMsgFromDay = 65535;

  // File size of an index with `entries` entries: 736 + 3 x entries.
  static std::uint64_t FileSize(std::uint64_t entries) { return kFileFixedSize + 3 * entries; }

  // The first allocation for an area of `records` messages: MaxEntries when not
  // 0, else records + reserve; at most kMaxCapacity. The index grows beyond it.
  static std::uint16_t ComputeCapacity(std::uint64_t records, std::uint16_t reserve,
                                       std::uint16_t max_entries);
  // The most entries the index may hold: a configured MaxEntries (not 0) is a
  // fixed limit the sysop chose, else a full area.
  static std::uint16_t Limit(std::uint16_t max_entries);

  // Makes the buffers for `initial` entries (they grow as needed up to `limit`);
  // Count 0, Valid, DayTable cleared, IndexDay := `today`. LastOwnSerial is kept
  // (it belongs to the area, not the buffers).
  void Allocate(std::uint16_t initial, std::uint16_t today,
                std::uint16_t limit = kMaxCapacity);
  void Release();

  enum class AddResult { kAdded, kOverflow, kGap, kInvalid };
  // IndexAdd: enters `rec` as the entry of message `msg_nr` (its record
  // position): behind the last entry, or in place of an entry already there.
  // kOverflow the one time msg_nr passes the limit, kGap when messages between
  // Count and msg_nr are missing (the index is invalid from then on: the caller
  // logs it); kInvalid when the index was already invalid or not allocated.
  // LastOwnSerial and seen() follow the record in every case.
  AddResult Add(std::uint16_t msg_nr, const ParRecord& rec, std::uint8_t own_box);
  AddResult Add(const ParRecord& rec, std::uint8_t own_box) { return Add(rec.msg_nr, rec, own_box); }

  // The newest MsgNr whose entry equals `id`, or 0. Only meaningful when valid().
  std::uint16_t Find(MsgId id) const;

  // The MsgNr of the first message of `day` or of a later day up to IndexDay+1;
  // 0 when the day lies outside -365..+1 or the index is not valid; 65535 when
  // no message from that day on is recorded.
  std::uint16_t FirstMsgOfDay(std::uint16_t day) const;

  // The .IDX file image of the index (N = Count, the entries, the DayTable).
  std::vector<std::uint8_t> EncodeFile() const;

  enum class LoadResult { kLoaded, kDamaged, kTooMany };
  // Reads an .IDX file image into the allocated index. kDamaged when the size
  // does not agree with the entry count in the file's header; kTooMany when it
  // holds more entries than the limit. Afterwards LastOwnSerial is the serial of
  // the last own-box entry (unchanged when there is none).
  LoadResult LoadFile(std::span<const std::uint8_t> file, std::uint8_t own_box);
  // N from an .IDX file image's header (0 when shorter than 2 bytes).
  static std::uint16_t FileEntryCount(std::span<const std::uint8_t> file);

  bool allocated() const { return allocated_; }
  bool valid() const { return valid_; }
  // The limit: the most entries the index may hold.
  std::uint16_t capacity() const { return limit_; }
  std::uint16_t count() const { return count_; }
  std::uint16_t index_day() const { return index_day_; }
  MsgId entry(std::uint16_t msg_nr) const { return entries_[msg_nr]; }
  std::uint16_t day_entry(int offset) const { return day_table_[offset - kDayMin]; }
  std::uint16_t last_own_serial() const { return last_own_serial_; }
  void set_last_own_serial(std::uint16_t s) { last_own_serial_ = s; }
  // How many records of the area (from the first on) have been looked at for
  // LastOwnSerial, whether or not the index holds them.
  std::uint32_t seen() const { return seen_; }
  void set_seen(std::uint32_t n) { seen_ = n; }

 private:
  void HashInsert(std::uint32_t key, std::uint16_t msg_nr);
  void Rehash(std::uint32_t size);

  bool allocated_ = false;
  bool valid_ = false;
  std::uint16_t limit_ = 0;
  std::uint16_t count_ = 0;
  std::uint16_t index_day_ = 0;
  std::uint16_t last_own_serial_ = 0;
  std::uint32_t seen_ = 0;
  std::vector<MsgId> entries_;  // [0] unused; [k] = MsgNr k
  std::array<std::uint16_t, kDayTableSize> day_table_{};

  // Open addressing, linear probing; a slot holds key + 1 (0 = empty) and the
  // highest MsgNr entered with that key. Kept at least twice as large as the
  // entries, so it never fills beyond one half. An entry replaced in place can
  // leave a slot pointing at a message that no longer has the key: Find checks
  // the entry and then searches the entries themselves.
  std::vector<std::uint32_t> hash_keys_;
  std::vector<std::uint16_t> hash_nrs_;
  std::uint32_t hash_mask_ = 0;
};

// UserIndex: status and names of users 1..Count, for lookups by number and name.
//
// MUSER.IDX, little-endian: 0 N (2 bytes), 2 the 43-byte entries of users 1..N.
class UserIndex {
 public:
  static constexpr std::uint16_t kMaxCapacity = 16382;
  static constexpr std::uint16_t kWarnCapacity = 15882;
  static constexpr std::uint16_t kReserve = 25;

  static std::uint64_t FileSize(std::uint64_t entries) { return 2 + UserIndexEntry::kSize * entries; }

  void Allocate(std::uint16_t capacity);
  void Release();

  enum class AddResult { kAdded, kOverflow, kInvalid };
  // UserIndexAdd for a record whose number is at least 1 (the caller checks).
  AddResult Add(const UserRecord& rec);

  const UserIndexEntry* Get(std::uint16_t user_nr) const;

  std::vector<std::uint8_t> EncodeFile() const;
  // kDamaged when the size does not agree with N, kTooMany when N > Capacity.
  enum class LoadResult { kLoaded, kDamaged, kTooMany };
  LoadResult LoadFile(std::span<const std::uint8_t> file);

  bool allocated() const { return allocated_; }
  bool valid() const { return valid_; }
  std::uint16_t capacity() const { return capacity_; }
  std::uint16_t count() const { return count_; }

 private:
  bool allocated_ = false;
  bool valid_ = false;
  std::uint16_t capacity_ = 0;
  std::uint16_t count_ = 0;
  std::vector<UserIndexEntry> entries_;  // [0] unused
};

}  // namespace tolvara
