// Building and scanning init blocks.
#include "connection/handshake_init.h"

#include <algorithm>

#include "transfer/control_block.h"
#include "util/coding.h"

namespace tolvara {
namespace {

// Views the characters of s as bytes so ControlBlockCrc can run over a built payload.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Byte at `pos`, or 0 past the end of what was received.
std::uint8_t At(std::span<const std::uint8_t> data, std::size_t pos) {
  // Lets the scanner read the fields of a copy cut off at the end of the data: a missing byte
  // reads as 0, so a missing major byte gives an empty version text and a missing CRC byte counts
  // as 0.
  return pos < data.size() ? data[pos] : 0;
}

std::size_t FindMarker(std::span<const std::uint8_t> data, std::size_t from) {
  if (data.size() < kInitMarker.size()) return std::string_view::npos;
  // Only start positions where all five marker bytes lie inside data are tried; a `from` past the
  // end finds nothing.
  for (std::size_t i = from; i + kInitMarker.size() <= data.size(); ++i) {
    if (std::equal(kInitMarker.begin(), kInitMarker.end(), data.begin() + i,
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string InitIdentity(std::string_view name, std::uint8_t box) {
  // A name of up to 3 characters is padded with '-' ("AC" → "AC-", an empty name → "---"); a
  // longer name is replaced by the box number.
  if (name.size() <= 3) {
    std::string id(name);
    id.resize(3, '-');
    return id;
  }
  // Two zeros in front and the last three digits kept: box 7 → "007", box 123 → "00123" → "123".
  std::string digits = "00" + std::to_string(box);
  return digits.substr(digits.size() - 3);
}

std::string InitTail(std::uint16_t pack_time, bool send_pack_time, std::string_view password) {
  std::string tail;
  // The packing time is written whenever a password follows, so the password always starts at
  // kInitPasswordOffset after the marker; 300 s becomes the bytes 0x2C, 0x01.
  if (send_pack_time || !password.empty()) {
    tail += static_cast<char>(pack_time & 0xFF);
    tail += static_cast<char>(pack_time >> 8);
  }
  tail += password;
  return tail;
}

std::string BuildInitBlock(std::string_view identity, std::uint8_t version_major,
                           std::uint8_t version_minor, std::string_view tail) {
  std::string payload(kInitMarker);
  payload += identity;
  payload += static_cast<char>(version_major);
  payload += static_cast<char>(version_minor);
  payload += tail;
  // The CRC covers only the payload, not the length byte: "AC-", version 2.60 and an empty tail
  // give 10 payload bytes, a length byte of 10 and a 13-byte block.
  if (payload.size() > kInitMaxBlock) payload.resize(kInitMaxBlock);
  const std::uint16_t crc = ControlBlockCrc(Bytes(payload));
  std::string block;
  block += static_cast<char>(payload.size());
  block += payload;
  block += static_cast<char>(crc & 0xFF);
  block += static_cast<char>(crc >> 8);
  if (block.size() > kInitMaxBlock) block.resize(kInitMaxBlock);
  return block;
}

std::string InitVersionText(std::uint8_t major, std::uint8_t minor) {
  // Minor is padded to two digits, (2, 60) → "2.60" and (2, 5) → "2.05"; the fixed width lets
  // ScanInitBlocks compare versions as strings.
  if (major < 1 || major > 9 || minor > 99) return {};
  std::string text = std::to_string(major) + ".";
  if (minor < 10) text += "0";
  return text + std::to_string(minor);
}

std::uint8_t InitIdentityBox(std::string_view identity,
                             const std::function<std::uint8_t(std::string_view)>& find_name,
                             const std::function<bool(int)>& box_exists) {
  if (identity.empty()) return 0;
  // Compared as unsigned, so CP437 letters above 127 also count as names; '-' and digits take the
  // number path, where "---" resolves to 0.
  if (static_cast<std::uint8_t>(identity[0]) > '9') {
    std::string_view name = identity;
    while (!name.empty() && name.back() == '-') name.remove_suffix(1);
    return name.empty() ? 0 : find_name(name);
  }
  int box = 0;
  for (char c : identity) {
    if (c < '0' || c > '9') return 0;
    box = box * 10 + (c - '0');
  }
  if (box < 1 || box > 255 || !box_exists(box)) return 0;
  return static_cast<std::uint8_t>(box);
}

bool InitReadUnfinished(std::span<const std::uint8_t> data) {
  // Detects a marker cut off by the read: the last k bytes (k = 4 down to 1) equal the marker's
  // first k bytes.
  for (std::size_t k = std::min(data.size(), kInitMarker.size() - 1); k > 0; --k) {
    if (std::equal(kInitMarker.begin(), kInitMarker.begin() + k, data.end() - k,
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return true;
  }
  int copies = 0;
  for (std::size_t b = FindMarker(data, 0); b != std::string_view::npos;
       b = FindMarker(data, b + 1)) {
    // The length byte sits just before the marker, and a copy is complete when its n payload bytes
    // and 2 CRC bytes are there, i.e. b + n + 2 <= size; an incomplete copy claiming more than 30
    // bytes is not waited for.
    const std::size_t n = b == 0 ? kInitDefaultLength : data[b - 1];
    if (b + n + 2 > data.size()) return n <= kInitMaxBlock;
    ++copies;
  }
  // No complete copy, or two of them, means nothing more is expected.
  return copies == 1;
}

std::optional<InitScanResult> ScanInitBlocks(std::span<const std::uint8_t> data,
                                             const InitScanCallbacks& callbacks) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t b = FindMarker(data, from);
    if (b == std::string_view::npos) return std::nullopt;
    // A copy that is skipped is dropped up to and including the marker's first
    // byte, so the next search finds the following copy.
    from = b + 1;

    // The fields are read before the CRC check, and every read is bounded by data, so a truncated
    // copy yields short or zero fields.
    InitScanResult r;
    for (std::size_t i = 0; i < 3; ++i)
      if (b + kInitIdentityOffset + i < data.size())
        r.identity += static_cast<char>(data[b + kInitIdentityOffset + i]);
    r.version_text =
        InitVersionText(At(data, b + kInitVersionOffset), At(data, b + kInitVersionOffset + 1));
    // A marker at byte 0 has no length byte in front, so 10 payload bytes are assumed, as in
    // InitReadUnfinished.
    const std::size_t n = b == 0 ? kInitDefaultLength : data[b - 1];
    if (n > 10) {
      r.pack_time = static_cast<std::uint16_t>(At(data, b + kInitPackTimeOffset) |
                                               (At(data, b + kInitPackTimeOffset + 1) << 8));
    }
    // An empty version sorts below "1.91". With n = 16 the password is the bytes b+12..b+15, four
    // characters.
    if (r.version_text >= "1.91" && n > 12) {
      // Bounded by the payload and by what was received.
      const std::size_t end =
          std::min({b + kInitPasswordOffset + kInitPasswordMax, b + n, data.size()});
      for (std::size_t i = b + kInitPasswordOffset; i < end; ++i)
        r.password += static_cast<char>(data[i]);
    }
    // The CRC is computed over as much of the payload as was received; the received CRC follows
    // the payload, low byte first.
    const std::size_t crc_end = std::min(b + n, data.size());
    const std::uint16_t computed = ControlBlockCrc(data.subspan(b, crc_end - b));
    const std::uint16_t received =
        static_cast<std::uint16_t>(At(data, b + n) | (At(data, b + n + 1) << 8));
    if (computed != received) {
      if (callbacks.crc_error) callbacks.crc_error(received, computed);
      continue;
    }
    // Without find_box, every copy with a good CRC is treated as an unknown box.
    r.box = callbacks.find_box ? callbacks.find_box(r.identity) : 0;
    if (r.box == 0) {
      if (callbacks.unknown_box) callbacks.unknown_box(r.identity);
      continue;
    }
    return r;
  }
}

}  // namespace tolvara
