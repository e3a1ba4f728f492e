// Fuzzes the NET-ALL.DAT loader. Random bytes rarely make a whole 91069-byte
// file, so an input is either taken as the file itself (first byte 0) or as a
// list of patches (3-byte offset, 1-byte value) applied to a sound file of a
// small network. Whatever loads must then survive every lookup the rest of the
// program makes on the tables; a fatal end (I/O or range error) is a valid outcome.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "util/fatal.h"

namespace {

using namespace tolvara;

const std::vector<std::uint8_t>& BaseImage() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(
        "box 1 AC - 0241-1 Aachen\nbox 2 HB AC 0421-2 Bremen\nbox 3 K2 AC 0 Koeln\n"
        "box 5 HB3 HB 0421-3 \"Bremen 3\"\nlinkoff HB HB3\n"
        "netgroup 5 G AC:1 HB:12 HB3:2\naddress .fido HB\n",
        &errors);
    return EncodeNetAll(d->BuildNetAll(2));
  }();
  return image;
}

void Exercise(const NetDefinition& net) {
  volatile std::size_t sink = 0;
  for (int b = 1; b <= net.BoxCount(); ++b) {
    const BoxRecord& r = net.BoxTable(b);
    sink = sink + net.BoxName(b).size() + net.FindBox(r.name);
    if (r.route_box) sink = sink + net.BoxTable(r.route_box).link_nr;
    if (r.link_nr) sink = sink + net.LinkBox(r.link_nr);
  }
  for (int i = 0; i <= net.LinkCount(); ++i) {
    std::uint8_t b = net.LinkBox(i);
    if (b) sink = sink + net.BoxTable(b).link_nr;
    for (int g = 0; g < kNetGroupCount; g += 37) sink = sink + net.NetGroupTable(g).Carries(i);
  }
  for (int l = 0; l < kLocalGroupCount; ++l) sink = sink + net.NetGroupOfLocal(l);
  CallSettingsInput in;
  in.call_order = "HB3,AC,HB,K2";
  in.no_exp_to = "AC";
  CallSettings s;
  s.Derive(in, net, [](std::string_view) {});
  for (std::uint8_t b : s.call_order()) sink = sink + net.BoxTable(b).link_nr;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image;
  if (size > 0 && data[0] == 0) {
    image.assign(data + 1, data + size);
  } else {
    image = BaseImage();
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      std::size_t off = (data[i] | (data[i + 1] << 8) | (data[i + 2] << 16)) % image.size();
      image[off] = data[i + 3];
    }
  }
  NetDefinition net([](std::string_view) {});
  try {
    if (net.LoadImage(image, image.size(), "NET-ALL.DAT")) Exercise(net);
  } catch (const FatalError&) {
  }
  return 0;
}
