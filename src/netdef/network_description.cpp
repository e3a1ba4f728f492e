// Parsing a network description and deriving each box's view of the tree.
#include "netdef/network_description.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "platform/tls_line.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara {

namespace {

// Limits in bytes; texts that may hold other characters are measured after conversion to CP437, so
// each character counts once.
constexpr std::size_t kMaxNameLen = 8;
constexpr std::size_t kMaxLongNameLen = 30;
constexpr std::size_t kMaxPhoneLen = 22;
constexpr std::size_t kMaxGroupNameLen = 40;
constexpr std::size_t kMaxGroupTextLen = 65;
constexpr std::size_t kMaxPatternLen = 20;
constexpr int kMaxNetGroup = 510;   // 511 means "no net group"
constexpr int kMaxLocalGroup = 510; // 511 means "not carried here"

// eq lets KEY=VALUE tokens be split without a second search; an '=' inside quotes is not recorded,
// so a quoted "a=b" counts as plain text.
struct Token {
  std::string text;
  std::size_t eq = std::string::npos;  // position of the first unquoted '='
};

// line is the 1-based line of the description, used in every error message about the statement.
struct Statement {
  int line = 0;
  std::vector<Token> tokens;
};

// Splits a line into blank-separated tokens. Double quotes group blanks into a
// token; "" inside quotes is one quote. A '#' at the start of a token begins a
// comment. False (with *error) for an unterminated quote.
bool Tokenize(std::string_view line, std::vector<Token>* out, std::string* error) {
  // Example: netgrp 3 "Ab ""x""" text=y gives the tokens netgrp, 3, Ab "x" and text=y with eq 4.
  // Blanks include '\r', so lines ending in CRLF need no special care; a '#' inside a token is
  // ordinary text.
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n || line[i] == '#') break;
    Token t;
    bool in_quote = false;
    while (i < n) {
      char c = line[i];
      if (in_quote) {
        if (c == '"') {
          // A doubled quote becomes one quote character; a single quote only ends the quoted part,
          // so ab"c d"e is the one token abc de.
          if (i + 1 < n && line[i + 1] == '"') {
            t.text += '"';
            i += 2;
            continue;
          }
          in_quote = false;
        } else {
          t.text += c;
        }
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') break;
      if (c == '"') {
        in_quote = true;
      } else {
        // eq is an index into t.text, which holds quoted characters as well, so it always points
        // at the '=' within the token's own text.
        if (c == '=' && t.eq == std::string::npos) t.eq = t.text.size();
        t.text += c;
      }
      ++i;
    }
    // The tokens already pushed for this line stay in out, but the caller skips the whole line
    // after the error.
    if (in_quote) {
      *error = "unterminated quote";
      return false;
    }
    out->push_back(std::move(t));
  }
  return true;
}

// A leading '+' is skipped because from_chars does not accept it; trailing characters and values
// too large for long long both fail.
bool ParseInt(std::string_view s, long long* v) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *v);
  return ec == std::errc() && p == e;
}

// Only ASCII letters and digits count, so names are plain bytes and compare the same in every code
// page.
bool ValidBoxName(std::string_view name) {
  if (name.empty()) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

// ASCII-only upper case, used as the key of name_line_ so that names differing only in case count
// as duplicates.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Day number of a valid date in 1978..2099; 0 for anything else.
std::uint16_t CheckedDayNumber(int day, int month, int year) {
  // February has 29 days here; the next check drops 29 February in years not divisible by 4, which
  // within 1978..2099 is the exact leap-year rule since 2000 is a leap year and 2100 is out of
  // range.
  static constexpr int kMonthLen[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1978 || year > 2099 || month < 1 || month > 12 || day < 1) return 0;
  if (day > kMonthLen[month - 1] || (month == 2 && year % 4 != 0 && day > 28)) return 0;
  return DayNumberOf(year, month, day);
}

// "DD.MM.YY" or "DD.MM.YYYY" to a day number; 0 when invalid.
std::uint16_t ParseDate(std::string_view s) {
  std::size_t p1 = s.find('.');
  // Two dots are needed; "1.2" has no second one and gives 0.
  std::size_t p2 = p1 == std::string_view::npos ? p1 : s.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return 0;
  long long d, m, y;
  if (!ParseInt(s.substr(0, p1), &d) || !ParseInt(s.substr(p1 + 1, p2 - p1 - 1), &m) ||
      !ParseInt(s.substr(p2 + 1), &y))
    return 0;
  // The written length of the year decides: "01.02.85" gives 1985, "01.02.05" gives 2005, and a
  // three-digit year gives 0.
  std::size_t ylen = s.size() - p2 - 1;
  if (ylen == 2) y += y >= 80 ? 1900 : 2000;  // as the program reads dd.mm.yy
  else if (ylen != 4) return 0;
  return CheckedDayNumber(static_cast<int>(d), static_cast<int>(m), static_cast<int>(y));
}

// "HH:MM" to minutes of the day; -1 when invalid.
int ParseTime(std::string_view s) {
  std::size_t p = s.find(':');
  long long h, m;
  if (p == std::string_view::npos || !ParseInt(s.substr(0, p), &h) ||
      !ParseInt(s.substr(p + 1), &m) || h < 0 || h > 23 || m < 0 || m > 59)
    return -1;
  // Example: "07:30" gives 7 * 60 + 30 = 450.
  return static_cast<int>(h * 60 + m);
}

// Keeps empty elements: "a,,b" gives a, "" and b, and an empty string gives one empty element,
// because the loop also runs when start equals the size.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t c = s.find(',', start);
    if (c == std::string_view::npos) c = s.size();
    out.emplace_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

}  // namespace

