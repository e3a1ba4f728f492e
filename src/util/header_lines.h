// The header lines of a message text: "keyword: value" lines (VON, AN, MID, ...)
// ended by carriage returns, then an empty line, then the body; the text ends with
// the byte 26. ParseHeaderLines reads them in one pass and tells where the body
// begins; DateStampText forms the date stamp put behind sender lines the program
// writes; FindBoxLoose finds a box by a loosely written name.
//
// All texts are CP437. A text is handed over as a view of its bytes: the end of
// the view counts like a byte 26, so no routine here reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;

inline constexpr char kCR = '\r';
inline constexpr char kEndOfText = '\x1a';

struct HeaderFields {
  std::string HdrVon;   // the first VON or KOPIERT VON, without its date stamp
  std::string HdrAn;    // the first AN
  std::string HdrMid;   // MID; "<...>" taken without the brackets
  std::string HdrRid;   // RID; same
  std::string HdrBox;
  std::string HdrName;
  std::string HdrWg;    // WG.
  std::string HdrGate;
  std::string HdrMime;
  std::string HdrAbs;   // ABS.
  std::string HdrFUp;   // F-UP
  std::string HdrAntw;
  std::uint16_t HdrVonDay = 0;     // the first date stamp of a sender line
  std::uint16_t HdrVonMinute = 0;
};

// ReadTextLine: the bytes from *pos up to the next CR or byte 26, at most 255
// characters; at most 300 bytes are examined. *pos moves past the CR (or past the
// 300 examined bytes of an overlong line), never past a 26. nullopt, the empty-text
// marker, when *pos stands on a 26 or at the end of the text.
std::optional<std::string> ReadTextLine(std::string_view text, std::size_t* pos);

// ParseHeaderLines: reads the header lines from *pos; afterwards *pos is where
// the body starts.
void ParseHeaderLines(std::string_view text, std::size_t* pos, HeaderFields* fields);

// The longest sender or recipient address routing and export work with: an
// address must resolve alike on every path.
inline constexpr std::size_t kHeaderAddressMax = 128;

// HeaderFromTo: ParseHeaderLines, then sender and recipient cut to their maxima.
void HeaderFromTo(std::string_view text, std::size_t* pos, std::string* from,
                  std::size_t from_max, std::string* to, std::size_t to_max);

// " (Mo, 12.03.97 18:32)": the date stamp for now, blank in front.
std::string DateStampText(Clock& clock);

// The name of a box (1..255), empty for a number no box has.
using BoxNameLookup = std::function<std::string(int box)>;

// FindBoxLoose: boxes 255 down to 1 are searched for the exact name, then for
// the same name with umlauts spelt out and upper-cased (16 characters at most).
// A found box's name replaces *name (cut to max_len), or "" for the own box; the
// result is its number. 0 and *name unchanged when no box fits.
int FindBoxLoose(std::string* name, std::size_t max_len, const BoxNameLookup& box_name,
                 int own_box);

}  // namespace tolvara
