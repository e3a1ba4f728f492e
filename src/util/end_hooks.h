// The end-of-program hook chain. Modules that must clean up register a hook at
// their start-up; at the end of the program, regular or not, the hooks run once
// each, the one registered last first, each removed from the chain before it runs
// (so a hook that fails or ends the program again cannot run twice).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvara {

class FatalError;

// The exit code of a hook that failed with something other than a fatal error
// (a run-time error of the program).
inline constexpr int kUnknownHookFailure = 217;

// What a hook learns about the end: the exit code and, for a fatal end raised at a
// place in the program, the error with its place and traceback (null otherwise:
// a regular end, also one with a non-zero exit code such as Ctrl-Break 255).
struct ProgramEnd {
  int code = 0;
  const FatalError* fatal = nullptr;
};

class EndHooks {
 public:
  using Hook = std::function<void(const ProgramEnd&)>;

  // Adds a hook to the front of the chain; `name` shows in the run trace.
  void Register(std::string name, Hook hook);

  // Runs every hook, last registered first. A hook that fails does not stop the
  // chain: its error goes to the failure handler and the remaining hooks still
  // run. Returns the exit code to end with: end.code, or the code of the first
  // failed hook when the end itself was regular (code 0), so that a scheduler
  // sees an end whose last steps failed.
  int RunAll(const ProgramEnd& end);

  std::vector<std::string> Names() const;  // registration order

  // Called with a hook's name just before it runs (the run trace).
  void SetObserver(std::function<void(const std::string&)> observer) {
    observer_ = std::move(observer);
  }
  // Told of each hook that fails (fatal error raised inside it).
  void SetFailureHandler(std::function<void(const FatalError&)> handler) {
    failure_ = std::move(handler);
  }
  bool empty() const { return hooks_.empty(); }

 private:
  struct Entry {
    std::string name;
    Hook hook;
  };
  std::vector<Entry> hooks_;
  std::function<void(const std::string&)> observer_;
  std::function<void(const FatalError&)> failure_;
};

}  // namespace tolvara
