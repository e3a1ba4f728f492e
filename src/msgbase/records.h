// The fixed-size records of the mailbox program's message base and user file, as
// Tolvara reads and writes them: the 80-byte message header (ParRecord) of the
// .PAR files, the 1024-byte user record of MUSER.DAT and the 43-byte user index
// entry of MUSER.IDX.
//
// The mailbox program owns these files. Bytes that no field here names are its
// own: every record keeps the bytes it was decoded from and Encode() writes them
// back unchanged, overlaying only the named fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvara {

// Network-wide identity of a message: 16-bit serial and the issuing box's number.
// Stored as 3 bytes: serial (little-endian) then box. Serial 0 means "none yet".
struct MsgId {
  std::uint16_t serial = 0;
  std::uint8_t box = 0;

  static constexpr std::size_t kEncodedSize = 3;

  bool empty() const { return serial == 0; }
  // A 24-bit key (box in the high byte) for hash tables.
  std::uint32_t Key() const { return (static_cast<std::uint32_t>(box) << 16) | serial; }
  void EncodeTo(std::uint8_t* dst) const;
  static MsgId DecodeFrom(const std::uint8_t* src);
  bool operator==(const MsgId&) const = default;
};

// "4711@AC": serial, "@", the box's name.
std::string MsgIdText(MsgId id, std::string_view box_name);

// A message area: 'P' personal mail (MSG-PERS), 'A' public mail (MSG-ALLG).
inline constexpr char kAreaPers = 'P';
inline constexpr char kAreaAllg = 'A';
// Slot of an area in per-area tables: 'P' = 0, 'A' = 1, -1 for any other letter.
inline int AreaSlot(char area) { return area == kAreaPers ? 0 : area == kAreaAllg ? 1 : -1; }
inline char AreaOfSlot(int slot) { return slot == 0 ? kAreaPers : kAreaAllg; }

// Record kinds of a ParRecord.
inline constexpr char kKindPublic = 'A';
inline constexpr char kKindPersonal = 'P';
inline constexpr char kKindDeleted = 'X';

// Sender and recipient numbers with a meaning of their own.
inline constexpr std::int16_t kUserSystem = -1;   // sender: the system; recipient: the sysop
inline constexpr std::int16_t kUserNetwork = -2;  // sender: from the network; recipient: elsewhere

// Read status letters of personal messages.
inline constexpr char kStatusUnread = 'N';
inline constexpr char kStatusRead = 'G';
inline constexpr char kStatusAnswered = 'B';
inline constexpr char kStatusSent = 'M';

// ParRecord, 80 bytes, little-endian:
//
//   0  kind           1   3 msg_id        3   9 (unused)      2  13 date         2
//   1  msg_nr         2   6 ref_id        3  11 sender        2  15 time         2
//  17  text_offset    4  25 answered_nr   2  31 prev_sibling  2  37 reply_flag   1
//  21  text_length    2  27 first_answer  2  33 next_sibling  2  38 subject     31
//  23  (unused)       2  29 last_answer   2  35 answer_count  1  69 group/recip  2
//  36  (unused)       1  71 dist/status   1  72 status_day    2  74 status_time  2
//  76  changed        1  77 (unused)      3
struct ParRecord {
  static constexpr std::size_t kSize = 80;
  static constexpr std::size_t kOffKind = 0;
  static constexpr std::size_t kOffMsgNr = 1;
  static constexpr std::size_t kOffMsgId = 3;
  static constexpr std::size_t kOffRefId = 6;
  static constexpr std::size_t kOffSender = 11;
  static constexpr std::size_t kOffDate = 13;
  static constexpr std::size_t kOffTime = 15;
  static constexpr std::size_t kOffTextOffset = 17;
  static constexpr std::size_t kOffTextLength = 21;
  static constexpr std::size_t kOffAnsweredNr = 25;
  static constexpr std::size_t kOffFirstAnswer = 27;
  static constexpr std::size_t kOffLastAnswer = 29;
  static constexpr std::size_t kOffPrevSibling = 31;
  static constexpr std::size_t kOffNextSibling = 33;
  static constexpr std::size_t kOffAnswerCount = 35;
  static constexpr std::size_t kOffReplyFlag = 37;
  static constexpr std::size_t kOffSubject = 38;
  static constexpr std::size_t kSubjectField = 31;  // 30 characters
  static constexpr std::size_t kOffGroupOrRecipient = 69;
  static constexpr std::size_t kOffDistOrStatus = 71;
  static constexpr std::size_t kOffStatusDay = 72;
  static constexpr std::size_t kOffStatusTime = 74;
  static constexpr std::size_t kOffChanged = 76;

