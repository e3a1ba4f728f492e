// NET-GRP.DAT and BOX-GRP.DAT: the network's catalogue of net groups and each
// box's record of the net groups it carries. Both are produced by tlnet, sent
// between the boxes as file records and updated when such a record arrives.
//
// NET-GRP.DAT: 512 records of 256 bytes, record n = net group n at n * 256.
//
//   offset size  field
//        0   11  unused (zero)
//       11    2  checksum: Crc16 from 0 over the record with these two bytes zero
//       13    2  day number of the last change (day 1 = 1.1.1978)
//       15   66  short string: description (65 characters)
//       81   66  short string: second description line (65 characters)
//      147   32  BoxSet: boxes at which the group can be configured
//      179    1  unused (zero)
//      180    2  minute of the day of the last change
//      182   41  short string: the group's name (40 characters; empty = not in use)
//      223   33  unused (zero)
//
// BOX-GRP.DAT: 255 records of 64 bytes, box n at (n - 1) * 64; each a set of
// 512 bits, one per net group.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/boxset.h"

namespace tolvara {

namespace net_grp {
inline constexpr std::size_t kRecordSize = 256;
inline constexpr int kRecordCount = 512;
inline constexpr std::size_t kFileSize = kRecordSize * kRecordCount;  // 131072
inline constexpr std::size_t kChecksum = 11;
inline constexpr std::size_t kChangeDay = 13;
inline constexpr std::size_t kText = 15;
inline constexpr std::size_t kTextSize = 66;
inline constexpr std::size_t kText2 = 81;
inline constexpr std::size_t kText2Size = 66;
inline constexpr std::size_t kBoxes = 147;
inline constexpr std::size_t kChangeMinute = 180;
inline constexpr std::size_t kName = 182;
inline constexpr std::size_t kNameSize = 41;
}  // namespace net_grp

namespace box_grp {
inline constexpr std::size_t kRecordSize = 64;
inline constexpr int kRecordCount = 255;
inline constexpr std::size_t kFileSize = kRecordSize * kRecordCount;  // 16320
}  // namespace box_grp

using NetGrpBytes = std::array<std::uint8_t, net_grp::kRecordSize>;
using BoxGrpBytes = std::array<std::uint8_t, box_grp::kRecordSize>;

struct NetGrpRecord {
  std::uint16_t change_day = 0;
  std::uint16_t change_minute = 0;
  std::string text;   // description
  std::string text2;  // second description line
  BoxSet boxes;       // boxes at which the group can be configured
  std::string name;   // empty = record not in use

  bool operator==(const NetGrpRecord&) const = default;
};

// The checksum a record should carry: Crc16 over the record with bytes 11 and 12
// taken as zero.
std::uint16_t NetGrpChecksum(std::span<const std::uint8_t, net_grp::kRecordSize> record);
bool NetGrpChecksumOk(std::span<const std::uint8_t, net_grp::kRecordSize> record);

// Encodes the record with its checksum stored. Texts too long are cut.
NetGrpBytes EncodeNetGrpRecord(const NetGrpRecord& record);
NetGrpRecord DecodeNetGrpRecord(std::span<const std::uint8_t, net_grp::kRecordSize> record);

// BOX-GRP record as a set of net groups 0..511.
bool BoxGrpHas(const BoxGrpBytes& record, int net_group);
void BoxGrpSet(BoxGrpBytes* record, int net_group);

}  // namespace tolvara
