// libFuzzer target: the header-line parser on arbitrary message texts. Every
// position it returns must lie inside the text, and nothing may be read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/header_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  tolvara::HeaderFields fields;
  tolvara::ParseHeaderLines(text, &pos, &fields);
  if (pos > size) std::abort();
  std::size_t line_pos = 0;
  while (tolvara::ReadTextLine(text, &line_pos)) {
    if (line_pos > size) std::abort();
  }
  return 0;
}
