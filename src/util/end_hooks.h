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

  // Runs every hook, last registered first. An exception thrown by a hook does not
  // stop the chain: the remaining hooks still run.
  void RunAll(const ProgramEnd& end);

  std::vector<std::string> Names() const;  // registration order

  // Called with a hook's name just before it runs (the run trace).
  void SetObserver(std::function<void(const std::string&)> observer) {
    observer_ = std::move(observer);
  }
  bool empty() const { return hooks_.empty(); }

 private:
  struct Entry {
    std::string name;
    Hook hook;
  };
  std::vector<Entry> hooks_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace tolvara
