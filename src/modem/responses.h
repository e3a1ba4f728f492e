// Modem response lines: assembling them from received bytes and sorting each line
// into one of the 13 response classes by the configured patterns.
//
// These are the pure steps of receiving a character; the side effects (log,
// carrier, ring counting) belong to the modem dialogue (modem.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvara {

enum ResponseClass : std::uint8_t {
  RespNone = 0,       // nothing received since ClearResponses
  RespNumber = 1,     // "000", or a line of more than 2 digits
  RespOk = 2,
  RespConnect = 3,    // a connect-table pattern
  RespRing = 4,
  RespNoCarrier = 5,
  RespError = 6,
  RespNoDialtone = 7,
  RespBusy = 8,
  RespNoAnswer = 9,
  RespIgnored = 10,   // one of the ignore patterns; never kept
  RespEcho = 11,      // the echo of the last command; never kept
  RespBad = 12,       // garbage
};
constexpr int kResponseClasses = 13;
constexpr int kIgnorePatterns = 9;
constexpr int kConnectEntries = 40;
constexpr std::size_t kResponseLineMax = 255;

// One entry of the connect table; an empty pattern is no entry.
struct ConnectEntry {
  std::string Pattern;  // at most 30 characters
  std::int32_t Baud = 0;
  std::uint16_t Event = 0;  // 0 or 50..79
};
// Index 1..40 (entry 0 is unused and always empty).
using ConnectTable = std::array<ConnectEntry, kConnectEntries + 1>;

// Patterns of one modem: index = response class; ignore patterns 1..9 (0 unused).
struct ResponsePatternSet {
  std::array<std::string, kResponseClasses> Response;
  std::array<std::string, kIgnorePatterns + 1> Ignore;
};

// The built-in patterns: the configurable defaults and the fixed texts.
ResponsePatternSet DefaultResponsePatterns();
// Sets the fixed patterns 0, 1, 3, 10, 11 and 12 (after the keys were read).
void SetFixedResponsePatterns(ResponsePatternSet* set);
ConnectTable DefaultConnectTable();

struct Classification {
  ResponseClass Class = RespNone;
  int ConnectIndex = 0;  // the highest matching connect entry, with RespConnect
};

// Classifies one complete line (before the carrier check for garbage): connect
// table (highest entry wins), ignore patterns, response patterns 0..11 in order,
// the echo of `last_command`, lines of more than two digits.
Classification ClassifyLine(std::string_view line, std::string_view last_command,
                            const ConnectTable& table, const ResponsePatternSet& patterns);

// Builds response lines from received bytes: line feeds are ignored; a carriage
// return, or a character that arrives when the line already holds 255 characters
// (that character is dropped), ends the line.
class ResponseLineBuffer {
 public:
  // True when `c` completed a non-empty line, which is then in *line.
  bool Add(std::uint8_t c, std::string* line);
  void Clear() { line_.clear(); }
  const std::string& pending() const { return line_; }

 private:
  std::string line_;
};

}  // namespace tolvara
