// A process runner for tests: records every request and lets the test play the
// child (create the files a packer or transfer program would leave) and choose
// the result.
#pragma once

#include <functional>
#include <vector>

#include "platform/process.h"

namespace tolvara {

class FakeProcessRunner : public ProcessRunner {
 public:
  using Child = std::function<ProcessResult(const ProcessRequest&)>;

  ProcessResult Run(const ProcessRequest& request) override {
    requests_.push_back(request);
    if (child_) return child_(request);
    return ProcessResult{};
  }

  // What the "child" does; without one every run succeeds with exit code 0.
  void SetChild(Child child) { child_ = std::move(child); }
  const std::vector<ProcessRequest>& requests() const { return requests_; }

 private:
  Child child_;
  std::vector<ProcessRequest> requests_;
};

}  // namespace tolvara
