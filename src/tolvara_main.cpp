// tolvara: the network program of a box. The program context and the run live in
// driver/; here only the Linux conventions that need no box: --help and --version,
// and one plain line instead of a start-up where there is no box.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "driver/box_check.h"
#include "driver/command_line.h"
#include "driver/program_context.h"
#include "driver/version.h"
#include "platform/clock.h"
#include "platform/fault_point.h"
#include "platform/null_console.h"
#include "platform/terminal_console.h"
#include "support/cp437.h"

int main(int argc, char** argv) {
  using namespace tolvara;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help") {
      for (const auto& line : HelpLines()) std::printf("%s\n", Cp437ToUtf8(line).c_str());
      return 0;
    }
    if (a == "--version") {
      std::printf("tolvara %s\n%s\n", kVersionText, ProgramIdText().c_str());
      return 0;
    }
  }
  // Crash tests stop the run at a chosen file change (platform/fault_point.h).
  ArmFaultPointFromEnvironment();
  // The executable's real path: its directory is the second place of tolvara.cfg.
  std::string program_path = argc > 0 ? argv[0] : "tolvara";
  char exe[4096];
  if (ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0)
    program_path.assign(exe, static_cast<std::size_t>(n));
  {
    // Nothing is created in a directory without a box: the configuration is
    // only read to find where NET-ALL.DAT belongs.
    NullConsole quiet;
    Config probe(quiet, program_path);
    probe.Load();
    if (const std::optional<MissingBox> missing = FindMissingBox(probe)) {
      for (const auto& a : args) {
        if (!IsHelpArgument(a)) continue;
        for (const auto& line : HelpLines()) std::printf("%s\n", Cp437ToUtf8(line).c_str());
        return 0;
      }
      std::fprintf(stderr, "%s\n", NoBoxLine(*missing).c_str());
      return 2;  // DOS error 2, file not found
    }
  }
  SystemClock clock;
  TerminalConsole console;
  ProgramContext context(console, clock, program_path);
  int code = context.Run(args);
  std::fflush(stdout);
  return code;
}
