// The fatal error report, the range-check capture and the "vkutilg" settings.
#include "util/fatal_handler.h"

#include <algorithm>

#include "support/cp437.h"
#include "util/end_hooks.h"

namespace tolvara {

RangeCheckError::RangeCheckError(std::int64_t value, std::int64_t low, std::int64_t high,
                                 std::string place, std::vector<std::string> traceback)
    : FatalError(kRangeCheckError, std::move(place), std::move(traceback)),
      value_(value), low_(low), high_(high) {}

void RaiseRangeError(std::int64_t value, std::int64_t low, std::int64_t high,
                     std::source_location where) {
  // Skip 1 drops this function's own frame, as in RaiseError, so the traceback starts at its
  // caller.
  throw RangeCheckError(value, low, high, PlaceText(where), CaptureTraceback(1));
}

std::string ErrorClassText(int code, int modem_count, int modem_nr) {
  std::string n = std::to_string(code);
  // The ranges are tested in this order; a code in none of them and not 0 or 255, such as 60 or
  // 250, falls through to "Error in Error".
  if ((code >= 1 && code <= 49) || (code >= 150 && code <= 199)) return "DOS-Fehler #" + n;
  if (code >= 80 && code <= 87) {
    std::string s = "Modem-Fehler #" + n;
    // With modem_count 2 and modem_nr 2, code 81 gives "Modem-Fehler #81 an Modem 2"; with a
    // single modem the number is left out.
    if (modem_count > 1) s += " an Modem " + std::to_string(modem_nr);
    return s;
  }
  if (code >= 88 && code <= 99) return "VUSK-Fehler #" + n;
  if ((code >= 100 && code <= 149) || (code >= 200 && code <= 249)) return "Laufzeit-Fehler #" + n;
  if (code == 0 || code == 255) return "";
  return "Error in Error: " + n;
}

std::string ReasonText(const FatalError& error) {
  int c = error.code();
  // The codes listed here are matched first; the modem codes 80..87 have no case of their own and
  // get the range texts below the switch.
  switch (c) {
    case 2: return " - File nicht gefunden";
    case 3: return " - Pfad nicht gefunden";
    case 4: return " - Zu viele offene Files";
    case 94: return Cp(" - mehr als 64K Mitteilungen");
    case 101: return " - Platte voll?";
    case 158: return " - Sector not found - FAT oder Platte kaputt!";
    case 162: return " - Sharing Violation/Network Error";
    case 203: return " - nicht genug Speicher frei";
    case kBadPointerError: return " - kaputter Pointer";
    case kRangeCheckError: {
      // An error raised with code 201 through plain RaiseError is no RangeCheckError, so it gets
      // the text without value and bounds.
      if (auto* r = dynamic_cast<const RangeCheckError*>(&error))
        return " - Range check: " + std::to_string(r->value()) + " <> " +
               std::to_string(r->low()) + ".." + std::to_string(r->high());
      return " - Range check";
    }
    default: break;
  }
  if (c >= 80 && c <= 82) return " - Modem antwortet nicht";
  if (c >= 83 && c <= 87) return " - X00.SYS nicht installiert";
  return "";
}

std::vector<std::string> FatalReportLines(const FatalError& error, const FatalReportInfo& info) {
  std::vector<std::string> lines;
  lines.emplace_back();
  lines.push_back("** Grober Schnitzer - " + info.program_id + " **");
  lines.emplace_back();
  lines.emplace_back();

  int c = error.code();
  std::string cls = ErrorClassText(c, info.modem_count, info.modem_nr);
  // ErrorClassText leaves 0 and 255 empty because they mark regular ends; a fatal error raised
  // with such a code still gets a class label here.
  if (cls.empty()) cls = "Error in Error: " + std::to_string(c);  // 0 or 255 raised as fatal
  std::string line = cls + " bei " + error.place() + ReasonText(error);
  // The I/O error line is added only for the DOS codes 1..49, not for the DOS codes 150..199.
  if (c >= 1 && c <= 49 && !info.io_error.empty()) line += " - " + info.io_error;
  lines.push_back(line);
  lines.emplace_back();

  lines.push_back("Traceback:");
  std::string tb;
  const auto& frames = error.traceback();
  // With 25 frames, 20 are shown and the line ends in "..."; with 20 or fewer, all are shown and
  // "* DOS *" follows them.
  std::size_t shown = std::min(frames.size(), kMaxTracebackFrames);
  for (std::size_t i = 0; i < shown; ++i) tb += frames[i] + " ";
  tb += frames.size() > kMaxTracebackFrames ? "..." : "* DOS *";
  lines.push_back(tb);
  lines.emplace_back();

  lines.push_back("Programm beendet!");
  lines.emplace_back();
  return lines;
}

void FatalErrorHandler::Handle(const ProgramEnd& end, const FatalReportInfo& info,
                               const LineSink& log) const {
  // For a fatal end the report is built, and each of its lines is handed to log in order.
  if (end.fatal == nullptr) return;  // a regular end: nothing to report
  // DumpCore: the real-mode memory image has no meaning on Linux; nothing is written.
  for (const auto& line : FatalReportLines(*end.fatal, info)) log(line);
}

}  // namespace tolvara
