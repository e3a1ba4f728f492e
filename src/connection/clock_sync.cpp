// Clock comparison in every connection and setting the clock from an exact peer.
#include "connection/clock_sync.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "log/log.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

// Last second of a day, 23:59:59.
constexpr std::int32_t kLastSecond = 86399;
// Differences in seconds: a warning beyond 120, an urgent note beyond 180 when the own clock is
// not a radio clock, a radio-clock mismatch beyond 15, and a report of a setting beyond 60.
constexpr std::int64_t kWarnDifference = 120;
constexpr std::int64_t kUrgentDifference = 180;
constexpr std::int64_t kRadioDifference = 15;
constexpr std::int32_t kReportSetDifference = 60;

// Clamps to plus or minus the largest 32-bit value; the symmetric lower bound keeps the negation
// of a clamped value in range.
std::int32_t Clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < -std::numeric_limits<std::int32_t>::max()) return -std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace

ClockSync::ClockSync(ConnectionBlocks& blocks, Clock& clock, Log& log, SysopReport& report,
                     const NetDefinition& net)
    : blocks_(blocks), clock_(clock), log_(log), report_(report), net_(net) {}

// The own clock counts as a radio clock when funkuhr says so, or when it was set earlier today no
// more than funkuhr_zeit_fuer_min minutes ago; e.g. set at minute 600, now 630, limit 60: 30 ≤ 60,
// so radio. A setting from another day never counts.
void ClockSync::Start(const ClockSyncSettings& settings, std::uint16_t last_set_day,
                      std::uint16_t last_set_minute) {
  settings_ = settings;
  OwnRadioClock = settings.funkuhr;
  if (OwnRadioClock) return;
  const int minute = MinuteOfDay(clock_);
  if (last_set_day == TodayDayNumber(clock_) &&
      minute - static_cast<int>(last_set_minute) <= settings.funkuhr_zeit_fuer_min) {
    OwnRadioClock = true;
    log_.Line(Cp("Funkuhr-Zeit noch gültig."));
  }
}

bool ClockSync::ExchangeClocks(std::uint8_t peer, Side side) {
  Peer = peer;
  PeerRadioClock = false;
  ClockDifference = 0;
  blocks_.link().Reset();

  ClockBlock own{TodayDayNumber(clock_), SecondOfDay(clock_)};
  // A radio clock is announced by sending the second of the day negated.
  if (OwnRadioClock) own.second = -own.second;
  ControlBlock own_block;
  own.EncodeInto(own_block);
  ControlBlock peer_block;
  // The caller sends first and the called side receives first, so each send meets a waiting
  // receive.
  if (side == Side::kCaller) {
    if (!blocks_.SendBlock(own_block, kClockBlockType)) return false;
    if (!blocks_.ReceiveBlock(peer_block, kClockBlockType)) return false;
  } else {
    if (!blocks_.ReceiveBlock(peer_block, kClockBlockType)) return false;
    if (!blocks_.SendBlock(own_block, kClockBlockType)) return false;
  }
  const ClockBlock theirs = ClockBlock::DecodeFrom(peer_block);
  // Widened: a peer's value is outside input and may be any 32-bit number.
  std::int64_t peer_second = theirs.second;
  if (peer_second < 0) {
    PeerRadioClock = true;
    peer_second = -peer_second;
  }
  std::int64_t own_second = own.second < 0 ? -static_cast<std::int64_t>(own.second) : own.second;

  const std::string own_name = net_.BoxName(net_.OwnBox());
  const std::string peer_name = net_.BoxName(peer);
  log_.Line("Uhrzeit in " + own_name + ": " + SecondsText(Clamp32(own_second)) + ", in " +
            peer_name + ": " + SecondsText(Clamp32(peer_second)));
  // Different dates: no setting from this peer, however small the difference looks.
  if (theirs.day != own.day) {
    report_.ReportLine("Datum verschieden!!");
    PeerRadioClock = false;  // no setting across dates
  }
  // Positive means our clock is ahead; e.g. own 36100 and peer 36000 give 100, below the warning,
  // but above 15 it is a mismatch when both are radio clocks.
  const std::int64_t diff = own_second - peer_second;
  ClockDifference = Clamp32(diff);
  const std::int64_t abs_diff = diff < 0 ? -diff : diff;
  if (abs_diff > kWarnDifference) {
    report_.ReportLine("Unsere Uhr geht im Vergleich zur VUSK " + peer_name + " " +
                       std::to_string(abs_diff) + " Sekunden " + (diff > 0 ? "vor." : "nach."));
    if (!OwnRadioClock && abs_diff > kUrgentDifference)
      report_.ReportLine(Cp("Bitte UNBEDINGT überprüfen!"));
  } else if (OwnRadioClock && PeerRadioClock && abs_diff > kRadioDifference) {
    report_.ReportLine("Funkuhr-Differenz! Unsere Uhr geht im Vergleich zur VUSK " + peer_name +
                       " " + std::to_string(abs_diff) + " Sekunden " +
                       (diff > 0 ? "vor!" : "nach!"));
  }
  // The protocol blocks follow in the same exchange, and their result is returned.
  return blocks_.ExchangeProtocolBlocks(peer, side);
}