// Collects the statements of a description and checks them in dependency order:
// boxes and the tree first (names may be used before the line that defines
// them), then everything that refers to boxes.
class DescriptionParser {
 public:
  // The error list belongs to the caller; the parser only appends to it.
  explicit DescriptionParser(std::vector<DescriptionError>* errors) : errors_(errors) {}

  // Lines are split at '\n'; a text ending in '\n' yields one more empty line, which is skipped.
  // Box lines are kept apart so that every box is known before any other statement is checked,
  // whatever their order in the text.
  std::optional<NetworkDescription> Run(std::string_view text) {
    std::vector<Statement> boxes, others;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      ++line_no;
      Statement st;
      st.line = line_no;
      std::string err;
      if (!Tokenize(line, &st.tokens, &err)) {
        // A line with bad quoting is reported and skipped; parsing goes on so that one run reports
        // every error.
        Error(line_no, err);
        continue;
      }
      if (st.tokens.empty()) continue;
      const std::string& kw = st.tokens[0].text;
      if (kw == "box") boxes.push_back(std::move(st));
      else if (kw == "linkoff" || kw == "netgroup" || kw == "netgrp" || kw == "address")
        others.push_back(std::move(st));
      else Error(line_no, "unknown statement '" + kw + "'");
    }
    for (const Statement& s : boxes) ParseBox(s);
    // Only reported when nothing else failed, since rejected box lines already explain why no box
    // is left.
    if (d_.boxes_.empty() && errors_->empty()) Error(0, "no boxes described");
    ResolveTree();
    // The other statements need a sound tree; without one they would only add
    // errors that follow from the first.
    if (tree_ok_) {
      for (const Statement& s : others) {
        const std::string& kw = s.tokens[0].text;
        if (kw == "linkoff") ParseLinkOff(s);
        else if (kw == "netgroup") ParseNetGroup(s);
        else if (kw == "netgrp") ParseNetGrp(s);
        else ParseAddress(s);
      }
    }
    if (!errors_->empty()) {
      std::stable_sort(errors_->begin(), errors_->end(),
                       [](const DescriptionError& a, const DescriptionError& b) {
                         return a.line < b.line;
                       });
      return std::nullopt;
    }
    // Sorted by number so the result does not depend on the order of the lines in the text.
    std::sort(d_.net_groups_.begin(), d_.net_groups_.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    std::sort(d_.net_grps_.begin(), d_.net_grps_.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    return std::move(d_);
  }

 private:
  void Error(int line, std::string msg) { errors_->push_back({line, std::move(msg)}); }

  // The counts include the keyword token itself.
  bool Fields(const Statement& s, std::size_t min, std::size_t max, const char* usage) {
    if (s.tokens.size() < min || s.tokens.size() > max) {
      Error(s.line, std::string("expected: ") + usage);
      return false;
    }
    return true;
  }

  // UTF-8 text as CP437; an error when a character has no CP437 form.
  std::string Cp437(const Statement& s, const std::string& utf8) {
    std::string cp = Utf8ToCp437(utf8);
    if (Cp437ToUtf8(cp) != utf8)
      Error(s.line, "'" + utf8 + "' holds a character that code page 437 does not have");
    return cp;
  }

  // A box named in a statement other than "box"; 0 (with an error) when unknown.
  std::uint8_t KnownBox(const Statement& s, const std::string& name) {
    std::uint8_t b = d_.FindBox(name);
    if (b == 0) Error(s.line, "unknown box '" + name + "'");
    return b;
  }

  // Every problem of the line is reported before returning, so one bad line can produce several
  // errors.
  void ParseBox(const Statement& s) {
    if (!Fields(s, 6, 7, "box NUMBER NAME PARENT PHONE LONG-NAME [key=SHA256:...]")) return;
    long long num;
    const std::string& name = s.tokens[2].text;
    bool ok = true;
    if (!ParseInt(s.tokens[1].text, &num) || num < 1 || num > kMaxBoxes) {
      Error(s.line, "box number '" + s.tokens[1].text + "' is not in 1..255");
      ok = false;
    } else if (auto it = number_line_.find(static_cast<int>(num)); it != number_line_.end()) {
      Error(s.line, "box number " + std::to_string(num) + " is used twice (first at line " +
                        std::to_string(it->second) + ")");
      ok = false;
    }
    if (name.size() > kMaxNameLen) {
      Error(s.line, "box name '" + name + "' is longer than 8 characters");
      ok = false;
    } else if (!ValidBoxName(name)) {
      Error(s.line, "box name '" + name +
                        "' must begin with a letter or digit and hold only letters, digits, "
                        "'-' and '_'");
      ok = false;
    } else if (auto it = name_line_.find(Upper(name)); it != name_line_.end()) {
      Error(s.line, "box name '" + name + "' is used twice (first at line " +
                        std::to_string(it->second) + ")");
      ok = false;
    }
    // Lengths are checked on the CP437 form, but messages quote the text as written.
    std::string phone = Cp437(s, s.tokens[4].text);
    std::string long_name = Cp437(s, s.tokens[5].text);
    if (phone.empty()) {
      Error(s.line, "empty phone number (write 0 for a box that is never dialled)");
      ok = false;
    } else if (phone.size() > kMaxPhoneLen) {
      Error(s.line, "phone number '" + s.tokens[4].text + "' is longer than 22 characters");
      ok = false;
    }
    if (long_name.size() > kMaxLongNameLen) {
      Error(s.line, "long name '" + s.tokens[5].text + "' is longer than 30 characters");
      ok = false;
    }
    std::string fingerprint;
    if (s.tokens.size() == 7) {
      const std::string& word = s.tokens[6].text;
      // rfind with position 0 is a prefix test for "key=".
      fingerprint = word.rfind("key=", 0) == 0 ? tls::NormaliseFingerprint(word.substr(4)) : "";
      if (fingerprint.empty()) {
        Error(s.line, "'" + word + "' is no key=SHA256:<64 hex digits>");
        ok = false;
      } else if (auto it = key_line_.find(fingerprint); it != key_line_.end()) {
        Error(s.line, "the key of box '" + name + "' is the key of another box (line " +
                          std::to_string(it->second) + "); every box has a key of its own");
        ok = false;
      } else {
        key_line_.emplace(fingerprint, s.line);
      }
    }
    if (!ok) {
      // Keep the name known so that references to it do not add follow-up errors.
      if (ValidBoxName(name) && name.size() <= kMaxNameLen) name_line_.emplace(Upper(name), s.line);
      // Any rejected box line marks the tree as unsound, so the other statements are not checked
      // at all.
      tree_ok_ = false;
      return;
    }
    number_line_.emplace(static_cast<int>(num), s.line);
    name_line_.emplace(Upper(name), s.line);
    NetworkDescription::Box b;
    b.number = static_cast<std::uint8_t>(num);
    b.name = name;
    b.phone = phone;
    b.long_name = long_name;
    b.fingerprint = fingerprint;
    b.line = s.line;
    d_.boxes_.push_back(b);
    // The parent is only a name here because it may be defined on a later line; parent_names_
    // stays parallel to d_.boxes_ because both are appended only here.
    parent_names_.push_back(s.tokens[3].text);
  }

  // Sorts the boxes by number, builds index_of_ for box(), then sets parents, looks for cycles and
  // checks the link count; later statements and every Build method depend on this layout.
  void ResolveTree() {
    // Order boxes by number, keeping each one's parent name alongside.
    std::vector<std::size_t> order(d_.boxes_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return d_.boxes_[a].number < d_.boxes_[b].number;
    });
    std::vector<NetworkDescription::Box> sorted;
    std::vector<std::string> parents;
    for (std::size_t i : order) {
      sorted.push_back(d_.boxes_[i]);
      parents.push_back(parent_names_[i]);
    }
    d_.boxes_ = std::move(sorted);
    // 256 entries, so every uint8_t number is a valid index; -1 marks a number without a box.
    d_.index_of_.assign(kMaxBoxes + 1, -1);
    for (std::size_t i = 0; i < d_.boxes_.size(); ++i)
      d_.index_of_[d_.boxes_[i].number] = static_cast<int>(i);
    // The highest box number, not the number of boxes: boxes 1, 2 and 7 give 7.
    d_.box_count_ = d_.boxes_.empty() ? 0 : d_.boxes_.back().number;

    const NetworkDescription::Box* root = nullptr;
    // Roots first in line order, so "second root" names the later line.
    std::vector<std::size_t> by_line(d_.boxes_.size());
    for (std::size_t i = 0; i < by_line.size(); ++i) by_line[i] = i;
    std::sort(by_line.begin(), by_line.end(),
              [&](std::size_t a, std::size_t b) { return d_.boxes_[a].line < d_.boxes_[b].line; });
    bool parents_ok = true;
    for (std::size_t i : by_line) {
      NetworkDescription::Box& b = d_.boxes_[i];
      const std::string& p = parents[i];
      if (p == "-") {
        if (root) {
          Error(b.line, "second root box " + b.name + " (the root is " + root->name +
                            ", line " + std::to_string(root->line) +
                            "); every other box needs a parent");
          parents_ok = false;
        } else {
          root = &b;
        }
        continue;
      }
      std::uint8_t pb = d_.FindBox(p);
      if (pb == 0) {
        // A parent whose own line was wrong has had its error already.
        if (!name_line_.count(Upper(p)))
          Error(b.line, "unknown parent '" + p + "' of box " + b.name);
        parents_ok = false;
        continue;
      }
      // parent stays 0 here, so the cycle walk sees the box as a chain end and does not report it
      // a second time.
      if (pb == b.number) {
        Error(b.line, "box " + b.name + " is its own parent (a cycle)");
        parents_ok = false;
        continue;
      }
      b.parent = pb;
    }
    if (!parents_ok) tree_ok_ = false;
    // Cycles: follow every chain of parents; a chain that meets itself is a cycle,
    // reported once at the line of its first-defined box.
    std::vector<int> state(kMaxBoxes + 1, 0);  // 0 new, 1 on the current walk, 2 done
    bool cycles = false;
    for (const auto& start : d_.boxes_) {
      std::vector<std::uint8_t> walk;
      std::uint8_t b = start.number;
      // The walk ends at a box without a parent, at a box finished by an earlier walk, or at a box
      // already on this walk.
      while (b != 0 && state[b] == 0) {
        state[b] = 1;
        walk.push_back(b);
        b = d_.box(b)->parent;
      }
      // Example: A -> B -> C -> A. The walk from A marks A, B and C and reaches A again with state
      // 1, giving "A -> B -> C -> A" at the line of the earliest of the three. A later walk that
      // runs into this cycle stops at a finished box and reports nothing.
      if (b != 0 && state[b] == 1) {
        auto from = std::find(walk.begin(), walk.end(), b);
        std::vector<std::uint8_t> cycle(from, walk.end());
        const NetworkDescription::Box* first = d_.box(cycle[0]);
        for (std::uint8_t c : cycle)
          if (d_.box(c)->line < first->line) first = d_.box(c);
        std::string path;
        for (std::uint8_t c : cycle) path += d_.box(c)->name + " -> ";
        path += d_.box(cycle[0])->name;
        Error(first->line, "cycle in the tree: " + path + " (no path to the root)");
        cycles = true;
      }
      for (std::uint8_t w : walk) state[w] = 2;
    }
    if (cycles) {
      tree_ok_ = false;
      return;
    }
    if (!root && parents_ok && !d_.boxes_.empty()) {
      // Cannot happen without a cycle; kept so that a tree is never rootless.
      Error(0, "no root box (a box whose parent is '-')");
      tree_ok_ = false;
      return;
    }
    for (const auto& b : d_.boxes_) {
      // Links counts the parent and every child; more than kMaxLinks makes the tree unsound.
      std::size_t links = d_.Links(b.number).size();
      if (links > static_cast<std::size_t>(kMaxLinks)) {
        Error(b.line, "box " + b.name + " has " + std::to_string(links) +
                          " links (parent and children); at most 12 are possible");
        tree_ok_ = false;
      }
    }
  }

