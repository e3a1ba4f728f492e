/*
 * Decides, each time the transfer program asks, whether it may go on. A break request is checked
 * first, then the deadline, then the byte rate over a measuring window. The first reason found
 * stays in stop_, so every later call returns false at once and StopText reports that reason. The
 * rate check keeps a mark of time and byte count, compares the bytes carried since the mark once
 * the window has passed, and then moves the mark forward.
 */
#include "transfer/transfer_watch.h"

#include "platform/clock.h"

namespace tolvara {

TransferWatch::TransferWatch(Clock& clock, TransferLimits limits, std::function<bool()> time_up,
                             BytesCarried bytes, std::function<bool()> break_requested)
    : clock_(clock),
      limits_(limits),
      time_up_(std::move(time_up)),
      bytes_(std::move(bytes)),
      break_requested_(std::move(break_requested)) {}

double TransferWatch::Seconds() const {
  const DateTime now = clock_.Now();
  // Hundredths are added so that spans shorter than a second count.
  return static_cast<double>(LocalSecondsOf(now)) + now.hundredth / 100.0;
}

bool TransferWatch::KeepRunning() {
  if (stop_ != Stop::kNone) return false;
  if (break_requested_ && break_requested_()) {
    stop_ = Stop::kBreak;
    return false;
  }
  if (time_up_ && time_up_()) {
    stop_ = Stop::kTimeUp;
    return false;
  }
  if (limits_.min_cps == 0 || limits_.window_seconds == 0 || !bytes_) return true;
  const std::optional<std::uint64_t> bytes = bytes_();
  if (!bytes) return true;
  const double now = Seconds();
  if (!marked_ || *bytes < mark_bytes_ || now < mark_seconds_) {
    // The first look, or a count or clock that went back: measure from here.
    marked_ = true;
    mark_seconds_ = now;
    mark_bytes_ = *bytes;
    return true;
  }
  const double span = now - mark_seconds_;
  if (span < limits_.window_seconds) return true;
  // With 100 cps and a 60 s window, a check at 60.5 s needs 6050 bytes since the mark; 5999 stops
  // the transfer.
  if (static_cast<double>(*bytes - mark_bytes_) < limits_.min_cps * span) {
    stop_ = Stop::kTooSlow;
    return false;
  }
  mark_seconds_ = now;
  mark_bytes_ = *bytes;
  return true;
}

std::string TransferWatch::StopText() const {
  switch (stop_) {
    case Stop::kBreak: return "Transfer abgebrochen: Programm wird beendet";
    case Stop::kTimeUp: return "Transfer abgebrochen: Zeit-Limit erreicht";
    case Stop::kTooSlow:
      return "Transfer abgebrochen: weniger als " + std::to_string(limits_.min_cps) + " cps in " +
             std::to_string(limits_.window_seconds) + " Sekunden";
    case Stop::kNone: break;
  }
  return {};
}

}  // namespace tolvara
