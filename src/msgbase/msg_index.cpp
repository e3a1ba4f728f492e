// The in-memory message and user indexes and their .IDX file images.
#include "msgbase/msg_index.h"

#include <algorithm>

#include "util/coding.h"

namespace tolvara {

// A nonzero max_entries decides alone, capped at kMaxCapacity. Otherwise records + reserve is
// summed in 64 bits so a large record count cannot wrap before the cap. Example: records 3000,
// reserve 2000, max 0 gives 5000; records 70000 gives 65534.
std::uint16_t MsgIndex::ComputeCapacity(std::uint64_t records, std::uint16_t reserve,
                                        std::uint16_t max_entries) {
  if (max_entries != 0) return std::min<std::uint16_t>(max_entries, kMaxCapacity);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(kMaxCapacity, records + reserve));
}

// Uses the same rule as the first branch of ComputeCapacity, but a max_entries of 0 means a full
// area rather than records + reserve.
std::uint16_t MsgIndex::Limit(std::uint16_t max_entries) {
  return max_entries != 0 ? std::min<std::uint16_t>(max_entries, kMaxCapacity) : kMaxCapacity;
}

// Slot 0 of entries_ is unused, so `initial` entries need initial + 1 slots. The hash table is the
// smallest power of two that is at least 64 and at least twice those slots. Example: initial 5000
// gives 5001 slots, needs at least 10002, so the table gets 16384 slots and mask 16383.
void MsgIndex::Allocate(std::uint16_t initial, std::uint16_t today, std::uint16_t limit) {
  limit_ = limit;
  entries_.assign(static_cast<std::size_t>(std::min(initial, limit)) + 1, MsgId{});
  day_table_.fill(0);
  index_day_ = today;
  count_ = 0;
  seen_ = 0;
  allocated_ = true;
  valid_ = true;
  std::uint32_t size = 64;
  while (size < 2u * static_cast<std::uint32_t>(entries_.size())) size <<= 1;
  hash_keys_.assign(size, 0);
  hash_nrs_.assign(size, 0);
  hash_mask_ = size - 1;
}

// Frees the buffers but keeps day_table_, index_day_, seen_ and last_own_serial_. With valid_
// false, Find returns 0 and Add returns kInvalid until the next Allocate.
void MsgIndex::Release() {
  entries_ = {};
  hash_keys_ = {};
  hash_nrs_ = {};
  hash_mask_ = 0;
  allocated_ = false;
  valid_ = false;
  count_ = 0;
  limit_ = 0;
}

namespace {
// The multiply and the fold of the high bits into the low ones let the mask, which keeps only low
// bits, depend on the whole 24-bit key.
inline std::uint32_t Mix(std::uint32_t key) {
  key *= 0x9E3779B1u;  // Fibonacci hashing spreads serials that differ in low bits
  return key ^ (key >> 15);
}
}  // namespace

// A slot stores key + 1 so that key 0, which is the key of a deleted entry's MsgId{}, differs from
// an empty slot (0). The probe stops at the first empty or matching slot, so it needs the table to
// keep a free slot; Add's rehash rule ensures that.
void MsgIndex::HashInsert(std::uint32_t key, std::uint16_t msg_nr) {
  std::uint32_t i = Mix(key) & hash_mask_;
  while (hash_keys_[i] != 0 && hash_keys_[i] != key + 1) i = (i + 1) & hash_mask_;
  // A new slot takes msg_nr. An existing slot keeps the larger number, so it always names the
  // newest message entered with that key.
  if (hash_keys_[i] == 0 || hash_nrs_[i] < msg_nr) hash_nrs_[i] = msg_nr;
  hash_keys_[i] = key + 1;
}

// Re-entering entries 1..count_ in ascending order leaves each slot at the highest MsgNr holding
// its key. This also drops stale numbers left by in-place replacements.
void MsgIndex::Rehash(std::uint32_t size) {
  hash_keys_.assign(size, 0);
  hash_nrs_.assign(size, 0);
  hash_mask_ = size - 1;
  for (std::uint16_t k = 1; k <= count_; ++k) HashInsert(entries_[k].Key(), k);
}