  // The two boxes may be given in either order, but only the pair as written is stored, and
  // BuildNetAll matches it as (own box, neighbour), so "linkoff A B" affects A's view of its link
  // to B only.
  void ParseLinkOff(const Statement& s) {
    if (!Fields(s, 3, 3, "linkoff BOX NEIGHBOUR")) return;
    std::uint8_t a = KnownBox(s, s.tokens[1].text);
    std::uint8_t b = KnownBox(s, s.tokens[2].text);
    if (!a || !b) return;
    if (d_.box(a)->parent != b && d_.box(b)->parent != a) {
      Error(s.line, s.tokens[2].text + " is no neighbour of " + s.tokens[1].text);
      return;
    }
    d_.link_off_.emplace_back(a, b);
  }

  // "AC-HB": the tree edge between two neighbours, named by its lower box; box
  // names may contain '-', so every split is tried.
  std::uint8_t ParseEdge(const Statement& s, const std::string& text) {
    std::uint8_t found = 0;
    bool neighbours = false, any_split = false;
    for (std::size_t p = text.find('-'); p != std::string::npos; p = text.find('-', p + 1)) {
      std::uint8_t a = d_.FindBox(text.substr(0, p));
      std::uint8_t b = d_.FindBox(text.substr(p + 1));
      if (!a || !b) continue;
      any_split = true;
      if (d_.box(a)->parent == b) found = a, neighbours = true;
      else if (d_.box(b)->parent == a) found = b, neighbours = true;
    }
    if (!any_split)
      Error(s.line, "carry: '" + text + "' is not two box names joined by '-'");
    else if (!neighbours)
      Error(s.line, "carry: " + text + " is no edge of the tree");
    return found;
  }

