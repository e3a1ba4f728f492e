// The end-of-program hook chain.
#include "util/end_hooks.h"

#include <utility>

namespace tolvara {

void EndHooks::Register(std::string name, Hook hook) {
  hooks_.push_back(Entry{std::move(name), std::move(hook)});
}

void EndHooks::RunAll(const ProgramEnd& end) {
  while (!hooks_.empty()) {
    Entry e = std::move(hooks_.back());
    hooks_.pop_back();
    try {
      if (observer_) observer_(e.name);
      if (e.hook) e.hook(end);
    } catch (...) {
      // A hook that fails must not keep the later ones (the log close among them)
      // from running; the end code stays the one that started the end.
    }
  }
}

std::vector<std::string> EndHooks::Names() const {
  std::vector<std::string> names;
  for (const auto& e : hooks_) names.push_back(e.name);
  return names;
}

}  // namespace tolvara
