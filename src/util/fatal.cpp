// Raising fatal errors: records the place and a traceback for the fatal report.
#include "util/fatal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdint>

namespace tolvara {

namespace {

// Return addresses of the active frames, relative to the load address of the
// object they belong to, so that the text stays the same from run to run.
std::vector<std::string> CaptureTraceback() {
  void* frames[24];
  int n = backtrace(frames, 24);
  std::vector<std::string> out;
  for (int i = 2; i < n; ++i) {  // skip CaptureTraceback and RaiseError
    Dl_info info{};
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    std::uintptr_t base = 0;
    if (dladdr(frames[i], &info) != 0 && info.dli_fbase != nullptr)
      base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    std::uintptr_t rel = addr - base;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%04x", static_cast<unsigned>((rel >> 16) & 0xffff),
                  static_cast<unsigned>(rel & 0xffff));
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace

FatalError::FatalError(int code, std::string place, std::vector<std::string> traceback)
    : code_(code), place_(std::move(place)), traceback_(std::move(traceback)) {
  what_ = "fatal error " + std::to_string(code_) + " at " + place_;
}

void RaiseError(int code, std::source_location where) {
  std::string file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  throw FatalError(code, file + ":" + std::to_string(where.line()), CaptureTraceback());
}

}  // namespace tolvara
