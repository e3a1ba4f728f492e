// The control-block link over the line layer.
#include "transfer/control_block.h"

#include <string>

#include "log/log.h"
#include "modem/line.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "support/datetime.h"
#include "util/coding.h"
#include "util/crc16.h"

namespace tolvara {
namespace {

constexpr int kSendTries = 3;
constexpr int kReceiveTries = 3;
constexpr std::uint32_t kFirstTryPauseMs = 1000;
constexpr std::uint32_t kRetryPauseMs = 3000;
constexpr std::uint32_t kGiveUpPauseMs = 5000;
constexpr std::uint32_t kNakPauseMs = 500;
// The waits below are in tenths of a second; WaitByte gives the line whole seconds, so 20 tenths
// become 2 s.
constexpr int kReplyWaitTenths = 20;
constexpr int kReplySecondByteTenths = 10;
constexpr int kMaxReplyPairs = 10;
constexpr int kFirstByteTenths = 40;
constexpr int kHuntTenths = 20;
constexpr int kHuntMaxBytes = 3;
constexpr int kByteTenths = 10;

// Views the two reply bytes as text for LineSendText.
std::string_view AsText(const std::array<std::uint8_t, 2>& pair) {
  return std::string_view(reinterpret_cast<const char*>(pair.data()), pair.size());
}

}  // namespace

std::uint16_t ControlBlock::crc() const { return DecodeFixed16(bytes.data() + kCrcOffset); }
std::uint16_t ControlBlock::length() const { return DecodeFixed16(bytes.data() + kLengthOffset); }
std::uint16_t ControlBlock::sequence() const {
  return DecodeFixed16(bytes.data() + kSequenceOffset);
}

// For type 0 the length is 7 and the CRC covers 5 bytes, offsets 2..6 (length, sequence, type). It
// covers everything but the CRC field itself.
std::uint16_t ControlBlock::Seal(std::uint16_t seq) {
  std::uint16_t len = ControlBlockLength(type());
  EncodeFixed16(bytes.data() + kLengthOffset, len);
  EncodeFixed16(bytes.data() + kSequenceOffset, seq);
  std::uint16_t c =
      ControlBlockCrc(std::span<const std::uint8_t>(bytes.data() + kLengthOffset, len - 2u));
  EncodeFixed16(bytes.data() + kCrcOffset, c);
  return len;
}

std::uint16_t ControlBlockLength(std::uint8_t type) {
  switch (type) {
    case 1: return 13;
    case 2: return 9;
    case 3: return 15;
    default: return 7;
  }
}

std::uint16_t ControlBlockCrc(std::span<const std::uint8_t> data) { return Crc16(0, data); }

ControlBlockLink::ControlBlockLink(Line& line, Clock& clock, Log& log, Console& console)
    : line_(line), clock_(clock), log_(log), console_(console) {}

void ControlBlockLink::Reset() {
  send_sequence_ = 1;
  receive_sequence_ = 1;
}

// Polls until a byte is ready, the carrier drops or the line's timeout runs out. In the last two
// cases it checks once more, so a byte that arrives at that moment still counts; Idle runs between
// polls.
bool ControlBlockLink::WaitByte(int tenths) {
  if (!line_.CarrierOn) return false;
  line_.LineSetTimeout(tenths / 10);
  for (;;) {
    if (line_.LineByteReady()) return true;
    if (!line_.CarrierOn || line_.LineTimedOut()) return line_.LineByteReady();
    line_.Idle();
  }
}

bool ControlBlockLink::Send(ControlBlock& block) {
  // The number is taken once, before the tries, so every try carries it; the counter has moved on
  // even when all tries fail.
  std::uint16_t len = block.Seal(send_sequence_++);
  for (int attempt = 1; attempt <= kSendTries && line_.CarrierOn; ++attempt) {
    Pause(clock_, attempt == 1 ? kFirstTryPauseMs : kRetryPauseMs);
    // The try-by-try trace is for the screen; the log keeps the caller's
    // "SendBlock: TRUE" in one line and gets the failures ("Nak", "Nichts").
    console_.Write("\r\nSend ");
    // The input is purged before the block goes out, not after: on a fast line
    // the reply can arrive before a purge that follows the send.
    line_.LinePurgeInput();
    line_.LineSendByte(kBlockStartByte);
    line_.LineSendText(
        std::string_view(reinterpret_cast<const char*>(block.bytes.data()), len));
    ++counters_.sent_tries;
    // An acknowledgement after the carrier has dropped still returns false.
    if (WaitBlockAck()) return line_.CarrierOn;
  }
  Pause(clock_, kGiveUpPauseMs);
  return false;
}

bool ControlBlockLink::WaitBlockAck() {
  // The first wait only checks that something arrived within 2 s. The loop then reads the reply in
  // pairs, at most 10, so bytes ahead of the reply are passed over one pair at a time.
  std::array<std::uint8_t, 2> reply = {'?', '?'};
  if (!WaitByte(kReplyWaitTenths)) return false;
  console_.Write("GA1");
  for (int pairs = 1;; ++pairs) {
    if (!WaitByte(kReplyWaitTenths)) return false;
    console_.Write("GA2");
    reply[0] = line_.LineReadByte();
    if (WaitByte(kReplySecondByteTenths)) {
      reply[1] = line_.LineReadByte();
      console_.Write("GA3");
    } else {
      // A missing second byte spoils the pair, so an older reply[1] cannot complete an ACK or NAK.
      reply[0] = 0;
    }
    if (reply == kBlockAck) return true;
    if (reply == kBlockNak) {
      ++counters_.naks_received;
      return false;
    }
    if (pairs >= kMaxReplyPairs) return false;
  }
}

std::uint8_t ControlBlockLink::ReadByteTimed(bool* timed_out) {
  if (WaitByte(kByteTenths)) return line_.LineReadByte();
  *timed_out = true;
  return 0;
}

void ControlBlockLink::NegativeAnswer() {
  Pause(clock_, kNakPauseMs);
  line_.LineSendText(AsText(kBlockNak));
  log_.Line();
  log_.Write("Nak");
  line_.LinePurgeInput();
  ++counters_.naks_sent;
}

bool ControlBlockLink::ReceiveOnce(ControlBlock& block) {
  if (!WaitByte(kFirstByteTenths)) {
    log_.Line();
    log_.Write("Nichts");
    return false;
  }
  bool timed_out = false;
  bool found = false;
  // At most three bytes are read while hunting for 0xEA; anything before it is discarded.
  for (int i = 0; i < kHuntMaxBytes && WaitByte(kHuntTenths); ++i) {
    if (ReadByteTimed(&timed_out) == kBlockStartByte) {
      found = true;
      break;
    }
  }
  if (!found) {
    ++counters_.bad_headers;
    NegativeAnswer();
    return false;
  }
  // Zeroing makes every byte past a short block's length read as 0.
  block.bytes.fill(0);
  for (std::size_t i = 0; i < ControlBlock::kHeaderSize && !timed_out; ++i)
    block.bytes[i] = ReadByteTimed(&timed_out);
  if (timed_out) {
    ++counters_.bad_headers;
    NegativeAnswer();
    return false;
  }
  const std::uint16_t len = block.length();
  console_.Write("Len:" + std::to_string(len));
  // A length outside what the receiver can hold, or shorter than the header,
  // is refused before anything more is read.
  if (len > ControlBlock::kMaxReceiveSize || len < ControlBlock::kHeaderSize) {
    ++counters_.bad_headers;
    NegativeAnswer();
    return false;
  }
  for (std::size_t i = ControlBlock::kHeaderSize; i < len && !timed_out; ++i)
    block.bytes[i] = ReadByteTimed(&timed_out);
  if (timed_out) {
    ++counters_.bad_headers;
    NegativeAnswer();
    return false;
  }
  console_.Write("Block komplett ");
  const std::uint16_t computed = ControlBlockCrc(
      std::span<const std::uint8_t>(block.bytes.data() + ControlBlock::kLengthOffset, len - 2u));
  const std::uint16_t seq = block.sequence();
  const bool in_sequence = seq == receive_sequence_;
  // The cast wraps, so with receive_sequence_ at 1 the repeat number is 0.
  const bool repeat = seq == static_cast<std::uint16_t>(receive_sequence_ - 1);
  if (computed != block.crc() || !(in_sequence || repeat)) {
    ++counters_.bad_crcs;
    NegativeAnswer();
    return false;
  }
  // A new block and a repeat are both acknowledged; only the new one advances receive_sequence_.
  line_.LineSendText(AsText(kBlockAck));
  if (in_sequence) {
    ++receive_sequence_;
    return true;
  }
  ++counters_.repeats_taken;
  // A repeat gives false, so Receive spends another attempt waiting for the next block.
  return false;
}

bool ControlBlockLink::Receive(ControlBlock& block) {
  for (int attempt = 0; attempt < kReceiveTries && line_.CarrierOn; ++attempt) {
    if (ReceiveOnce(block)) return true;
  }
  return false;
}

}  // namespace tolvara