  void ParseNetGroup(const Statement& s) {
    // Called only for its error message, since a line this short always fails the count.
    if (s.tokens.size() < 3) {
      Fields(s, 3, 3, "netgroup NUMBER NAME [BOX:LOCAL ...] [carry=...]");
      return;
    }
    NetworkDescription::NetGroup g;
    g.line = s.line;
    long long num;
    if (!ParseInt(s.tokens[1].text, &num) || num < 0 || num > kMaxNetGroup) {
      Error(s.line, "net group number '" + s.tokens[1].text + "' is not in 0..510");
      return;
    }
    g.number = static_cast<std::uint16_t>(num);
    // A second description of the same number is rejected whole; group_line_ keeps the line of the
    // first.
    if (auto it = group_line_.find(g.number); it != group_line_.end()) {
      Error(s.line, "net group " + std::to_string(num) + " is described twice (first at line " +
                        std::to_string(it->second) + ")");
      return;
    }
    group_line_.emplace(g.number, s.line);
    g.name = Cp437(s, s.tokens[2].text);
    if (g.name.empty() || g.name.size() > kMaxGroupNameLen)
      Error(s.line, "net group name must have 1..40 characters");
    std::optional<std::string> carry;
    for (std::size_t i = 3; i < s.tokens.size(); ++i) {
      const Token& t = s.tokens[i];
      // Any token with an unquoted '=' is taken as an option, and carry is the only one allowed.
      if (t.eq != std::string::npos) {
        if (t.text.substr(0, t.eq) != "carry" || carry) {
          Error(s.line, "unexpected '" + t.text + "' (only one carry=... is allowed)");
          continue;
        }
        carry = t.text.substr(t.eq + 1);
        continue;
      }
      std::size_t colon = t.text.rfind(':');
      long long local;
      if (colon == std::string::npos || !ParseInt(t.text.substr(colon + 1), &local)) {
        Error(s.line, "'" + t.text + "' is not BOX:LOCAL-GROUP");
        continue;
      }
      std::uint8_t b = KnownBox(s, t.text.substr(0, colon));
      if (!b) continue;
      if (local < 0 || local > kMaxLocalGroup) {
        Error(s.line, "local group " + std::to_string(local) + " of box " + d_.box(b)->name +
                          " is not in 0..510");
        continue;
      }
      // A box may carry a net group in only one of its local groups.
      if (std::any_of(g.locals.begin(), g.locals.end(), [b](auto& e) { return e.first == b; })) {
        Error(s.line, "box " + d_.box(b)->name + " is named twice for net group " +
                          std::to_string(g.number));
        continue;
      }
      auto key = std::make_pair(b, static_cast<std::uint16_t>(local));
      // local_use_ covers all netgroup lines, so a local group of a box carries at most one net
      // group in the whole description.
      if (auto it = local_use_.find(key); it != local_use_.end()) {
        Error(s.line, "local group " + std::to_string(local) + " of box " + d_.box(b)->name +
                          " already carries net group " + std::to_string(it->second.first) +
                          " (line " + std::to_string(it->second.second) + ")");
        continue;
      }
      local_use_.emplace(key, std::make_pair(g.number, s.line));
      g.locals.emplace_back(b, static_cast<std::uint16_t>(local));
    }
    // Edges are named by their child box: carry=all takes every box that has a parent, carry=none
    // leaves the list empty, anything else is a comma list of edges.
    if (carry) {
      if (*carry == "all") {
        for (const auto& b : d_.boxes_)
          if (b.parent) g.carry_edges.push_back(b.number);
      } else if (*carry != "none") {
        for (const std::string& e : SplitList(*carry)) {
          std::uint8_t child = ParseEdge(s, e);
          if (child) g.carry_edges.push_back(child);
        }
      }
    } else {
      DefaultCarry(&g);
    }
    // Sorted and without duplicates so EdgeCarries can use binary_search; overlapping edge names
    // collapse into one entry.
    std::sort(g.carry_edges.begin(), g.carry_edges.end());
    g.carry_edges.erase(std::unique(g.carry_edges.begin(), g.carry_edges.end()),
                        g.carry_edges.end());
    d_.net_groups_.push_back(std::move(g));
  }

