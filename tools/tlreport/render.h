// The night report as one self-contained HTML page (inline SVG charts, no
// scripts, nothing fetched) and as plain UTF-8 lines.
#pragma once

#include <string>

#include "box_report.h"

namespace tolvara::report {

std::string RenderHtml(const BoxReport& r);
std::string RenderText(const BoxReport& r);
// The night's timeline as tab-separated lines for other tools (netsim's network
// page): "phase<TAB>n<TAB>start<TAB>end" and
// "call<TAB>out|in<TAB>box<TAB>start<TAB>end<TAB>result" with seconds as the log
// counts them, then "day<TAB>dd.mm.yy". Texts in UTF-8.
std::string RenderEvents(const BoxReport& r);

// Shared by both forms.
std::string Bytes(std::uint64_t bytes);  // "1.234" / "12,3 KB" style as the program counts KB
std::string SecondText(std::int32_t second);  // hh:mm:ss of a (possibly next-day) second

}  // namespace tolvara::report
