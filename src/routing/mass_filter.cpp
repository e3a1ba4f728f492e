// The mass personal-mail filter: runs of one sender to one recipient.
#include "routing/mass_filter.h"

#include "config/config.h"
#include "support/strings.h"

namespace tolvara {

void MassFilter::Start(Config& config) {
  MassFilterSettings s;
  // When the keys are absent, filtering starts at 64 KB and notices are off.
  s.filter_kb = config.ReadWord("PMMassenFilter", 64);
  s.notice_kb = config.ReadWord("PMMassenHinweis", 0);
  SetSettings(s);
}

bool MassFilter::Check(std::string_view from, std::string_view to, std::uint32_t length) {
  // With both thresholds 0 no run state is touched at all, so no summary is ever pending.
  if (settings_.filter_kb == 0 && settings_.notice_kb == 0) return false;
  // Each value is widened to 32 bits before multiplying, so the largest word, 65535 KB, still
  // fits.
  const std::uint32_t filter_bytes = std::uint32_t{settings_.filter_kb} * 1024;
  const std::uint32_t notice_bytes = std::uint32_t{settings_.notice_kb} * 1024;
  // Truncating here makes the comparison use the same strings that are stored for the run.
  from = from.substr(0, kAddressMax);
  to = to.substr(0, kAddressMax);
  // Example with a 64 KB filter and 40 KB messages: the first message starts the run with total
  // 40960 and is not filtered. The second raises the total to 81920, which is above 65536, so it
  // and every later message of the run are filtered.
  if (new_run_ || from != last_from_ || to != last_to_) {
    new_run_ = true;
  } else {
    ++count_;
    total_ += length;
    filtered_ = settings_.filter_kb > 0 && total_ > filter_bytes;
    pending_ = filtered_ || (settings_.notice_kb > 0 && total_ > notice_bytes);
  }
  if (new_run_) {
    // This line only reports the previous run when it reached a threshold.
    Report();  // the previous run's summary
    last_from_ = std::string(from);
    last_to_ = std::string(to);
    total_ = length;
    count_ = 1;
    new_run_ = false;
    filtered_ = false;
    pending_ = false;
  }
  return filtered_;
}

void MassFilter::Report() {
  if (!pending_) return;
  report_("PM-Massen: " + std::to_string(count_) + " Msgs mit " + std::to_string(total_) +
          " Bytes " + (filtered_ ? "gefiltert" : "transportiert"));
  report_("   von: " + Visible(last_from_) + " an: " + Visible(last_to_));
  filtered_ = false;
  pending_ = false;
  // Setting new_run_ makes the next Check start afresh even for the same sender and recipient.
  new_run_ = true;
}

}  // namespace tolvara
