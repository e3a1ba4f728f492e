// Response classes of single lines and the assembly of lines from bytes.
#include <gtest/gtest.h>

#include "modem/responses.h"

namespace tolvara {
namespace {

// expected is the class for line when the last line sent was "ATDP123".
struct Case {
  const char* line;
  ResponseClass expected;
};

TEST(ClassifyLine, DefaultPatterns) {
  const Case cases[] = {
      {"OK", RespOk},
      {"000", RespNumber},
      {"043", RespNumber},          // more than two digits
      {"43", RespBad},              // two digits are garbage
      {"RING", RespRing},
      {"RRING", RespIgnored},
      {"DIALING", RespIgnored},
      {"ID=4711", RespIgnored},
      {"NO CARRIER", RespNoCarrier},
      {"ERROR 3", RespError},
      {"NO DIALTONE", RespNoDialtone},
      {"BUSY", RespBusy},
      {"NO ANSWER", RespNoAnswer},
      {"CONNECT", RespConnect},
      {"CONNECT 2400", RespConnect},
      {"CONNECT 14400/ARQ/V42BIS", RespBad},  // the defaults are exact texts
      {"ATDP123", RespEcho},
      {"ok", RespBad},  // case-sensitive
  };
  ConnectTable table = DefaultConnectTable();
  ResponsePatternSet patterns = DefaultResponsePatterns();
  for (const Case& c : cases) {
    // The same "ATDP123" is passed as the last sent line, so that exact line classifies as
    // RespEcho.
    EXPECT_EQ(ClassifyLine(c.line, "ATDP123", table, patterns).Class, c.expected) << c.line;
  }
}

// Entries 4 and 7 both match, and the higher index wins. CONNECT 2400 matches neither, so it gives
// default entry 3.
TEST(ClassifyLine, HighestMatchingConnectEntryWins) {
  ConnectTable table = DefaultConnectTable();
  table[4] = {"CONNECT 14400*", 14400, 0};
  table[7] = {"CONNECT 144*", 9600, 0};
  ResponsePatternSet patterns = DefaultResponsePatterns();
  Classification k = ClassifyLine("CONNECT 14400/ARQ/V42BIS", "", table, patterns);
  EXPECT_EQ(k.Class, RespConnect);
  EXPECT_EQ(k.ConnectIndex, 7);
  EXPECT_EQ(ClassifyLine("CONNECT 2400", "", table, patterns).ConnectIndex, 3);
}

// Worked: 300 x's followed by CR LF. Characters 1 to 255 form the first line, the 256th ends it
// and is dropped, and the remaining 300 − 256 = 44 end at the carriage return.
TEST(ResponseLineBuffer, LongLineIsCutAfter255Characters) {
  ResponseLineBuffer buf;
  std::string line;
  std::vector<std::string> lines;
  std::string input(300, 'x');
  input += "\r\n";
  for (char c : input)
    if (buf.Add(static_cast<std::uint8_t>(c), &line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(lines[1].size(), 44u);  // the 256th character ended the line and was dropped
}

// With an empty buffer a CR returns nothing, and a line feed never ends a line. Only the CR after
// "OK" delivers it.
TEST(ResponseLineBuffer, EmptyLinesAndLineFeedsGiveNothing) {
  ResponseLineBuffer buf;
  std::string line;
  for (char c : std::string("\r\n\r\n\n"))
    EXPECT_FALSE(buf.Add(static_cast<std::uint8_t>(c), &line));
  EXPECT_FALSE(buf.Add('O', &line));
  EXPECT_FALSE(buf.Add('K', &line));
  EXPECT_TRUE(buf.Add('\r', &line));
  EXPECT_EQ(line, "OK");
}

}  // namespace
}  // namespace tolvara
