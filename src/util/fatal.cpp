// Raising fatal errors: records the place and a traceback for the fatal report.
#include "util/fatal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace tolvara {

// Frame 0 is this function itself, so the loop starts at 1 + skip; RaiseError passes 1, which also
// drops its own frame, so the traceback begins at RaiseError's caller.
std::vector<std::string> CaptureTraceback(int skip) {
  // The buffer holds eight more frames than the report shows, so the report can tell that the
  // stack was deeper and end its line with "...".
  void* frames[kMaxTracebackFrames + 8];
  int n = backtrace(frames, static_cast<int>(std::size(frames)));
  std::vector<std::string> out;
  for (int i = 1 + skip; i < n; ++i) {
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (addr == 0) continue;
    Dl_info info{};
    std::uintptr_t base = 0;
    // When dladdr finds no object, base stays 0 and the address is printed as it is.
    if (dladdr(frames[i], &info) != 0 && info.dli_fbase != nullptr)
      base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    std::uintptr_t rel = addr - base;
    char buf[32];
    // The offset is split into its high and low 16 bits: 0x12a4c gives "0001:2a4c".
    std::snprintf(buf, sizeof buf, "%04x:%04x", static_cast<unsigned>((rel >> 16) & 0xffff),
                  static_cast<unsigned>(rel & 0xffff));
    out.emplace_back(buf);
  }
  return out;
}

std::string PlaceText(const std::source_location& where) {
  std::string file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  return file + ":" + std::to_string(where.line());
}

FatalError::FatalError(int code, std::string place, std::vector<std::string> traceback)
    : code_(code), place_(std::move(place)), traceback_(std::move(traceback)) {
  // what_ is built once here, so the pointer that what() returns stays valid as long as the error
  // object lives.
  what_ = "fatal error " + std::to_string(code_) + " at " + place_;
}

void RaiseError(int code, std::source_location where) {
  throw FatalError(code, PlaceText(where), CaptureTraceback(1));
}

}  // namespace tolvara
