// Header lines of message texts, the date stamp and the loose box search.
#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "util/header_lines.h"

namespace tolvara {
namespace {

// Parsing always starts at offset 0; on return *body holds the offset where the body begins.
HeaderFields Parse(std::string_view text, std::size_t* body) {
  HeaderFields f;
  *body = 0;
  ParseHeaderLines(text, body, &f);
  return f;
}

// The first empty line ends the header, and the body keeps the trailing 26. The stamp 18:32 gives
// the minute 18*60+32 = 1112. MID and RID lose their angle brackets and the blanks around them.
TEST(HeaderLinesTest, SenderRecipientStampAndBody) {
  const std::string text =
      "VON: User1 @ AC (Mo, 12.03.97 18:32)\rAN: User2 @ HB\rMID: <4711@AC>\r"
      "RID:  < 12@HB > \r\rHallo\r\x1a";
  std::size_t body;
  HeaderFields f = Parse(text, &body);
  EXPECT_EQ(f.HdrVon, "User1 @ AC");
  EXPECT_EQ(f.HdrAn, "User2 @ HB");
  EXPECT_EQ(f.HdrVonDay, DayNumberOf(1997, 3, 12));
  EXPECT_EQ(f.HdrVonMinute, 1112);
  EXPECT_EQ(f.HdrMid, "4711@AC");
  EXPECT_EQ(f.HdrRid, "12@HB");
  EXPECT_EQ(text.substr(body), "Hallo\r\x1a");
}

// "von:" counts as VON regardless of case, and a "Kopiert von:" line does not replace the first
// sender. BOX keeps the last value, and an unknown header line is skipped. 10:00 gives minute 600.
TEST(HeaderLinesTest, FirstSenderAndRecipientWinOthersTakeTheLast) {
  const std::string text =
      "von: A (Di, 01.01.02 10:00)\rKopiert von: B (Mi, 02.01.02 11:00)\rAN: X\rAN: Y\r"
      "BOX: one\rBOX: two\rWG.: w\rGATE: g\rMIME: m\rABS.: a\rF-UP: f\rANTW: t\rNAME: n\r"
      "X-UNKNOWN: skip\r\rbody";
  std::size_t body;
  HeaderFields f = Parse(text, &body);
  EXPECT_EQ(f.HdrVon, "A");
  EXPECT_EQ(f.HdrAn, "X");
  EXPECT_EQ(f.HdrBox, "two");
  EXPECT_EQ(f.HdrVonDay, DayNumberOf(2002, 1, 1));
  EXPECT_EQ(f.HdrVonMinute, 600);
  EXPECT_EQ(f.HdrWg, "w");
  EXPECT_EQ(f.HdrGate, "g");
  EXPECT_EQ(f.HdrMime, "m");
  EXPECT_EQ(f.HdrAbs, "a");
  EXPECT_EQ(f.HdrFUp, "f");
  EXPECT_EQ(f.HdrAntw, "t");
  EXPECT_EQ(f.HdrName, "n");
  EXPECT_EQ(text.substr(body), "body");
}

// A first line without a colon means there is no header (body 0). A header that never ends puts
// the body at the text's end. A forwarded header is followed by two extra lines, or by one empty
// line, before the body. min guards against an offset past the text.
TEST(HeaderLinesTest, BodyStartCases) {
  struct Case { const char* name; std::string text; std::string body; } cases[] = {
      {"no colon in first line", "Hallo Welt\rVON: x\r", "Hallo Welt\rVON: x\r"},
      {"empty text", "", ""},
      {"header only, no end", "VON: x\rAN: y", ""},
      {"body line right after header", "VON: x\rText ohne Leerzeile\r", "Text ohne Leerzeile\r"},
      {"forwarded: two extra lines", "KOPIERT VON: a\rAN: b\rorig von\rorig datum\rBody",
       "Body"},
      {"forwarded: empty extra line", "WEITERGEGEBEN VON: a\rAN: b\r\rBody", "Body"},
  };
  for (const Case& c : cases) {
    std::size_t body;
    Parse(c.text, &body);
    EXPECT_EQ(c.text.substr(std::min(body, c.text.size())), c.body) << c.name;
  }
  // A text of a single 26: no header, empty body, nothing read past the 26.
  std::size_t body;
  // The body starts just after the 26, and header lines behind it are not parsed.
  HeaderFields f = Parse(std::string("\x1a", 1), &body);
  EXPECT_EQ(body, 1u);
  EXPECT_EQ(f.HdrVon, "");
  f = Parse(std::string("\x1aVON: x\r"), &body);
  EXPECT_EQ(body, 1u);
  EXPECT_EQ(f.HdrVon, "");
}

// A 400-character line yields only 255 characters and leaves pos at 300. A 26 ends the text: "ab"
// stops before it, and a further call returns nothing and leaves pos unchanged.
TEST(HeaderLinesTest, ReadTextLineBounds) {
  std::string text = std::string(400, 'a') + "\rb";
  std::size_t pos = 0;
  auto line = ReadTextLine(text, &pos);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 255u);
  EXPECT_EQ(pos, 300u);
  std::string t2 = "ab\x1a" "cd";
  pos = 0;
  EXPECT_EQ(*ReadTextLine(t2, &pos), "ab");
  EXPECT_EQ(pos, 2u);
  EXPECT_FALSE(ReadTextLine(t2, &pos));
  EXPECT_EQ(pos, 2u);
}

// The stamp has a leading blank, the weekday abbreviation and dd.mm.yy hh:mm; the 5 seconds are
// dropped.
TEST(HeaderLinesTest, DateStamp) {
  FakeClock clock(DateTime{1997, 3, 10, 18, 32, 5, 0, 0});
  EXPECT_EQ(DateStampText(clock), " (Mo, 10.03.97 18:32)");
}

// "zuerich" matches Zürich through the ue spelling and is replaced by the box's exact name.
// Matching AC returns 5 but empties name. No match returns 0 and leaves name as it was.
TEST(HeaderLinesTest, FindBoxLoose) {
  auto names = [](int b) -> std::string {
    if (b == 3) return Cp("Zürich");
    if (b == 5) return "AC";
    if (b == 7) return "HB";
    return "";
  };
  std::string name = "zuerich";
  EXPECT_EQ(FindBoxLoose(&name, 8, names, 5), 3);
  EXPECT_EQ(name, Cp("Zürich"));
  name = "AC";
  EXPECT_EQ(FindBoxLoose(&name, 8, names, 5), 5);
  EXPECT_EQ(name, "");
  name = "XY";
  EXPECT_EQ(FindBoxLoose(&name, 8, names, 5), 0);
  EXPECT_EQ(name, "XY");
}

}  // namespace
}  // namespace tolvara
