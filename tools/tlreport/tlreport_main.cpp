// tlreport: the night of a box as one page. Reads the box directory (where
// tolvara runs) and writes a self-contained HTML page, or the same summary as
// text. It only reads: no file of the box changes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "config/dir_util.h"
#include "render.h"
#include "util/fatal.h"

namespace {

// Printed to stdout for --help and to stderr after every argument error.
constexpr const char* kUsage =
    "tlreport - Nachtbericht einer Box\n"
    "Aufruf: tlreport [--out DATEI] [--nights N] [--text] [--events] [BOXVERZEICHNIS]\n"
    "  BOXVERZEICHNIS  wo tolvara l\xc3\xa4uft (Vorgabe: das aktuelle Verzeichnis)\n"
    "  --out DATEI     die Seite (HTML) in DATEI; Vorgabe: tlreport.html im aktuellen Verzeichnis\n"
    "  --nights N      N N\xc3\xa4" "chte im Verlauf (Vorgabe 7)\n"
    "  --text          die Zusammenfassung als Text auf die Standardausgabe\n"
    "  --events        die Zeitleiste als Tabulator-getrennte Zeilen (f\xc3\xbcr netsim)\n";

// Exit code 2 keeps argument errors apart from read and write failures, which return 1.
int Fail(const std::string& text) {
  std::fprintf(stderr, "tlreport: %s\n%s", text.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tolvara::report::ReportOptions o;
  std::string out;
  bool text = false, events = false, have_dir = false;
  // Options and the directory may come in any order. An unknown word starting with '-' is
  // rejected, but a lone "-" falls through and is taken as the directory.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--out" || a == "--nights") {
      if (i + 1 >= argc) return Fail("Option " + a + " ohne Wert");
      const std::string v = argv[++i];
      if (a == "--out") {
        out = v;
      } else {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // strtol leaves end on the first unparsed character, so "3x", "" and values outside 1..7
        // are all refused.
        if (v.empty() || *end != '\0' || n < 1 || n > 7)
          return Fail("--nights: eine Zahl von 1 bis 7 (eine Log-Datei je Wochentag), nicht " + v);
        o.nights = static_cast<int>(n);
      }
    } else if (a == "--text") {
      text = true;
    } else if (a == "--events") {
      events = true;
    } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
      return Fail("unbekannte Option " + a);
    } else if (have_dir) {
      return Fail("nur ein Boxverzeichnis");
    } else {
      o.dir = a;
      have_dir = true;
    }
  }
  o.program_path = argv[0];
  // With no output chosen, the page goes to tlreport.html. With only --text or --events and no
  // --out, no page is written.
  if (out.empty() && !text && !events) out = "tlreport.html";
  // The page goes where the caller means, not into the box directory.
  if (!out.empty() && out != "-" && out[0] != '/') out = tolvara::CurrentDirectory() + out;

  tolvara::report::BoxReport r;
  // Both failures of LoadBoxReport end with exit code 1. A FatalError's code is reported, while
  // ProgramExit is reported as unreadable configuration.
  try {
    r = tolvara::report::LoadBoxReport(o);
  } catch (const tolvara::FatalError& e) {
    std::fprintf(stderr, "tlreport: Fehler %d beim Lesen der Box\n", e.code());
    return 1;
  } catch (const tolvara::ProgramExit&) {
    std::fprintf(stderr, "tlreport: die Konfiguration der Box ist nicht lesbar\n");
    return 1;
  }
  // Text comes first, then events. With --out -, the page follows both on stdout.
  if (text) std::fputs(tolvara::report::RenderText(r).c_str(), stdout);
  if (events) std::fputs(tolvara::report::RenderEvents(r).c_str(), stdout);
  if (!out.empty()) {
    const std::string page = tolvara::report::RenderHtml(r);
    if (out == "-") {
      std::fputs(page.c_str(), stdout);
      return 0;
    }
    // Binary mode writes the bytes as produced, and trunc replaces any older page.
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << page;
    f.close();
    // Closing before the check makes a failed final flush show in the stream state too.
    if (!f) {
      std::fprintf(stderr, "tlreport: %s nicht schreibbar\n", out.c_str());
      return 1;
    }
    // The confirmation is printed only when the page is the sole output, so the stdout of --text
    // or --events carries only the report.
    if (!text && !events) std::printf("Nachtbericht: %s\n", out.c_str());
  }
  return 0;
}
