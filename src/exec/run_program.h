// Running external programs: the packer, the unpacker and the transfer script are
// started through the command interpreter (ComSpec, default /bin/sh, with "-c").
//
// Contract for callers:
//   ProgramRunner exec(process_runner, console, log_line, fatal_handler.com_spec());
//   exec.Run("zip -j " + ShellQuote(packet) + " " + ShellGlobAll(base));
// Every file name in a command line must go through ShellQuote (exec/shell_quote.h).
// Success is judged by the caller from what the child leaves on disk; Run only
// logs a start failure or a non-zero exit code and restores the screen afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tolvara {

class Console;

// What a child gets besides its command line: descriptors it inherits (the modem
// line for the transfer program) and environment variables that name them.
struct ChildExtras {
  std::string working_dir;  // where the child starts ("" the program's directory)
  std::vector<int> inherit_fds;
  std::vector<std::pair<int, int>> moved_fds;  // {own, number in the child}: see ProcessRequest
  std::vector<std::pair<std::string, std::string>> environment;
  // Asked while the child runs; false ends it (ProcessRequest::keep_running).
  std::function<bool()> keep_running;
};

class ProgramRunner {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // `com_spec` is the command interpreter (the ComSpec setting, read at start-up by
  // the fatal-error module); empty means /bin/sh.
  ProgramRunner(ProcessRunner& runner, Console& console, LineSink log, std::string com_spec);

  // RunProgram: runs `com_spec -c command_line` with the standard handles on the
  // terminal ("con", visible) or on /dev/null ("nul"). A start failure, or a
  // non-zero exit code unless `quiet_exit`, gives the log lines "-c " + command
  // line and "DosError: " + code + "  DosExitCode: " + code. A /dev/null that cannot
  // be opened logs "I/O-Umlenkung von/auf "nul" klappt nicht!" and ends the program
  // with the error number as run-time error. The screen layout is restored after
  // every run.
  void Run(std::string_view command_line, bool visible = true, bool quiet_exit = false,
           const ChildExtras& extras = {});

  // LastExitCode: low byte the child's exit code, high byte the kind of end (1: a
  // signal, whose number is the low byte).
  int last_exit_code() const { return last_exit_code_; }
  // The DOS-style error code of the start (0: the interpreter ran).
  int dos_error() const { return dos_error_; }
  const std::string& com_spec() const { return com_spec_; }
  // The last child was ended because keep_running said false.
  bool stopped() const { return stopped_; }

 private:
  ProcessRunner& runner_;
  Console& console_;
  LineSink log_;
  std::string com_spec_;
  int last_exit_code_ = 0;
  int dos_error_ = 0;
  bool stopped_ = false;
};

}  // namespace tolvara
