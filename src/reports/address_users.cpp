// Finding a local user by name: NameMatches and FindLocalUser.
#include <algorithm>

#include "msgbase/message_base.h"
#include "msgbase/records.h"
#include "reports/address.h"
#include "support/strings.h"
#include "util/grouplist.h"

namespace tolvara {

namespace {

// Cap applied to both name words in FindLocalUser before any comparison, so longer inputs are
// matched on their first 128 characters only.
constexpr std::size_t kNameMax = 128;

// The two letters an umlaut (CP437) is written with, nullptr for other bytes.
const char* UmlautPair(char c) {
  switch (static_cast<unsigned char>(c)) {
    case 0x84: case 0x8E: return "AE";  // ä Ä
    case 0x94: case 0x99: return "OE";  // ö Ö
    case 0x81: case 0x9A: return "UE";  // ü Ü
    case 0xE1: return "SS";             // ß
    default: return nullptr;
  }
}

// Exact, case-sensitive comparison against each entry of kReservedNames; FindLocalUser asks it
// only when a single name word was given.
bool IsReservedName(std::string_view name) {
  return std::any_of(kReservedNames.begin(), kReservedNames.end(),
                     [&](const char* r) { return name == r; });
}

}  // namespace

// Walks both names with one index each, comparing bytes case-sensitively. An umlaut byte on one
// side matches its two-letter pair on the other, so one stored umlaut consumes two given
// characters, and the other way round. A final "." in the given name matches whatever of the
// stored name is left.
bool NameMatches(std::string_view stored, std::string_view given) {
  std::size_t i = 0;
  std::size_t j = 0;
  // A given name that stops at its last character, a ".", abbreviates the rest.
  auto abbreviation_ends_here = [&] { return j + 1 == given.size() && given[j] == '.'; };
  for (;;) {
    // The stored name is used up: it matches if the given name is used up too, or only its final
    // "." is left. For example, stored "KARL" and given "KARL." match.
    if (i == stored.size()) return j == given.size() || abbreviation_ends_here();
    // The given name ran out first without a "." to abbreviate the rest, so it is too short to
    // match.
    if (j == given.size()) return false;
    if (stored[i] == given[j]) {
      ++i;
      ++j;
      continue;
    }
    if (const char* pair = UmlautPair(stored[i])) {
      if (given.substr(j, 2) == pair) {
        ++i;
        j += 2;
        continue;
      }
      // The umlaut's pair is not there, so the names differ at this point; only an abbreviating
      // "." can still make them match.
      return abbreviation_ends_here();
    }
    if (const char* pair = UmlautPair(given[j])) {
      if (stored.substr(i, 2) != pair) return false;
      i += 2;
      ++j;
      continue;
    }
    // Plain mismatch. Stored "KARL" and given "K." reach i=1, j=1, where '.' is the last given
    // character, so this returns true.
    return abbreviation_ends_here();
  }
}

LocalUser FindLocalUser(std::string_view first_name, std::string_view surname,
                        const UserEntryLookup& users, const GroupList& groups) {
  std::string f(first_name.substr(0, kNameMax));
  std::string n(surname.substr(0, kNameMax));
  const LocalUser sysop{kUserSystem, kUserFound};
  // With a single word, a reserved name means the sysop. Any other word becomes the surname, and
  // the first name "." matches every stored first name, even an empty one.
  if (n.empty()) {
    if (IsReservedName(f)) return sysop;
    n = f;
    f = ".";
  }
  if (f == "SYSOP") return sysop;
  // "CHEF <group>" looks up the group owner among groups 1..count(). Empty group names are
  // skipped; no match yields kGroupUnknown.
  if (f == "CHEF") {
    for (int g = 1; g <= groups.count(); ++g) {
      const std::string name = groups.Name(g);
      if (!name.empty() && SameName(name, n)) return {groups.Owner(g), kUserFound};
    }
    return {0, kGroupUnknown};
  }
  // Names of at most two characters in total, such as "A" "B", are rejected before any user entry
  // is read.
  if (f.size() + n.size() <= 2) return {0, kUserUnknown};

  // A name ending in "." may fit several users, so the scan keeps going and counts them. An exact
  // name takes the first match.
  const bool abbreviated = (!f.empty() && f.back() == '.') || (!n.empty() && n.back() == '.');
  int fitting = 0;
  int last = 0;
  int preferred = 0;
  // Entries are read with nr = 1, 2, … until the lookup yields none, so the entry numbers must be
  // contiguous.
  for (int nr = 1;; ++nr) {
    const std::optional<UserIndexEntry> e = users(nr);
    if (!e) break;
    if (e->status == 'X') continue;  // deleted user
    if (!NameMatches(e->surname, n) || !NameMatches(e->first_name, f)) continue;
    ++fitting;
    last = nr;
    // Without an abbreviation, the first match ends the scan with fitting = 1.
    if (!abbreviated) break;
    // A status 'S' user among abbreviated matches ends the scan and is chosen, even after other
    // matches.
    if (e->status == 'S') {
      preferred = nr;
      break;
    }
  }
  if (fitting == 0) return {0, kUserUnknown};
  if (fitting < 2) return {static_cast<std::int16_t>(last), kUserFound};
  if (preferred != 0) return {static_cast<std::int16_t>(preferred), kUserFound};
  // Two or more abbreviated matches and no 'S' user among them: the name is ambiguous.
  return {0, kUserNotUnique};
}

// Adapts the message base's GetUserEntry to the lookup form that the other overload scans.
LocalUser FindLocalUser(std::string_view first_name, std::string_view surname,
                        MessageBase& base, const GroupList& groups) {
  return FindLocalUser(
      first_name, surname, [&base](int nr) { return base.GetUserEntry(nr); }, groups);
}

}  // namespace tolvara
