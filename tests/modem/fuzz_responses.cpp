// libFuzzer target: arbitrary modem response bytes through the line assembly and
// the classifier. The first byte picks a table with wildcard-heavy patterns; the
// rest is the byte stream the modem sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modem/responses.h"

using namespace tolvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ConnectTable kPlain = DefaultConnectTable();
  static const ConnectTable kWild = [] {
    ConnectTable t = DefaultConnectTable();
    t[4] = {"CONNECT *", 14400, 0};
    t[5] = {"CONNECT [0-9]?00*", 9600, 50};
    t[40] = {"*\\**", 1, 79};
    return t;
  }();
  ResponsePatternSet patterns = DefaultResponsePatterns();
  if (size == 0) return 0;
  const ConnectTable& table = (data[0] & 1) ? kWild : kPlain;
  ResponseLineBuffer buf;
  std::string line;
  std::string last = "ATDP123";
  for (std::size_t i = 1; i < size; ++i) {
    if (!buf.Add(data[i], &line)) continue;
    if (line.size() > kResponseLineMax) __builtin_trap();
    Classification k = ClassifyLine(line, last, table, patterns);
    if (k.Class >= kResponseClasses) __builtin_trap();
    if (k.Class == RespConnect && (k.ConnectIndex < 1 || k.ConnectIndex > kConnectEntries))
      __builtin_trap();
    last = line;
  }
  return 0;
}
