// Readable printouts of TL-MSG.DAT, TL-GRU.DAT and TL-TIM.DAT.
#include "log/statistics_print.h"

#include <algorithm>
#include <cctype>

#include "log/statistics.h"
#include "log/statistics_records.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

// Pads on the left up to `width`, so numbers line up on the right; a string that is already as
// long as `width` or longer comes back unchanged and is never cut. For example, Right("7", 3)
// gives "  7".
std::string Right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The mirror of Right: pads on the right, and never cuts a longer string.
std::string Left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The date from DateTextOfDay followed by the raw day number, so a printout can be matched against
// the stored value.
std::string DayText(std::uint16_t day) {
  return DateTextOfDay(day) + " (Tag " + std::to_string(day) + ")";
}

// The name is added only when a lookup is given, the box is not 0, and the lookup returns a
// non-empty name. Otherwise the bare number stands alone.
std::string BoxText(std::uint8_t box, const StatsBoxName& name) {
  std::string s = std::to_string(box);
  if (name && box != 0) {
    std::string n = name(box);
    if (!n.empty()) s += " (" + n + ")";
  }
  return s;
}

// Looks only at the first `links` rows and columns of the area. Cells beyond the record's link
// count do not keep a block from being skipped.
bool BlockEmpty(const MessageStatsRecord& r, int area, int links) {
  for (int f = 0; f < links; ++f)
    for (int t = 0; t < links; ++t)
      if (r.cell(area, f, t).count != 0 || r.cell(area, f, t).bytes != 0) return false;
  return true;
}

// A time of 0 means the event was never noted. Values outside 0..86399 are not a time of day, so
// they are shown as raw seconds instead of going to SecondsText.
std::string TimeOrDash(std::int32_t t) {
  if (t == 0) return "-";
  if (t < 0 || t >= 86400) return std::to_string(t) + " s";
  return SecondsText(t);
}

}  // namespace

// Only the part after the last '/' or '\' counts, and it is compared in upper case. For example,
// "x/tl-gru.dat" gives kGroups. Every other name, including the ".$$$" temp files, is kUnknown.
StatsFileKind StatsFileKindOf(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (base == kMessageStatsFile) return StatsFileKind::kMessages;
  if (base == kGroupStatsFile) return StatsFileKind::kGroups;
  if (base == kNightStatsFile) return StatsFileKind::kNight;
  return StatsFileKind::kUnknown;
}

// Turns the two bytes into "major.minor", with the minor part padded to two digits: bytes 2 and 5
// give "2.05", and bytes 2 and 12 give "2.12". Any other length gives "?".
std::string VersionBytesText(std::string_view bytes) {
  if (bytes.size() != 2) return "?";
  std::string minor = std::to_string(static_cast<unsigned char>(bytes[1]));
  if (minor.size() < 2) minor = "0" + minor;
  return std::to_string(static_cast<unsigned char>(bytes[0])) + "." + minor;
}

// Entries are taken from MessageStatsReader until Next fails. The closing count therefore covers
// only the entries read before the end or the first damage.
std::vector<std::string> PrintMessageStatsFile(std::span<const std::uint8_t> data,
                                               const StatsBoxName& box_name) {
  std::vector<std::string> out;
  out.push_back(std::string(kMessageStatsFile) + ": " + std::to_string(data.size()) + " Bytes");
  MessageStatsReader reader(data);
  MessageStatsEntry e;
  std::size_t n = 0;
  while (reader.Next(&e)) {
    ++n;
    MessageStatsRecord r = DecodeMessageStats(e.record);
    // A record of an earlier layout may claim more links than it holds.
    const int links = std::min<int>(r.link_count, static_cast<int>(kStatLinks) - 1) + 1;
    out.push_back("");
    std::string head = "Eintrag " + std::to_string(n) + ": " + DayText(r.day) + ", " +
                       std::to_string(r.link_count) + " Links";
    // Any stored length other than the current layout size is flagged as an older form.
    if (e.length != MessageStatsLayout::kSize)
      head += ", " + std::to_string(e.length) + " Bytes (" + Cp("ältere Form") + ")";
    out.push_back(head);
    std::vector<MatrixLink> cols;
    std::string boxes = "  Boxen:";
    for (int l = 0; l < links; ++l) {
      std::string number = r.link_boxes[static_cast<std::size_t>(l)];
      std::string title = number;
      // The stored box is text. A name is looked up only for 1 to 3 digits with a value of 1..255.
      // Otherwise the text itself becomes the column title, and an empty one becomes "#" plus the
      // link index.
      if (box_name && !number.empty() && number.size() <= 3 &&
          std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int b = std::stoi(number);
        if (b >= 1 && b <= 255) {
          std::string nm = box_name(static_cast<std::uint8_t>(b));
          if (!nm.empty()) title = nm;
        }
      }
      if (title.empty()) title = "#" + std::to_string(l);
      boxes += " " + std::to_string(l) + "=" + (number.empty() ? "-" : number);
      // The title appears in parentheses only when it differs from the stored text.
      if (title != number) boxes += "(" + title + ")";
      cols.push_back({l, title});
    }
    out.push_back(boxes);
    bool any = false;
    for (int area : {kAreaPublic, kAreaPersonal}) {
      if (BlockEmpty(r, area, links)) continue;
      any = true;
      for (bool bytes : {false, true})
        for (std::string& line : FormatMatrixBlock(r, area, bytes, cols))
          out.push_back(line.empty() ? line : "  " + line);
    }
    if (!any) out.push_back("  (keine Mitteilungen)");
  }
  out.push_back("");
  // The notice follows the printed entries. It gives the byte offset and whether the entry was cut
  // off or claimed a length that is too large.
  if (reader.state() == MessageStatsReader::State::kDamaged) {
    out.push_back(std::string(kMessageStatsFile) + " defekt ab Byte " +
                  std::to_string(reader.damage_offset()) +
                  (reader.damage_is_truncation() ? ": Eintrag abgeschnitten"
                                                 : Cp(": Länge 2760 oder mehr")));
  }
  out.push_back(std::to_string(n) + Cp(" Einträge"));
  return out;
}

