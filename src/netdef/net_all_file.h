// NET-ALL.DAT: the description of the whole network as seen from one box. The file
// is produced by tlnet and only read by tolvara. It is a fixed layout of 91069
// bytes, little-endian, its blocks directly one after the other:
//
//   offset  size   block
//        0     16  header: BoxCount, OwnBox, LinkCount, 13 unused bytes
//       16  16896  512 net group entries of 33 bytes (net groups 0..511)
//    16912  24480  box table: 255 box records of 96 bytes (boxes 1..255)
//    41392  16320  255 records of 64 bytes, not read by tolvara
//    57712  16320  255 records of 64 bytes, not read by tolvara
//    74032   1024  NetGroupOfLocal: 512 x 16-bit (local groups 0..511)
//    75056  16000  address table: 500 records of 32 bytes (entries 1..500)
//    91056     13  link list: own box, then the box of link 1..12
//
// This file holds the pure encoding and decoding; loading it into the running
// program is NetDefinition's job (net_definition.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvara {

inline constexpr int kMaxBoxes = 255;
inline constexpr int kMaxLinks = 12;
inline constexpr int kNetGroupCount = 512;      // net group numbers 0..511
inline constexpr int kLocalGroupCount = 512;    // local group numbers 0..511
inline constexpr int kAddressCount = 500;       // address entries 1..500
// LocalGroup / NetGroupOfLocal value for "not carried here" / "no net group".
inline constexpr std::uint16_t kNoGroup = 511;

namespace net_all {

// Blocks of the file.
inline constexpr std::size_t kHeaderOffset = 0;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kGroupsOffset = 16;
inline constexpr std::size_t kGroupEntrySize = 33;
inline constexpr std::size_t kBoxTableOffset = 16912;
inline constexpr std::size_t kBoxRecordSize = 96;
inline constexpr std::size_t kBoxTableSize = kMaxBoxes * kBoxRecordSize;  // 24480
inline constexpr std::size_t kSkippedBlock1Offset = 41392;
inline constexpr std::size_t kSkippedBlock2Offset = 57712;
inline constexpr std::size_t kSkippedRecordSize = 64;
inline constexpr std::size_t kGroupOfLocalOffset = 74032;
inline constexpr std::size_t kAddressOffset = 75056;
inline constexpr std::size_t kAddressRecordSize = 32;
inline constexpr std::size_t kAddressTableSize = kAddressCount * kAddressRecordSize;  // 16000
inline constexpr std::size_t kLinkListOffset = 91056;
inline constexpr std::size_t kLinkListSize = 13;
inline constexpr std::size_t kFileSize = 91069;

static_assert(kGroupsOffset == kHeaderOffset + kHeaderSize);
static_assert(kBoxTableOffset == kGroupsOffset + kNetGroupCount * kGroupEntrySize);
static_assert(kSkippedBlock1Offset == kBoxTableOffset + kBoxTableSize);
static_assert(kSkippedBlock2Offset == kSkippedBlock1Offset + kMaxBoxes * kSkippedRecordSize);
static_assert(kGroupOfLocalOffset == kSkippedBlock2Offset + kMaxBoxes * kSkippedRecordSize);
static_assert(kAddressOffset == kGroupOfLocalOffset + kLocalGroupCount * 2);
static_assert(kLinkListOffset == kAddressOffset + kAddressTableSize);
static_assert(kFileSize == kLinkListOffset + kLinkListSize);

// Header fields.
inline constexpr std::size_t kHdrBoxCount = 0;
inline constexpr std::size_t kHdrOwnBox = 1;
inline constexpr std::size_t kHdrLinkCount = 2;

// Box record fields (box n at kBoxTableOffset + (n - 1) * kBoxRecordSize).
inline constexpr std::size_t kBoxLongName = 0;      // short string, field 31 (30 chars)
inline constexpr std::size_t kBoxLongNameSize = 31;
inline constexpr std::size_t kBoxName = 31;         // short string, field 9 (8 chars)
inline constexpr std::size_t kBoxNameSize = 9;
inline constexpr std::size_t kBoxPhone = 40;        // short string, field 23 (22 chars)
inline constexpr std::size_t kBoxPhoneSize = 23;
inline constexpr std::size_t kBoxIsUplink = 63;
inline constexpr std::size_t kBoxIsDownlink = 64;
inline constexpr std::size_t kBoxLevel = 65;
inline constexpr std::size_t kBoxRouteBox = 66;
inline constexpr std::size_t kBoxLinkNr = 67;
inline constexpr std::size_t kBoxLinkOff = 68;

// Net group entry fields: bytes 0..12 are one carry byte per link (link 0 = the
// own box, not read by tolvara), then the local group word and 18 bytes that
// tlnet uses for the group's name (cut to 17 characters; not read by tolvara).
inline constexpr std::size_t kGroupCarry = 0;
inline constexpr std::size_t kGroupLocal = 13;
inline constexpr std::size_t kGroupName = 15;
inline constexpr std::size_t kGroupNameSize = 18;

// Address record fields.
inline constexpr std::size_t kAddrPattern = 0;      // short string, field 21 (20 chars)
inline constexpr std::size_t kAddrPatternSize = 21;
inline constexpr std::size_t kAddrCode = 21;        // signed 16-bit

}  // namespace net_all