  char kind = 0;
  std::uint16_t msg_nr = 0;
  MsgId msg_id;
  MsgId ref_id;                      // the message this one answers (RID)
  std::int16_t sender = 0;           // > 0 local user, -1 system, -2 network, 0 none
  std::uint16_t date = 0;            // day number of entry
  std::uint16_t time = 0;            // minute of the day of entry
  std::uint32_t text_offset = 0;     // in the area's .DAT
  std::uint16_t text_length = 0;
  std::uint16_t answered_nr = 0;     // MsgNr of the answered message, same area
  std::uint16_t first_answer = 0;
  std::uint16_t last_answer = 0;
  std::uint16_t prev_sibling = 0;
  std::uint16_t next_sibling = 0;
  std::uint8_t answer_count = 0;     // wraps
  std::uint8_t reply_flag = 0;       // read only: answers inherit distribution 3
  std::string subject;               // at most 30 characters
  std::int16_t group_or_recipient = 0;  // public: local group; personal: recipient
  std::uint8_t dist_or_status = 0;   // public: distribution; personal: status letter
  std::uint16_t status_day = 0;
  std::uint16_t status_time = 0;
  std::uint8_t changed = 0;          // 1 = written since the last export

  // The bytes this record was decoded from (zero for a new record); the bytes
  // that no field above names are written back from here.
  std::array<std::uint8_t, kSize> raw{};

  void EncodeTo(std::uint8_t* dst) const;
  std::array<std::uint8_t, kSize> Encode() const;
  // False (and *out untouched) when fewer than kSize bytes are given.
  static bool Decode(std::span<const std::uint8_t> src, ParRecord* out);
};

// UserRecord, 1024 bytes (record k of MUSER.DAT is user number k):
//   0 status 1, 1 user number 2 (signed), 3 surname 26 (25 chars), 29 first name 16
//   (15 chars), 45..1023 the mailbox program's own data.
struct UserRecord {
  static constexpr std::size_t kSize = 1024;
  static constexpr std::size_t kOffStatus = 0;
  static constexpr std::size_t kOffNumber = 1;
  static constexpr std::size_t kOffSurname = 3;
  static constexpr std::size_t kSurnameField = 26;
  static constexpr std::size_t kOffFirstName = 29;
  static constexpr std::size_t kFirstNameField = 16;

  char status = 0;  // 'X' deleted, 'S' preferred for abbreviated names
  std::int16_t number = 0;
  std::string surname;
  std::string first_name;
  std::array<std::uint8_t, kSize> raw{};

  void EncodeTo(std::uint8_t* dst) const;
  static bool Decode(std::span<const std::uint8_t> src, UserRecord* out);
};

// UserIndexEntry, 43 bytes in memory and in MUSER.IDX:
//   0 status 1, 1 surname 26 (25 chars), 27 first name 16 (15 chars).
struct UserIndexEntry {
  static constexpr std::size_t kSize = 43;
  static constexpr std::size_t kOffStatus = 0;
  static constexpr std::size_t kOffSurname = 1;
  static constexpr std::size_t kOffFirstName = 27;

  char status = 0;
  std::string surname;
  std::string first_name;

  void EncodeTo(std::uint8_t* dst) const;
  static UserIndexEntry DecodeFrom(const std::uint8_t* src);
  static UserIndexEntry FromRecord(const UserRecord& rec);
  bool operator==(const UserIndexEntry&) const = default;
};

}  // namespace tolvara
