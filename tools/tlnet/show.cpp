// tlnet show: the three net definition files as text.
#include "show.h"

#include <algorithm>
#include <iomanip>
#include <memory>

#include "netdef/net_all_file.h"
#include "netdef/net_grp_file.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara::tlnet {

namespace {

std::string U(const std::string& cp437) { return Cp437ToUtf8(cp437); }

// Left-aligned in `width` columns of the UTF-8 text (umlauts count as one).
std::string Col(const std::string& cp437, std::size_t width) {
  // Pads by the CP437 length, one byte per character, because a UTF-8 umlaut takes more bytes but
  // only one column. For example, "Köln" is 4 CP437 bytes, so at width 8 it gets 4 spaces.
  std::string s = U(cp437);
  std::size_t n = cp437.size();
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Box 0 prints as "-". A number past box_count, or a box with no name, prints as "#" plus the
// number (for example "#7"), so a reference to nothing stays visible.
std::string BoxRef(const NetAllFile& f, int b) {
  if (b == 0) return "-";
  if (b > f.box_count || f.box(b).name.empty()) return "#" + std::to_string(b);
  return U(f.box(b).name);
}

// Prints the mismatch and returns true only when the image is longer than want. A long file is
// therefore still shown, while a short one stops the caller.
bool SizeOk(std::span<const std::uint8_t> image, std::size_t want, const char* what,
            std::ostream& out) {
  if (image.size() == want) return true;
  out << what << ": the file is " << image.size() << " bytes long, " << want
      << " were expected\n";
  return image.size() > want;  // longer: show what is there, after the warning
}

}  // namespace

// Prints the header, links, boxes, net groups, local-group mapping and address table in turn, then
// the range check. Returns true only when no value is out of range and the size is exact, so a
// too-long file still fails after being shown.
bool ShowNetAll(std::span<const std::uint8_t> image, std::ostream& out) {
  if (!SizeOk(image, net_all::kFileSize, "NET-ALL.DAT", out)) return false;
  auto f = std::make_unique<NetAllFile>();
  DecodeNetAll(image, f.get());
  const int own = f->own_box;
  out << "NET-ALL.DAT\n";
  out << "  BoxCount  " << int(f->box_count) << "\n";
  out << "  OwnBox    " << own << " (" << BoxRef(*f, own) << ")";
  // The level is read only for an own box inside the table.
  if (own != 0 && own <= kMaxBoxes) out << ", level " << int(f->box(own).level);
  out << "\n  LinkCount " << int(f->link_count) << "\n\n";

  out << "Links\n";
  // link_count is capped at kMaxLinks before indexing link_box, which is used from index 1.
  const int links = f->link_count > kMaxLinks ? kMaxLinks : f->link_count;
  for (int i = 1; i <= links; ++i) {
    int b = f->link_box[static_cast<std::size_t>(i)];
    out << "  " << std::setw(2) << i << "  " << Col(BoxRef(*f, b), 8);
    // Flags are printed only for a valid box number; any other entry shows just its reference.
    if (b >= 1 && b <= kMaxBoxes) {
      const BoxRecord& r = f->box(b);
      out << (r.is_uplink ? "  uplink" : "") << (r.is_downlink ? "  downlink" : "")
          << (r.link_off ? "  switched off" : "");
    }
    out << "\n";
  }
  if (links == 0) out << "  (none)\n";

  out << "\nBoxes\n";
  out << "   Nr  Name      Level  Up  Down  Link  Off  Route     Phone                   "
         "Long name\n";
  for (int b = 1; b <= f->box_count; ++b) {
    const BoxRecord& r = f->box(b);
    // A box with no name, no long name and no phone is skipped as unused.
    if (r.name.empty() && r.long_name.empty() && r.phone.empty()) continue;
    out << "  " << std::setw(3) << b << "  " << Col(r.name, 8) << "  " << std::setw(5)
        << int(r.level) << "  " << (r.is_uplink ? "x " : "- ") << "  "
        << (r.is_downlink ? "x   " : "-   ") << "  " << std::setw(4) << int(r.link_nr)
        << "  " << (r.link_off ? "x  " : "-  ") << "  " << Col(BoxRef(*f, r.route_box), 8)
        << "  " << Col(r.phone, 22) << "  " << U(r.long_name) << (b == own ? "  (own box)" : "")
        << "\n";
  }

  out << "\nNet groups (local group here; links carrying the group)\n";
  bool any = false;
  for (int g = 0; g < kNetGroupCount; ++g) {
    const NetGroupEntry& e = f->groups[static_cast<std::size_t>(g)];
    bool carried = false;
    // A group is listed if it has a local group, is carried on any link from 1 to kMaxLinks, or
    // has a name.
    for (int i = 1; i <= kMaxLinks; ++i) carried |= e.Carries(i);
    if (e.local_group == kNoGroup && !carried && e.name.empty()) continue;
    any = true;
    out << "  " << std::setw(3) << g << "  " << Col(e.name, 17) << "  local ";
    if (e.local_group == kNoGroup) out << "  -";
    else out << std::setw(3) << e.local_group;
    out << "  links";
    bool first = true;
    for (int i = 1; i <= kMaxLinks; ++i) {
      if (!e.Carries(i)) continue;
      out << (first ? " " : ", ") << i << " (" << BoxRef(*f, f->link_box[static_cast<std::size_t>(i)])
          << ")";
      first = false;
    }
    if (first) out << " -";
    out << "\n";
  }
  if (!any) out << "  (none)\n";

  out << "\nLocal groups that are net groups\n";
  any = false;
  for (int l = 0; l < kLocalGroupCount; ++l) {
    std::uint16_t g = f->group_of_local[static_cast<std::size_t>(l)];
    if (g == kNoGroup) continue;
    any = true;
    out << "  local " << std::setw(3) << l << "  ->  net group " << g << "\n";
  }
  if (!any) out << "  (none)\n";

  out << "\nAddress table\n";
  any = false;
  // Entries are numbered from 1, and code 0 marks an unused entry. A positive code is a box
  // number, -1 and -2 have fixed meanings, and any other negative code is printed as a user.
  for (int a = 1; a <= kAddressCount; ++a) {
    const AddressEntry& e = f->address(a);
    if (e.code == 0) continue;
    any = true;
    out << "  " << std::setw(3) << a << "  " << Col(e.pattern, 20) << "  " << std::setw(6)
        << e.code;
    if (e.code > 0) out << "  gateway at box " << BoxRef(*f, e.code);
    else if (e.code == -1) out << "  to the sysop here";
    else if (e.code == -2) out << "  strip the ending, resolve again";
    else out << "  gateway served here (user " << e.code << ")";
    out << "\n";
  }
  if (!any) out << "  (none)\n";

  // Runs after everything has been printed, so a refused file is still shown in full before its
  // problems.
  const std::vector<RangeProblem> problems = CheckNetAllRanges(*f);
  if (!problems.empty()) {
    out << "\nValues out of range (tolvara refuses this file)\n";
    for (const RangeProblem& p : problems)
      out << "  " << p.field << " = " << p.value << ", allowed " << p.low << ".." << p.high
          << "\n";
    return false;
  }
  return image.size() == net_all::kFileSize;
}

bool ShowNetGrp(std::span<const std::uint8_t> image, std::ostream& out) {
  // The image must be a non-empty whole number of records no longer than kFileSize. A 0-byte image
  // or one ending in a partial record is refused before any decoding.
  const bool whole = image.size() % net_grp::kRecordSize == 0 && !image.empty() &&
                     image.size() <= net_grp::kFileSize;
  if (!whole) {
    out << "NET-GRP.DAT: the file is " << image.size()
        << " bytes long; expected whole records of 256 bytes, at most 512\n";
    return false;
  }
  const std::size_t records = image.size() / net_grp::kRecordSize;
  out << "NET-GRP.DAT (" << records << " records)\n";
  bool ok = true, any = false;
  for (std::size_t n = 0; n < records; ++n) {
    std::span<const std::uint8_t, net_grp::kRecordSize> rec(
        image.data() + n * net_grp::kRecordSize, net_grp::kRecordSize);
    // The checksum is taken on the raw record before decoding. An unnamed record with a good sum
    // is skipped as unused, but a record with a bad sum is printed whatever its name.
    const bool sum_ok = NetGrpChecksumOk(rec);
    NetGrpRecord r = DecodeNetGrpRecord(rec);
    if (r.name.empty() && sum_ok) continue;
    any = true;
    // One bad checksum makes the whole result false, while printing continues for the other
    // records.
    ok &= sum_ok;
    out << "  " << std::setw(3) << n << "  " << U(r.name)
        << (sum_ok ? "" : "  ** checksum wrong **") << "\n";
    if (r.change_day != 0)
      out << "       changed " << DateTextOfDay(r.change_day) << " " << ClockText(r.change_minute)
          << " (day " << r.change_day << ")\n";
    if (!r.text.empty()) out << "       text    " << U(r.text) << "\n";
    if (!r.text2.empty()) out << "       text2   " << U(r.text2) << "\n";
    out << "       boxes  ";
    if (r.boxes.Empty()) out << " -";
    // Walks box numbers 0 to 255 and lists each one in the set, in ascending order.
    for (int b = 0; b <= 255; ++b)
      if (r.boxes.Contains(static_cast<std::uint8_t>(b))) out << " " << b;
    out << "\n";
  }
  if (!any) out << "  (no group in use)\n";
  return ok;
}

bool ShowBoxGrp(std::span<const std::uint8_t> image, std::ostream& out) {
  // Unlike NET-GRP.DAT, an empty image passes this check and ends with the all-empty note.
  if (image.size() % box_grp::kRecordSize != 0 || image.size() > box_grp::kFileSize) {
    out << "BOX-GRP.DAT: the file is " << image.size()
        << " bytes long; expected whole records of 64 bytes, at most 255\n";
    return false;
  }
  const std::size_t records = image.size() / box_grp::kRecordSize;
  out << "BOX-GRP.DAT (" << records << " records)\n";
  bool any = false;
  for (std::size_t n = 0; n < records; ++n) {
    BoxGrpBytes r;
    // Each record is copied into a BoxGrpBytes array for BoxGrpHas. Records are counted from 0 but
    // printed as box n + 1.
    std::copy_n(image.data() + n * box_grp::kRecordSize, box_grp::kRecordSize, r.begin());
    std::string groups;
    for (int g = 0; g < net_grp::kRecordCount; ++g)
      if (BoxGrpHas(r, g)) groups += " " + std::to_string(g);
    if (groups.empty()) continue;
    any = true;
    out << "  box " << std::setw(3) << n + 1 << ": net groups" << groups << "\n";
  }
  if (!any) out << "  (all records empty)\n";
  // Any correctly sized file returns true; the record contents are only printed, not checked.
  return true;
}

}  // namespace tolvara::tlnet