struct BoxRecord {
  std::string long_name;   // up to 30 characters, CP437
  std::string name;        // up to 8 characters; "" for an unused box number
  std::string phone;       // up to 22 characters; "0" = never dialled
  bool is_uplink = false;
  bool is_downlink = false;
  std::uint8_t level = 0;
  std::uint8_t route_box = 0;  // neighbour towards this box; 0 = unreachable
  std::uint8_t link_nr = 0;    // 1..12 for a direct neighbour, else 0
  bool link_off = false;

  bool IsNeighbour() const { return is_uplink || is_downlink; }
  bool operator==(const BoxRecord&) const = default;
};

struct NetGroupEntry {
  // carry[i] non-zero: link i carries the group (i = 1..12); carry[0] is the own
  // box's byte, written by tlnet as 1 when the group is carried locally.
  std::array<std::uint8_t, 1 + kMaxLinks> carry{};
  std::uint16_t local_group = kNoGroup;
  std::string name;  // informational only, up to 17 characters

  bool Carries(int link) const {
    return link >= 1 && link <= kMaxLinks && carry[static_cast<std::size_t>(link)] != 0;
  }
  bool operator==(const NetGroupEntry&) const = default;
};

struct AddressEntry {
  std::string pattern;  // up to 20 characters
  std::int16_t code = 0;  // 0 = empty entry
  bool operator==(const AddressEntry&) const = default;
};

// The decoded contents of NET-ALL.DAT. Box and address numbers are 1-based as in
// the file; use the accessors rather than the arrays' 0-based indexes.
struct NetAllFile {
  std::uint8_t box_count = 0;
  std::uint8_t own_box = 0;
  std::uint8_t link_count = 0;
  std::array<NetGroupEntry, kNetGroupCount> groups{};
  std::array<BoxRecord, kMaxBoxes> boxes{};
  std::array<std::uint16_t, kLocalGroupCount> group_of_local;
  std::array<AddressEntry, kAddressCount> addresses{};
  std::array<std::uint8_t, 1 + kMaxLinks> link_box{};  // [0] = own box

  NetAllFile() { group_of_local.fill(kNoGroup); }

  BoxRecord& box(int n) { return boxes[static_cast<std::size_t>(n - 1)]; }
  const BoxRecord& box(int n) const { return boxes[static_cast<std::size_t>(n - 1)]; }
  AddressEntry& address(int n) { return addresses[static_cast<std::size_t>(n - 1)]; }
  const AddressEntry& address(int n) const { return addresses[static_cast<std::size_t>(n - 1)]; }

  bool operator==(const NetAllFile&) const = default;
};

// The whole file image, kFileSize bytes. Unused bytes are zero.
std::vector<std::uint8_t> EncodeNetAll(const NetAllFile& file);

// Decodes a file image. False when `data` is shorter than kFileSize; bytes past
// kFileSize are ignored. Strings with a length byte too large for their field are
// cut to the field. No range checks: see CheckNetAllRanges.
bool DecodeNetAll(std::span<const std::uint8_t> data, NetAllFile* file);

// A number in the file that lies outside what the tables can hold.
struct RangeProblem {
  std::string field;  // e.g. "LinkNr von Box 7"
  std::int64_t value;
  std::int64_t low;
  std::int64_t high;
};

// The numbers that index other tables and so must lie in range before the file
// is used: LinkCount 0..12, OwnBox 0..BoxCount, LinkBox[1..LinkCount] 1..BoxCount,
// and for boxes 1..BoxCount LinkNr 0..LinkCount and RouteBox 0..BoxCount.
std::vector<RangeProblem> CheckNetAllRanges(const NetAllFile& file);

}  // namespace tolvara