  // Without carry=, a group travels on the edges that connect the boxes carrying
  // it locally: an edge is used when boxes of the group lie on both of its sides.
  void DefaultCarry(NetworkDescription::NetGroup* g) {
    std::vector<int> below(kMaxBoxes + 1, 0);
    for (const auto& local : g->locals)
      for (std::uint8_t x = local.first; x != 0; x = d_.box(x)->parent) ++below[x];
    const int total = static_cast<int>(g->locals.size());
    for (const auto& b : d_.boxes_)
      if (b.parent && below[b.number] > 0 && below[b.number] < total)
        g->carry_edges.push_back(b.number);
  }

  // Options are KEY=VALUE and each key may appear once; every error is reported, but the record is
  // still kept.
  void ParseNetGrp(const Statement& s) {
    if (s.tokens.size() < 3) {
      Fields(s, 3, 3, "netgrp NUMBER NAME [text=...] [text2=...] [boxes=...] [changed=...] "
                      "[time=...]");
      return;
    }
    NetworkDescription::NetGrp r;
    r.line = s.line;
    long long num;
    // Records run 0..511, unlike net groups in netgroup lines, which end at 510.
    if (!ParseInt(s.tokens[1].text, &num) || num < 0 || num >= net_grp::kRecordCount) {
      Error(s.line, "net group record number '" + s.tokens[1].text + "' is not in 0..511");
      return;
    }
    r.number = static_cast<std::uint16_t>(num);
    if (auto it = grp_line_.find(r.number); it != grp_line_.end()) {
      Error(s.line, "net group record " + std::to_string(num) +
                        " is described twice (first at line " + std::to_string(it->second) +
                        ")");
      return;
    }
    grp_line_.emplace(r.number, s.line);
    r.record.name = Cp437(s, s.tokens[2].text);
    if (r.record.name.empty() || r.record.name.size() > kMaxGroupNameLen)
      Error(s.line, "net group name must have 1..40 characters");
    std::set<std::string> seen;
    for (std::size_t i = 3; i < s.tokens.size(); ++i) {
      const Token& t = s.tokens[i];
      if (t.eq == std::string::npos) {
        Error(s.line, "unexpected '" + t.text + "' (expected KEY=VALUE)");
        continue;
      }
      std::string key = t.text.substr(0, t.eq);
      std::string value = t.text.substr(t.eq + 1);
      if (!seen.insert(key).second) {
        Error(s.line, key + "= is given twice");
        continue;
      }
      if (key == "text" || key == "text2") {
        // The value is stored even when too long; the error makes Run return no description.
        std::string v = Cp437(s, value);
        if (v.size() > kMaxGroupTextLen) Error(s.line, key + " is longer than 65 characters");
        (key == "text" ? r.record.text : r.record.text2) = v;
      } else if (key == "boxes") {
        if (value == "all") {
          for (const auto& b : d_.boxes_) r.record.boxes.Add(b.number);
        } else {
          // Every element must be a box name, so an empty element as in "a,,b" is reported as the
          // unknown box ''.
          for (const std::string& n : SplitList(value))
            if (std::uint8_t b = KnownBox(s, n)) r.record.boxes.Add(b);
        }
      } else if (key == "changed") {
        // 0 is also the value when changed= is missing.
        r.record.change_day = ParseDate(value);
        if (r.record.change_day == 0)
          Error(s.line, "changed='" + value + "' is no date DD.MM.YY between 1978 and 2099");
      } else if (key == "time") {
        int m = ParseTime(value);
        if (m < 0) Error(s.line, "time='" + value + "' is no time HH:MM");
        else r.record.change_minute = static_cast<std::uint16_t>(m);
      } else {
        Error(s.line, "unknown key '" + key + "' (text, text2, boxes, changed, time)");
      }
    }
    d_.net_grps_.push_back(std::move(r));
  }

