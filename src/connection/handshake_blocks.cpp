// Clock and protocol blocks, the logged block exchange and the protocol agreement.
#include "connection/handshake_blocks.h"

#include <string>

#include "log/log.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "reports/sysop_report.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

void ClockBlock::EncodeInto(ControlBlock& block) const {
  // The whole block is zeroed first, so bytes outside the fields are always 0.
  block.bytes.fill(0);
  block.set_type(kClockBlockType);
  EncodeFixed16(block.bytes.data() + kDayOffset, day);
  // The second is stored as the bit pattern of a 32-bit value and read back signed by DecodeFrom,
  // so a negative second survives the round trip.
  EncodeFixed32(block.bytes.data() + kSecondOffset, static_cast<std::uint32_t>(second));
}

ClockBlock ClockBlock::DecodeFrom(const ControlBlock& block) {
  ClockBlock c;
  c.day = DecodeFixed16(block.bytes.data() + kDayOffset);
  c.second = DecodeSigned32(block.bytes.data() + kSecondOffset);
  return c;
}

void ProtocolBlock::EncodeInto(ControlBlock& block) const {
  block.bytes.fill(0);
  block.set_type(kProtocolBlockType);
  block.bytes[kPackerOffset] = static_cast<std::uint8_t>(packer);
  block.bytes[kProtocolOffset] = static_cast<std::uint8_t>(protocol);
}

// The type is not checked here; ReceiveBlock checks it before a block is decoded.
ProtocolBlock ProtocolBlock::DecodeFrom(const ControlBlock& block) {
  ProtocolBlock p;
  p.packer = static_cast<char>(block.bytes[kPackerOffset]);
  p.protocol = static_cast<char>(block.bytes[kProtocolOffset]);
  return p;
}

ConnectionBlocks::ConnectionBlocks(ControlBlockLink& link, Log& log, SysopReport& report,
                                   const NetDefinition& net, const CallSettings& calls)
    : link_(link), log_(log), report_(report), net_(net), calls_(calls) {}

bool ConnectionBlocks::SendBlock(ControlBlock& block, std::uint8_t type) {
  log_.Write("SendBlock: ");
  // The type given here overrides any type the encoder set.
  block.set_type(type);
  bool ok = link_.Send(block);
  log_.Line(ok ? "TRUE" : "FALSE");
  return ok;
}

bool ConnectionBlocks::ReceiveBlock(ControlBlock& block, std::uint8_t type) {
  log_.Write("ReceiveBlock: ");
  // A block of the wrong type fails just like a link failure and is logged the same way.
  bool ok = link_.Receive(block) && block.type() == type;
  log_.Line(ok ? "TRUE" : "FALSE");
  return ok;
}

bool ConnectionBlocks::ExchangeProtocolBlocks(std::uint8_t peer, Side side) {
  // The packer is always 'Z'. The protocol comes from the peer's link, or is 'Z' when the peer has
  // no link.
  PackerLetter = 'Z';
  const int link = net_.BoxTable(peer).link_nr;
  ProtocolLetter = link >= 1 ? calls_.link_protocol(link) : 'Z';

  ControlBlock own;
  ProtocolBlock{PackerLetter, ProtocolLetter}.EncodeInto(own);
  ControlBlock theirs;
  // The caller sends first and the called side receives first, so the two ends never both wait to
  // receive.
  if (side == Side::kCaller) {
    if (!SendBlock(own, kProtocolBlockType)) return false;
    if (!ReceiveBlock(theirs, kProtocolBlockType)) return false;
  } else {
    if (!ReceiveBlock(theirs, kProtocolBlockType)) return false;
    if (!SendBlock(own, kProtocolBlockType)) return false;
  }
  const ProtocolBlock peer_block = ProtocolBlock::DecodeFrom(theirs);
  const std::string own_name = net_.BoxName(net_.OwnBox());
  const std::string peer_name = net_.BoxName(peer);
  auto versus = [&](char own_letter, char peer_letter) {
    return own_name + ":" + std::string(1, own_letter) + " <> " + peer_name + ":" +
           Visible(std::string(1, peer_letter));
  };
  // A packer mismatch ends the connection. The peer's letter comes from the line and is logged
  // through Visible.
  if (peer_block.packer != PackerLetter) {
    report_.ReportLine("Packer inkompatibel - " + versus(PackerLetter, peer_block.packer));
    return false;
  }
  if (peer_block.protocol != ProtocolLetter) {
    report_.ReportLine("Protokoll inkompatibel - " + versus(ProtocolLetter, peer_block.protocol));
    // Both ends fall back alike, so they still agree.
    ProtocolLetter = 'Z';
  }
  return true;
}

}  // namespace tolvara