// Follows the probe chain to the slot for id's key. If the stored MsgNr still holds id it is the
// answer. Otherwise that entry was overwritten, and the newest remaining match can only lie below
// it, so the entries are scanned downward.
std::uint16_t MsgIndex::Find(MsgId id) const {
  if (!valid_ || count_ == 0) return 0;
  const std::uint32_t key = id.Key();
  std::uint32_t i = Mix(key) & hash_mask_;
  while (hash_keys_[i] != 0) {
    if (hash_keys_[i] == key + 1) {
      const std::uint16_t nr = hash_nrs_[i];
      if (nr <= count_ && entries_[nr] == id) return nr;
      // Example: id sits at 5 and at 9, and entry 9 is then replaced. The slot still says 9,
      // entries_[9] no longer matches, and the scan from 9 down finds 5.
      for (std::uint16_t k = std::min(nr, count_); k >= 1; --k)
        if (entries_[k] == id) return k;  // the newest was replaced in place
      return 0;
    }
    i = (i + 1) & hash_mask_;
  }
  return 0;
}

// msg_nr 0 yields kInvalid and leaves the index unchanged. kOverflow and kGap clear valid_, so
// every later call returns kInvalid.
MsgIndex::AddResult MsgIndex::Add(std::uint16_t nr, const ParRecord& rec, std::uint8_t own_box) {
  AddResult result = AddResult::kInvalid;
  if (valid_ && nr >= 1) {
    if (nr > limit_) {
      valid_ = false;
      result = AddResult::kOverflow;
    } else if (nr > count_ + 1) {
      valid_ = false;
      result = AddResult::kGap;
    } else {
      if (nr > count_) {
        // Since nr is at most count_ + 1, which is at most entries_.size(), doubling always makes
        // room. The cap keeps at most limit_ + 1 slots. Example: 5001 slots with nr 5001 grows to
        // 10002.
        if (nr >= entries_.size()) entries_.resize(std::min<std::size_t>(
            static_cast<std::size_t>(limit_) + 1, entries_.size() * 2));
        count_ = nr;
        // Keeps count_ at no more than half the table, so probing always reaches an empty slot.
        // Example: table 16384 and count_ 8193 gives 16386 > 16384, so the table grows to 32768.
        if (2u * count_ > hash_keys_.size()) Rehash(static_cast<std::uint32_t>(hash_keys_.size()) * 2);
      }
      // Deleted messages are stored as 0/0, so Find on a real id never returns them.
      const MsgId id = rec.kind == kKindDeleted ? MsgId{} : rec.msg_id;
      entries_[nr] = id;
      HashInsert(id.Key(), nr);
      // Only days from 365 days before index_day_ up to index_day_ itself are recorded; offset +1
      // is never filled here. Example: index_day_ 1000 and date 998 give offset -2, slot 363,
      // which keeps the smallest MsgNr seen.
      const int offset = static_cast<int>(rec.date) - static_cast<int>(index_day_);
      if (offset >= kDayMin && offset <= 0) {
        std::uint16_t& first = day_table_[offset - kDayMin];
        if (first == 0 || first > nr) first = nr;
      }
      result = AddResult::kAdded;
    }
  }
  // These updates run for every result, including kInvalid, so the LastOwnSerial scan continues
  // after the index has become invalid.
  if (nr > seen_) seen_ = nr;
  if (rec.msg_id.box == own_box) last_own_serial_ = rec.msg_id.serial;
  return result;
}

// Scans forward from the day's slot to offset +1, so a day without messages yields the first
// message of the next recorded day. Example: if offset -3 is empty and -2 holds 120, the result is
// 120.
std::uint16_t MsgIndex::FirstMsgOfDay(std::uint16_t day) const {
  if (!valid_) return 0;
  const int offset = static_cast<int>(day) - static_cast<int>(index_day_);
  if (offset < kDayMin || offset > kDayMax) return 0;
  for (int d = offset; d <= kDayMax; ++d)
    if (day_table_[d - kDayMin] != 0) return day_table_[d - kDayMin];
  return kNoMsgFromDay;
}

// Deleted entries are written as 0/0. The size is FileSize(count_), for example 736 + 30 = 766
// bytes for 10 entries.
std::vector<std::uint8_t> MsgIndex::EncodeFile() const {
  std::vector<std::uint8_t> out(FileSize(count_));
  EncodeFixed16(out.data(), count_);
  std::uint8_t* p = out.data() + 2;
  for (std::uint16_t k = 1; k <= count_; ++k, p += MsgId::kEncodedSize) entries_[k].EncodeTo(p);
  for (int d = 0; d < kDayTableSize; ++d, p += 2) EncodeFixed16(p, day_table_[d]);
  return out;
}

std::uint16_t MsgIndex::FileEntryCount(std::span<const std::uint8_t> file) {
  return file.size() < 2 ? 0 : DecodeFixed16(file.data());
}

