// The night read back from a log file, for the sysop's tools: when each phase
// of the run began and ended, and every call with its box, direction, result
// and duration. It reads the lines the night run and the connection layer write
// (kPhaseTitles, the connection report block), so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/log_reader.h"

namespace tolvara {

struct NightPhaseSpan {
  int phase = 0;            // 0 (export) .. 4
  std::int32_t start = 0;   // seconds as in LogLine
  std::int32_t end = 0;
};

struct NightCall {
  bool outgoing = false;    // we called (else we were called or took a call over)
  std::string box;          // CP437; empty when the caller never named itself
  std::int32_t start = 0;   // dialling (outgoing) or CONNECT (incoming)
  std::int32_t end = 0;
  bool connected = false;
  int status = -1;          // kStatusOk.. from the "Status:" line; -1 when none
  std::string result;       // the status text, or the dial error ("NO CARRIER")
  std::int32_t seconds = -1;  // "Dauer:" of the connection report; -1 when none
};

struct NightLog {
  std::uint16_t day = 0;        // the run's day (from the heading)
  std::int32_t start = -1;      // the first and last stamp of the run
  std::int32_t end = -1;
  bool night_run = false;       // a phase of the night (1..4) was seen
  std::vector<NightPhaseSpan> phases;
  std::vector<NightCall> calls;
  // Lines that report a failure: a dial error, a box not reached, an I/O
  // error, a warning with a bell, a configuration error.
  std::vector<std::string> failures;
};

// The traces of one run.
NightLog ReadNightRun(const LogRun& run);

// The night of a log file: the last run that held a phase of the night; without
// one the last run of the file. Calls of the file's other runs are not counted.
NightLog ReadNightLog(const std::vector<LogRun>& runs);

}  // namespace tolvara
