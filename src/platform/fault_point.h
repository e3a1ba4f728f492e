// A seam for crash tests. Every change the program makes to one of its files (a
// write, a truncation, a rename, a deletion) passes a fault point first. Armed
// with N, the Nth change is not made: the process kills itself with SIGKILL at
// that point, the way a power cut, the OOM killer or a sysop's kill -9 ends it,
// so a test can stop a run at every change in turn and check what the next run
// makes of the files left behind.
//
// Unarmed (always, unless a test arms it) a fault point is one load and compare.
// The log files are not fault points: what they hold is not checked after a
// stop, and their writes are batched by time, which would make the count vary.
//
// Armed by the environment variable TOLVARA_KILL_AT (a change number from 1),
// which tolvara reads once at start-up, or by ArmFaultPoint in a test.
//
// This is the one piece of process-wide state outside the program context: a
// fault point sits in the lowest file routines, which have no context to ask.
#pragma once

#include <string_view>

namespace tolvara {

enum class FileChange { kWrite, kTruncate, kRename, kDelete };

namespace fault_detail {
inline long countdown = 0;  // > 0: armed, the change that stops is this many ahead
void Hit(FileChange change, std::string_view path);
}  // namespace fault_detail

// Before a change of the file at `path`.
inline void FaultPoint(FileChange change, std::string_view path) {
  if (fault_detail::countdown > 0) [[unlikely]]
    fault_detail::Hit(change, path);
}

// Stops the program before its `n`th file change from now on; 0 disarms.
void ArmFaultPoint(long n);

// Arms from TOLVARA_KILL_AT when it holds a positive number; true when armed.
bool ArmFaultPointFromEnvironment();

// The name of the variable, for the tests.
inline constexpr const char* kKillAtVariable = "TOLVARA_KILL_AT";

}  // namespace tolvara
