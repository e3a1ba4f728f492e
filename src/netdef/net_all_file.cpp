// Encoding and decoding of NET-ALL.DAT (layout in net_all_file.h).
#include "netdef/net_all_file.h"

#include "util/coding.h"

namespace tolvara {

using namespace net_all;

namespace {

// Sets only the listed offsets of the 96-byte record; the other bytes keep what the buffer held,
// which is zero when called from EncodeNetAll. The flags are written as exactly 0 or 1.
void EncodeBox(const BoxRecord& b, std::uint8_t* p) {
  EncodeShortStr(p + kBoxLongName, kBoxLongNameSize, b.long_name);
  EncodeShortStr(p + kBoxName, kBoxNameSize, b.name);
  EncodeShortStr(p + kBoxPhone, kBoxPhoneSize, b.phone);
  p[kBoxIsUplink] = b.is_uplink ? 1 : 0;
  p[kBoxIsDownlink] = b.is_downlink ? 1 : 0;
  p[kBoxLevel] = b.level;
  p[kBoxRouteBox] = b.route_box;
  p[kBoxLinkNr] = b.link_nr;
  p[kBoxLinkOff] = b.link_off ? 1 : 0;
}

// Any non-zero flag byte reads as true, so re-encoding a decoded record writes that byte back as
// 1.
void DecodeBox(const std::uint8_t* p, BoxRecord* b) {
  b->long_name = DecodeShortStr(p + kBoxLongName, kBoxLongNameSize);
  b->name = DecodeShortStr(p + kBoxName, kBoxNameSize);
  b->phone = DecodeShortStr(p + kBoxPhone, kBoxPhoneSize);
  b->is_uplink = p[kBoxIsUplink] != 0;
  b->is_downlink = p[kBoxIsDownlink] != 0;
  b->level = p[kBoxLevel];
  b->route_box = p[kBoxRouteBox];
  b->link_nr = p[kBoxLinkNr];
  b->link_off = p[kBoxLinkOff] != 0;
}

}  // namespace

std::vector<std::uint8_t> EncodeNetAll(const NetAllFile& f) {
  // Starting from an all-zero image leaves the unused header bytes, the two blocks tolvara does
  // not read and every record tail zero.
  std::vector<std::uint8_t> out(kFileSize, 0);
  std::uint8_t* d = out.data();
  d[kHeaderOffset + kHdrBoxCount] = f.box_count;
  d[kHeaderOffset + kHdrOwnBox] = f.own_box;
  d[kHeaderOffset + kHdrLinkCount] = f.link_count;
  // Entry g starts at 16 + g * 33; for example, group 2 starts at byte 82.
  for (int g = 0; g < kNetGroupCount; ++g) {
    const NetGroupEntry& e = f.groups[static_cast<std::size_t>(g)];
    std::uint8_t* p = d + kGroupsOffset + static_cast<std::size_t>(g) * kGroupEntrySize;
    for (std::size_t i = 0; i < e.carry.size(); ++i) p[kGroupCarry + i] = e.carry[i];
    EncodeFixed16(p + kGroupLocal, e.local_group);
    EncodeShortStr(p + kGroupName, kGroupNameSize, e.name);
  }
  // All 255 records are written, not only 1..box_count. Box n lies at 16912 + (n - 1) * 96, so box
  // 255 starts at 41296.
  for (int n = 1; n <= kMaxBoxes; ++n)
    EncodeBox(f.box(n), d + kBoxTableOffset + static_cast<std::size_t>(n - 1) * kBoxRecordSize);
  for (int l = 0; l < kLocalGroupCount; ++l)
    EncodeFixed16(d + kGroupOfLocalOffset + static_cast<std::size_t>(l) * 2,
                  f.group_of_local[static_cast<std::size_t>(l)]);
  // The signed code is cast to 16 bits unsigned, so -1 is stored as 0xFFFF; DecodeSigned16 turns
  // it back into -1.
  for (int a = 1; a <= kAddressCount; ++a) {
    std::uint8_t* p = d + kAddressOffset + static_cast<std::size_t>(a - 1) * kAddressRecordSize;
    EncodeShortStr(p + kAddrPattern, kAddrPatternSize, f.address(a).pattern);
    EncodeFixed16(p + kAddrCode, static_cast<std::uint16_t>(f.address(a).code));
  }
  // Byte 0 of the link list is the own box, and bytes 1..12 are the boxes of links 1..12.
  for (std::size_t i = 0; i < kLinkListSize; ++i) d[kLinkListOffset + i] = f.link_box[i];
  return out;
}

bool DecodeNetAll(std::span<const std::uint8_t> data, NetAllFile* f) {
  // The size test comes before any write, so on false `*f` is left as it was. Otherwise the result
  // is always true, whatever the numbers are.
  if (data.size() < kFileSize) return false;
  const std::uint8_t* d = data.data();
  f->box_count = d[kHeaderOffset + kHdrBoxCount];
  f->own_box = d[kHeaderOffset + kHdrOwnBox];
  f->link_count = d[kHeaderOffset + kHdrLinkCount];
  for (int g = 0; g < kNetGroupCount; ++g) {
    NetGroupEntry& e = f->groups[static_cast<std::size_t>(g)];
    const std::uint8_t* p = d + kGroupsOffset + static_cast<std::size_t>(g) * kGroupEntrySize;
    for (std::size_t i = 0; i < e.carry.size(); ++i) e.carry[i] = p[kGroupCarry + i];
    e.local_group = DecodeFixed16(p + kGroupLocal);
    e.name = DecodeShortStr(p + kGroupName, kGroupNameSize);
  }
  // All 255 records are decoded regardless of box_count; records past it are only held to range by
  // CheckNetAllRanges' silence.
  for (int n = 1; n <= kMaxBoxes; ++n)
    DecodeBox(d + kBoxTableOffset + static_cast<std::size_t>(n - 1) * kBoxRecordSize, &f->box(n));
  for (int l = 0; l < kLocalGroupCount; ++l)
    f->group_of_local[static_cast<std::size_t>(l)] =
        DecodeFixed16(d + kGroupOfLocalOffset + static_cast<std::size_t>(l) * 2);
  for (int a = 1; a <= kAddressCount; ++a) {
    const std::uint8_t* p =
        d + kAddressOffset + static_cast<std::size_t>(a - 1) * kAddressRecordSize;
    f->address(a).pattern = DecodeShortStr(p + kAddrPattern, kAddrPatternSize);
    f->address(a).code = DecodeSigned16(p + kAddrCode);
  }
  for (std::size_t i = 0; i < kLinkListSize; ++i) f->link_box[i] = d[kLinkListOffset + i];
  return true;
}

std::vector<RangeProblem> CheckNetAllRanges(const NetAllFile& f) {
  std::vector<RangeProblem> out;
  // Values are widened to 64 bits so a bound such as box_count compares without wrapping. Every
  // problem is collected rather than stopping at the first one.
  auto check = [&out](std::string field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi) out.push_back({std::move(field), v, lo, hi});
  };
  check("LinkCount", f.link_count, 0, kMaxLinks);
  // OwnBox 0 is allowed and means there is no own box.
  check("OwnBox", f.own_box, 0, f.box_count);
  // With a bad LinkCount the link list says nothing; LinkNr is still held to the
  // size of the per-link tables.
  const bool links_ok = f.link_count <= kMaxLinks;
  // Example: LinkCount 15 gives one LinkCount problem. The LinkBox loop is skipped because
  // links_ok is false, and each LinkNr is still held to 0..12.
  const int links = links_ok ? f.link_count : kMaxLinks;
  for (int i = 1; links_ok && i <= links; ++i)
    check("LinkBox " + std::to_string(i), f.link_box[static_cast<std::size_t>(i)], 1,
          f.box_count);
  // Only boxes 1..box_count are checked; records past box_count may hold any numbers.
  for (int n = 1; n <= f.box_count; ++n) {
    const BoxRecord& b = f.box(n);
    check("LinkNr von Box " + std::to_string(n), b.link_nr, 0, links);
    check("RouteBox von Box " + std::to_string(n), b.route_box, 0, f.box_count);
  }
  return out;
}

}  // namespace tolvara
