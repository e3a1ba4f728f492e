// The init block of the connection handshake: who is calling, which program
// version, how long the peer will pack first, the link password, under a CRC.
//
//   offset size
//   0      1    n = length of the payload (offsets 1 .. n)
//   1      5    marker "g@i.p"
//   6      3    box identity: a name of up to 3 characters padded with "-"
//                (AC -> "AC-"), else the box number as 3 digits (7 -> "007")
//   9      2    version bytes: major, minor (2, 60 for 2.60)
//   11     2    optional: packing time in seconds, little-endian (n >= 12)
//   13     0-8  optional: link password (n > 12)
//   1+n    2    CRC-16/XMODEM of the n payload bytes, little-endian
//
// The block is sent twice in a row; a receiver whose first copy is damaged uses
// the second. These functions build a block and scan received bytes for one;
// they never read outside the bytes given to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvara {

inline constexpr std::string_view kInitMarker = "g@i.p";
inline constexpr std::size_t kInitMaxBlock = 30;       // a block is cut to 30 bytes
inline constexpr std::size_t kInitReadMax = 50;        // bytes ReadInit keeps from the block on
// Bytes in front of the first marker (carriage returns of the called side's
// attempts, line noise) that ReadInit reads past at most.
inline constexpr std::size_t kInitJunkMax = 256;
inline constexpr std::size_t kInitIdentityOffset = 5;  // from the marker
inline constexpr std::size_t kInitVersionOffset = 8;
inline constexpr std::size_t kInitPackTimeOffset = 10;
inline constexpr std::size_t kInitPasswordOffset = 12;
inline constexpr std::size_t kInitPasswordMax = 8;
// The payload length assumed when the marker is the first byte read.
inline constexpr std::size_t kInitDefaultLength = 10;

// The three identity characters of box `box` with name `name`.
std::string InitIdentity(std::string_view name, std::uint8_t box);

// The optional tail: nothing; or the packing time alone; or the packing time
// (zero when there is none) followed by the password.
std::string InitTail(std::uint16_t pack_time, bool send_pack_time, std::string_view password);

// One whole block (length byte, payload, CRC), cut to 30 bytes.
std::string BuildInitBlock(std::string_view identity, std::uint8_t version_major,
                           std::uint8_t version_minor, std::string_view tail);

// The peer's version as text: "2.60"; empty when major is not 1..9 or minor
// above 99.
std::string InitVersionText(std::uint8_t major, std::uint8_t minor);

// What one scan of the received bytes found.
struct InitScanResult {
  std::uint8_t box = 0;          // the peer's box number
  std::string identity;          // the three identity characters
  std::string version_text;      // PeerVersionText
  std::uint16_t pack_time = 0;   // PeerPackTime
  std::string password;          // PeerPassword (up to 8 characters)
};

// Callbacks of a scan. `find_box` maps identity characters to a box number (0:
// unknown). `crc_error` gets the received and computed CRC of a damaged copy;
// `unknown_box` the identity of a copy naming no known box.
struct InitScanCallbacks {
  std::function<std::uint8_t(std::string_view identity)> find_box;
  std::function<void(std::uint16_t received, std::uint16_t computed)> crc_error;
  std::function<void(std::string_view identity)> unknown_box;
};

// Steps 2 and 3 of ReadInit on the bytes read: searches the marker, parses the
// block there, skips a copy with a bad CRC or an unknown box in favour of the
// next marker. nullopt when no good block is found.
std::optional<InitScanResult> ScanInitBlocks(std::span<const std::uint8_t> data,
                                             const InitScanCallbacks& callbacks);

// Whether bytes still on their way can complete what `data` holds: it ends in
// the first bytes of a marker or inside a block, or holds one whole copy only
// (its twin follows). Lengths above 30 are not waited for.
bool InitReadUnfinished(std::span<const std::uint8_t> data);

// Resolves identity characters against a name lookup: a first character above
// "9" is a name (trailing "-" stripped), else a 3-digit box number (valid when
// 1..box_count and the box has a name). 0 when unknown.
std::uint8_t InitIdentityBox(std::string_view identity,
                             const std::function<std::uint8_t(std::string_view name)>& find_name,
                             const std::function<bool(int box)>& box_exists);

}  // namespace tolvara
