// The chart writer: escaping of every text, and the scales the charts use.
#include <gtest/gtest.h>

#include "svg.h"

namespace tolvara::report {
namespace {

TEST(SvgEscape, MarkupAndControlCharactersNeverReachThePage) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
      {"Glocke\x07", "Glocke "},
      {"K\xc3\xb6ln", "K\xc3\xb6ln"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
  // CP437 from the files: the umlaut becomes UTF-8, the markup an entity.
  EXPECT_EQ(EscapeCp("K\x94ln <b>"), "K\xc3\xb6ln &lt;b&gt;");
}

TEST(SvgEscape, EveryShapeEscapesItsTextsAndTitles) {
  Svg svg(100, 50, "Bild <1>");
  svg.Text(1, 2, "<script>", "c\"lass");
  svg.Rect(0, 0, 10, 10, "bar", "Titel </title><script>", "#fff\"");
  const std::string s = svg.Finish();
  EXPECT_EQ(s.find("<script>"), std::string::npos) << s;
  EXPECT_NE(s.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(s.find("aria-label=\"Bild &lt;1&gt;\""), std::string::npos);
  EXPECT_NE(s.find("class=\"c&quot;lass\""), std::string::npos);
  EXPECT_EQ(s.rfind("<svg", 0), 0u);
  EXPECT_NE(s.find("</svg>"), std::string::npos);
}

TEST(LinearScaleTest, MapsEndsAndMiddleAndAnEmptyDomain) {
  LinearScale x(0, 200, 10, 110);
  EXPECT_DOUBLE_EQ(x(0), 10);
  EXPECT_DOUBLE_EQ(x(100), 60);
  EXPECT_DOUBLE_EQ(x(200), 110);
  LinearScale flipped(0, 10, 100, 0);  // a y axis grows downwards
  EXPECT_DOUBLE_EQ(flipped(10), 0);
  LinearScale empty(5, 5, 0, 100);
  EXPECT_DOUBLE_EQ(empty(5), 50);
}

TEST(LinearScaleTest, TicksFallOnRoundStepsInsideTheDomain) {
  const struct {
    double d0, d1;
    int count;
    std::vector<std::string> labels;
  } cases[] = {
      {0, 100, 5, {"0", "20", "40", "60", "80", "100"}},
      {0, 7, 3, {"0", "2", "4", "6"}},  // step 2, the nearest to 2.3
      {0, 3, 10, {"0", "1", "2", "3"}},  // whole numbers only
      {0, 100, 3, {"0", "50", "100"}},  // 33 is nearer to 50 than to 20
      {12345, 98765, 4, {"20000", "40000", "60000", "80000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Tick& t : LinearScale(c.d0, c.d1, 0, 1).Ticks(c.count)) got.push_back(t.label);
    EXPECT_EQ(got, c.labels) << c.d0 << ".." << c.d1;
  }
}

TEST(TimeScaleTest, TicksOnWholeMinutesAcrossMidnight) {
  // 23:50 to 00:20 of the next day, about six ticks: every 5 minutes.
  TimeScale x(23 * 3600 + 50 * 60, 86400 + 20 * 60, 0, 300);
  std::vector<std::string> labels;
  for (const Tick& t : x.Ticks(6)) labels.push_back(t.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"23:50", "23:55", "00:00", "00:05", "00:10", "00:15",
                                              "00:20"}));
  EXPECT_DOUBLE_EQ(x(86400), 100);  // midnight is a third of the way

  // Three minutes and a bit: every minute for four ticks, every 30 seconds
  // (with seconds in the label) for ten.
  TimeScale night(3 * 3600 - 20, 3 * 3600 + 200, 0, 100);
  std::vector<std::string> minutes, halves;
  for (const Tick& t : night.Ticks(4)) minutes.push_back(t.label);
  for (const Tick& t : night.Ticks(10)) halves.push_back(t.label);
  EXPECT_EQ(minutes, (std::vector<std::string>{"03:00", "03:01", "03:02", "03:03"}));
  EXPECT_EQ(halves, (std::vector<std::string>{"03:00:00", "03:00:30", "03:01:00", "03:01:30",
                                             "03:02:00", "03:02:30", "03:03:00"}));
}

TEST(HeatColourTest, FromWhiteToBlueAndClamped) {
  EXPECT_EQ(HeatColour(0), "#ffffff");
  EXPECT_EQ(HeatColour(1), "#08306b");
  EXPECT_EQ(HeatColour(-3), HeatColour(0));
  EXPECT_EQ(HeatColour(7), HeatColour(1));
  EXPECT_NE(HeatColour(0.1), HeatColour(0.2));
}

}  // namespace
}  // namespace tolvara::report
