// NET-KEYS.TXT.
#include "netdef/net_keys.h"

#include <cstdlib>

#include "platform/tls_line.h"

namespace tolvara {
namespace {

// Splits at every tab and keeps empty fields, so "a\t\tb" gives three fields and a line without a
// tab gives one; the result is never empty, which lets the caller read f[0] without a check.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    // With npos as the length, substr takes the rest of the line.
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// The whole text must be a decimal number 1..255: trailing characters leave end short of the
// terminator and fail, as do 0 and 256.
bool BoxNumber(const std::string& text, std::uint8_t* box) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1 || n > 255) return false;
  *box = static_cast<std::uint8_t>(n);
  return true;
}

}  // namespace

// Linear search; if a box appears twice, its first entry is returned. Owner below works the same
// way by fingerprint.
const NetKey* NetKeys::Of(std::uint8_t box) const {
  for (const NetKey& k : keys)
    if (k.box == box) return &k;
  return nullptr;
}

const NetKey* NetKeys::Owner(std::string_view fingerprint) const {
  for (const NetKey& k : keys)
    if (k.fingerprint == fingerprint) return &k;
  return nullptr;
}

std::string EncodeNetKeys(const NetKeys& keys) {
  // Lines end in CRLF; the decoder removes the CR again.
  std::string out = "# Keys of the network's boxes, written by tlnet build.\r\n";
  out += "own\t" + std::to_string(keys.own_box) + "\r\n";
  for (const NetKey& k : keys.keys)
    out += "key\t" + std::to_string(k.box) + "\t" + k.name + "\t" + k.phone + "\t" +
           k.fingerprint + "\r\n";
  return out;
}

bool DecodeNetKeys(std::string_view text, NetKeys* keys, std::string* error) {
  *keys = NetKeys{};
  // Counts every line, blank and comment lines included, so an error names the line as it stands
  // in the file.
  int number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled; the loop ends once nothing is left.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f = Fields(line);
    bool ok = false;
    // A wrong field count leaves ok false; an "own" line given again overwrites the earlier one.
    if (f[0] == "own" && f.size() == 2) {
      ok = BoxNumber(f[1], &keys->own_box);
    } else if (f[0] == "key" && f.size() == 5) {
      NetKey k;
      k.name = f[2];
      k.phone = f[3];
      k.fingerprint = tls::NormaliseFingerprint(f[4]);
      // A key line needs a valid box number, a non-empty name and a fingerprint that
      // NormaliseFingerprint turns into a non-empty string; the phone field may be empty.
      ok = BoxNumber(f[1], &k.box) && !k.name.empty() && !k.fingerprint.empty();
      if (ok) keys->keys.push_back(std::move(k));
    }
    if (!ok) {
      *error = std::string(kNetKeysFile) + " line " + std::to_string(number) + ": not understood";
      return false;
    }
  }
  return true;
}

}  // namespace tolvara
