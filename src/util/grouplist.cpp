// The group list: MGRUPPEN.DAT records and the table of group names and owners.
#include "util/grouplist.h"

#include <cstring>

#include "support/cp437.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

std::array<std::uint8_t, GroupRecord::kSize> GroupRecord::Encode() const {
  std::array<std::uint8_t, kSize> out{};
  // The cast keeps the bit pattern, so owner -1 is stored as 0xFFFF, and DecodeSigned16 reads it
  // back as -1.
  EncodeFixed16(out.data() + kOffOwner, static_cast<std::uint16_t>(owner));
  std::memcpy(out.data() + kOffFlags, flags.data(), kFlagsSize);
  EncodeShortStr(out.data() + kOffName, kNameField, name);
  EncodeFixed16(out.data() + kOffExtra, extra);
  return out;
}

// src must point at a full record of kSize bytes; only the owner, flags, name and extra fields are
// read from it.
GroupRecord GroupRecord::DecodeFrom(const std::uint8_t* src) {
  GroupRecord r;
  r.owner = DecodeSigned16(src + kOffOwner);
  std::memcpy(r.flags.data(), src + kOffFlags, kFlagsSize);
  r.name = DecodeShortStr(src + kOffName, kNameField);
  r.extra = DecodeFixed16(src + kOffExtra);
  return r;
}

GroupList::GroupList() { Clear(); }

void GroupList::Clear() {
  // All 512 slots are reset and the key map is emptied before group 0 is entered again, so a
  // reload keeps no key from an earlier file.
  groups_.assign(kMaxGroup + 1, Entry{});
  by_key_.clear();
  count_ = 0;
  GroupRecord public_group;
  public_group.name = Cp("ÖFFENTLICH");
  public_group.owner = -1;
  Enter(0, public_group);
}

void GroupList::Enter(int n, const GroupRecord& rec) {
  Entry& e = groups_[n];
  e.name = rec.name;
  e.key = NormaliseName(rec.name);
  e.owner = rec.owner;
  e.flags = rec.flags;
  e.extra = rec.extra;
  // emplace does not replace an existing key; because groups are entered in rising order, Find
  // returns the lowest number that has a shared name.
  by_key_.emplace(e.key, n);  // keeps the first (lowest) number of a key
}

void GroupList::LoadFromBytes(const std::vector<std::uint8_t>* file, const LineSink& log) {
  Clear();
  if (file == nullptr) return;
  // Integer division drops a short record at the end of the file; the loop also stops after record
  // 511.
  const std::size_t records = file->size() / GroupRecord::kSize;
  for (std::size_t i = 1; i <= records && i <= static_cast<std::size_t>(kMaxGroup); ++i) {
    GroupRecord rec = GroupRecord::DecodeFrom(file->data() + (i - 1) * GroupRecord::kSize);
    // The duplicate test runs before Enter, so it sees only the groups entered earlier, group 0
    // among them; names beginning "EX-" in any case are not warned about.
    if (UpCase(Left(rec.name, 3)) != "EX-" && Find(rec.name) >= 0 && log)
      log("Argh! Gruppenname doppelt: " + rec.name + "\a");
    Enter(static_cast<int>(i), rec);
    count_ = static_cast<int>(i);
  }
}

std::string GroupList::Name(int n) const {
  // Bounds come from count_, not from the table size, so slots above the highest loaded group read
  // as absent.
  if (n < 0 || n > count_) return {};
  return groups_[n].name;
}

std::int16_t GroupList::Owner(int n) const {
  if (n < 0 || n > count_) return 0;
  return groups_[n].owner;
}

const std::string& GroupList::Key(int n) const {
  // A static empty string is returned so that the reference stays valid for an absent group.
  static const std::string empty;
  if (n < 0 || n > count_) return empty;
  return groups_[n].key;
}

int GroupList::Find(std::string_view name) const {
  auto it = by_key_.find(NormaliseName(name));
  return it == by_key_.end() ? -1 : it->second;
}

}  // namespace tolvara
