#include "exec/run_program.h"

#include "platform/console.h"
#include "support/cp437.h"
#include "util/fatal.h"

namespace tolvara {

ProgramRunner::ProgramRunner(ProcessRunner& runner, Console& console, LineSink log,
                             std::string com_spec)
    : runner_(runner), console_(console), log_(std::move(log)), com_spec_(std::move(com_spec)) {
  if (com_spec_.empty()) com_spec_ = "/bin/sh";
}

void ProgramRunner::Run(std::string_view command_line, bool visible, bool quiet_exit,
                        const ChildExtras& extras) {
  ProcessRequest request;
  request.interpreter = com_spec_;
  request.command_line = std::string(command_line);
  request.visible = visible;
  request.working_dir = extras.working_dir;
  request.inherit_fds = extras.inherit_fds;
  request.moved_fds = extras.moved_fds;
  request.environment = extras.environment;
  request.keep_running = extras.keep_running;
  // Output for a file or the journal: the child's lines go through the console
  // too, so they come out as plain lines like the program's own.
  std::string pending;
  if (visible && console_.PlainOutput()) {
    request.output = [this, &pending](std::string_view bytes) {
      pending += bytes;
      std::size_t end = pending.find_last_of("\r\n");
      if (end == std::string::npos) return;
      console_.Write(Utf8ToCp437(pending.substr(0, end + 1)));
      pending.erase(0, end + 1);
    };
  }

  ProcessResult result = runner_.Run(request);
  stopped_ = result.stopped;
  if (!pending.empty()) console_.Write(Utf8ToCp437(pending));
  if (result.outcome == ProcessResult::Outcome::kRedirectFailed) {
    log_(std::string("I/O-Umlenkung von/auf \"") + (visible ? "con" : "nul") +
         "\" klappt nicht!");
    RaiseError(result.dos_error);
  }
  dos_error_ = result.outcome == ProcessResult::Outcome::kRan ? 0 : result.dos_error;
  // A child that did not run leaves no exit code of its own.
  last_exit_code_ = result.outcome == ProcessResult::Outcome::kRan ? result.exit_code : 0;

  if (dos_error_ != 0 || (last_exit_code_ != 0 && !quiet_exit)) {
    log_("-c " + request.command_line);
    log_("DosError: " + std::to_string(dos_error_) +
         "  DosExitCode: " + std::to_string(last_exit_code_));
  }
  // The child may have scrolled or cleared the whole screen.
  console_.RestoreLayout();
}

}  // namespace tolvara
