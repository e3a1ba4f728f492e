// The night report's page and its text form.
#include "render.h"

#include <algorithm>
#include <cstdio>

#include "connection/connection_settings.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "svg.h"

namespace tolvara::report {

namespace {

// U turns CP437 text into UTF-8 for SVG and plain text; H is used wherever CP437 text goes into
// the HTML markup.
std::string U(std::string_view cp437) { return Cp437ToUtf8(cp437); }
std::string H(std::string_view cp437) { return EscapeCp(cp437); }

// Indexed by phase number: 1..4 match PlanPhase and the night log's phases, 0 is the night log's
// phase 0.
const char* const kPhaseNames[5] = {"Export", "von unten", "nach oben", "von oben", "nach unten"};

// Classes phase0..phase4 match the "phase" + number passed to Rect; ok, fail and other color call
// bars, and .light is appended by RenderHtml.
constexpr const char* kStyle = R"(
body{font-family:sans-serif;margin:1.5em;color:#1b1b1b;max-width:1100px}
h1{font-size:1.5em;margin-bottom:.2em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;font-size:.9em}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}
td.n,th.n{text-align:right}.missing{color:#8a4b00;font-style:italic}.sub{color:#555}
pre{background:#f6f6f6;padding:.6em;font-size:.85em;overflow-x:auto}
svg text{font-size:11px;font-family:sans-serif;fill:#222}svg .axis{fill:#555}svg .grid{stroke:#ddd}
svg .phase1,svg .phase3{fill:#cfe3f7}svg .phase2,svg .phase4{fill:#f7dfc4}svg .phase0{fill:#e4e4e4}
svg .ok{fill:#3b8d3b}svg .fail{fill:#c0392b}svg .other{fill:#888}svg .bar{fill:#4a6fa5}
svg .cell{stroke:#fff}svg .lane{fill:#fafafa}svg .node{fill:#fff;stroke:#4a6fa5;stroke-width:2}
svg .edge{stroke:#888;stroke-width:1.5}svg text.small{font-size:9px}
)";

// Shared marker for every section whose files were missing or unreadable; the reason is escaped.
std::string Missing(const std::string& why) {
  return "<p class=\"missing\">Abschnitt ausgelassen: " + H(why) + "</p>\n";
}

std::string TimeOfSecond(std::int32_t s) {
  // Wraps into one day, so past midnight and negative seconds read as clock times: 90000 gives
  // 3600 and -60 gives 86340.
  const std::int32_t d = ((s % 86400) + 86400) % 86400;
  return SecondsText(d);
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  // Only n == 1 takes the singular, so 0 uses the plural.
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- tonight's timeline ---------------------------------------------------

std::string TimelineChart(const BoxReport& r) {
  const NightLog& n = r.night;
  // The range reaches to the latest call end, which may lie past the night's end.
  std::int32_t s0 = n.start, s1 = n.end;
  for (const NightCall& c : n.calls) s1 = std::max(s1, c.end);
  // An empty or reversed range is widened to 60 seconds so the scale has width.
  if (s1 <= s0) s1 = s0 + 60;
  // Lanes: the phases, then one per box in the order of its first call.
  std::vector<std::string> lanes;
  // One lane per box in the order of its first call; calls without a box share the lane "?".
  for (const NightCall& c : n.calls) {
    const std::string name = c.box.empty() ? "?" : c.box;
    if (std::find(lanes.begin(), lanes.end(), name) == lanes.end()) lanes.push_back(name);
  }
  const double left = 110, right = 860, lane_h = 22, top = 10;
  // One lane for the phases plus one per box, and 34 px for the axis labels.
  const double height = top + (lanes.size() + 1) * lane_h + 34;
  TimeScale x(s0, s1, left, right);
  Svg svg(right + 160, height, "Zeitleiste der Nacht");
  for (const Tick& t : x.Ticks(10)) {
    svg.Line(x(t.value), top, x(t.value), height - 26, "grid");
    svg.Text(x(t.value), height - 12, t.label, "axis", "middle");
  }
  svg.Text(4, top + 15, "Phasen");
  for (const NightPhaseSpan& p : n.phases) {
    const std::string label = "Phase " + std::to_string(p.phase) + ": " + kPhaseNames[p.phase] +
                              " " + TimeOfSecond(p.start) + "-" + TimeOfSecond(p.end);
    svg.Rect(x(p.start), top + 2, x(p.end) - x(p.start), lane_h - 4,
             "phase" + std::to_string(p.phase), label);
    // Phase labels appear only on rectangles wider than 40 px.
    if (x(p.end) - x(p.start) > 40)
      svg.Text((x(p.start) + x(p.end)) / 2, top + 15, "Phase " + std::to_string(p.phase), {}, "middle");
  }
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const double y = top + (i + 1) * lane_h;
    svg.Rect(left, y + 1, right - left, lane_h - 2, "lane");
    svg.Text(4, y + 15, "VUSK " + U(lanes[i]));
  }
  for (const NightCall& c : n.calls) {
    const std::string name = c.box.empty() ? "?" : c.box;
    const std::size_t lane = static_cast<std::size_t>(
        std::find(lanes.begin(), lanes.end(), name) - lanes.begin());
    const double y = top + (lane + 1) * lane_h;
    // Status 0 is ok; a connected call or one with a result text is a failure; anything else is
    // grey.
    const std::string cls = c.status == 0 ? "ok" : (c.connected || !c.result.empty()) ? "fail" : "other";
    std::string title = std::string(c.outgoing ? "Anruf zu VUSK " : "Anruf von VUSK ") + U(name) +
                        ", " + TimeOfSecond(c.start) + "-" + TimeOfSecond(c.end);
    if (c.seconds >= 0) title += ", " + std::to_string(c.seconds) + " Sekunden";
    if (!c.result.empty()) title += ", " + U(c.result);
    // At least 3 px wide so very short calls stay visible.
    const double x0 = x(c.start), w = std::max(x(c.end) - x0, 3.0);
    svg.Rect(x0, y + 4, w, lane_h - 8, cls, title);
    // The result beside the bar, where the lane's next call leaves room for it.
    double room = 1e9;
    for (const NightCall& o : n.calls)
      if ((o.box.empty() ? "?" : o.box) == name && o.start > c.start) room = std::min(room, x(o.start) - x0 - w);
    const std::string label = std::string(c.outgoing ? "\xe2\x86\x92 " : "\xe2\x86\x90 ") + U(c.result);
    if (room > 7.0 * label.size()) svg.Text(x0 + w + 3, y + 15, label);
  }
  return svg.Finish();
}

// ---- message matrix ---------------------------------------------------------

std::string MatrixChart(const BoxReport& r, int area) {
  // k is the number of link names, 0 to 13; with 0 the chart is an empty frame.
  const std::size_t k = r.link_names.size();
  std::uint32_t max_count = 0;
  for (std::size_t f = 0; f < k; ++f)
    for (std::size_t t = 0; t < k; ++t)
      max_count = std::max(max_count, r.matrix.cell(area, static_cast<int>(f), static_cast<int>(t)).count);
  const double cell = 46, left = 90, top = 40;
  const char* what = area == 0 ? "Allgemeine Mitteilungen" : "Pers\xc3\xb6nliche Mitteilungen";
  Svg svg(left + cell * k + 20, top + cell * k + 20, std::string(what) + ": von Box an Box");
  svg.Text(4, 14, what);
  svg.Text(left - 6, top - 6, "von \\ an", "axis", "end");
  for (std::size_t i = 0; i < k; ++i) {
    svg.Text(left + cell * i + cell / 2, top - 6, U(r.link_names[i]), {}, "middle");
    svg.Text(left - 6, top + cell * i + cell / 2 + 4, U(r.link_names[i]), {}, "end");
  }
  for (std::size_t f = 0; f < k; ++f)
    for (std::size_t t = 0; t < k; ++t) {
      const StatCell& c = r.matrix.cell(area, static_cast<int>(f), static_cast<int>(t));
      // Shading relative to the busiest cell: count 5 of a maximum 10 gives 0.5; with a maximum of
      // 0 every cell gets 0.
      const double v = max_count == 0 ? 0 : static_cast<double>(c.count) / max_count;
      const std::string title = "von " + U(r.link_names[f]) + " an " + U(r.link_names[t]) + ": " +
                                std::to_string(c.count) + " Mitteilungen, " + std::to_string(c.bytes) + " Bytes";
      svg.Rect(left + cell * t, top + cell * f, cell, cell, "cell", title, HeatColour(v));
      // Above 0.5 the text takes the light class so it stays readable on dark cells.
      svg.Text(left + cell * t + cell / 2, top + cell * f + cell / 2 - 2, std::to_string(c.count),
               v > 0.5 ? "light" : "", "middle");
      if (c.bytes > 0)
        svg.Text(left + cell * t + cell / 2, top + cell * f + cell / 2 + 12, Bytes(c.bytes),
                 v > 0.5 ? "light small" : "small", "middle");
    }
  return svg.Finish();
}

// ---- horizontal bars (groups, trend) --------------------------------------

struct Bar {
  std::string label;  // UTF-8
  double value = 0;
  std::string text;   // shown beside the bar
  std::string title;
};

// The scale runs from 0 to the largest value over left .. left + width - 150, keeping 150 px for
// the text; with width 340 the longest bar ends at 360.
std::string BarChart(const std::string& label, const std::vector<Bar>& bars, double width = 520) {
  double max = 0;
  for (const Bar& b : bars) max = std::max(max, b.value);
  const double left = 170, row = 20, top = 22;
  // Room right of the longest bar for its text.
  LinearScale x(0, max > 0 ? max : 1, left, left + width - 150);
  Svg svg(left + width, top + row * bars.size() + 8, label);
  svg.Text(4, 14, label);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double y = top + row * i;
    svg.Text(left - 6, y + 13, bars[i].label, {}, "end");
    svg.Rect(left, y + 3, x(bars[i].value) - left, row - 6, "bar", bars[i].title);
    svg.Text(x(bars[i].value) + 4, y + 13, bars[i].text, "axis");
  }
  return svg.Finish();
}

// ---- tonight's plan --------------------------------------------------------

std::string PlanChart(const BoxReport& r) {
  // The range covers every phase in seconds, padded by 5 minutes on each side and not below 0.
  std::int32_t s0 = 24 * 3600, s1 = 0;
  for (const PlanPhase& p : r.plan) {
    s0 = std::min<std::int32_t>(s0, p.start * 60);
    s1 = std::max<std::int32_t>(s1, p.end * 60);
  }
  s0 = std::max(0, s0 - 300);
  s1 = s1 + 300;
  const double left = 110, right = 960, row = 22, top = 8;
  TimeScale x(s0, s1, left, right);
  // Height for the four phase rows and the axis.
  const double height = top + row * 4 + 30;
  Svg svg(right + 20, height, "Plan der Nacht");
  for (const Tick& t : x.Ticks(10)) {
    svg.Line(x(t.value), top, x(t.value), height - 24, "grid");
    svg.Text(x(t.value), height - 10, t.label, "axis", "middle");
  }
  for (std::size_t i = 0; i < r.plan.size(); ++i) {
    const PlanPhase& p = r.plan[i];
    const double y = top + row * i;
    svg.Text(4, y + 15, "Phase " + std::to_string(p.phase) + " " + kPhaseNames[p.phase]);
    std::string boxes;
    for (const std::string& b : p.boxes) boxes += (boxes.empty() ? "" : ", ") + U(b);
    const std::string title = "Phase " + std::to_string(p.phase) + " " + ClockText(p.start) + "-" +
                              ClockText(p.end) + (boxes.empty() ? "" : ": " + boxes);
    // At least 2 px wide so a phase of zero length still shows.
    svg.Rect(x(p.start * 60), y + 3, std::max(x(p.end * 60) - x(p.start * 60), 2.0), row - 6,
             "phase" + std::to_string(p.phase), title);
    svg.Text(x(p.end * 60) + 4, y + 15, boxes.empty() ? "-" : boxes, "axis");
  }
  return svg.Finish();
}

std::string Num0(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Below 1024 whole bytes; otherwise KB with one decimal: 1536 gives "1.5 KB".
std::string Bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return buf;
}

// The same wrapping clock text as the page, for callers outside this file.
std::string SecondText(std::int32_t second) { return TimeOfSecond(second); }

// Sections come in a fixed order, each either a Missing line or its content; texts go through H
// for markup or U inside SVG.
std::string RenderHtml(const BoxReport& r) {
  std::string h;
  const std::string box = r.box_name.empty() ? std::string("(unbekannt)") : r.box_name;
  h += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
  // .light is added after kStyle; the matrix uses it for text on dark cells.
  h += "<title>Nachtbericht VUSK " + H(box) + "</title>\n<style>" + std::string(kStyle) +
       "svg .light{fill:#fff}</style>\n</head>\n<body>\n";
  h += "<h1>Nachtbericht der VUSK " + H(box) + "</h1>\n<p class=\"sub\">";
  if (!r.box_long_name.empty()) h += H(r.box_long_name) + " &middot; ";
  if (r.own_box > 0) h += "Box " + std::to_string(r.own_box) + ", Ebene " + std::to_string(r.level) + " &middot; ";
  h += r.night_day != 0 ? "Nacht vom " + DateTextOfDay(r.night_day) : std::string("keine Nacht im Log");
  h += " &middot; Verzeichnis " + H(r.dir) + "</p>\n";
  for (const std::string& n : r.notes) h += "<p class=\"missing\">" + H(n) + "</p>\n";

  h += "<h2 id=\"zeitleiste\">Zeitleiste der Nacht</h2>\n";
  if (!r.night_missing.empty()) {
    h += Missing(r.night_missing);
  } else {
    h += "<p>" + TimeOfSecond(r.night.start) + " bis " + TimeOfSecond(r.night.end) + ", " +
         Plural(r.night.calls.size(), "Anruf", "Anrufe") +
         (r.night.night_run ? "" : " (kein Nachtlauf in diesem Log)") + "</p>\n";
    h += TimelineChart(r);
  }

  h += "<h2 id=\"verbindungen\">Verbindungen</h2>\n";
  if (!r.connections_missing.empty()) {
    h += Missing(r.connections_missing);
  } else if (r.connections.empty()) {
    h += "<p>Keine Verbindungen in TL-IN.LOG und TL-OUT.LOG in dieser Nacht.</p>\n";
  } else {
    h += "<table>\n<tr><th>Zeit</th><th>Box</th><th>Richtung</th><th class=\"n\">Secs</th>"
         "<th class=\"n\">Bytes gesendet</th><th class=\"n\">Bytes empfangen</th>"
         "<th class=\"n\">cps</th><th>Ergebnis</th></tr>\n";
    for (const ConnectionRow& c : r.connections) {
      const char* dir = c.direction > 0 ? "Anruf zu" : c.direction < 0 ? "Anruf von" : "?";
      // A single cps column shows the larger of both directions.
      const std::int32_t cps = std::max(c.cps_sent, c.cps_received);
      h += "<tr><td>" + DateTextOfDay(c.day) + " " + ClockText(c.minute) + "</td><td>" + H(c.box) +
           "</td><td>" + dir + "</td><td class=\"n\">" + std::to_string(c.seconds) +
           "</td><td class=\"n\">" + (c.has_sent ? Num0(static_cast<std::uint64_t>(c.bytes_sent)) : "-") +
           "</td><td class=\"n\">" + (c.has_received ? Num0(static_cast<std::uint64_t>(c.bytes_received)) : "-") +
           "</td><td class=\"n\">" + std::to_string(cps) + "</td><td>" + H(c.result) + "</td></tr>\n";
    }
    h += "</table>\n";
  }

  h += "<h2 id=\"matrix\">Mitteilungs-Aufkommen</h2>\n";
  if (!r.matrix_missing.empty()) {
    h += Missing(r.matrix_missing);
  } else {
    // Per area, the messages and bytes of all shown cells added up for the lead sentence.
    std::uint64_t totals[2][2] = {};
    for (int a = 0; a < 2; ++a)
      for (std::size_t f = 0; f < r.link_names.size(); ++f)
        for (std::size_t t = 0; t < r.link_names.size(); ++t) {
          totals[a][0] += r.matrix.cell(a, static_cast<int>(f), static_cast<int>(t)).count;
          totals[a][1] += r.matrix.cell(a, static_cast<int>(f), static_cast<int>(t)).bytes;
        }
    h += "<p>Aus TL-MSG.DAT, " + Plural(static_cast<std::size_t>(r.matrix_runs), "Lauf", "L\xc3\xa4ufe") +
         " am " + DateTextOfDay(r.night_day) + ": allgemein " + Num0(totals[0][0]) + " Mitteilungen (" +
         Num0(totals[0][1]) + " Bytes), pers\xc3\xb6nlich " + Num0(totals[1][0]) + " Mitteilungen (" +
         Num0(totals[1][1]) + " Bytes). Zeile: von Box, Spalte: an Box; die erste Zeile und Spalte ist die eigene Box. Je Feld Anzahl und Bytes.</p>\n";
    h += MatrixChart(r, 0) + MatrixChart(r, 1);
  }
  h += "<h3>Je Netzgruppe</h3>\n";
  if (!r.groups_missing.empty()) {
    h += Missing(r.groups_missing);
  } else if (r.groups.empty()) {
    h += "<p>Keine Mitteilungen in Netzgruppen.</p>\n";
  } else {
    std::vector<Bar> bars;
    for (const GroupRow& g : r.groups)
      bars.push_back({U(g.name), static_cast<double>(g.bytes),
                      std::to_string(g.count) + " Mitt., " + std::to_string(g.bytes) + " Bytes",
                      "Netzgruppe " + std::to_string(g.group) + " " + U(g.name)});
    h += BarChart("Bytes je Netzgruppe (TL-GRU.DAT)", bars);
  }

  h += "<h2 id=\"fehler\">Fehler</h2>\n";
  if (r.failures.empty()) {
    h += "<p>Keine Fehler in Log und Sysop-Report.</p>\n";
  } else {
    h += "<ul>\n";
    for (const std::string& f : r.failures) h += "<li>" + H(f) + "</li>\n";
    h += "</ul>\n";
  }
  h += "<h3>Sysop-Report</h3>\n";
  if (!r.sysop_missing.empty()) {
    h += Missing(r.sysop_missing);
  } else {
    h += "<pre>";
    for (const std::string& l : r.sysop_lines) h += H(l) + "\n";
    h += "</pre>\n";
  }

  h += "<h2 id=\"mitteilungen\">Mitteilungen der Nacht</h2>\n";
  // The table still follows the Missing line, since one area may have been read.
  if (!r.messages_missing.empty()) h += Missing(r.messages_missing);
  if (r.messages.empty()) {
    h += "<p>Keine Mitteilungen vom " + DateTextOfDay(r.night_day) + " im Bestand.</p>\n";
  } else {
    h += "<table>\n<tr><th>Zeit</th><th>Bereich</th><th>von Box</th><th>Betreff</th></tr>\n";
    for (const MessageRow& m : r.messages)
      h += "<tr><td>" + ClockText(m.minute) + "</td><td>" +
           (m.area == 'P' ? "pers\xc3\xb6nlich" : "allgemein") + "</td><td>" + H(m.from_box) +
           "</td><td>" + H(m.subject) + "</td></tr>\n";
    h += "</table>\n";
  }

  h += "<h2 id=\"verlauf\">Die letzten N\xc3\xa4" "chte</h2>\n";
  if (!r.trend_missing.empty()) {
    h += Missing(r.trend_missing);
  } else {
    // Days without statistics show "-" as text, while their bars have length 0.
    std::vector<Bar> calls, fails, msgs, bytes;
    for (const TrendNight& t : r.trend) {
      const std::string d = DateTextOfDay(t.day);
      calls.push_back({d, static_cast<double>(t.calls), std::to_string(t.calls), d});
      fails.push_back({d, static_cast<double>(t.failures), std::to_string(t.failures), d});
      msgs.push_back({d, static_cast<double>(t.messages), t.has_stats ? Num0(t.messages) : "-", d});
      bytes.push_back({d, static_cast<double>(t.bytes), t.has_stats ? Bytes(t.bytes) : "-", d});
    }
    h += "<div>" + BarChart("Anrufe", calls, 340) + BarChart("Fehlgeschlagen", fails, 340) + "</div>\n";
    h += "<div>" + BarChart("Mitteilungen", msgs, 340) + BarChart("Bytes", bytes, 340) + "</div>\n";
  }

  h += "<h2 id=\"plan\">Plan der Nacht</h2>\n";
  if (!r.plan_missing.empty()) {
    h += Missing(r.plan_missing);
  } else {
    h += "<p>Zeitplan f\xc3\xbcr den " + DateTextOfDay(r.plan_day) + ", Ebene " + std::to_string(r.level) +
         ", berechnet wie im Nachtlauf:</p>\n<pre>";
    for (const std::string& l : r.plan_log) h += H(l) + "\n";
    h += "</pre>\n" + PlanChart(r);
    h += "<table>\n<tr><th>Phase</th><th>Beginn</th><th>Ende</th><th>Boxen</th></tr>\n";
    for (const PlanPhase& p : r.plan) {
      std::string boxes;
      for (const std::string& b : p.boxes) boxes += (boxes.empty() ? "" : ", ") + H(b);
      if (!p.not_waited.empty()) {
        std::string nw;
        for (const std::string& b : p.not_waited) nw += (nw.empty() ? "" : ", ") + H(b);
        boxes += " (nicht erwartet: " + nw + ")";
      }
      // Odd phases are labelled as waiting, even ones as calling.
      h += "<tr><td>" + std::to_string(p.phase) + " " + (p.phase % 2 ? "erwartet " : "ruft ") +
           kPhaseNames[p.phase] + "</td><td>" + ClockText(p.start) + "</td><td>" + ClockText(p.end) +
           "</td><td>" + (boxes.empty() ? "-" : boxes) + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

// Plain UTF-8 lines indented by two spaces; connections, groups and the other lists are printed
// even after an "ausgelassen" line, where they are empty.
std::string RenderText(const BoxReport& r) {
  std::string t;
  auto line = [&t](const std::string& utf8) { t += utf8 + "\n"; };
  const std::string box = r.box_name.empty() ? std::string("(unbekannt)") : r.box_name;
  line("Nachtbericht der VUSK " + U(box) +
       (r.night_day ? " - Nacht vom " + DateTextOfDay(r.night_day) : std::string()));
  for (const std::string& n : r.notes) line("  " + U(n));
  line("");
  line("Zeitleiste:");
  if (!r.night_missing.empty()) {
    line("  ausgelassen: " + U(r.night_missing));
  } else {
    for (const NightPhaseSpan& p : r.night.phases)
      line("  Phase " + std::to_string(p.phase) + " " + kPhaseNames[p.phase] + "  " +
           TimeOfSecond(p.start) + " - " + TimeOfSecond(p.end));
    for (const NightCall& c : r.night.calls)
      line(std::string("  ") + TimeOfSecond(c.start) + (c.outgoing ? " Anruf zu  VUSK " : " Anruf von VUSK ") +
           U(c.box.empty() ? "?" : c.box) + "  " + U(c.result) +
           (c.seconds >= 0 ? ", " + std::to_string(c.seconds) + " s" : std::string()));
  }
  line("");
  line("Verbindungen:");
  if (!r.connections_missing.empty()) line("  ausgelassen: " + U(r.connections_missing));
  for (const ConnectionRow& c : r.connections) {
    char buf[160];
    // Lines longer than the buffer are cut by snprintf.
    std::snprintf(buf, sizeof buf, "  %s %-8s %-9s %5d s  gesendet %9s  empfangen %9s  %5d cps  %s",
                  ClockText(c.minute).c_str(), U(c.box).c_str(),
                  c.direction > 0 ? "Anruf zu" : c.direction < 0 ? "Anruf von" : "?", c.seconds,
                  c.has_sent ? std::to_string(c.bytes_sent).c_str() : "-",
                  c.has_received ? std::to_string(c.bytes_received).c_str() : "-",
                  std::max(c.cps_sent, c.cps_received), U(c.result).c_str());
    line(buf);
  }
  line("");
  line("Mitteilungs-Aufkommen (TL-MSG.DAT, Anzahl/Bytes, von -> an):");
  if (!r.matrix_missing.empty()) {
    line("  ausgelassen: " + U(r.matrix_missing));
  } else {
    for (int a = 0; a < 2; ++a)
      for (std::size_t f = 0; f < r.link_names.size(); ++f)
        for (std::size_t k = 0; k < r.link_names.size(); ++k) {
          const StatCell& c = r.matrix.cell(a, static_cast<int>(f), static_cast<int>(k));
          // Empty cells are left out, so only links with traffic are listed.
          if (c.count == 0 && c.bytes == 0) continue;
          line(std::string("  ") + (a == 0 ? "allgemein   " : "pers\xc3\xb6nlich ") + U(r.link_names[f]) +
               " -> " + U(r.link_names[k]) + ": " + std::to_string(c.count) + " / " + std::to_string(c.bytes));
        }
  }
  line("Je Netzgruppe (TL-GRU.DAT):");
  if (!r.groups_missing.empty()) line("  ausgelassen: " + U(r.groups_missing));
  for (const GroupRow& g : r.groups)
    line("  " + U(g.name) + ": " + std::to_string(g.count) + " / " + std::to_string(g.bytes));
  line("");
  line("Fehler:");
  if (r.failures.empty()) line("  keine");
  for (const std::string& f : r.failures) line("  " + U(f));
  line("Sysop-Report:");
  if (!r.sysop_missing.empty()) line("  ausgelassen: " + U(r.sysop_missing));
  for (const std::string& l : r.sysop_lines) line("  " + U(l));
  line("");
  line("Mitteilungen der Nacht:");
  if (!r.messages_missing.empty()) line("  ausgelassen: " + U(r.messages_missing));
  for (const MessageRow& m : r.messages)
    line("  " + ClockText(m.minute) + " " + (m.area == 'P' ? "P " : "A ") + U(m.from_box) + "  " + U(m.subject));
  line("");
  line("Die letzten N\xc3\xa4" "chte (Anrufe, Fehler, Mitteilungen, Bytes):");
  if (!r.trend_missing.empty()) line("  ausgelassen: " + U(r.trend_missing));
  for (const TrendNight& n : r.trend)
    line("  " + DateTextOfDay(n.day) + "  " + std::to_string(n.calls) + "  " + std::to_string(n.failures) +
         "  " + (n.has_stats ? Num0(n.messages) + "  " + Num0(n.bytes) : std::string("-  -")));
  line("");
  line("Plan der Nacht:");
  if (!r.plan_missing.empty()) {
    line("  ausgelassen: " + U(r.plan_missing));
  } else {
    for (const std::string& l : r.plan_log) line("  " + U(l));
    for (const PlanPhase& p : r.plan) {
      std::string boxes;
      for (const std::string& b : p.boxes) boxes += (boxes.empty() ? "" : ", ") + U(b);
      line("  Phase " + std::to_string(p.phase) + " " + kPhaseNames[p.phase] + "  " + ClockText(p.start) +
           " - " + ClockText(p.end) + "  " + (boxes.empty() ? "-" : boxes));
    }
  }
  return t;
}

// Tab-separated lines: the day, the box with its level, each phase with start and end seconds, and
// each call with direction, box, start, end and result; the day and box lines are left out when
// unknown.
std::string RenderEvents(const BoxReport& r) {
  std::string t;
  if (r.night_day != 0) t += "day\t" + DateTextOfDay(r.night_day) + "\n";
  if (!r.box_name.empty()) t += "box\t" + U(r.box_name) + "\t" + std::to_string(r.level) + "\n";
  for (const NightPhaseSpan& p : r.night.phases)
    t += "phase\t" + std::to_string(p.phase) + "\t" + std::to_string(p.start) + "\t" + std::to_string(p.end) + "\n";
  for (const NightCall& c : r.night.calls)
    t += std::string("call\t") + (c.outgoing ? "out" : "in") + "\t" + U(c.box) + "\t" +
         std::to_string(c.start) + "\t" + std::to_string(c.end) + "\t" + U(c.result) + "\n";
  return t;
}

}  // namespace tolvara::report
