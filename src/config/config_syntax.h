// The line and value syntax of the configuration files, as pure functions so the
// reader (config.cpp) and the tests share one definition.
//
//   Key := Value ; comment        a setting (key upper-cased, at most 80 characters)
//   ; text                        a comment line
//   Text := 'a;b' ; comment       a quoted value stays whole
//   Crlf := 'ab'#13#10            string syntax: quoted parts and #codes, joined
//   Num  := $7FFF                 integers: decimal or $hex, optional sign
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara {

constexpr std::size_t kConfigLineMax = 255;   // longer lines are cut here
constexpr std::size_t kConfigKeyMax = 80;
constexpr std::size_t kConfigValueMax = 160;  // after environment expansion; longer is refused

struct ConfigLine {
  enum class Kind {
    kComment,     // empty or starting with ";"
    kNoLabel,     // no ":=" at position 2 or later (error 1)
    kEmptyValue,  // ":=" followed by nothing (error 3)
    kSetting,     // key and raw value
  };
  Kind kind = Kind::kComment;
  std::string key;    // upper-cased, cut to kConfigKeyMax
  std::string value;  // raw value: stripped, comment removed unless quoted
};

// Splits one line of a configuration file (already cut to kConfigLineMax). A
// trailing carriage return (DOS line end) counts as a blank.
ConfigLine ParseConfigLine(std::string_view line);

// The key as stored and compared: CP437 upper case, cut to kConfigKeyMax.
std::string ConfigKey(std::string_view key);

// Replaces the first pair of "%" with at least one character between them by the
// environment variable named there, when it is set and not empty; only that one
// pair is looked at. The result is not cut: the reader refuses a value longer than
// kConfigValueMax rather than use a part of it.
using EnvLookup = std::function<const char*(const char*)>;
std::string ExpandEnvironment(std::string_view value, const EnvLookup& getenv_fn);

// String syntax: blanks skipped outside quotes, 'quoted parts' ('' is one quote,
// an unclosed part ends with the value), #nnn character codes 0..255, ";" ends
// the value. Any other character outside quotes makes the value invalid (nullopt).
std::optional<std::string> ParseStringValue(std::string_view value);

// Integer syntax: optional blanks, optional sign, decimal digits or "$" and hex
// digits, nothing after. nullopt when malformed or beyond 40 bits.
std::optional<std::int64_t> ParseNumber(std::string_view value);

// "TRUE" or "FALSE" in any case; nullopt otherwise.
std::optional<bool> ParseBoolean(std::string_view value);

// A string as the request file shows it: printable characters and the umlauts
// äöüßÄÖÜ inside quotes (quote doubled), others as #code: "ab\r\n" -> 'ab'#13#10,
// "" -> ''.
std::string QuoteValue(std::string_view text);

}  // namespace tolvara