void ClockSync::SetClockFromPeer() {
  // The hang-up hook runs first, whether or not a setting follows.
  if (hooks_.hang_up) hooks_.hang_up();
  // Only a clock that is not a radio clock is set, and only from a peer with one.
  if (OwnRadioClock || !PeerRadioClock) return;
  const std::int32_t abs_diff = ClockDifference < 0 ? -ClockDifference : ClockDifference;
  // Differences at or above uhr_abgleich_max are only reported, never applied.
  if (abs_diff >= static_cast<std::int32_t>(settings_.uhr_abgleich_max)) {
    report_.Report("Uhr nicht gestellt. Abweichung um " + ClockText(abs_diff) + " Minuten.");
    return;
  }
  if (settings_.set_mode == ClockSetMode::kLeave) {
    log_.Line(Cp("Uhr bleibt unverändert (UhrStellen NEIN), Abweichung ") +
              std::to_string(ClockDifference) + " Sekunden");
    return;
  }
  // A time daemon keeps this clock: stepping it would fight the daemon, so it is
  // left alone as with UhrStellen NEIN (a host without one is set as ever).
  if (settings_.set_mode == ClockSetMode::kSet && clock_.Synchronised()) {
    log_.Line(Cp("Uhr bleibt unverändert (Systemuhr synchronisiert, NTP), Abweichung ") +
              std::to_string(ClockDifference) + " Sekunden");
    return;
  }
  log_.Line("Uhrzeit vorher : " + TimeText(clock_));
  const std::int32_t now = SecondOfDay(clock_);
  // In the day's last second the clock is not touched.
  if (now >= kLastSecond) return;
  // Our clock minus the difference; e.g. now 36000 with us 100 ahead gives 35900.
  const std::int64_t new_second = static_cast<std::int64_t>(now) - ClockDifference;
  // Not across midnight: the date would have to change with it.
  if (new_second < 0 || new_second > kLastSecond) return;
  log_.Line("Uhrzeit nachher: " + SecondsText(static_cast<std::int32_t>(new_second)));
  if (!ApplyNewTime(static_cast<std::int32_t>(new_second))) return;
  // The night's statistics times follow the clock only once it was really set.
  if (hooks_.night_run && hooks_.night_run() && hooks_.lower_night_times)
    hooks_.lower_night_times(ClockDifference);
  if (hooks_.store_clock_setting)
    hooks_.store_clock_setting(TodayDayNumber(clock_),
                               static_cast<std::uint16_t>(MinuteOfDay(clock_)));
  // Once set, the clock counts as a radio clock: later exchanges announce it and later calls here
  // return early.
  OwnRadioClock = true;
  // Only steps beyond a minute are reported.
  if (ClockDifference > kReportSetDifference) {
    report_.Report("Uhr um " + ClockText(ClockDifference) + Cp(" Minuten zurückgestellt"));
  } else if (ClockDifference < -kReportSetDifference) {
    report_.Report("Uhr um " + ClockText(-ClockDifference) + " Minuten vorgestellt");
  }
}

// Keeps today's date and replaces hour, minute and second.
bool ClockSync::ApplyNewTime(std::int32_t new_second) {
  DateTime t = clock_.Now();
  t.hour = new_second / 3600;
  t.minute = new_second / 60 % 60;
  t.second = new_second % 60;
  t.hundredth = 0;
  // Record mode appends the new date and time as a line to record_file instead of setting the
  // clock; it counts as applied only when both the write and the close succeed.
  if (settings_.set_mode == ClockSetMode::kRecord) {
    std::FILE* f = std::fopen(settings_.record_file.c_str(), "ab");
    if (f) {
      std::string line = DateTextOf(t) + " " + TimeTextOf(t) + "\r\n";
      bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
      ok = std::fclose(f) == 0 && ok;
      if (ok) return true;
    }
    report_.ReportLine("Uhr nicht gestellt: " + settings_.record_file +
                       " nicht beschreibbar.");
    return false;
  }
  std::string error;
  if (clock_.SetLocalTime(t, &error)) return true;
  report_.ReportLine("Uhr nicht gestellt: " + error);
  return false;
}

}  // namespace tolvara
