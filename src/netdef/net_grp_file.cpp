// Encoding and decoding of NET-GRP.DAT and BOX-GRP.DAT records.
#include "netdef/net_grp_file.h"

#include "util/coding.h"
#include "util/crc16.h"

namespace tolvara {

using namespace net_grp;

// Works on a copy so the caller's record keeps its stored checksum; with bytes 11 and 12 zeroed
// the sum never covers itself.
std::uint16_t NetGrpChecksum(std::span<const std::uint8_t, kRecordSize> record) {
  NetGrpBytes copy;
  std::copy(record.begin(), record.end(), copy.begin());
  copy[kChecksum] = 0;
  copy[kChecksum + 1] = 0;
  return Crc16(0, copy);
}

bool NetGrpChecksumOk(std::span<const std::uint8_t, kRecordSize> record) {
  // Compares the two stored bytes at offset 11 with the checksum recomputed over the rest of the
  // record.
  return DecodeFixed16(record.data() + kChecksum) == NetGrpChecksum(record);
}

NetGrpBytes EncodeNetGrpRecord(const NetGrpRecord& r) {
  // Value-initialised, so every unused range of the layout is zero.
  NetGrpBytes b{};
  EncodeFixed16(b.data() + kChangeDay, r.change_day);
  EncodeShortStr(b.data() + kText, kTextSize, r.text);
  EncodeShortStr(b.data() + kText2, kText2Size, r.text2);
  r.boxes.EncodeTo(b.data() + kBoxes);
  EncodeFixed16(b.data() + kChangeMinute, r.change_minute);
  EncodeShortStr(b.data() + kName, kNameSize, r.name);
  // Stored last because the checksum covers every field written before it.
  EncodeFixed16(b.data() + kChecksum, NetGrpChecksum(b));
  return b;
}

NetGrpRecord DecodeNetGrpRecord(std::span<const std::uint8_t, kRecordSize> b) {
  NetGrpRecord r;
  r.change_day = DecodeFixed16(b.data() + kChangeDay);
  r.text = DecodeShortStr(b.data() + kText, kTextSize);
  r.text2 = DecodeShortStr(b.data() + kText2, kText2Size);
  r.boxes = BoxSet::DecodeFrom(b.data() + kBoxes);
  r.change_minute = DecodeFixed16(b.data() + kChangeMinute);
  // A received record may carry a longer name than tlnet writes; it may use the
  // rest of the record but never more.
  r.name = DecodeShortStr(b.data() + kName, kRecordSize - kName);
  return r;
}

bool BoxGrpHas(const BoxGrpBytes& record, int g) {
  if (g < 0 || g >= kRecordCount) return false;
  return (record[static_cast<std::size_t>(g / 8)] >> (g % 8)) & 1;
}

void BoxGrpSet(BoxGrpBytes* record, int g) {
  // Out-of-range groups are ignored instead of touching bytes outside the 64-byte record.
  if (g < 0 || g >= kRecordCount) return;
  (*record)[static_cast<std::size_t>(g / 8)] |= static_cast<std::uint8_t>(1u << (g % 8));
}

}  // namespace tolvara
