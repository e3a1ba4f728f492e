// For fuzz builds with clang 14 on libstdc++ 12, whose <source_location> is
// empty there (it needs a builtin that clang 14 lacks). Force-included into
// every file of such a build (-include), it supplies a std::source_location
// that reports no place; builds with a complete library never see it.
#pragma once
#include <version>
#if !defined(__cpp_lib_source_location)
#include <source_location>
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr unsigned line() const noexcept { return 0; }
  constexpr unsigned column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
