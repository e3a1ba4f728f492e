// Fuzzes the network description parser. Whatever it accepts must build, for
// every box, a NET-ALL.DAT that the loader takes without a range problem and
// whose tree agrees with itself (each link's box names that link).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netdef/net_all_file.h"
#include "netdef/network_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvara;
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(
      std::string_view(reinterpret_cast<const char*>(data), size), &errors);
  if (!d) return 0;
  for (const auto& b : d->boxes()) {
    NetAllFile f = d->BuildNetAll(b.number);
    if (!CheckNetAllRanges(f).empty()) std::abort();
    for (int i = 1; i <= f.link_count; ++i)
      if (f.box(f.link_box[static_cast<std::size_t>(i)]).link_nr != i) std::abort();
    NetAllFile back;
    if (!DecodeNetAll(EncodeNetAll(f), &back) || !(back == f)) std::abort();
  }
  (void)d->BuildNetGrp();
  return 0;
}
