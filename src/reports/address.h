// Addresses of personal mail: the free-text "An" line ("Karl Weber @ HB",
// "k.weber@hb.vsk.de", "Chef Computer") turned into the box the message must go
// to and, for this box, into a local user.
//
//   SplitAddress    first name, surname and box part of an address
//   ResolveAddress  the box part through the box names, the alias names of
//                   TL-ALIAS.DAT and the network's address table (gateways,
//                   domain endings that are stripped, gateways served here)
//   BoxByName       a box by its name, exactly or with umlauts spelt out
//   FindLocalUser   a user of this box by name (abbreviations, umlauts written
//                   as two letters, preferred 'S' users, reserved names, CHEF)
//
// Texts are CP437. docs/addresses.md describes the rules with examples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

class Config;
class GroupList;
class IoErrors;
class MessageBase;
class NetDefinition;
struct UserIndexEntry;

inline constexpr const char* kAliasFileName = "TL-ALIAS.DAT";

// A record of TL-ALIAS.DAT, 52 bytes:
//   0  1  box number
//   1 51  alias name, length-prefixed, at most 50 characters, upper case
struct AliasRecord {
  static constexpr std::size_t kSize = 52;
  static constexpr std::size_t kOffBox = 0;
  static constexpr std::size_t kOffName = 1;
  static constexpr std::size_t kNameField = 51;  // 50 characters
  static constexpr std::size_t kMaxRecords = 255;

  std::uint8_t box = 0;
  std::string name;

  std::array<std::uint8_t, kSize> Encode() const;
  // False (and *out untouched) when fewer than kSize bytes are given.
  static bool Decode(std::span<const std::uint8_t> src, AliasRecord* out);
  bool operator==(const AliasRecord&) const = default;
};

// The parts of an address, upper-cased.
struct AddressParts {
  std::string first_name;
  std::string surname;
  std::string box_part;  // after the last "@" (or "%"), trimmed; "" when none
  bool operator==(const AddressParts&) const = default;
};

// SplitAddress: upper case; the box part after the last "@" (else the last
// "%"); the rest trimmed, two letters "HM" taken as the initials "H. M.", split
// at the first blank (else the first "_", else after the first ".").
AddressParts SplitAddress(std::string_view address);

// What ResolveAddress found.
struct Resolution {
  std::uint8_t box = 0;   // 0: not resolvable (error_text() says why)
  std::int16_t code = 0;  // a gateway served here: the recipient's user number
                          // (-1 the sysop); 0 otherwise
};

// The recipient names that always mean the sysop when given without a surname.
inline constexpr std::array<const char*, 11> kReservedNames = {
    "SYSOP", "POSTMASTER", "TOLVARA", "TLCONFIG", "VUSK", "ROOT",
    "RMAIL", "NEWS",       "UUCP",    "NEWSMASTER", "USENET"};

// FindLocalUser's status.
enum LocalUserStatus : int {
  kUserFound = 0,      // user number valid (-1: the sysop)
  kUserUnknown = 1,    // no such user
  kUserNotUnique = 2,  // an abbreviation fits several users, none preferred
  kGroupUnknown = 3,   // CHEF of a group that does not exist
};

struct LocalUser {
  std::int16_t user = 0;
  int status = kUserUnknown;
  bool operator==(const LocalUser&) const = default;
};

// NameMatches: a stored name against a given (upper-case) name; an umlaut on
// either side matches its two letters on the other, and a given name ending in
// "." matches every stored name it abbreviates ("MUST." fits "MUSTERMANN").
bool NameMatches(std::string_view stored, std::string_view given);

// A user's index entry by number (1, 2, ...), nullopt past the last user.
using UserEntryLookup = std::function<std::optional<UserIndexEntry>(int user_nr)>;

// FindLocalUser (first name, surname), both as SplitAddress gives them. Deleted
// users ('X') never fit. CHEF + group name finds the group's owner.
LocalUser FindLocalUser(std::string_view first_name, std::string_view surname,
                        const UserEntryLookup& users, const GroupList& groups);
// The same on the message base's user index (or MUSER.DAT).
LocalUser FindLocalUser(std::string_view first_name, std::string_view surname,
                        MessageBase& base, const GroupList& groups);

// Settings of the address module.
struct AddressSettings {
  bool use_alias = false;     // UseVuskAlias: read TL-ALIAS.DAT at start-up
  std::string domain_suffix;  // NetzDomain: the network's Internet domain
                              // ending, upper case, at most 8 characters; "" none
};

class Addresses {
 public:
  using LineSink = std::function<void(std::string_view)>;

  static constexpr std::size_t kDomainSuffixMax = 8;

  // `net` is the box table and address table (loaded later than this module
  // starts; it must be loaded before the first ResolveAddress or BoxByName).
  // `log_write` receives pieces of the current log line, `log_line` whole lines.
  Addresses(const NetDefinition& net, LineSink log_write, LineSink log_line);

  // Start-up (the caller has named the module): reads UseVuskAlias and
  // NetzDomain, then LoadAliases from `tolvara_path` (ending in "/").
  void Start(Config& config, IoErrors& io, const std::string& tolvara_path);
  void SetSettings(const AddressSettings& settings);
  const AddressSettings& settings() const { return settings_; }

  // LoadAliases: nothing unless UseVuskAlias. A missing file means no aliases; a
  // file without a single record is logged as defective and deleted. At most
  // 255 records are taken; a cut record at the end is ignored.
  void LoadAliases(IoErrors& io, const std::string& tolvara_path);
  void SetAliases(std::vector<AliasRecord> aliases) { aliases_ = std::move(aliases); }
  const std::vector<AliasRecord>& aliases() const { return aliases_; }
  // Program end.
  void ReleaseAliases() { aliases_.clear(); }

  // ResolveAddress: the box a message to `address` must go to (the own box for
  // a recipient here), 0 when it cannot be resolved; then the log shows
  // "(" error text ")".
  Resolution ResolveAddress(std::string_view address);

  // BoxByName: boxes 255 down to 1 by exact name, then with umlauts spelt out
  // and upper case (16 characters). A hit replaces *name by the box's exact
  // name, or by "" for the own box. 0 when no box fits.
  std::uint8_t BoxByName(std::string* name) const;

  // The last resolution failure ("" after a success).
  const std::string& error_text() const { return error_; }

 private:
  std::uint8_t ResolveBoxPart(std::string s, std::int16_t* code);

  const NetDefinition& net_;
  LineSink log_write_;
  LineSink log_line_;
  AddressSettings settings_;
  std::vector<AliasRecord> aliases_;
  std::string error_;
};

}  // namespace tolvara
