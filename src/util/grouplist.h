// The group list (module "vkgrplo"): the names and owners of the mailbox
// program's local message groups, loaded from MGRUPPEN.DAT at start-up, so that
// a message to the owner of a group can be addressed and clashing names warned
// about.
//
// MGRUPPEN.DAT: records of 512 bytes, record i = local group i (group 0 is built
// in and not stored). Fields read here:
//   11   2  owner's user number (signed)
//   464 41  group name, length-prefixed, at most 40 characters
// Bytes 370..381 and the 16-bit value at 507 are kept with the entry; all other
// bytes are the mailbox program's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

struct GroupRecord {
  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kOffOwner = 11;
  static constexpr std::size_t kOffFlags = 370;
  static constexpr std::size_t kFlagsSize = 12;
  static constexpr std::size_t kOffExtra = 507;
  static constexpr std::size_t kOffName = 464;
  static constexpr std::size_t kNameField = 41;  // 40 characters

  std::string name;
  std::int16_t owner = 0;
  std::array<std::uint8_t, kFlagsSize> flags{};
  std::uint16_t extra = 0;

  // A fresh record as the mailbox program would create it: name and owner set,
  // every other byte zero.
  std::array<std::uint8_t, kSize> Encode() const;
  static GroupRecord DecodeFrom(const std::uint8_t* src);
};

class GroupList {
 public:
  using LineSink = std::function<void(std::string_view)>;
  static constexpr int kMaxGroup = 511;

  GroupList();

  // LoadGroupList from the bytes of MGRUPPEN.DAT; `file` null when the file did
  // not open (only group 0 then exists). At most 511 records are taken; a short
  // record at the end of the file is ignored. Duplicate names (not beginning with
  // "EX-") are warned about through `log` and loaded anyway.
  void LoadFromBytes(const std::vector<std::uint8_t>* file, const LineSink& log);

  // GroupName: the name of group n, empty when there is none.
  std::string Name(int n) const;
  std::int16_t Owner(int n) const;
  const std::string& Key(int n) const;
  // FindGroup: the lowest group number 0..count() whose key equals the
  // normalised name, or -1.
  int Find(std::string_view name) const;
  // GroupCount: the highest group number loaded.
  int count() const { return count_; }

 private:
  void Clear();
  void Enter(int n, const GroupRecord& rec);

  struct Entry {
    std::string name;
    std::string key;
    std::int16_t owner = 0;
    std::array<std::uint8_t, GroupRecord::kFlagsSize> flags{};
    std::uint16_t extra = 0;
  };
  std::vector<Entry> groups_;          // 0..511
  int count_ = 0;
  std::map<std::string, int> by_key_;  // normalised name -> lowest group number
};

}  // namespace tolvara
