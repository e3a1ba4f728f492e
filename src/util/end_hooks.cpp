// The end-of-program hook chain.
#include "util/end_hooks.h"

#include <utility>

#include "util/fatal.h"

namespace tolvara {

void EndHooks::Register(std::string name, Hook hook) {
  hooks_.push_back(Entry{std::move(name), std::move(hook)});
}

int EndHooks::RunAll(const ProgramEnd& end) {
  int failed_code = 0;
  while (!hooks_.empty()) {
    Entry e = std::move(hooks_.back());
    hooks_.pop_back();
    // A hook that fails must not keep the later ones (the log close among them)
    // from running.
    try {
      if (observer_) observer_(e.name);
      if (e.hook) e.hook(end);
    } catch (const FatalError& error) {
      if (failed_code == 0) failed_code = error.code();
      if (failure_) {
        try {
          failure_(error);
        } catch (...) {
          // The report of a failure may fail itself (the log gone); the code stays.
        }
      }
    } catch (const ProgramExit& exit) {
      if (failed_code == 0) failed_code = exit.code();
    } catch (...) {
      if (failed_code == 0) failed_code = kUnknownHookFailure;
    }
  }
  return end.code != 0 ? end.code : failed_code;
}

std::vector<std::string> EndHooks::Names() const {
  std::vector<std::string> names;
  for (const auto& e : hooks_) names.push_back(e.name);
  return names;
}

}  // namespace tolvara
