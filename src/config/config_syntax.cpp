// Line and value syntax of the configuration files.
#include "config/config_syntax.h"

#include "support/strings.h"

namespace tolvara {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs count as blanks, so a carriage return is not stripped here; ParseConfigLine
// removes a trailing one itself.
std::string_view StripBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for any character that is not a hex digit, and ParseNumber then refuses the whole
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters QuoteValue writes inside quotes besides 32..126 (CP437 äöüßÄÖÜ).
bool IsQuotable(unsigned char c) {
  if (c >= 32 && c <= 126) return true;
  switch (c) {
    case 0x84: case 0x94: case 0x81: case 0xE1: case 0x8E: case 0x99: case 0x9A:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The key is cut before upper-casing, so two keys that share their first 80 characters compare
// equal.
std::string ConfigKey(std::string_view key) {
  return UpCase(key.substr(0, kConfigKeyMax));
}

ConfigLine ParseConfigLine(std::string_view line) {
  ConfigLine out;
  // The carriage return goes before stripping, so "Key := 1 \r" still gives the value "1".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = StripBlanks(line);
  if (line.empty() || line.front() == ';') return out;
  std::size_t assign = line.find(":=");
  // A line like ":= 5" has ":=" at position 0 and no key, so it is reported as kNoLabel rather
  // than as a setting with an empty key.
  if (assign == std::string_view::npos || assign == 0) {
    out.kind = ConfigLine::Kind::kNoLabel;
    return out;
  }
  out.key = ConfigKey(StripBlanks(line.substr(0, assign)));
  std::string_view value = StripBlanks(line.substr(assign + 2));
  // Example: "Port := 2 ; old 1" gives the value "2", while "Text := 'a;b'" keeps "'a;b'" whole
  // for ParseStringValue.
  if (!value.empty() && value.front() != '\'') {
    // Unquoted: the rest from the first ";" is a comment. A quoted value keeps its
    // ";" (string syntax ends the value at a ";" outside quotes itself).
    std::size_t semi = value.find(';');
    if (semi != std::string_view::npos) value = StripBlanks(value.substr(0, semi));
  }
  if (value.empty()) {
    out.kind = ConfigLine::Kind::kEmptyValue;
    return out;
  }
  out.kind = ConfigLine::Kind::kSetting;
  out.value = std::string(value);
  return out;
}

// Adjacent "%%" pairs are skipped: for "a%%HOME%b", open=1 and close=2 touch, so open moves to 2,
// then close=7 gives the name "HOME".
std::string ExpandEnvironment(std::string_view value, const EnvLookup& getenv_fn) {
  std::string out(value);
  std::size_t open = out.find('%');
  std::size_t close = std::string::npos;
  while (open != std::string::npos) {
    close = out.find('%', open + 1);
    if (close == std::string::npos) break;
    if (close > open + 1) break;  // a pair with a name between
    open = close;                 // "%%": the second "%" may open the pair
  }
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    std::string name = out.substr(open + 1, close - open - 1);
    const char* v = getenv_fn ? getenv_fn(name.c_str()) : nullptr;
    // An unset or empty variable leaves the text as it was, the "%NAME%" included.
    if (v != nullptr && *v != '\0') out.replace(open, close - open + 1, v);
  }
  return out;
}

std::optional<std::string> ParseStringValue(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = v.size();
  // Quoted parts and #codes are joined in order, so "'ab'#13#10" yields a, b, then the characters
  // 13 and 10.
  while (i < n) {
    char c = v[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == ';') {
      break;
    } else if (c == '\'') {
      ++i;
      // An unclosed quote runs to the end of the value, so "'abc" yields "abc".
      while (i < n) {
        if (v[i] == '\'') {
          if (i + 1 < n && v[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += v[i++];
      }
    } else if (c == '#') {
      std::size_t j = i + 1;
      while (j < n && v[j] != '\'' && v[j] != '#' && v[j] != ';') ++j;
      std::string_view digits = StripBlanks(v.substr(i + 1, j - i - 1));
      if (digits.empty()) return std::nullopt;
      int code = 0;
      for (char d : digits) {
        if (d < '0' || d > '9') return std::nullopt;
        code = code * 10 + (d - '0');
        // The limit is checked after each digit, so "#256" fails, while leading zeros as in
        // "#0065" are accepted.
        if (code > 255) return std::nullopt;
      }
      out += static_cast<char>(code);
      i = j;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::int64_t> ParseNumber(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  bool negative = false;
  // The sign comes before "$", so "-$10" is -16; a blank after the sign or after the digits makes
  // the value invalid.
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  bool hex = i < v.size() && v[i] == '$';
  if (hex) ++i;
  // A lone sign or "$" with no digits after it is refused.
  if (i >= v.size()) return std::nullopt;
  std::int64_t n = 0;
  for (; i < v.size(); ++i) {
    int d = hex ? HexDigit(v[i]) : (v[i] >= '0' && v[i] <= '9' ? v[i] - '0' : -1);
    if (d < 0) return std::nullopt;
    n = n * (hex ? 16 : 10) + d;
    // Checking after every digit keeps n small enough that the next multiply cannot overflow
    // int64; exactly 2^40 is still accepted.
    if (n > (std::int64_t{1} << 40)) return std::nullopt;
  }
  return negative ? -n : n;
}

std::optional<bool> ParseBoolean(std::string_view v) {
  std::string up = UpCase(v);
  if (up == "TRUE") return true;
  if (up == "FALSE") return false;
  return std::nullopt;
}

// Consecutive quotable characters share one quoted run, and a quote character is written doubled,
// so ParseStringValue reads the text back unchanged.
std::string QuoteValue(std::string_view text) {
  if (text.empty()) return "''";
  std::string out;
  bool inside = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsQuotable(c)) {
      if (!inside) out += '\'';
      inside = true;
      out += ch;
      if (ch == '\'') out += '\'';
    } else {
      if (inside) out += '\'';
      inside = false;
      out += '#';
      // Example: for "ab\r\n" the run 'ab' is closed before #13, and #10 follows with no quote.
      out += std::to_string(c);
    }
  }
  if (inside) out += '\'';
  return out;
}

}  // namespace tolvara
