// The control-block link: the small acknowledged blocks two connected boxes
// exchange besides the packet files (the clock block, the protocol block, the
// reversal of a two-way connection). This file frames a block, sends it over the
// line layer and waits for the two-byte reply, and on the other end finds the
// start byte, checks length, CRC and sequence number and answers.
//
// On the line (words little-endian):
//
//   EA | crc lo crc hi | len lo len hi | seq lo seq hi | type | payload ...
//        '-- offset 0 of the block; the CRC covers offsets 2 .. len-1 --'
//
//   type 0 -> len 7, type 1 -> len 13, type 2 -> len 9, type 3 -> len 15.
//   The receiver takes at most 13 bytes, so only types 0..2 can be received.
//   Replies: 7B 84 acknowledges, D5 2A refuses.
//
// Both ends keep a sequence counter per direction, both 1 at the start of a
// connection (Reset). The tries of one Send carry the same number; a repeat of
// the block already taken is acknowledged again but not delivered twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvara {

class Clock;
class Console;
class Line;
class Log;

// One control block as it lies in memory and on the line (after the start byte).
struct ControlBlock {
  static constexpr std::size_t kCrcOffset = 0;
  static constexpr std::size_t kLengthOffset = 2;
  static constexpr std::size_t kSequenceOffset = 4;
  static constexpr std::size_t kTypeOffset = 6;
  static constexpr std::size_t kPayloadOffset = 7;
  static constexpr std::size_t kHeaderSize = 7;
  // The largest block a sender builds (type 3) and the largest a receiver takes.
  static constexpr std::size_t kMaxSize = 15;
  static constexpr std::size_t kMaxReceiveSize = 13;

  std::array<std::uint8_t, kMaxSize> bytes{};

  std::uint16_t crc() const;
  std::uint16_t length() const;
  std::uint16_t sequence() const;
  std::uint8_t type() const { return bytes[kTypeOffset]; }
  void set_type(std::uint8_t t) { bytes[kTypeOffset] = t; }
  // The payload area (offset 7 to the end of the largest block); what part of
  // it counts is given by the type.
  std::uint8_t* payload() { return bytes.data() + kPayloadOffset; }
  const std::uint8_t* payload() const { return bytes.data() + kPayloadOffset; }

  // Fills Length from the type, Sequence from `sequence` and the CRC over
  // offsets 2 .. Length-1. Returns the Length.
  std::uint16_t Seal(std::uint16_t sequence);
};

// Length of a block of type `type` as the sender sets it (7, 13, 9, 15; an
// unknown type gets the header size 7).
std::uint16_t ControlBlockLength(std::uint8_t type);

// CRC-16/XMODEM over `data` (the block's checksum and the init block's).
std::uint16_t ControlBlockCrc(std::span<const std::uint8_t> data);

inline constexpr std::uint8_t kBlockStartByte = 0xEA;
inline constexpr std::array<std::uint8_t, 2> kBlockAck = {0x7B, 0x84};
inline constexpr std::array<std::uint8_t, 2> kBlockNak = {0xD5, 0x2A};

// The link layer over one connection's line. Failures go to the log, each on a
// line of its own ("Nichts", "Nak"); the trace of the tries ("Send ", "GA1".."GA3")
// and the receiver's notes ("Len:", "Block komplett ") go to the screen only, so
// the log shows "SendBlock: TRUE" and "ReceiveBlock: TRUE" as single lines.
class ControlBlockLink {
 public:
  ControlBlockLink(Line& line, Clock& clock, Log& log, Console& console);

  // ControlBlockReset: both sequence counters := 1.
  void Reset();

  // ControlBlockSend: seals the block for the type the caller set and sends it,
  // up to 3 tries. True when it was acknowledged and the carrier is still on.
  bool Send(ControlBlock& block);

  // ControlBlockReceive: up to 3 receive attempts while the carrier is on. True
  // when a new block in sequence arrived (it is in `block`); the caller checks
  // the type. A repeat of the block already taken is acknowledged but gives false.
  bool Receive(ControlBlock& block);

  // True when a byte is waiting within `tenths` tenths of a second; false at once
  // without carrier. Uses the line's shared deadline.
  bool WaitByte(int tenths);

  std::uint16_t send_sequence() const { return send_sequence_; }
  std::uint16_t receive_sequence() const { return receive_sequence_; }

  // Counters for the connection's statistics and for tests.
  struct Counters {
    int sent_tries = 0;      // blocks put on the line, repeats included
    int naks_received = 0;   // refusals read by the sender
    int naks_sent = 0;       // refusals sent by the receiver
    int bad_headers = 0;     // missing start byte, cut or oversized header
    int bad_crcs = 0;        // CRC or sequence mismatch
    int repeats_taken = 0;   // repeats of the previous block acknowledged again
  };
  const Counters& counters() const { return counters_; }

 private:
  bool WaitBlockAck();
  bool ReceiveOnce(ControlBlock& block);
  std::uint8_t ReadByteTimed(bool* timed_out);
  void NegativeAnswer();

  Line& line_;
  Clock& clock_;
  Log& log_;
  Console& console_;
  std::uint16_t send_sequence_ = 1;
  std::uint16_t receive_sequence_ = 1;
  Counters counters_;
};

}  // namespace tolvara
