// Encoding and decoding of the exchange packet records.
#include "exchange/packet_records.h"

#include <cstring>

#include "util/coding.h"

namespace tolvara {

// A value of 255 in the byte means "read the word", so group 255 itself must go to the word: 300
// gives target 255 and group_high 300, while 12 gives target 12 and group_high 0.
void NetParRecord::SetNetGroup(std::uint16_t group) {
  if (group < kGroupInWord) {
    target = static_cast<std::uint8_t>(group);
    group_high = 0;
  } else {
    target = kGroupInWord;
    group_high = group;
  }
}

void NetParRecord::EncodeTo(std::uint8_t* dst) const {
  // Zeroing first leaves any byte that a field writer does not fill at zero, so equal records
  // always encode to equal bytes.
  std::memset(dst, 0, kSize);
  dst[kOffKind] = static_cast<std::uint8_t>(kind);
  msg_id.EncodeTo(dst + kOffMsgId);
  EncodeShortStr(dst + kOffSubject, kSubjectField, subject);
  EncodeFixed16(dst + kOffGroupHigh, group_high);
  dst[kOffTarget] = target;
  EncodeFixed32(dst + kOffTextOffset, text_offset);
  EncodeFixed16(dst + kOffTextLength, text_length);
  ref_id.EncodeTo(dst + kOffRefId);
  dst[kOffDistribution] = distribution;
}

std::array<std::uint8_t, NetParRecord::kSize> NetParRecord::Encode() const {
  std::array<std::uint8_t, kSize> out{};
  EncodeTo(out.data());
  return out;
}

// The record is built in a local copy and stored only after the size check has passed, so a short
// input leaves *out as it was. Bytes past kSize are ignored.
bool NetParRecord::Decode(std::span<const std::uint8_t> src, NetParRecord* out) {
  if (src.size() < kSize) return false;
  const std::uint8_t* p = src.data();
  NetParRecord r;
  r.kind = static_cast<char>(p[kOffKind]);
  r.msg_id = MsgId::DecodeFrom(p + kOffMsgId);
  r.subject = DecodeShortStr(p + kOffSubject, kSubjectField);
  r.group_high = DecodeFixed16(p + kOffGroupHigh);
  r.target = p[kOffTarget];
  r.text_offset = DecodeFixed32(p + kOffTextOffset);
  r.text_length = DecodeFixed16(p + kOffTextLength);
  r.ref_id = MsgId::DecodeFrom(p + kOffRefId);
  r.distribution = p[kOffDistribution];
  *out = std::move(r);
  return true;
}

// Bytes 10 to 15 are never written after the memset and so stay zero.
void StatusRecord::EncodeTo(std::uint8_t* dst) const {
  std::memset(dst, 0, kSize);
  dst[kOffKind] = static_cast<std::uint8_t>(kind);
  msg_id.EncodeTo(dst + kOffMsgId);
  dst[kOffDestBox] = dest_box;
  dst[kOffStatus] = static_cast<std::uint8_t>(status);
  EncodeFixed16(dst + kOffDay, day);
  EncodeFixed16(dst + kOffMinute, minute);
}

std::array<std::uint8_t, StatusRecord::kSize> StatusRecord::Encode() const {
  std::array<std::uint8_t, kSize> out{};
  EncodeTo(out.data());
  return out;
}

// Only the first 16 bytes are read, and a shorter span returns false before anything is decoded.
bool StatusRecord::Decode(std::span<const std::uint8_t> src, StatusRecord* out) {
  if (src.size() < kSize) return false;
  const std::uint8_t* p = src.data();
  StatusRecord r;
  r.kind = static_cast<char>(p[kOffKind]);
  r.msg_id = MsgId::DecodeFrom(p + kOffMsgId);
  r.dest_box = p[kOffDestBox];
  r.status = static_cast<char>(p[kOffStatus]);
  r.day = DecodeFixed16(p + kOffDay);
  r.minute = DecodeFixed16(p + kOffMinute);
  *out = r;
  return true;
}

}  // namespace tolvara
