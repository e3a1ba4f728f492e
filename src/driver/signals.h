// Ctrl-Break and crashes on Linux.
//
// SIGINT and SIGTERM only set a flag (the one thing a signal handler may safely
// do); the waiting loops see it because every wait goes through the program's
// Clock, which BreakCheckingClock wraps: its SleepMs sleeps in short slices and,
// when the flag is set and CheckBreak is on, ends the program with exit code 255
// (a regular end: the end-of-run report is written, no fatal report).
//
// SIGSEGV and SIGBUS cannot be survived: the handler builds run-time error 216
// (" - kaputter Pointer") with a traceback, hands it to the crash routine of the
// program (which runs the end-of-program hooks, the fatal report among them) and
// leaves with _exit(216). It runs on its own stack, so a stack overflow is caught
// too; a second fault inside the crash routine ends the process at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace tolvara {

class FatalError;

// Installs the handlers. With `check_break` false, SIGINT is ignored (Ctrl-C does
// not end the run) and SIGTERM keeps its default action.
void InstallBreakHandlers(bool check_break);

// True once SIGINT or SIGTERM arrived while CheckBreak was on.
bool BreakRequested();

// Sets or clears the flag as a signal would (tests, and the end of the run).
void SetBreakRequested(bool on);

// Ends the program with exit code 255 when a break is pending; waiting loops that
// do not sleep call this.
void PollBreak();

// The routine that reports a crash; it must not return (or _exit follows anyway).
using CrashRoutine = void (*)(const FatalError& error);
void InstallCrashHandler(CrashRoutine routine);

// A Clock whose waits notice a pending break.
class BreakCheckingClock : public Clock {
 public:
  explicit BreakCheckingClock(Clock& inner) : inner_(inner) {}
  DateTime Now() override { return inner_.Now(); }
  void SleepMs(std::uint32_t ms) override;
  bool SetLocalTime(const DateTime& t, std::string* error) override {
    return inner_.SetLocalTime(t, error);
  }
  // Off while the program ends, so that the end-of-program hooks can wait.
  void set_armed(bool on) { armed_ = on; }

 private:
  Clock& inner_;
  bool armed_ = true;
};

}  // namespace tolvara
