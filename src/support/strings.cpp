// CP437 text routines.
#include "support/strings.h"

namespace tolvara {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Two-letter spelling of an umlaut or ß, nullptr for every other byte.
const char* UmlautSpelling(char c) {
  switch (static_cast<unsigned char>(c)) {
    case 0x81: return "ue";
    case 0x84: return "ae";
    case 0x8E: return "Ae";
    case 0x94: return "oe";
    case 0x99: return "Oe";
    case 0x9A: return "Ue";
    case 0xE1: return "ss";
    default: return nullptr;
  }
}

// Matches pat from pi against text from ti, one pattern item per text character; only "*"
// recurses, trying each later text position for the rest of the pattern. A trailing "*" succeeds
// at once, even at the end of the text; otherwise both must be used up and the text must not be
// empty.
bool MatchFrom(std::string_view pat, std::size_t pi, std::string_view text, std::size_t ti) {
  while (pi < pat.size()) {
    char p = pat[pi];
    if (p == '*') {
      if (pi + 1 == pat.size()) return true;
      // The rest must match from here or a later position; the empty rest of the
      // text is not tried.
      for (std::size_t k = ti; k < text.size(); ++k)
        if (MatchFrom(pat, pi + 1, text, k)) return true;
      return false;
    }
    if (ti >= text.size()) return false;
    char t = text[ti];
    if (p == '\\') {
      // A backslash as the pattern's last character matches nothing.
      if (pi + 1 >= pat.size() || pat[pi + 1] != t) return false;
      pi += 2;
    } else if (p == '?') {
      ++pi;
    } else if (p == '[') {
      ++pi;
      bool negate = pi < pat.size() && pat[pi] == '^';
      if (negate) ++pi;
      bool in_set = false;
      bool have_prev = false;  // a single character that a following "-" extends
      unsigned char prev = 0;
      auto u = static_cast<unsigned char>(t);
      while (pi < pat.size() && pat[pi] != ']') {
        auto c = static_cast<unsigned char>(pat[pi]);
        // A "-" directly before "]" or at the pattern's end is not a range and is taken as a plain
        // member; with "[a-c]" and text "b", "a" becomes prev and "-c" covers a..c.
        if (c == '-' && pi + 1 < pat.size() && pat[pi + 1] != ']') {
          auto hi = static_cast<unsigned char>(pat[pi + 1]);
          // A range with nothing before it (at the start of the set) matches nothing.
          if (have_prev && u >= prev && u <= hi) in_set = true;
          have_prev = false;
          pi += 2;
          continue;
        }
        if (u == c) in_set = true;
        prev = c;
        have_prev = true;
        ++pi;
      }
      // A set with no "]" runs to the end of the pattern.
      if (pi < pat.size()) ++pi;  // the closing "]"
      // Equal flags mean a non-member of a plain set or a member of a negated one.
      if (in_set == negate) return false;
    } else {
      if (p != t) return false;
      ++pi;
    }
    ++ti;
  }
  return ti == text.size() && !text.empty();
}

}  // namespace

char UpCaseChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Only ASCII a-z are shifted by arithmetic; bytes from 128 up go through the CP437 pairs below.
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 'a' + 'A');
  switch (u) {
    case 0x81: return static_cast<char>(0x9A);  // ü
    case 0x82: return static_cast<char>(0x90);  // é
    case 0x84: return static_cast<char>(0x8E);  // ä
    case 0x86: return static_cast<char>(0x8F);  // å
    case 0x87: return static_cast<char>(0x80);  // ç
    case 0x91: return static_cast<char>(0x92);  // æ
    case 0x94: return static_cast<char>(0x99);  // ö
    case 0xA4: return static_cast<char>(0xA5);  // ñ
    default: return c;
  }
}

std::string UpCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpCaseChar(c);
  return out;
}

std::string TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

std::string PadRight(std::string_view s, std::size_t n) {
  // PadRight("abc", 5) gives "abc  "; PadRight("abcdef", 4) gives "abcd".
  std::string out(s.substr(0, n));
  out.resize(n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t n) {
  // PadLeft("7", 3) gives "  7".
  if (s.size() >= n) return std::string(s.substr(0, n));
  return std::string(n - s.size(), ' ') + std::string(s);
}

std::string Left(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string FromPos(std::string_view s, std::size_t p) {
  // Position 0 is read as 1; FromPos("abc", 2) gives "bc", and a p past the end gives an empty
  // text.
  if (p < 1) p = 1;
  if (p > s.size()) return {};
  return std::string(s.substr(p - 1));
}

std::string Right(std::string_view s, std::size_t n) {
  if (n >= s.size()) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string HexText(std::uint32_t value, int n) {
  static const char kDigits[] = "0123456789abcdef";
  // Digits are filled from the right, so HexText(0x1A2B, 3) gives "a2b" and the higher digit is
  // dropped.
  if (n < 0) n = 0;
  if (n > 8) n = 8;
  std::string out(static_cast<std::size_t>(n), '0');
  for (int i = n - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::string IntText(std::int32_t value) { return std::to_string(value); }

std::size_t LastPos(std::string_view part, std::string_view s) {
  // LastPos("b", "abcb") is 4: rfind's 0-based 3 plus one.
  if (part.empty() || part.size() > s.size()) return 0;
  std::size_t at = s.rfind(part);
  return at == std::string_view::npos ? 0 : at + 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

std::string SpellUmlauts(std::string_view s, std::size_t max_len) {
  // With max_len 3, "Süd" becomes "Sued" after the insert and is cut back to "Sue".
  std::string out(s.substr(0, max_len));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char* two = UmlautSpelling(out[i]);
    if (!two) continue;
    out[i] = two[0];
    out.insert(i + 1, 1, two[1]);
    // Inserting and cutting back to max_len drops the former last character,
    // exactly as dropping it first and then inserting.
    if (out.size() > max_len) out.resize(max_len);
    // Steps over the inserted second letter so it is not examined again.
    ++i;
  }
  return out;
}

std::string NormaliseName(std::string_view s) {
  // Umlauts are spelt out before upper-casing, so "Süd" becomes "SUED", not an upper-cased umlaut.
  std::string out = UpCase(SpellUmlauts(s));
  bool inside = false;
  for (char& c : out) {
    // The "[" that opens a set is kept, since it lies in 'A'..'['. The "]" that closes it is
    // checked after inside is cleared, so it is kept under the outside rule.
    if (!inside && c == '[') inside = true;
    else if (inside && c == ']') inside = false;
    bool keep;
    if (inside)
      keep = c == '-' || IsDigit(c) || (c >= 'A' && c <= '[') || c == '^';
    else
      keep = c == '*' || IsDigit(c) || c == '?' || (c >= 'A' && c <= 'Z') || c == '\\' || c == ']';
    if (!keep) c = '.';
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  // The plain comparison comes first, so equal texts skip both normalisations.
  return a == b || NormaliseName(a) == NormaliseName(b);
}

bool WildMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  return MatchFrom(pattern, 0, text, 0);
}

std::string Visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // The caret form flips bit 0x40, mapping 0..31 onto '@'..'_' and 127 onto '?'.
    if (u < 32 || u == 127) {
      out += '^';
      out += static_cast<char>(u ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tolvara
