// Signal handling: Ctrl-Break as a polled flag, crashes as run-time error 216.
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
volatile std::sig_atomic_t g_break = 0;
CrashRoutine g_crash = nullptr;
volatile std::sig_atomic_t g_in_crash = 0;

extern "C" void OnBreak(int) { g_break = 1; }

extern "C" void OnCrash(int sig) {
  if (g_in_crash || g_crash == nullptr) {
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(kBadPointerError);
  }
  g_in_crash = 1;
  // Frames: this handler, the signal trampoline, then the faulting function.
  std::vector<std::string> tb = CaptureTraceback(1);
  std::string place = tb.empty() ? std::string("????:????") : tb.front();
  FatalError error(kBadPointerError, place, tb);
  g_crash(error);
  TerminalConsole::RestoreTerminalAtExit();
  _exit(kBadPointerError);
}

}  // namespace

void InstallBreakHandlers(bool check_break) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  if (check_break) {
    sa.sa_handler = OnBreak;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  } else {
    sa.sa_handler = SIG_IGN;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &sa, nullptr);
  }
}

bool BreakRequested() { return g_break != 0; }
void SetBreakRequested(bool on) { g_break = on ? 1 : 0; }

void PollBreak() {
  if (g_break) {
    g_break = 0;
    ExitProgram(255);
  }
}

void InstallCrashHandler(CrashRoutine routine) {
  g_crash = routine;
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
