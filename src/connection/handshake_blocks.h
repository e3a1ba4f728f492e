// The two kinds of control block a connection uses, and the logged send and
// receive of a block by type:
//
//   type 1, clock block (13 bytes), payload from offset 7:
//     7  2  day number of the sender (little-endian)
//     9  4  second of the day, signed; negative = the sender's clock is exact
//   type 2, protocol block (9 bytes), payload from offset 7:
//     7  1  packer letter ("Z" ZIP, "A" ARC)
//     8  1  transfer protocol letter
//
// ConnectionBlocks also runs the protocol agreement (ExchangeProtocolBlocks) and
// keeps its outcome, PackerLetter and ProtocolLetter, for the transfer steps. The
// reversal of a two-way connection sends the unchanged protocol block again
// through SendBlock/ReceiveBlock with type 2 (ProtocolBlock()).
#pragma once

#include <cstdint>
#include <string>

#include "transfer/control_block.h"

namespace tolvara {

class CallSettings;
class Log;
class NetDefinition;
class SysopReport;

// Which end of the connection this box is.
enum class Side : std::uint8_t { kCaller = 0, kCalled = 1 };

inline constexpr std::uint8_t kClockBlockType = 1;
inline constexpr std::uint8_t kProtocolBlockType = 2;

struct ClockBlock {
  static constexpr std::size_t kDayOffset = ControlBlock::kPayloadOffset;         // 7
  static constexpr std::size_t kSecondOffset = ControlBlock::kPayloadOffset + 2;  // 9

  std::uint16_t day = 0;
  std::int32_t second = 0;  // negative: the sender's clock is exact

  void EncodeInto(ControlBlock& block) const;  // sets the type too
  static ClockBlock DecodeFrom(const ControlBlock& block);
};

struct ProtocolBlock {
  static constexpr std::size_t kPackerOffset = ControlBlock::kPayloadOffset;        // 7
  static constexpr std::size_t kProtocolOffset = ControlBlock::kPayloadOffset + 1;  // 8

  char packer = 'Z';
  char protocol = 'Z';

  void EncodeInto(ControlBlock& block) const;  // sets the type too
  static ProtocolBlock DecodeFrom(const ControlBlock& block);
};

class ConnectionBlocks {
 public:
  ConnectionBlocks(ControlBlockLink& link, Log& log, SysopReport& report,
                   const NetDefinition& net, const CallSettings& calls);

  // SendBlock: logs "SendBlock: ", sets the type, sends, logs "TRUE"/"FALSE" and
  // ends the line. Returns the send result.
  bool SendBlock(ControlBlock& block, std::uint8_t type);
  // ReceiveBlock: logs "ReceiveBlock: ", receives; true only when a new block
  // arrived and has the expected type; logs "TRUE"/"FALSE" and ends the line.
  bool ReceiveBlock(ControlBlock& block, std::uint8_t type);

  // ExchangeProtocolBlocks with peer `peer`: the caller sends its protocol block
  // and then receives the peer's, the called side the reverse. Differing
  // protocol letters are reported and fall back to "Z"; differing packer letters
  // are reported and fail. Sets PackerLetter and ProtocolLetter.
  bool ExchangeProtocolBlocks(std::uint8_t peer, Side side);

  // The own protocol block as agreed (for the reversal blocks).
  ProtocolBlock OwnProtocolBlock() const { return {PackerLetter, ProtocolLetter}; }

  ControlBlockLink& link() { return link_; }

  // Outcome of the protocol agreement (reset by every ExchangeProtocolBlocks).
  char PackerLetter = 'Z';
  char ProtocolLetter = 'Z';

 private:
  ControlBlockLink& link_;
  Log& log_;
  SysopReport& report_;
  const NetDefinition& net_;
  const CallSettings& calls_;
};

}  // namespace tolvara
