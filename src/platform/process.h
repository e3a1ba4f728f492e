// The ProcessRunner seam: starting a child program through the command interpreter
// and collecting its exit code.
//
// The child runs as `interpreter -c command_line` with its standard handles either
// left on the program's own (the terminal when there is one: "con") or on /dev/null
// ("nul"). Descriptors named in `inherit_fds` reach the child under the same
// number, those in `moved_fds` under the number given there (the modem line handed
// to the transfer program); every other descriptor the program opened with
// close-on-exec stays closed for the child. The child may
// start in another directory than the program's (the exchange directory), so the
// program's own current directory never changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvara {

struct ProcessRequest {
  std::string interpreter = "/bin/sh";
  std::string command_line;
  bool visible = true;  // true: "con" (the program's own handles); false: "nul"
  // With `visible`: the child's standard output and error come here, piece by
  // piece as it writes them, instead of going to the program's own (plain output
  // that the program puts into lines). Standard input stays the program's.
  std::function<void(std::string_view)> output;
  std::vector<int> inherit_fds;
  // {own descriptor, number in the child}: handed over under another number. A
  // shell script can redirect only descriptors 0 to 9 (dash refuses the rest), so
  // a descriptor meant for a script is given a low number here.
  std::vector<std::pair<int, int>> moved_fds;
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  std::string working_dir;  // the child's current directory; "" keeps the program's
  // When set, this is asked about every kWatchTickMs while the child runs;
  // false ends the child and every process it started (SIGKILL, the tree read
  // from /proc). The child stays in the program's process group, so whatever
  // ends the program's group (a closed terminal, a supervisor) ends it too.
  std::function<bool()> keep_running;
};

inline constexpr int kWatchTickMs = 200;

struct ProcessResult {
  enum class Outcome {
    kRan,             // the interpreter ran; exit_code holds its status
    kStartFailed,     // the interpreter could not be started (or a moved descriptor
                      // was not open); dos_error says why
    kRedirectFailed,  // the standard device could not be opened; dos_error says why
  };
  Outcome outcome = Outcome::kRan;
  int dos_error = 0;  // 0, or the DOS-style error code of the failed start
  // As DOS gives it: low byte the program's exit code, high byte the kind of end
  // (0 normal; 1 ended by a signal, whose number is then the low byte).
  int exit_code = 0;
  // keep_running said false and the child was ended.
  bool stopped = false;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the child and waits for it.
  virtual ProcessResult Run(const ProcessRequest& request) = 0;
};

// fork/exec/waitpid.
class SystemProcessRunner : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessRequest& request) override;
};

// The DOS error code with the same meaning as an errno value (file not found 2,
// path not found 3, too many open files 4, access denied 5, out of memory 8,
// disk full 101, sharing violation 162); other values are returned as they are.
int DosErrorOfErrno(int errnum);

}  // namespace tolvara
