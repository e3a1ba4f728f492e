// The fatal error handler (module "vkutilg"): what the operator reads in the log
// when the program ends with an error code raised at a place in the program, the
// range-check capture that records value and bounds of a failed check, and this
// module's settings (ComSpec for child programs among them).
//
// A report in the log looks like this (place and addresses are stable location
// texts: "file:line" of the raise, frame addresses relative to the load address):
//
//   ** Grober Schnitzer - Tolvara (R) 2.60 vom 04.01.98 **
//
//
//   Laufzeit-Fehler #201 bei box_table.cpp:88 - Range check: 300 <> 0..255
//
//   Traceback:
//   0001:2a4c 0001:1f08 ... * DOS *
//
//   Programm beendet!
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/fatal.h"

namespace tolvara {

class Config;
struct ProgramEnd;

// A failed range check: run-time error 201 carrying the tested value and bounds.
class RangeCheckError : public FatalError {
 public:
  RangeCheckError(std::int64_t value, std::int64_t low, std::int64_t high, std::string place,
                  std::vector<std::string> traceback);
  std::int64_t value() const { return value_; }
  std::int64_t low() const { return low_; }
  std::int64_t high() const { return high_; }

 private:
  std::int64_t value_, low_, high_;
};

inline constexpr int kRangeCheckError = 201;
inline constexpr int kBadPointerError = 216;

[[noreturn]] void RaiseRangeError(std::int64_t value, std::int64_t low, std::int64_t high,
                                  std::source_location where = std::source_location::current());

// Checked conversion: `value` must lie in low..high, else run-time error 201 with
// value and bounds recorded. Returns the value as T.
template <typename T>
T CheckedRange(std::int64_t value, std::int64_t low, std::int64_t high,
               std::source_location where = std::source_location::current()) {
  if (value < low || value > high) RaiseRangeError(value, low, high, where);
  return static_cast<T>(value);
}

// Checked conversion to the whole range of an integer type: CheckedRange<uint8_t>(300)
// raises 201 with " - Range check: 300 <> 0..255".
template <typename T>
T CheckedRange(std::int64_t value, std::source_location where = std::source_location::current()) {
  return CheckedRange<T>(value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                         static_cast<std::int64_t>(std::numeric_limits<T>::max()), where);
}

// The label and number of an exit code's class: "DOS-Fehler #2", "VUSK-Fehler #92",
// "Modem-Fehler #80 an Modem 2" (modem number only with more than one modem),
// "Laufzeit-Fehler #201", "Error in Error: 60". Empty for 0 and 255.
std::string ErrorClassText(int code, int modem_count, int modem_nr);

// The reason text appended after the place (" - Platte voll?"), "" when none.
std::string ReasonText(const FatalError& error);

// What the report needs from the rest of the program.
struct FatalReportInfo {
  std::string program_id;   // ProgramIdText
  int modem_count = 1;
  int modem_nr = 1;
  std::string io_error;     // the I/O error line (for codes 1..49), "" when none
};

// The lines of the fatal report for `error`, in order (without line ends).
std::vector<std::string> FatalReportLines(const FatalError& error, const FatalReportInfo& info);

// Module "vkutilg": the fatal error handler and this module's settings.
class FatalErrorHandler {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // Reads the settings (the caller has named the module "vkutilg"). `comspec_env`
  // is the environment's COMSPEC, or null.
  void Start(Config& config, const char* comspec_env);

  // The end-of-program handler: for a fatal end writes the report through `log`;
  // a regular end (no place) writes nothing.
  void Handle(const ProgramEnd& end, const FatalReportInfo& info, const LineSink& log) const;

  // The command interpreter for child programs, run with "-c".
  const std::string& com_spec() const { return com_spec_; }
  // Read for compatibility; this build writes no memory image (see docs/running.md).
  bool dump_core() const { return dump_core_; }

 private:
  std::string com_spec_ = "/bin/sh";
  bool dump_core_ = false;
};

}  // namespace tolvara