  // The code is a number or a box name, stored as that box's number; entries are numbered from 1
  // in line order when the NET-ALL file is built.
  void ParseAddress(const Statement& s) {
    if (!Fields(s, 3, 3, "address PATTERN CODE")) return;
    // kAddressCount is the most entries the file holds.
    if (d_.addresses_.size() >= static_cast<std::size_t>(kAddressCount)) {
      Error(s.line, "more than 500 address entries");
      return;
    }
    NetworkDescription::Address a;
    a.line = s.line;
    a.entry.pattern = Cp437(s, s.tokens[1].text);
    if (a.entry.pattern.empty() || a.entry.pattern.size() > kMaxPatternLen) {
      Error(s.line, "address pattern must have 1..20 characters");
      return;
    }
    long long code;
    const std::string& c = s.tokens[2].text;
    // A box name made only of digits is read as a number here, not as the box.
    if (ParseInt(c, &code)) {
      if (code == 0 || code < -32768 || code > 32767) {
        Error(s.line, "address code " + c + " is not in -32768..32767 or is 0 (0 = empty entry)");
        return;
      }
    } else {
      std::uint8_t b = KnownBox(s, c);
      if (!b) return;
      code = b;
    }
    a.entry.code = static_cast<std::int16_t>(code);
    d_.addresses_.push_back(std::move(a));
  }

