// Address resolution: box parts through box names, alias names and the
// network's address table; TL-ALIAS.DAT.
#include "reports/address.h"

#include <algorithm>

#include "config/config.h"
#include "config/dir_util.h"
#include "config/file_io.h"
#include "netdef/net_definition.h"
#include "support/strings.h"
#include "util/coding.h"
#include "util/header_lines.h"

namespace tolvara {

namespace {

// Every round of the box-part resolution either returns or shortens the part,
// except an alias that names a box whose name is itself an alias. A sane table
// never needs more rounds than this; a looping one must not hang the run.
constexpr int kMaxResolveRounds = 32;

std::string NotFoundText(std::string_view what, std::string_view name) {
  return std::string(what) + " \"" + std::string(name) + "\" nicht gefunden";
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

std::array<std::uint8_t, AliasRecord::kSize> AliasRecord::Encode() const {
  std::array<std::uint8_t, kSize> out{};
  out[kOffBox] = box;
  EncodeShortStr(out.data() + kOffName, kNameField, name);
  return out;
}

bool AliasRecord::Decode(std::span<const std::uint8_t> src, AliasRecord* out) {
  if (src.size() < kSize) return false;
  out->box = src[kOffBox];
  out->name = DecodeShortStr(src.data() + kOffName, kNameField);
  return true;
}

AddressParts SplitAddress(std::string_view address) {
  AddressParts parts;
  std::string rest = UpCase(address);
  std::size_t at = rest.rfind('@');
  if (at == std::string::npos) at = rest.rfind('%');
  if (at != std::string::npos) {
    parts.box_part = Trim(std::string_view(rest).substr(at + 1));
    rest.resize(at);
  }
  rest = Trim(rest);
  // Only a rest of exactly two characters, counted after trimming, is read as initials: "HM"
  // becomes "H. M." and then splits at the blank into "H." and "M.".
  if (rest.size() == 2) rest = std::string{rest[0], '.', ' ', rest[1], '.'};
  std::size_t cut = rest.find(' ');
  if (cut == std::string::npos) cut = rest.find('_');
  if (cut != std::string::npos) {
    parts.first_name = rest.substr(0, cut);
    parts.surname = TrimLeft(std::string_view(rest).substr(cut + 1));
  } else if (std::size_t dot = rest.find('.'); dot != std::string::npos) {
    parts.first_name = rest.substr(0, dot + 1);
    parts.surname = TrimLeft(std::string_view(rest).substr(dot + 1));
  } else {
    parts.first_name = rest;
  }
  return parts;
}

Addresses::Addresses(const NetDefinition& net, LineSink log_write, LineSink log_line)
    : net_(net), log_write_(std::move(log_write)), log_line_(std::move(log_line)) {}

// The settings must be stored before LoadAliases, which reads use_alias from them.
void Addresses::Start(Config& config, IoErrors& io, const std::string& tolvara_path) {
  AddressSettings s;
  s.use_alias = config.ReadBoolean("UseVuskAlias", false);
  s.domain_suffix = config.ReadString("NetzDomain", kDomainSuffixMax, "");
  SetSettings(s);
  LoadAliases(io, tolvara_path);
}

void Addresses::SetSettings(const AddressSettings& settings) {
  settings_ = settings;
  // The suffix is kept upper case because ResolveBoxPart compares it against the upper-cased box
  // part.
  settings_.domain_suffix = UpCase(Left(Trim(settings_.domain_suffix), kDomainSuffixMax));
}

void Addresses::LoadAliases(IoErrors& io, const std::string& tolvara_path) {
  // The aliases are cleared first, so a reload with UseVuskAlias off, or with the file gone,
  // leaves none.
  aliases_.clear();
  if (!settings_.use_alias) return;
  const std::string path = tolvara_path + kAliasFileName;
  if (!FindEntryNoCase(path)) return;  // no file: no aliases
  File f(io);
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  if (!io.ReportIO(f.OpenChecked(path) && f.Size(&size))) return;
  // The read is capped at 255 records of 52 bytes each, 13260 bytes; anything past that is never
  // read.
  size = std::min<std::uint64_t>(size, AliasRecord::kSize * AliasRecord::kMaxRecords);
  bytes.resize(static_cast<std::size_t>(size));
  if (!io.ReportIO(f.ReadExact(bytes.data(), bytes.size()))) return;
  f.Close();
  // Only whole records are taken: a 110-byte file yields two records, and the last 6 bytes are
  // dropped.
  for (std::size_t off = 0; off + AliasRecord::kSize <= bytes.size(); off += AliasRecord::kSize) {
    AliasRecord r;
    AliasRecord::Decode(std::span(bytes).subspan(off, AliasRecord::kSize), &r);
    aliases_.push_back(std::move(r));
  }
  // This also catches a file shorter than one record, including an empty one.
  if (aliases_.empty()) {
    log_line_(std::string(kAliasFileName) + " ist defekt!\a");
    io.ReportIO(DeleteChecked(io, path));
  }
}

std::uint8_t Addresses::BoxByName(std::string* name) const {
  // The names are read from the net's box table on every call, so that table must be loaded by
  // then.
  const BoxNameLookup lookup = [this](int box) { return net_.BoxTable(box).name; };
  return static_cast<std::uint8_t>(FindBoxLoose(name, kShortStrMax, lookup, net_.OwnBox()));
}

Resolution Addresses::ResolveAddress(std::string_view address) {
  // The error is cleared up front so that a success leaves error_text() empty.
  error_.clear();
  Resolution r;
  const AddressParts parts = SplitAddress(address);
  if (parts.box_part.empty()) {
    r.box = net_.OwnBox();
    return r;
  }
  std::int16_t code = 0;
  r.box = ResolveBoxPart(parts.box_part, &code);
  // Only a non-positive code from ResolveBoxPart reaches the caller; that code is set only for a
  // gateway served here.
  r.code = code > 0 ? 0 : code;
  if (r.box == 0) log_write_("(" + error_ + ")");
  return r;
}

// Each round derives D from s and then ends, or rewrites s and goes on. The cases are tried in
// order: a plain name, a route with a dash, an alias, the address table.
std::uint8_t Addresses::ResolveBoxPart(std::string s, std::int16_t* code) {
  for (int round = 0; round < kMaxResolveRounds; ++round) {
    // D: the domain ending ("." to the end), or "@" + the word before a blank.
    const std::size_t blank = s.find(' ');
    std::string d;
    std::size_t d_start = 0;  // where D's text starts in s
    if (blank == std::string::npos) {
      const std::size_t dot = s.rfind('.');
      if (dot != std::string::npos) {
        d = s.substr(dot);
        d_start = dot;
      }
    } else {
      d = "@" + s.substr(0, blank);
    }

    if (d.empty()) {  // a plain name
      std::string name = s;
      const std::uint8_t box = BoxByName(&name);
      if (box == 0) error_ = NotFoundText("VUSK", s);
      return box;
    }

    if (const std::size_t dash = d.find('-'); dash != std::string::npos) {
      // "...-K2": the box after the dash; the own box is only a route suffix.
      const std::string x = d.substr(dash + 1);
      std::string name = x;
      const std::uint8_t e = BoxByName(&name);
      if (e == 0) {
        error_ = NotFoundText("VUSK", x);
        return 0;
      }
      if (e != net_.OwnBox()) return e;
      // For "X.HB-K2" with K2 the own box, D is ".HB-K2", and the text from the dash to the end is
      // cut, leaving "X.HB". With a blank, D carries an extra leading "@", so the dash lies at
      // dash - 1 in s and the cut stops at the blank.
      const std::size_t from = blank == std::string::npos ? d_start + dash : dash - 1;
      const std::size_t to = blank == std::string::npos ? s.size() : blank;
      s.erase(from, to - from);
      continue;
    }

    const auto alias = std::find_if(aliases_.begin(), aliases_.end(),
                                    [&](const AliasRecord& a) { return UpCase(a.name) == s; });
    if (alias != aliases_.end()) {
      // An alias for box 0 empties s, so the next round looks up the empty name.
      s = alias->box == 0 ? std::string() : net_.BoxTable(alias->box).name;
      continue;
    }

    // The address table: the longest fitting pattern wins, the first among equals.
    const bool in_network_domain =
        !settings_.domain_suffix.empty() && EndsWith(s, settings_.domain_suffix);
    const AddressEntry* best = nullptr;
    std::size_t best_len = 0;
    std::string best_pattern;
    for (int n = 1; n <= kAddressCount; ++n) {
      const AddressEntry& e = net_.AddressTable(n);
      if (e.code == 0) continue;
      const std::string p = UpCase(e.pattern);
      // ".*" counts as length 0 and fits every address, so any other fitting pattern beats it.
      const std::size_t len = p == ".*" ? 0 : p.size();
      bool fits;
      if (blank != std::string::npos) {
        fits = d == p;
      } else {
        const std::string t = Right(s, len);
        fits = t == p || "." + t == p || p == ".*";
      }
      // A fit no longer than the best so far is skipped; this keeps the first of equally long
      // patterns.
      if (!fits || (best != nullptr && len <= best_len)) continue;
      best = &e;
      best_len = len;
      best_pattern = p;
      // A gateway served here ends the search, unless the address lies inside
      // the network's own domain, where a longer entry may still strip it.
      if (e.code < -2 && !in_network_domain) break;
    }
    if (best == nullptr) {
      error_ = NotFoundText("Gateway", d);
      return 0;
    }
    // A positive code is a box number; one above kMaxBoxes is reported as an unknown gateway.
    if (best->code > 0) {
      if (best->code > kMaxBoxes) {
        error_ = NotFoundText("Gateway", d);
        return 0;
      }
      return static_cast<std::uint8_t>(best->code);
    }
    // Code -2 strips the matched ending and resolves again: "HB.VSK.DE" with ".VSK.DE" (7
    // characters) becomes "HB". A pattern not starting with "." or "@" clears s entirely, and the
    // min() keeps the cut within s.
    if (best->code == -2) {
      if (!best_pattern.empty() && (best_pattern[0] == '.' || best_pattern[0] == '@'))
        s.resize(s.size() - std::min(best_len, s.size()));
      else
        s.clear();
      continue;
    }
    *code = best->code;
    return net_.OwnBox();
  }
  // Reaching this point means the table loops; the error names the part as it stood after the last
  // round.
  error_ = NotFoundText("VUSK", s);
  return 0;
}

}  // namespace tolvara
