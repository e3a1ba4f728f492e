// Signal handling: Ctrl-Break and termination as a polled flag, crashes as
// run-time error 216.
#include "driver/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "platform/terminal_console.h"
#include "util/fatal_handler.h"

namespace tolvara {

namespace {

// Process-wide by nature: a signal handler can reach nothing else.
volatile std::sig_atomic_t g_break = 0;  // the pending signal, 0 for none
// Set only by PollBreak when it acts on a pending break, so BreakSignal stays 0 while a signal is
// merely pending.
volatile std::sig_atomic_t g_ended_by = 0;
// Set by InstallCrashHandler; while it is null, OnCrash falls back to the default action of the
// signal.
CrashRoutine g_crash = nullptr;
// Set before the crash routine runs, so a second SIGSEGV or SIGBUS inside it takes the default
// path instead of re-entering.
volatile std::sig_atomic_t g_in_crash = 0;

// Only the number is stored; a later signal overwrites an earlier one that no wait has acted on
// yet.
extern "C" void OnBreak(int sig) { g_break = sig; }

extern "C" void OnCrash(int sig) {
  if (g_in_crash || g_crash == nullptr) {
    // With the default action restored, re-raising ends the process by the signal itself; _exit is
    // reached only if it does not.
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(kBadPointerError);
  }
  g_in_crash = 1;
  // Frames: this handler, the signal trampoline, then the faulting function.
  std::vector<std::string> tb = CaptureTraceback(1);
  std::string place = tb.empty() ? std::string("????:????") : tb.front();
  FatalError error(kBadPointerError, place, tb);
  // The crash routine may return; the terminal is then restored and _exit ends the process without
  // running atexit handlers.
  g_crash(error);
  TerminalConsole::RestoreTerminalAtExit();
  _exit(kBadPointerError);
}

}  // namespace

void InstallTerminationHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnBreak;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void InstallBreakHandlers(bool check_break) {
  InstallTerminationHandlers();
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  // Without CheckBreak SIGINT is ignored, so Ctrl-C neither sets the flag nor ends the process.
  sa.sa_handler = check_break ? OnBreak : SIG_IGN;
  sigaction(SIGINT, &sa, nullptr);
}

bool BreakRequested() { return g_break != 0; }
void SetBreakRequested(bool on) { g_break = on ? SIGINT : 0; }
int BreakSignal() { return g_ended_by; }

void PollBreak() {
  if (int sig = g_break; sig != 0) {
    // Cleared before ExitProgram, so a poll reached again while the program ends does not start a
    // second exit; g_ended_by keeps which signal it was.
    g_break = 0;
    g_ended_by = sig;
    ExitProgram(255);
  }
}

void InstallCrashHandler(CrashRoutine routine) {
  g_crash = routine;
  // Static so the alternate stack outlives this call; its size is SIGSTKSZ or 64 KiB, whichever is
  // larger.
  static std::vector<char> alt_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnCrash;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

void BreakCheckingClock::SleepMs(std::uint32_t ms) {
  // Sleeping in 100 ms slices bounds the delay before a break is noticed: SleepMs(250) sleeps 100,
  // 100 and 50 ms with a poll before each slice and one after; SleepMs(0) only polls once.
  constexpr std::uint32_t kSlice = 100;
  while (ms > 0) {
    if (armed_) PollBreak();
    std::uint32_t step = std::min(ms, kSlice);
    inner_.SleepMs(step);
    ms -= step;
  }
  if (armed_) PollBreak();
}

}  // namespace tolvara
