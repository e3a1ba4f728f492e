// The SVG writer and its scales.
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/cp437.h"

namespace tolvara::report {

// Works byte by byte, so the bytes of a multi-byte UTF-8 sequence (all at or above 0x80) pass
// through unchanged. Only the five entity characters and control bytes are rewritten, so the
// output can be longer than the input.
std::string Escape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters (a bell in a log line) are not allowed in XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

// Converts to UTF-8 first, so the escaping always sees UTF-8, never CP437 bytes.
std::string EscapeCp(std::string_view cp437) { return Escape(Cp437ToUtf8(cp437)); }

// Prints with fixed decimals, then trims trailing zeros and a bare point. Num(2.50, 1) gives "2.5"
// and Num(3.0, 1) gives "3". Trimming only happens when a point is present, so Num(100, 0) stays
// "100".
std::string Num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A small negative value such as -0.04 with one decimal prints "-0.0", which is trimmed to "-0"
  // and shown as "0".
  if (s == "-0") s = "0";
  return s;
}

LinearScale::LinearScale(double d0, double d1, double r0, double r1)
    : d0_(d0), d1_(d1), r0_(r0), r1_(r1) {}

// Works for reversed ranges as well, such as a y axis. Domain [0, 10] onto [200, 100] maps 5 to
// 200 + 0.5 * (-100) = 150.
double LinearScale::operator()(double v) const {
  if (d1_ == d0_) return (r0_ + r1_) / 2;
  return r0_ + (v - d0_) / (d1_ - d0_) * (r1_ - r0_);
}

// For domain 0..1000 and count 8, raw is 125 and power is 100. The ratio to 100 (|log 0.8| ≈ 0.22)
// beats 200 (|log 1.6| ≈ 0.47), so the step is 100, giving the 11 ticks 0, 100, ..., 1000.
std::vector<Tick> LinearScale::Ticks(int count) const {
  std::vector<Tick> out;
  const double lo = std::min(d0_, d1_), hi = std::max(d0_, d1_);
  if (count < 1 || hi <= lo) {
    out.push_back({lo, Num(lo, 0)});
    return out;
  }
  const double raw = (hi - lo) / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // The round step nearest to the raw one (by ratio).
  double step = power;
  for (double m : {2.0, 5.0, 10.0})
    if (std::abs(std::log(m * power / raw)) < std::abs(std::log(step / raw))) step = m * power;
  // For domain 0..3 with count 8, raw is 0.375. Without this floor, whole-number labels would
  // repeat "0" for 0.5-step ticks.
  step = std::max(step, 1.0);  // counts and bytes: whole numbers only
  // The small tolerance keeps the tick at hi when repeated additions land a hair above it.
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
    out.push_back({v, Num(v, 0)});
  return out;
}

TimeScale::TimeScale(std::int32_t s0, std::int32_t s1, double r0, double r1)
    : linear_(s0, s1, r0, r1), s0_(s0), s1_(s1) {}

// Takes the first step whose tick count fits. A span of 28800 s with count 8 gives 3600, so ticks
// are hourly. If no step fits, the six-hour step is used.
std::vector<Tick> TimeScale::Ticks(int count) const {
  // Steps in seconds; a night compressed to minutes needs the short ones.
  static constexpr int kSteps[] = {10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600};
  std::vector<Tick> out;
  if (count < 1) count = 1;
  const double span = s1_ - s0_;
  int step = kSteps[std::size(kSteps) - 1];
  for (int s : kSteps)
    if (span / s <= count) {
      step = s;
      break;
    }
  // Rounds the start up to a multiple of the step: s0 = 3700 with step 3600 starts at 7200. A
  // start at or below zero begins at 0.
  const std::int32_t first = s0_ <= 0 ? 0 : ((s0_ + step - 1) / step) * step;
  for (std::int32_t v = first; v <= s1_; v += step) {
    // Labels wrap past midnight: a tick at 90000 shows as 01:00.
    const std::int32_t d = v % 86400;
    char buf[16];
    if (step < 60)
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", d / 3600, d / 60 % 60, d % 60);
    else
      std::snprintf(buf, sizeof buf, "%02d:%02d", d / 3600, d / 60 % 60);
    out.push_back({static_cast<double>(v), buf});
  }
  return out;
}

// With t = 0.25, s = 0.5, so the red channel is 255 + (8 − 255) · 0.5 = 131.5, which rounds to 132
// (0x84).
std::string HeatColour(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // White to a deep blue; the square root lifts the small values into sight.
  const double s = std::sqrt(t);
  auto mix = [s](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * s)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", mix(0xff, 0x08), mix(0xff, 0x30), mix(0xff, 0x6b));
  return buf;
}

Svg::Svg(double width, double height, std::string_view label)
    : width_(width), height_(height), label_(label) {}

namespace {
// Coordinates carry at most two decimals, with trailing zeros trimmed.
std::string Attr(double v) { return Num(v, 2); }
}  // namespace

void Svg::Rect(double x, double y, double w, double h, std::string_view css_class,
               std::string_view title, std::string_view fill) {
  // Negative sizes are clamped to zero, so a reversed span draws an empty rectangle instead of
  // invalid markup.
  body_ += "<rect x=\"" + Attr(x) + "\" y=\"" + Attr(y) + "\" width=\"" + Attr(std::max(w, 0.0)) +
           "\" height=\"" + Attr(std::max(h, 0.0)) + "\"";
  if (!css_class.empty()) body_ += " class=\"" + Escape(css_class) + "\"";
  if (!fill.empty()) body_ += " fill=\"" + Escape(fill) + "\"";
  if (title.empty()) {
    body_ += "/>";
  } else {
    body_ += "><title>" + Escape(title) + "</title></rect>";
  }
  body_ += "\n";
}

void Svg::Line(double x1, double y1, double x2, double y2, std::string_view css_class) {
  body_ += "<line x1=\"" + Attr(x1) + "\" y1=\"" + Attr(y1) + "\" x2=\"" + Attr(x2) +
           "\" y2=\"" + Attr(y2) + "\" class=\"" + Escape(css_class) + "\"/>\n";
}

void Svg::Circle(double cx, double cy, double r, std::string_view css_class,
                 std::string_view title) {
  body_ += "<circle cx=\"" + Attr(cx) + "\" cy=\"" + Attr(cy) + "\" r=\"" + Attr(r) +
           "\" class=\"" + Escape(css_class) + "\"";
  body_ += title.empty() ? "/>" : "><title>" + Escape(title) + "</title></circle>";
  body_ += "\n";
}

void Svg::Text(double x, double y, std::string_view utf8, std::string_view css_class,
               std::string_view anchor) {
  body_ += "<text x=\"" + Attr(x) + "\" y=\"" + Attr(y) + "\"";
  if (!css_class.empty()) body_ += " class=\"" + Escape(css_class) + "\"";
  // "start" is the SVG default, so it is left out.
  if (anchor != "start") body_ += " text-anchor=\"" + Escape(anchor) + "\"";
  body_ += ">" + Escape(utf8) + "</text>\n";
}

// The viewBox equals the size, so one unit is one pixel. The label serves as both aria-label and
// title. Finish is const, so it can be called again after more shapes are added.
std::string Svg::Finish() const {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Attr(width_) +
         "\" height=\"" + Attr(height_) + "\" viewBox=\"0 0 " + Attr(width_) + " " +
         Attr(height_) + "\" aria-label=\"" + Escape(label_) + "\"><title>" + Escape(label_) +
         "</title>\n" + body_ + "</svg>\n";
}

}  // namespace tolvara::report
