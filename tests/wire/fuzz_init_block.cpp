// libFuzzer target: the bytes ReadInit finds on the line, through the init-block
// scan. The first byte says how many copies of a valid block to append, so the
// fuzzer also reaches the fields behind a good CRC.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "connection/handshake_init.h"

using namespace tolvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) bytes += BuildInitBlock(bytes.substr(0, 3), data[0] >> 4, data[0], bytes);
  if (bytes.size() > kInitReadMax) bytes.resize(kInitReadMax);
  InitScanCallbacks cb;
  cb.find_box = [](std::string_view identity) {
    return InitIdentityBox(
        identity, [](std::string_view name) { return std::uint8_t(name.size() == 2 ? 2 : 0); },
        [](int box) { return box <= 200; });
  };
  cb.crc_error = [](std::uint16_t, std::uint16_t) {};
  cb.unknown_box = [](std::string_view id) {
    if (id.size() > 3) __builtin_trap();
  };
  const std::span<const std::uint8_t> read{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()};
  (void)InitReadUnfinished(read);
  auto r = ScanInitBlocks(read, cb);
  if (r && (r->password.size() > kInitPasswordMax || r->identity.size() != 3 || r->box == 0))
    __builtin_trap();
  return 0;
}
