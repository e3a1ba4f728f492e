// Ctrl-Break, termination and crashes on Linux.
//
// SIGINT (Ctrl-C, only with CheckBreak), SIGTERM and SIGHUP (always: what
// systemd, a shutdown or a closed terminal send) only set a flag, the one thing a
// signal handler may safely do; the waiting loops see it because every wait goes
// through the program's Clock, which BreakCheckingClock wraps: its SleepMs sleeps
// in short slices and, when the flag is set, ends the program with exit code 255
// (a regular end: modems hung up, index files, statistics and the end-of-run
// report written, no fatal report).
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

// SIGTERM and SIGHUP end the run cleanly from now on, whatever CheckBreak says.
void InstallTerminationHandlers();

// The termination handlers, and SIGINT: with `check_break` it ends the run like
// them, without it Ctrl-C is ignored.
void InstallBreakHandlers(bool check_break);

// True once one of the handled signals arrived and no wait has acted on it yet.
bool BreakRequested();

// Sets or clears the flag as SIGINT would (tests, and the end of the run).
void SetBreakRequested(bool on);

// Ends the program with exit code 255 when a break is pending; waiting loops that
// do not sleep call this.
void PollBreak();

// The signal whose break ended the run (SIGINT, SIGTERM, SIGHUP), 0 before one did.
int BreakSignal();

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
  bool Synchronised() override { return inner_.Synchronised(); }
  // Off while the program ends, so that the end-of-program hooks can wait.
  void set_armed(bool on) { armed_ = on; }

 private:
  Clock& inner_;
  bool armed_ = true;
};

}  // namespace tolvara
