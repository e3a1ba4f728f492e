// Parsing of message header lines, the date stamp and the loose box name search.
#include "util/header_lines.h"

#include <algorithm>

#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

namespace {

constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kMaxExamined = 300;
constexpr std::size_t kMaxKeyword = 20;
constexpr std::size_t kMaxStamp = 20;
constexpr std::size_t kLooseNameMax = 16;

// MID and RID values in angle brackets are stored without them.
std::string StripAngles(const std::string& v) {
  // "<abc@box>" gives "abc@box"; a value without both brackets, or a lone "<", is returned
  // unchanged.
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') return Trim(v.substr(1, v.size() - 2));
  return v;
}

std::string LooseForm(std::string_view name) {
  return Left(UpCase(SpellUmlauts(name)), kLooseNameMax);
}

}  // namespace

std::optional<std::string> ReadTextLine(std::string_view text, std::size_t* pos) {
  std::size_t p = *pos;
  if (p >= text.size() || text[p] == kEndOfText) return std::nullopt;
  const std::size_t limit = std::min(text.size(), p + kMaxExamined);
  std::size_t end = p;
  while (end < limit && text[end] != kCR && text[end] != kEndOfText) ++end;
  // A 400-byte line without a CR yields its first 255 characters and leaves *pos 300 bytes further
  // on, so the next call reads the rest as a new line.
  std::string line(text.substr(p, std::min(end - p, kMaxLine)));
  if (end < text.size() && text[end] == kCR) {
    *pos = end + 1;
  } else {
    *pos = end;  // on the 26, at the end, or behind an overlong line's examined bytes
  }
  return line;
}

void ParseHeaderLines(std::string_view text, std::size_t* pos, HeaderFields* fields) {
  *fields = HeaderFields{};
  // A text that begins with its end mark is empty: what lies behind the mark is
  // not part of it and is not read.
  if (*pos < text.size() && text[*pos] == kEndOfText) {
    // The 26 is consumed and every field stays empty.
    ++*pos;
    return;
  }
  std::size_t body = *pos;
  bool forward_seen = false;
  bool recipient_seen = false;
  bool stamp_taken = false;
  for (;;) {
    const std::size_t line_start = *pos;
    std::optional<std::string> line = ReadTextLine(text, pos);
    const std::size_t colon = line ? line->find(':') : std::string::npos;
    // A missing line, or a line without a colon, ends the header.
    if (colon == std::string::npos) {
      // A non-empty line without a colon is the first line of the body, so the body starts at its
      // beginning; after an empty line, or at the end of the text, the body starts at *pos.
      body = (line && !line->empty()) ? line_start : *pos;
      break;
    }
    // Only the first 20 characters before the colon count, trimmed and upper-cased: " von "
    // becomes "VON".
    const std::string keyword = UpCase(Trim(Left(line->substr(0, colon), kMaxKeyword)));
    std::string value = line->substr(colon + 1);
    std::string stamp;
    // Any keyword containing VON, "WEITERGEGEBEN VON" among them, loses a trailing "(...)" from
    // its last "(": "Hans (Mo, 12.03.97 18:32)" leaves "Hans " as the value and "(Mo, 12.03.97
    // 18:32)" as the stamp, cut to 20 characters.
    if (keyword.find("VON") != std::string::npos && !value.empty() && value.back() == ')') {
      const std::size_t open = value.rfind('(');
      if (open != std::string::npos) {
        stamp = value.substr(open, kMaxStamp);
        value.erase(open);
      }
    }
    value = Trim(value);

    if (keyword == "AN") {
      // AN and VON keep their first value; the keywords below keep their last.
      if (fields->HdrAn.empty()) fields->HdrAn = value;
      recipient_seen = true;
    } else if (keyword == "VON" || keyword == "KOPIERT VON") {
      if (fields->HdrVon.empty()) fields->HdrVon = value;
    } else if (keyword == "MID") {
      fields->HdrMid = StripAngles(value);
    } else if (keyword == "RID") {
      fields->HdrRid = StripAngles(value);
    } else if (keyword == "BOX") {
      fields->HdrBox = value;
    } else if (keyword == "NAME") {
      fields->HdrName = value;
    } else if (keyword == "WG.") {
      fields->HdrWg = value;
    } else if (keyword == "GATE") {
      fields->HdrGate = value;
    } else if (keyword == "MIME") {
      fields->HdrMime = value;
    } else if (keyword == "ABS.") {
      fields->HdrAbs = value;
    } else if (keyword == "F-UP") {
      fields->HdrFUp = value;
    } else if (keyword == "ANTW") {
      fields->HdrAntw = value;
    }
    if (keyword == "KOPIERT VON" || keyword == "WEITERGEGEBEN VON") forward_seen = true;
    if ((keyword == "VON" || keyword == "KOPIERT VON" || keyword == "WEITERGEGEBEN VON") &&
        !stamp.empty() && !stamp_taken) {
      // "(Mo, 12.03.97 18:32)": the date at characters 6..13, the time at 15..19.
      fields->HdrVonDay = DayNumberOfText(FromPos(stamp, 6).substr(0, 8));
      const int minute = MinuteOfText(FromPos(stamp, 15).substr(0, 5));
      // A negative result from MinuteOfText is stored as 0.
      fields->HdrVonMinute = static_cast<std::uint16_t>(std::max(minute, 0));
      // Only the first stamp of any sender line is taken.
      stamp_taken = true;
    }
    // Each header line moves the start of the body behind it.
    body = *pos;

    // A forwarded message repeats its original sender and date in the next one or
    // two lines; they belong to the header.
    if (forward_seen && recipient_seen) {
      std::optional<std::string> extra = ReadTextLine(text, pos);
      // These lines are consumed without looking for a keyword, even when they have no colon; the
      // second is read only if the first is non-empty. Both flags are then reset, so a further
      // forward needs a new pair.
      if (extra && !extra->empty()) ReadTextLine(text, pos);
      body = *pos;
      forward_seen = recipient_seen = false;
    }
  }
  *pos = body;
}

void HeaderFromTo(std::string_view text, std::size_t* pos, std::string* from,
                  std::size_t from_max, std::string* to, std::size_t to_max) {
  HeaderFields fields;
  ParseHeaderLines(text, pos, &fields);
  *from = Left(fields.HdrVon, from_max);
  *to = Left(fields.HdrAn, to_max);
}

std::string DateStampText(Clock& clock) {
  const DateTime now = clock.Now();
  const std::uint16_t day = DayNumberOf(now.year, now.month, now.day);
  std::string stamp = " (" + DayName2(day) + ", " + DateTextOf(now) + " " +
                      TimeTextOf(now).substr(0, 5) + ")";
  return Left(stamp, 80);
}

int FindBoxLoose(std::string* name, std::size_t max_len, const BoxNameLookup& box_name,
                 int own_box) {
  int found = 0;
  // The search runs from 255 downward, so among boxes with equal names the highest number wins.
  for (int b = 255; b >= 1 && found == 0; --b) {
    const std::string n = box_name(b);
    if (!n.empty() && n == *name) found = b;
  }
  // The loose pass runs only when no exact name matched, so an exact match always takes priority.
  if (found == 0) {
    const std::string wanted = LooseForm(*name);
    for (int b = 255; b >= 1 && found == 0; --b) {
      const std::string n = box_name(b);
      if (!n.empty() && LooseForm(n) == wanted) found = b;
    }
  }
  // The box's stored name replaces *name, so a loose match comes back in the box's own spelling.
  if (found != 0) *name = found == own_box ? std::string() : Left(box_name(found), max_len);
  return found;
}

}  // namespace tolvara