// The index must already be allocated: limit_ comes from Allocate. valid_ and index_day_ are left
// as they were. On a kDamaged or kTooMany result nothing is changed. Example: N = 10 requires
// exactly 766 bytes.
MsgIndex::LoadResult MsgIndex::LoadFile(std::span<const std::uint8_t> file, std::uint8_t own_box) {
  if (file.size() < kFileFixedSize) return LoadResult::kDamaged;
  const std::uint16_t n = FileEntryCount(file);
  if (file.size() != FileSize(n)) return LoadResult::kDamaged;
  if (n > limit_) return LoadResult::kTooMany;
  if (entries_.size() < static_cast<std::size_t>(n) + 1) entries_.resize(static_cast<std::size_t>(n) + 1);
  const std::uint8_t* p = file.data() + 2;
  for (std::uint16_t k = 1; k <= n; ++k, p += MsgId::kEncodedSize) {
    entries_[k] = MsgId::DecodeFrom(p);
    if (entries_[k].box == own_box) last_own_serial_ = entries_[k].serial;
  }
  count_ = n;
  seen_ = n;
  // Uses the same sizing as Allocate, taken over entries_.size(), which may exceed n, so the table
  // stays at least twice the slots that Add can later fill.
  std::uint32_t size = 64;
  while (size < 2u * static_cast<std::uint32_t>(entries_.size())) size <<= 1;
  Rehash(size);
  // p now points just past the N entries, at the DayTable.
  for (int d = 0; d < kDayTableSize; ++d, p += 2) day_table_[d] = DecodeFixed16(p);
  return LoadResult::kLoaded;
}

// The number of slots is fixed at capacity + 1, with slot 0 unused. Unlike MsgIndex, this index
// never grows.
void UserIndex::Allocate(std::uint16_t capacity) {
  capacity_ = capacity;
  entries_.assign(static_cast<std::size_t>(capacity) + 1, UserIndexEntry{});
  count_ = 0;
  allocated_ = true;
  valid_ = true;
}

void UserIndex::Release() {
  entries_ = {};
  allocated_ = false;
  valid_ = false;
  count_ = 0;
  capacity_ = 0;
}

// Users may arrive in any order: count_ becomes the highest number seen, and skipped numbers keep
// empty entries. Example: adding 3 and then 7 gives count 7, with 4 to 6 empty. A number above
// capacity_ invalidates the index.
UserIndex::AddResult UserIndex::Add(const UserRecord& rec) {
  if (!valid_) return AddResult::kInvalid;
  const int n = rec.number;
  if (n > capacity_) {
    valid_ = false;
    return AddResult::kOverflow;
  }
  count_ = std::max<std::uint16_t>(count_, static_cast<std::uint16_t>(n));
  entries_[n] = UserIndexEntry::FromRecord(rec);
  return AddResult::kAdded;
}

// Returns null outside 1..count_ or when the index is invalid. The pointer refers into entries_
// and is only usable until the next Allocate or Release.
const UserIndexEntry* UserIndex::Get(std::uint16_t user_nr) const {
  if (!valid_ || user_nr < 1 || user_nr > count_) return nullptr;
  return &entries_[user_nr];
}

std::vector<std::uint8_t> UserIndex::EncodeFile() const {
  std::vector<std::uint8_t> out(FileSize(count_));
  EncodeFixed16(out.data(), count_);
  std::uint8_t* p = out.data() + 2;
  for (std::uint16_t k = 1; k <= count_; ++k, p += UserIndexEntry::kSize) entries_[k].EncodeTo(p);
  return out;
}

// The expected size is 2 + 43N, for example 4302 bytes for N = 100. The entries are written into
// the slots made by Allocate, and valid_ is left unchanged.
UserIndex::LoadResult UserIndex::LoadFile(std::span<const std::uint8_t> file) {
  if (file.size() < 2) return LoadResult::kDamaged;
  const std::uint16_t n = DecodeFixed16(file.data());
  if (file.size() != FileSize(n)) return LoadResult::kDamaged;
  if (n > capacity_) return LoadResult::kTooMany;
  const std::uint8_t* p = file.data() + 2;
  for (std::uint16_t k = 1; k <= n; ++k, p += UserIndexEntry::kSize)
    entries_[k] = UserIndexEntry::DecodeFrom(p);
  count_ = n;
  return LoadResult::kLoaded;
}

}  // namespace tolvara
