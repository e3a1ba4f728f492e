// NET-KEYS.TXT: the keys of the network's boxes as one box needs them to check
// its callers and the boxes it calls (docs/tls.md). `tlnet build` writes it from
// the fingerprints in the network description; tolvara reads it at start-up.
//
// A text file, one record per line, fields separated by a tab:
//   own  NUMBER                          the box the file was built for
//   key  NUMBER NAME PHONE FINGERPRINT   a box of the network and its key
// Lines starting with "#" are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

inline constexpr const char* kNetKeysFile = "NET-KEYS.TXT";

struct NetKey {
  std::uint8_t box = 0;
  std::string name;  // CP437
  std::string phone;
  std::string fingerprint;  // "SHA256:" + 64 hex digits
};

struct NetKeys {
  std::uint8_t own_box = 0;
  std::vector<NetKey> keys;

  // The key of a box, or null.
  const NetKey* Of(std::uint8_t box) const;
  // The box a key belongs to, or null.
  const NetKey* Owner(std::string_view fingerprint) const;
};

std::string EncodeNetKeys(const NetKeys& keys);
// False with the line and the reason in *error for a malformed file.
bool DecodeNetKeys(std::string_view text, NetKeys* keys, std::string* error);

}  // namespace tolvara
