// Conversion between code page 437 and UTF-8.
#include "support/cp437.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace tolvara {

namespace {

// Unicode code points of the CP437 bytes 128..255.
constexpr std::array<char32_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,};

// Encodes one code point as one to three UTF-8 bytes; three are enough because every kHigh entry
// is below 0x10000. Example: 0x00E9 is below 0x800, so it becomes 0xC0 | (0xE9 >> 6) = 0xC3 and
// 0x80 | (0xE9 & 0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Built on the first call and kept in a heap object that is never deleted, so no destructor runs
// at exit. It maps each kHigh entry back to its byte 128 + index; for a code point listed twice,
// the later index wins.
const std::unordered_map<char32_t, unsigned char>& ReverseTable() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<char32_t, unsigned char>();
    for (std::size_t i = 0; i < kHigh.size(); ++i) (*m)[kHigh[i]] = static_cast<unsigned char>(128 + i);
    return m;
  }();
  return *table;
}

}  // namespace

// The output is never shorter than the input, so reserving the input size avoids most regrowth.
// Each byte of 0x80 or above is looked up in kHigh at byte - 0x80; for example, byte 0x81 takes
// kHigh[1].
std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (std::size_t i = 0; i < cp437.size();) {
    // Runs of ASCII are taken as they are, in one piece.
    std::size_t end = i;
    while (end < cp437.size() && static_cast<unsigned char>(cp437[end]) < 0x80) ++end;
    out.append(cp437.substr(i, end - i));
    // The text ended inside an ASCII run, so no high byte is left to convert.
    if (end == cp437.size()) break;
    AppendUtf8(out, kHigh[static_cast<unsigned char>(cp437[end]) - 0x80]);
    i = end + 1;
  }
  return out;
}

// Only the lead byte is checked for its pattern; the low six bits of each following byte are used
// as they are. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A lead byte without enough bytes
// after it, a stray continuation byte or a four-byte sequence yields 0xFFFD, which kHigh lacks, so
// it comes out as '?'.
std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto& rev = ReverseTable();
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) { c = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F); len = 2; }
    else if ((b & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      c = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F); len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < utf8.size()) { c = 0xFFFD; len = 4; }
    else { c = 0xFFFD; len = 1; }
    // The whole sequence is consumed before the lookup, so an unmapped character becomes a single
    // '?'.
    i += len;
    if (c < 0x80) { out += static_cast<char>(c); continue; }
    auto it = rev.find(c);
    out += it != rev.end() ? static_cast<char>(it->second) : '?';
  }
  return out;
}

}  // namespace tolvara