  std::vector<DescriptionError>* errors_;
  NetworkDescription d_;
  std::vector<std::string> parent_names_;      // parallel to d_.boxes_ while parsing
  std::map<int, int> number_line_;             // box number -> line
  std::map<std::string, int> name_line_;       // upper-case box name -> line
  std::map<std::string, int> key_line_;        // fingerprint -> line
  std::map<std::uint16_t, int> group_line_;    // net group -> line
  std::map<std::uint16_t, int> grp_line_;      // NET-GRP record -> line
  // (box, local group) -> (net group, line)
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::pair<std::uint16_t, int>> local_use_;
  // Cleared by a rejected box line, a parent problem, a cycle or too many links.
  bool tree_ok_ = true;
};

std::optional<NetworkDescription> NetworkDescription::Parse(
    std::string_view text, std::vector<DescriptionError>* errors) {
  // Cleared first, so the list holds only the errors of this call.
  errors->clear();
  DescriptionParser p(errors);
  return p.Run(text);
}

// Linear search with an exact, case-sensitive comparison; box numbers start at 1, so 0 means no
// such box.
std::uint8_t NetworkDescription::FindBox(std::string_view name) const {
  for (const Box& b : boxes_)
    if (b.name == name) return b.number;
  return 0;
}

const NetworkDescription::Box* NetworkDescription::box(std::uint8_t number) const {
  // Null before ResolveTree has built index_of_ and for a number without a box.
  if (index_of_.empty() || index_of_[number] < 0) return nullptr;
  return &boxes_[static_cast<std::size_t>(index_of_[number])];
}

std::uint8_t NetworkDescription::Level(std::uint8_t number) const {
  int level = 0;
  // The root has level 1 and its children level 2; the bound on level ends the walk even if the
  // parents formed a loop.
  for (std::uint8_t b = number; b != 0 && level <= kMaxBoxes; b = box(b)->parent) ++level;
  return static_cast<std::uint8_t>(level);
}

// The parent comes first, then the children in number order; BuildNetAll numbers links by this
// position plus one.
std::vector<std::uint8_t> NetworkDescription::Links(std::uint8_t number) const {
  std::vector<std::uint8_t> links;
  const Box* self = box(number);
  if (self->parent) links.push_back(self->parent);
  for (const Box& b : boxes_)
    if (b.parent == number) links.push_back(b.number);
  return links;
}

// Strict: a box is not its own ancestor.
bool NetworkDescription::IsAncestor(std::uint8_t ancestor, std::uint8_t b) const {
  for (std::uint8_t x = box(b)->parent; x != 0; x = box(x)->parent)
    if (x == ancestor) return true;
  return false;
}

