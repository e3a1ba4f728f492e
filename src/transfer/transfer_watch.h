// The time limit of one transfer: the transfer program is ended when the
// deadline of the night's phase or of the run has passed, or when the line has
// carried less than TransferMinCps bytes a second over TransferMinCpsZeit
// seconds. A caller that passes the handshake and then trickles its packet
// cannot hold the box past its night. The rate is read from the line's own
// count of bytes (TransferLine::BytesCarried), whoever moves them; a line that
// keeps no count is held by the deadline alone. A stop signal for the program
// (SIGTERM to the program alone, Ctrl-C) ends the transfer program too, which
// would otherwise run on until it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvara {

class Clock;

struct TransferLimits {
  std::uint16_t min_cps = 100;        // TransferMinCps; 0: no rate watch
  std::uint16_t window_seconds = 60;  // TransferMinCpsZeit; 0: no rate watch
};

class TransferWatch {
 public:
  enum class Stop { kNone, kBreak, kTimeUp, kTooSlow };
  using BytesCarried = std::function<std::optional<std::uint64_t>()>;

  // `time_up` says whether the deadline has passed, `break_requested` whether
  // the program is asked to stop (either may be empty).
  TransferWatch(Clock& clock, TransferLimits limits, std::function<bool()> time_up,
                BytesCarried bytes, std::function<bool()> break_requested = {});

  // Asked while the transfer program runs; false (for good) once it must end.
  bool KeepRunning();
  Stop stop() const { return stop_; }
  // Why the transfer was ended, as the log and the sysop report show it.
  std::string StopText() const;

 private:
  double Seconds() const;

  Clock& clock_;
  TransferLimits limits_;
  std::function<bool()> time_up_;
  BytesCarried bytes_;
  std::function<bool()> break_requested_;
  Stop stop_ = Stop::kNone;
  bool marked_ = false;
  double mark_seconds_ = 0;
  std::uint64_t mark_bytes_ = 0;
};

}  // namespace tolvara
