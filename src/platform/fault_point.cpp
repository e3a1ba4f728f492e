// The crash-test fault point: counting down file changes, then SIGKILL.
#include "platform/fault_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvara {

namespace {

const char* ChangeName(FileChange change) {
  switch (change) {
    case FileChange::kWrite:
      return "write";
    case FileChange::kTruncate:
      return "truncate";
    case FileChange::kRename:
      return "rename";
    case FileChange::kDelete:
      return "delete";
  }
  return "change";
}

long armed_at = 0;

}  // namespace

namespace fault_detail {

void Hit(FileChange change, std::string_view path) {
  if (--countdown > 0) return;
  // Said on standard error, so a test that fails names the change it stopped at.
  const std::string line = std::string(kKillAtVariable) + ": killed before change " +
                           std::to_string(armed_at) + " (" + ChangeName(change) + " " +
                           std::string(path) + ")\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  ::raise(SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace fault_detail

void ArmFaultPoint(long n) {
  armed_at = n > 0 ? n : 0;
  fault_detail::countdown = armed_at;
}

bool ArmFaultPointFromEnvironment() {
  const char* v = std::getenv(kKillAtVariable);
  if (v == nullptr || *v == '\0') return false;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) return false;
  ArmFaultPoint(n);
  return true;
}

}  // namespace tolvara