std::vector<std::string> PrintGroupStatsFile(std::span<const std::uint8_t> data) {
  constexpr std::size_t kSize = GroupStatsLayout::kSize;
  std::vector<std::string> out;
  out.push_back(std::string(kGroupStatsFile) + ": " + std::to_string(data.size()) + " Bytes");
  // Only whole records are read, and the loop stops at the first one that fails to decode. The
  // "Tage" line still reports the number of whole records in the data.
  const std::size_t records = data.size() / kSize;
  for (std::size_t i = 0; i < records; ++i) {
    auto r = DecodeGroupStats(data.subspan(i * kSize, kSize));
    if (!r) break;
    // The day's totals over all net groups are kept in 64 bits.
    std::uint64_t count = 0, bytes = 0;
    for (const GroupStatCell& c : r->groups) {
      count += c.count;
      bytes += c.bytes;
    }
    out.push_back("");
    out.push_back(DayText(r->day) + ": " + std::to_string(count) + " Mitteilungen, " +
                  std::to_string(bytes) + " Bytes");
    for (std::size_t g = 0; g < kStatNetGroups; ++g) {
      const GroupStatCell& c = r->groups[g];
      if (c.count == 0 && c.bytes == 0) continue;
      out.push_back("  Netzgruppe " + Right(std::to_string(g), 3) + ": " +
                    Right(std::to_string(c.count), 6) + " Mitteilungen, " +
                    Right(std::to_string(c.bytes), 10) + " Bytes");
    }
  }
  out.push_back("");
  // Bytes left over that are fewer than one record are reported as a cut-off record.
  if (std::size_t rest = data.size() % kSize)
    out.push_back(std::to_string(rest) + " Bytes Rest am Ende (abgeschnittener Satz)");
  out.push_back(std::to_string(records) + " Tage");
  return out;
}

// Uses the same fixed-record scheme as the group file. Each event gets one line, with its label
// padded to 24 characters.
std::vector<std::string> PrintNightStatsFile(std::span<const std::uint8_t> data,
                                             const StatsBoxName& box_name) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  std::vector<std::string> out;
  out.push_back(std::string(kNightStatsFile) + ": " + std::to_string(data.size()) + " Bytes");
  const std::size_t records = data.size() / kSize;
  for (std::size_t i = 0; i < records; ++i) {
    auto r = DecodeNightStats(data.subspan(i * kSize, kSize));
    if (!r) break;
    out.push_back("");
    out.push_back("Box " + BoxText(r->box, box_name) + ", " + DayText(r->day) + ", Uplink " +
                  BoxText(r->uplink_box, box_name) + ", Version " + VersionBytesText(r->version));
    for (std::size_t e = 0; e < kNightEvents; ++e) {
      auto ev = static_cast<NightEvent>(e);
      out.push_back("  " + Left(NightEventLabel(ev), 24) + " " + TimeOrDash(r->time(ev)));
    }
    out.push_back("  Vom Uplink empfangen     " + std::to_string(r->uplink_blocks) + " Blocks, " +
                  std::to_string(r->uplink_cps) + " cps");
  }
  out.push_back("");
  if (std::size_t rest = data.size() % kSize)
    out.push_back(std::to_string(rest) + " Bytes Rest am Ende (abgeschnittener Satz)");
  out.push_back(std::to_string(records) + Cp(" Sätze"));
  return out;
}

std::vector<std::string> PrintStatsFile(StatsFileKind kind, std::span<const std::uint8_t> data,
                                        const StatsBoxName& box_name) {
  // An unknown kind prints a single line naming the three expected files.
  switch (kind) {
    case StatsFileKind::kMessages: return PrintMessageStatsFile(data, box_name);
    case StatsFileKind::kGroups: return PrintGroupStatsFile(data);
    case StatsFileKind::kNight: return PrintNightStatsFile(data, box_name);
    case StatsFileKind::kUnknown: break;
  }
  return {"Unbekannte Statistik-Datei (erwartet TL-MSG.DAT, TL-GRU.DAT oder TL-TIM.DAT)"};
}

}  // namespace tolvara
