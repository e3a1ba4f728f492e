// How the program ends. A module that meets a condition it cannot handle calls
// RaiseError with a numbered exit code; a regular early end (help text, parameter
// error, a configuration stop) throws ProgramExit. Both are caught once, in main,
// which then runs the end-of-program hooks in reverse order of registration.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <vector>

namespace tolvara {

// A fatal end with an error code raised at a place in the program. `place` is a
// stable location text ("file:line" of the raise); `traceback` holds the return
// addresses of the active frames, relative to the program's load address.
class FatalError : public std::exception {
 public:
  FatalError(int code, std::string place, std::vector<std::string> traceback);
  int code() const { return code_; }
  const std::string& place() const { return place_; }
  const std::vector<std::string>& traceback() const { return traceback_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int code_;
  std::string place_;
  std::vector<std::string> traceback_;
  std::string what_;
};

// A regular end of the program with an exit code and no place (no fatal report).
class ProgramExit : public std::exception {
 public:
  explicit ProgramExit(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "program exit"; }

 private:
  int code_;
};

// Return addresses of the active frames as "ssss:oooo", relative to the load
// address of their object so that the text stays the same from run to run,
// skipping the `skip` innermost frames besides this function itself. Takes a few
// more than the report shows (kMaxTracebackFrames), so a deeper stack shows so.
std::vector<std::string> CaptureTraceback(int skip);
inline constexpr std::size_t kMaxTracebackFrames = 20;

// The stable place text of a raise: "file:line" with the file's base name.
std::string PlaceText(const std::source_location& where);

// Ends the program with `code` as a fatal error at the caller's place.
[[noreturn]] void RaiseError(int code,
                             std::source_location where = std::source_location::current());

// Ends the program regularly with `code` (no fatal report).
[[noreturn]] inline void ExitProgram(int code) { throw ProgramExit(code); }

}  // namespace tolvara
