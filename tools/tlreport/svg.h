// The charts of the night report: a small SVG writer with linear and time
// scales. Every text that reaches the page goes through the escaping here, so a
// subject or box name from a file can never become markup.
//
//   TimeScale x(start_second, end_second, 120, 900);   // seconds -> pixels
//   Svg svg(960, 200, "Zeitleiste der Nacht");
//   svg.Rect(x(a), 20, x(b) - x(a), 14, "call ok", "Anruf zur VUSK HB");
//   for (const Tick& t : x.Ticks(8)) svg.Text(x(t.value), 190, t.label, "axis", "middle");
//   page += svg.Finish();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::report {

// Text for HTML and SVG: & < > " ' replaced by their entities. Input and output
// are UTF-8.
std::string Escape(std::string_view utf8);
// The same for text from the box's files (CP437).
std::string EscapeCp(std::string_view cp437);

struct Tick {
  double value = 0;
  std::string label;
};

// Maps a domain [d0, d1] linearly onto [r0, r1]. An empty domain maps
// everything onto the middle of the range.
class LinearScale {
 public:
  LinearScale(double d0, double d1, double r0, double r1);
  double operator()(double v) const;
  // About `count` ticks at round steps (1, 2 or 5 times a power of ten) inside
  // the domain, labelled as whole numbers.
  std::vector<Tick> Ticks(int count) const;
  double d0() const { return d0_; }
  double d1() const { return d1_; }

 private:
  double d0_, d1_, r0_, r1_;
};

// A linear scale over seconds (past midnight counted on: 86400 + s is the next
// day) whose ticks fall on a round step (10, 15 or 30 seconds, labelled
// hh:mm:ss; 1, 2, 5, 10, 15, 30 minutes or 1, 2, 3, 6 hours, labelled hh:mm).
class TimeScale {
 public:
  TimeScale(std::int32_t s0, std::int32_t s1, double r0, double r1);
  double operator()(double second) const { return linear_(second); }
  std::vector<Tick> Ticks(int count) const;

 private:
  LinearScale linear_;
  std::int32_t s0_, s1_;
};

// A colour from white (t = 0) to deep blue (t = 1) for heat maps, "#rrggbb".
std::string HeatColour(double t);

// One SVG image, written as inline markup. Coordinates are pixels from the top
// left; classes refer to the page's style sheet.
class Svg {
 public:
  Svg(double width, double height, std::string_view label);

  // `title` (UTF-8) becomes the tooltip of the shape.
  void Rect(double x, double y, double w, double h, std::string_view css_class,
            std::string_view title = {}, std::string_view fill = {});
  void Line(double x1, double y1, double x2, double y2, std::string_view css_class);
  void Circle(double cx, double cy, double r, std::string_view css_class,
              std::string_view title = {});
  // `anchor`: "start", "middle" or "end".
  void Text(double x, double y, std::string_view utf8, std::string_view css_class = {},
            std::string_view anchor = "start");

  std::string Finish() const;

 private:
  std::string body_;
  double width_, height_;
  std::string label_;
};

// A number as the page shows it (no exponent, at most `decimals` places).
std::string Num(double v, int decimals = 1);

}  // namespace tolvara::report
