// The records of the exchange packets that neighbouring boxes hand each other:
// the 48-byte message record of a packet's .par file (its text lies in .dat at the
// offset and length the record names) and the 16-byte read-status record of .sta.
//
// Both are plain little-endian layouts; decode never reads past the given bytes
// and encode writes every byte of the record (unnamed bytes are zero).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "msgbase/records.h"

namespace tolvara {

// Record kinds of a NetParRecord.
inline constexpr char kNetKindPublic = 'A';
inline constexpr char kNetKindPersonal = 'P';
inline constexpr char kNetKindFile = 'F';
inline constexpr char kNetKindStatus = 'G';  // accepted on import as a valid kind

// Distribution byte of a public record.
inline constexpr std::uint8_t kDistLocal = 1;
inline constexpr std::uint8_t kDistNet = 2;
inline constexpr std::uint8_t kDistNetAndGateways = 3;

// NetParRecord, 48 bytes, little-endian:
//
//   0 kind 1 | 1 msg_id 3 | 4 subject 31 (30 chars) | 35 group_high 2 | 37 target 1
//  38 text_offset 4 | 42 text_length 2 | 44 ref_id 3 | 47 distribution 1
//
// `target` (byte 37) means: 'A' the net group (255 = the group is at 35),
// 'P' the destination box as the sender resolved it (0 unresolved),
// 'F' 1 for every link, 0 for the uplink. For 'F' the msg_id holds the sending
// day number and the sending box.
struct NetParRecord {
  static constexpr std::size_t kSize = 48;
  static constexpr std::size_t kOffKind = 0;
  static constexpr std::size_t kOffMsgId = 1;
  static constexpr std::size_t kOffSubject = 4;
  static constexpr std::size_t kSubjectField = 31;  // 30 characters
  static constexpr std::size_t kOffGroupHigh = 35;
  static constexpr std::size_t kOffTarget = 37;
  static constexpr std::size_t kOffTextOffset = 38;
  static constexpr std::size_t kOffTextLength = 42;
  static constexpr std::size_t kOffRefId = 44;
  static constexpr std::size_t kOffDistribution = 47;

  // Byte 37 holds groups 0..254 itself; larger ones go to offset 35.
  static constexpr std::uint8_t kGroupInWord = 255;

  char kind = 0;
  MsgId msg_id;
  std::string subject;             // at most 30 characters; longer is cut on encode
  std::uint16_t group_high = 0;    // offset 35
  std::uint8_t target = 0;         // offset 37
  std::uint32_t text_offset = 0;   // in the packet's .dat
  std::uint16_t text_length = 0;
  MsgId ref_id;
  std::uint8_t distribution = 0;

  // The net group of a public record, from bytes 37 and 35.
  std::uint16_t NetGroup() const { return target == kGroupInWord ? group_high : target; }
  // Stores a net group: below 255 in byte 37 (35 zeroed), else 255 there and the
  // number at 35.
  void SetNetGroup(std::uint16_t group);

  void EncodeTo(std::uint8_t* dst) const;
  std::array<std::uint8_t, kSize> Encode() const;
  // False (and *out untouched) when fewer than kSize bytes are given.
  static bool Decode(std::span<const std::uint8_t> src, NetParRecord* out);
  bool operator==(const NetParRecord&) const = default;
};

// StatusRecord, 16 bytes, little-endian:
//
//   0 kind 'P' 1 | 1 msg_id 3 | 4 dest_box 1 | 5 status 1 | 6 day 2 | 8 minute 2
//  10 zero 6
struct StatusRecord {
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kOffKind = 0;
  static constexpr std::size_t kOffMsgId = 1;
  static constexpr std::size_t kOffDestBox = 4;
  static constexpr std::size_t kOffStatus = 5;
  static constexpr std::size_t kOffDay = 6;
  static constexpr std::size_t kOffMinute = 8;
  static constexpr std::size_t kOffZero = 10;

  char kind = kNetKindPersonal;
  MsgId msg_id;
  std::uint8_t dest_box = 0;   // the box of msg_id, where the message was written
  char status = 0;             // 'A' arrived, 'G' read, 'B' answered, or another letter
  std::uint16_t day = 0;       // day number of the change
  std::uint16_t minute = 0;    // minute of the day of the change

  void EncodeTo(std::uint8_t* dst) const;
  std::array<std::uint8_t, kSize> Encode() const;
  static bool Decode(std::span<const std::uint8_t> src, StatusRecord* out);
  bool operator==(const StatusRecord&) const = default;
};

}  // namespace tolvara
