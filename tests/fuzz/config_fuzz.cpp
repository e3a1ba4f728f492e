// Fuzzes the configuration files: the input is split at NUL bytes into the main
// file tolvara.cfg and up to three more files (inc1.cfg ..), which the main file
// may name with CONFIGINCLUDE or CONFIGFILE. Every line also goes through the
// line and value syntax directly, where QuoteValue must give back what string
// syntax reads. Then every reader asks for a fixed set of keys and Close ends the
// run as it would (a fatal configuration error is a regular end).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_syntax.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "util/fatal.h"

namespace {

using namespace tolvara;

struct World {
  std::string dir;
  World() {
    char tmpl[] = "/tmp/fuzz-config-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/";
    std::filesystem::current_path(dir);  // the main file is found here
  }
};

void CheckSyntax(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    ConfigLine line = ParseConfigLine(raw.substr(0, kConfigLineMax));
    if (line.key.size() > kConfigKeyMax) __builtin_trap();
    if (line.kind == ConfigLine::Kind::kSetting) {
      if (std::optional<std::string> s = ParseStringValue(line.value)) {
        if (ParseStringValue(QuoteValue(*s)) != *s) __builtin_trap();
      }
      ParseNumber(line.value);
      ParseBoolean(line.value);
      ExpandEnvironment(line.value, [](const char*) { return "/x"; });
    }
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const char* names[] = {"tolvara.cfg", "inc1.cfg", "inc2.cfg", "inc3.cfg"};
  std::size_t pos = 0;
  for (const char* name : names) {
    std::size_t end = std::min(all.find('\0', pos), all.size());
    std::string_view part = pos <= all.size() ? all.substr(pos, end - pos) : std::string_view();
    CheckSyntax(part);
    std::ofstream(w.dir + name, std::ios::binary | std::ios::trunc) << part;
    pos = end + 1;
  }

  FakeConsole console;
  FakeClock clock(DateTime{2026, 3, 14, 10, 0, 0, 0, 0});
  Config c(console, clock, w.dir + "tolvara");
  try {
    c.Open();
    c.SetModule("fuzz");
    c.Section("Fuzz");
    c.ReadInteger("A", 1);
    c.ReadWord("B", 2);
    c.ReadLongInt("C", 3);
    c.ReadBoolean("D", false);
    c.ReadChar("E", 'e');
    std::string s = c.ReadString("F", 40, "f");
    if (s.size() > 40) __builtin_trap();
    c.ReadSecretString("PasswordAC", 20, "");
    std::string p;
    // Paths are not created here: the fuzzer would make directories anywhere.
    if (c.ReadPath(&p, 67, "Pfad", "x/", false) && (p.size() > 67 || p.back() != '/'))
      __builtin_trap();
    c.SetMissingAllowed(false);
    c.ReadInteger("Modem1.ComPort", 1);
    c.SetMissingAllowed(true);
    c.Contains("G");
    c.Close();
    c.ReadInteger("A", 1);  // after Close: default and error 30
  } catch (const ProgramExit&) {
  } catch (const FatalError&) {
  }
  return 0;
}