// Example: root 1 with 1 -> 2 -> 5: NextHop(1, 5) climbs from 5 to the box whose parent is 1 and
// gives 2, and NextHop(5, 1) goes up to 2. Any target not below from goes to the parent.
std::uint8_t NetworkDescription::NextHop(std::uint8_t from, std::uint8_t to) const {
  if (!IsAncestor(from, to)) return box(from)->parent;
  std::uint8_t x = to;
  while (box(x)->parent != from) x = box(x)->parent;
  return x;
}

bool NetworkDescription::EdgeCarries(const NetGroup& g, std::uint8_t a, std::uint8_t b) const {
  // a and b must be neighbours; the edge is named by whichever of them is the other's child, as in
  // carry_edges.
  std::uint8_t child = box(a)->parent == b ? a : b;
  return std::binary_search(g.carry_edges.begin(), g.carry_edges.end(), child);
}

NetAllFile NetworkDescription::BuildNetAll(std::uint8_t own) const {
  NetAllFile f;
  const std::vector<std::uint8_t> links = Links(own);
  f.box_count = box_count_;
  f.own_box = own;
  f.link_count = static_cast<std::uint8_t>(links.size());
  // Slot 0 is the box itself and slots 1.. its links, the same numbering used for link_nr and
  // carry.
  f.link_box[0] = own;
  for (std::size_t i = 0; i < links.size(); ++i) f.link_box[i + 1] = links[i];
  const std::uint8_t up = box(own)->parent;
  for (const Box& b : boxes_) {
    BoxRecord& r = f.box(b.number);
    r.name = b.name;
    r.long_name = b.long_name;
    r.phone = b.phone;
    r.level = Level(b.number);
    if (b.number == own) continue;  // no route and no link to itself
    r.route_box = NextHop(own, b.number);
    // up is 0 for the root, and no box has number 0, so the root has no uplink.
    r.is_uplink = b.number == up;
    r.is_downlink = b.parent == own;
    auto it = std::find(links.begin(), links.end(), b.number);
    if (it != links.end()) {
      // 1-based, the index of this neighbour in link_box.
      r.link_nr = static_cast<std::uint8_t>(it - links.begin() + 1);
      r.link_off = std::find(link_off_.begin(), link_off_.end(),
                             std::make_pair(own, b.number)) != link_off_.end();
    }
  }
  for (const NetGroup& g : net_groups_) {
    NetGroupEntry& e = f.groups[g.number];
    // Cut to kGroupNameSize - 1 bytes.
    e.name = g.name.substr(0, net_all::kGroupNameSize - 1);
    for (const auto& [b, local] : g.locals) {
      if (b != own) continue;
      e.local_group = local;
      // carry[0] marks that the box itself carries the group, and group_of_local maps the local
      // group back to the net group.
      e.carry[0] = 1;
      f.group_of_local[local] = g.number;
    }
    for (std::size_t i = 0; i < links.size(); ++i)
      e.carry[i + 1] = EdgeCarries(g, own, links[i]) ? 1 : 0;
  }
  // Address entries start at 1, in the order of their lines.
  for (std::size_t i = 0; i < addresses_.size(); ++i)
    f.address(static_cast<int>(i + 1)) = addresses_[i].entry;
  return f;
}

std::vector<std::uint8_t> NetworkDescription::BuildNetGrp() const {
  // Records not described stay all zero, so their name is empty and they count as not in use.
  std::vector<std::uint8_t> out(net_grp::kFileSize, 0);
  for (const NetGrp& r : net_grps_) {
    NetGrpBytes b = EncodeNetGrpRecord(r.record);
    // Record n starts at n * 256; numbers were checked to be below 512, so the copy stays inside
    // the file.
    std::copy(b.begin(), b.end(), out.begin() + r.number * net_grp::kRecordSize);
  }
  return out;
}

NetKeys NetworkDescription::BuildNetKeys(std::uint8_t own_box) const {
  NetKeys k;
  k.own_box = own_box;
  for (const Box& b : boxes_)
    if (!b.fingerprint.empty()) k.keys.push_back({b.number, b.name, b.phone, b.fingerprint});
  return k;
}

std::vector<std::uint8_t> NetworkDescription::EmptyBoxGrp() {
  // All zero: no box carries any net group.
  return std::vector<std::uint8_t>(box_grp::kFileSize, 0);
}

}  // namespace tolvara
