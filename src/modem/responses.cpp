// Response line assembly and classification.
#include "modem/responses.h"

#include "support/strings.h"

namespace tolvara {

// Ignore slots 5..9 stay empty, so they match nothing until configured.
ResponsePatternSet DefaultResponsePatterns() {
  ResponsePatternSet s;
  s.Response[RespOk] = "OK";
  s.Response[RespRing] = "RING";
  s.Response[RespNoCarrier] = "NO CARRIER*";
  s.Response[RespError] = "ERROR*";
  s.Response[RespNoDialtone] = "NO DIALTONE*";
  s.Response[RespBusy] = "BUSY*";
  s.Response[RespNoAnswer] = "NO ANSWER*";
  s.Ignore[1] = "RRING";
  s.Ignore[2] = "DIALING";
  s.Ignore[3] = "RINGING";
  s.Ignore[4] = "ID=*";
  SetFixedResponsePatterns(&s);
  return s;
}

void SetFixedResponsePatterns(ResponsePatternSet* s) {
  // RespNone and RespIgnored stay empty, so the response loop skips them. "000", "Connect-dummy"
  // and "Echo" are tried as ordinary patterns there.
  s->Response[RespNone] = "";
  s->Response[RespNumber] = "000";
  s->Response[RespConnect] = "Connect-dummy";
  s->Response[RespIgnored] = "";
  s->Response[RespEcho] = "Echo";
  s->Response[RespBad] = "Bad";
}

ConnectTable DefaultConnectTable() {
  ConnectTable t;
  t[1] = {"CONNECT", 300, 0};
  t[2] = {"CONNECT 1200", 1200, 0};
  t[3] = {"CONNECT 2400", 2400, 0};
  return t;
}

Classification ClassifyLine(std::string_view line, std::string_view last_command,
                            const ConnectTable& table, const ResponsePatternSet& patterns) {
  Classification c;
  for (int i = 1; i <= kConnectEntries; ++i) {
    // There is no break, so a later match overwrites an earlier one. If entries 2 and 5 both
    // match, ConnectIndex is 5.
    if (!table[i].Pattern.empty() && WildMatch(table[i].Pattern, line)) {
      c.Class = RespConnect;
      c.ConnectIndex = i;
    }
  }
  if (c.Class != RespNone) return c;
  for (int i = 1; i <= kIgnorePatterns; ++i) {
    if (!patterns.Ignore[i].empty() && WildMatch(patterns.Ignore[i], line)) {
      c.Class = RespIgnored;
      return c;
    }
  }
  c.Class = RespBad;
  for (int i = 0; i <= RespEcho; ++i) {
    if (!patterns.Response[i].empty() && WildMatch(patterns.Response[i], line)) {
      c.Class = static_cast<ResponseClass>(i);
      break;
    }
  }
  // The echo test applies only when no pattern matched. The line must equal the last command
  // exactly.
  if (c.Class == RespBad && line == last_command) c.Class = RespEcho;
  // Example: "12" stays RespBad, while "123" becomes RespNumber.
  if (c.Class == RespBad && line.size() > 2 && AllDigits(line)) c.Class = RespNumber;
  return c;
}

bool ResponseLineBuffer::Add(std::uint8_t c, std::string* line) {
  // Line feeds are dropped entirely, so both CR LF and LF CR end a single line.
  if (c == 10) return false;
  // At 255 characters, the next byte that is not a carriage return ends the line and is itself
  // lost.
  if (c != 13 && line_.size() < kResponseLineMax) {
    line_ += static_cast<char>(c);
    return false;
  }
  // A carriage return on an empty buffer, such as a blank line between responses, yields nothing.
  if (line_.empty()) return false;
  // The finished line replaces whatever *line held, and the buffer starts empty for the next line.
  line->swap(line_);
  line_.clear();
  return true;
}

}  // namespace tolvara
