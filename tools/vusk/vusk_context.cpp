// Shared helpers of the vusk commands.
#include "vusk_context.h"

#include <cstdio>

#include "msgbase/base_file.h"
#include "netdef/net_all_file.h"
#include "support/cp437.h"

namespace tolvara::vusk {

// Callers pass CP437 text, which is converted to UTF-8 before being written; Err does the same for
// standard error.
void Out(std::string_view cp437) {
  const std::string s = Cp437ToUtf8(cp437);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

void Err(std::string_view cp437) {
  const std::string s = Cp437ToUtf8(cp437);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

std::string In(std::string_view utf8) { return Utf8ToCp437(utf8); }

// Takes the first occurrence of key and erases it together with its value, so rest() later holds
// only positional words. For example, {"a","--to","5"} with "--to" returns "5" and leaves {"a"}. A
// key as the last word throws UsageError.
std::optional<std::string> Args::Option(std::string_view key) {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == key) {
      if (i + 1 >= words_.size()) throw UsageError{"Option " + std::string(key) + " ohne Wert"};
      std::string v = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return std::nullopt;
}

// Only the first occurrence is removed.
bool Args::Flag(std::string_view key) {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == key) {
      words_.erase(words_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// Call this after every Option and Flag call, because any leftover word starting with "--" is
// reported as an unknown option. The positional count is then checked against the inclusive range
// min..max.
void Args::ExpectCount(std::size_t min, std::size_t max, std::string_view usage) const {
  for (const auto& w : words_)
    if (w.rfind("--", 0) == 0) throw UsageError{"Unbekannte Option " + w + "\nAufruf: " + std::string(usage)};
  if (words_.size() < min || words_.size() > max)
    throw UsageError{"Aufruf: " + std::string(usage)};
}

void Context::RequireOwnBox() {
  // Returns early only when the names are loaded and the own box is known, so a box given with
  // --own-box still loads the names.
  if (!box_names.empty() && own_box >= 0) return;
  const std::string path = net_file.empty() ? dir + "NET/NET-ALL.DAT" : net_file;
  std::string image;
  NetAllFile net;
  if (ReadWholeFile(path, &image) == 0 &&
      DecodeNetAll(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()),
                   &net)) {
    // There are 256 entries, so a box number indexes directly and index 0 stays blank.
    box_names.assign(256, "");
    for (int b = 1; b <= 255; ++b) box_names[static_cast<std::size_t>(b)] = net.box(b).name;
    // A box given with --own-box takes precedence over the file's own box.
    if (own_box < 0) own_box = net.own_box;
  } else if (own_box < 0) {
    throw UsageError{"Netzdefinition " + path +
                     " nicht lesbar: die eigene Box ist unbekannt (--own-box N oder --net DATEI)"};
  } else {
    box_names.assign(256, "");
  }
  // This also rejects an out-of-range number read from the file.
  if (own_box < 1 || own_box > 255) throw UsageError{"Eigene Box " + std::to_string(own_box) + Cp(" ungültig")};
  own_box_name = box_names[static_cast<std::size_t>(own_box)];
}

std::string Context::BoxName(int n) const {
  // Also covers the case where RequireOwnBox was never called and the vector is still empty.
  if (n < 1 || n > 255 || box_names.empty()) return {};
  return box_names[static_cast<std::size_t>(n)];
}

}  // namespace tolvara::vusk
