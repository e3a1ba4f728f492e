// libFuzzer target: arbitrary bytes as a received packet archive, read the way
// the import reads one: the directory and its members (refusing what is no
// plain file, finding names given twice), the packet's .par and .dat as streams
// side by side, a step back in .dat now and then. Whatever the bytes, reading
// must end with the data or an error, never read outside its buffers, never
// hang, and never deliver more bytes of a member than the directory declares
// (the bound the import sets on a packet rests on that).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exchange/zip_packet.h"

namespace {

using namespace tolvara;

std::string Scratch() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fuzz-zip-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void ReadAll(const ZipReader& zip, const char* name, bool step_back) {
  std::optional<ZipMemberInfo> m = zip.Find(name);
  if (!m) return;
  std::string error;
  std::unique_ptr<ZipMemberStream> s = zip.OpenStream(*m, &error);
  if (!s) return;
  std::vector<std::uint8_t> block(4099);
  std::size_t got = 0;
  bool stepped = false;
  while (s->Read(block.data(), block.size(), &got) && got > 0) {
    if (s->position() > m->size) __builtin_trap();
    if (step_back && !stepped && s->position() > 8192) {
      stepped = true;
      if (!s->Seek(s->position() / 3)) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Scratch();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ZipReader zip;
  std::string error;
  if (!zip.Open(path, &error)) return 0;
  std::vector<std::string> refused;
  zip.Members(&refused);
  zip.DuplicateName();
  ReadAll(zip, "AC--HB--.par", false);
  ReadAll(zip, "AC--HB--.dat", size % 2 == 0);
  return 0;
}
