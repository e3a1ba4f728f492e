// Encoding and decoding of the message base records (layouts in records.h).
#include "msgbase/records.h"

#include <cstring>

#include "util/coding.h"

namespace tolvara {

namespace {

// Writes a short string into its field only when the field does not already hold
// that text, so the bytes behind the string's end stay as the mailbox wrote them.
void OverlayShortStr(std::uint8_t* dst, std::size_t field, const std::string& text) {
  // The field holds at most field − 1 characters, so the comparison uses the text cut to that
  // length. Example: a 40-character subject is compared by its first 30 characters, and the field
  // is rewritten only if those differ.
  if (DecodeShortStr(dst, field) != text.substr(0, field - 1)) EncodeShortStr(dst, field, text);
}

}  // namespace

void MsgId::EncodeTo(std::uint8_t* dst) const {
  EncodeFixed16(dst, serial);
  dst[2] = box;
}

MsgId MsgId::DecodeFrom(const std::uint8_t* src) {
  MsgId id;
  id.serial = DecodeFixed16(src);
  id.box = src[2];
  return id;
}

std::string MsgIdText(MsgId id, std::string_view box_name) {
  return std::to_string(id.serial) + "@" + std::string(box_name);
}

// raw is copied first, and then each named field is written over it. Reversing the order would
// wipe those fields. Unnamed bytes such as 9–10, 23–24, 36 and 77–79 come from raw, and are zero
// for a new record.
void ParRecord::EncodeTo(std::uint8_t* dst) const {
  std::memcpy(dst, raw.data(), kSize);
  dst[kOffKind] = static_cast<std::uint8_t>(kind);
  EncodeFixed16(dst + kOffMsgNr, msg_nr);
  msg_id.EncodeTo(dst + kOffMsgId);
  ref_id.EncodeTo(dst + kOffRefId);
  // The signed value is stored as its 16-bit two's complement, so -1 (system) becomes 0xFFFF;
  // Decode reads it back with DecodeSigned16.
  EncodeFixed16(dst + kOffSender, static_cast<std::uint16_t>(sender));
  EncodeFixed16(dst + kOffDate, date);
  EncodeFixed16(dst + kOffTime, time);
  EncodeFixed32(dst + kOffTextOffset, text_offset);
  EncodeFixed16(dst + kOffTextLength, text_length);
  EncodeFixed16(dst + kOffAnsweredNr, answered_nr);
  EncodeFixed16(dst + kOffFirstAnswer, first_answer);
  EncodeFixed16(dst + kOffLastAnswer, last_answer);
  EncodeFixed16(dst + kOffPrevSibling, prev_sibling);
  EncodeFixed16(dst + kOffNextSibling, next_sibling);
  dst[kOffAnswerCount] = answer_count;
  dst[kOffReplyFlag] = reply_flag;
  OverlayShortStr(dst + kOffSubject, kSubjectField, subject);
  EncodeFixed16(dst + kOffGroupOrRecipient, static_cast<std::uint16_t>(group_or_recipient));
  dst[kOffDistOrStatus] = dist_or_status;
  EncodeFixed16(dst + kOffStatusDay, status_day);
  EncodeFixed16(dst + kOffStatusTime, status_time);
  dst[kOffChanged] = changed;
}

std::array<std::uint8_t, ParRecord::kSize> ParRecord::Encode() const {
  std::array<std::uint8_t, kSize> out;
  EncodeTo(out.data());
  return out;
}

// The record is built in a local and assigned to *out only at the end, so a short span leaves *out
// as it was. Bytes beyond kSize are ignored, and raw keeps all 80 bytes for the next EncodeTo.
bool ParRecord::Decode(std::span<const std::uint8_t> src, ParRecord* out) {
  if (src.size() < kSize) return false;
  const std::uint8_t* p = src.data();
  ParRecord r;
  std::memcpy(r.raw.data(), p, kSize);
  r.kind = static_cast<char>(p[kOffKind]);
  r.msg_nr = DecodeFixed16(p + kOffMsgNr);
  r.msg_id = MsgId::DecodeFrom(p + kOffMsgId);
  r.ref_id = MsgId::DecodeFrom(p + kOffRefId);
  r.sender = DecodeSigned16(p + kOffSender);
  r.date = DecodeFixed16(p + kOffDate);
  r.time = DecodeFixed16(p + kOffTime);
  r.text_offset = DecodeFixed32(p + kOffTextOffset);
  r.text_length = DecodeFixed16(p + kOffTextLength);
  r.answered_nr = DecodeFixed16(p + kOffAnsweredNr);
  r.first_answer = DecodeFixed16(p + kOffFirstAnswer);
  r.last_answer = DecodeFixed16(p + kOffLastAnswer);
  r.prev_sibling = DecodeFixed16(p + kOffPrevSibling);
  r.next_sibling = DecodeFixed16(p + kOffNextSibling);
  r.answer_count = p[kOffAnswerCount];
  r.reply_flag = p[kOffReplyFlag];
  r.subject = DecodeShortStr(p + kOffSubject, kSubjectField);
  r.group_or_recipient = DecodeSigned16(p + kOffGroupOrRecipient);
  r.dist_or_status = p[kOffDistOrStatus];
  r.status_day = DecodeFixed16(p + kOffStatusDay);
  r.status_time = DecodeFixed16(p + kOffStatusTime);
  r.changed = p[kOffChanged];
  *out = std::move(r);
  return true;
}

// Only bytes 0–44 are overlaid; bytes 45–1023, the mailbox program's data, are copied back from
// raw.
void UserRecord::EncodeTo(std::uint8_t* dst) const {
  std::memcpy(dst, raw.data(), kSize);
  dst[kOffStatus] = static_cast<std::uint8_t>(status);
  EncodeFixed16(dst + kOffNumber, static_cast<std::uint16_t>(number));
  OverlayShortStr(dst + kOffSurname, kSurnameField, surname);
  OverlayShortStr(dst + kOffFirstName, kFirstNameField, first_name);
}

bool UserRecord::Decode(std::span<const std::uint8_t> src, UserRecord* out) {
  if (src.size() < kSize) return false;
  const std::uint8_t* p = src.data();
  UserRecord r;
  std::memcpy(r.raw.data(), p, kSize);
  r.status = static_cast<char>(p[kOffStatus]);
  r.number = DecodeSigned16(p + kOffNumber);
  r.surname = DecodeShortStr(p + kOffSurname, kSurnameField);
  r.first_name = DecodeShortStr(p + kOffFirstName, kFirstNameField);
  *out = std::move(r);
  return true;
}

// There is no raw buffer here: every field is encoded unconditionally, without the overlay check.
void UserIndexEntry::EncodeTo(std::uint8_t* dst) const {
  dst[kOffStatus] = static_cast<std::uint8_t>(status);
  EncodeShortStr(dst + kOffSurname, UserRecord::kSurnameField, surname);
  EncodeShortStr(dst + kOffFirstName, UserRecord::kFirstNameField, first_name);
}

UserIndexEntry UserIndexEntry::DecodeFrom(const std::uint8_t* src) {
  UserIndexEntry e;
  e.status = static_cast<char>(src[kOffStatus]);
  e.surname = DecodeShortStr(src + kOffSurname, UserRecord::kSurnameField);
  e.first_name = DecodeShortStr(src + kOffFirstName, UserRecord::kFirstNameField);
  return e;
}

// The names are cut to 25 and 15 characters, which is as much as the MUSER.IDX fields hold.
UserIndexEntry UserIndexEntry::FromRecord(const UserRecord& rec) {
  UserIndexEntry e;
  e.status = rec.status;
  e.surname = rec.surname.substr(0, UserRecord::kSurnameField - 1);
  e.first_name = rec.first_name.substr(0, UserRecord::kFirstNameField - 1);
  return e;
}

}  // namespace tolvara
