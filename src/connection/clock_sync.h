// Clock comparison and setting. In every connection the two boxes exchange their
// time in clock blocks (handshake_blocks.h); a box whose clock is not exact sets
// it from a peer whose clock is (a radio clock, or one set from such a peer not
// long ago) and then counts as exact itself, so the time spreads down the tree.
// Large differences are not corrected but reported to the sysop.
//
// Use per connection (both sides, after the init phase):
//   sync.ExchangeClocks(peer, side);   // clock blocks, then the protocol blocks
//   ... transfers ...
//   sync.SetClockFromPeer();           // hangs up, then applies the rules
//
// How the clock is set is a setting (UhrStellen): through the Clock seam (the
// system's clock_settime), not at all (a machine kept by NTP: compare and report
// only), or, for whole-program tests, recorded in a file instead of being set.
// With "set", a clock the kernel reports synchronised (a time daemon runs) is
// left alone all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection/handshake_blocks.h"

namespace tolvara {

class Clock;
class Log;
class NetDefinition;
class SysopReport;

// What to do when the rules call for setting the clock.
enum class ClockSetMode : std::uint8_t {
  kSet = 0,     // set the system time through Clock::SetLocalTime
  kLeave = 1,   // leave the clock alone; compare and report only
  kRecord = 2,  // write the new time to a file instead (tests); counts as set
};

struct ClockSyncSettings {
  bool funkuhr = false;                  // Funkuhr: the own clock is radio-controlled
  std::int16_t funkuhr_zeit_fuer_min = 60;  // FunkuhrZeitFuerMin
  std::uint16_t uhr_abgleich_max = 300;  // UhrAbgleichMax: largest difference corrected
  ClockSetMode set_mode = ClockSetMode::kSet;  // UhrStellen
  std::string record_file;  // UhrStellenDatei: where kRecord writes the new time
};

// Reads UhrStellen (text: "JA" set the clock, default; "NEIN" leave it alone;
// "DATEI" write the new time to UhrStellenDatei) and UhrStellenDatei (text, up to
// 79, default "UHRZEIT.NEU"). The connection settings read Funkuhr,
// FunkuhrZeitFuerMin and UhrAbgleichMax themselves in their order and call this
// at the end of their block. Inline so only programs that read settings need the
// configuration library.
template <typename ConfigT>
void ReadClockSetMode(ConfigT& config, ClockSyncSettings* s) {
  std::string mode = config.ReadString("UhrStellen", 8, "JA");
  for (char& c : mode) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (mode == "NEIN") {
    s->set_mode = ClockSetMode::kLeave;
  } else if (mode == "DATEI") {
    s->set_mode = ClockSetMode::kRecord;
  } else {
    s->set_mode = ClockSetMode::kSet;
  }
  s->record_file = config.ReadString("UhrStellenDatei", 79, "UHRZEIT.NEU");
}

// What the clock rules need from the rest of the program. Every member may stay
// empty (nothing happens).
struct ClockSyncHooks {
  // ModemHangUp of the current modem (first step of SetClockFromPeer).
  std::function<void()> hang_up;
  // True in the night run: the night's statistics times are corrected.
  std::function<bool()> night_run;
  // Statistics::LowerNightTimes(correction).
  std::function<void(std::int32_t)> lower_night_times;
  // Stores day number and minute of the day of the last clock setting in
  // VUSKVAR.DAT and writes it back.
  std::function<void(std::uint16_t day, std::uint16_t minute)> store_clock_setting;
};

class ClockSync {
 public:
  ClockSync(ConnectionBlocks& blocks, Clock& clock, Log& log, SysopReport& report,
            const NetDefinition& net);

  // Start-up part of the connection settings: takes the settings and decides
  // OwnRadioClock. Without Funkuhr the clock still counts as exact when the
  // shared variables say it was set today (`last_set_day`, `last_set_minute`)
  // not more than FunkuhrZeitFuerMin minutes ago; the log then gets
  // "Funkuhr-Zeit noch gültig.".
  void Start(const ClockSyncSettings& settings, std::uint16_t last_set_day,
             std::uint16_t last_set_minute);
  void SetHooks(ClockSyncHooks hooks) { hooks_ = std::move(hooks); }

  // ExchangeClocks: resets the control-block sequence counters, exchanges clock
  // blocks with `peer` (caller sends first), logs both times, reports dates that
  // differ and large differences, then runs ExchangeProtocolBlocks and returns
  // its result. False when a block failed.
  bool ExchangeClocks(std::uint8_t peer, Side side);

  // SetClockFromPeer: hangs up, then sets the own clock from the peer's when the
  // peer's clock is exact and ours is not and the difference is below
  // UhrAbgleichMax (reported otherwise). Never sets it across midnight.
  void SetClockFromPeer();

  // Module state read by neighbouring modules and tests.
  bool OwnRadioClock = false;
  bool PeerRadioClock = false;      // per connection
  std::int32_t ClockDifference = 0; // per connection: own second - peer second
  std::uint8_t Peer = 0;            // the peer of the last ExchangeClocks

  const ClockSyncSettings& settings() const { return settings_; }

 private:
  bool ApplyNewTime(std::int32_t new_second);

  ConnectionBlocks& blocks_;
  Clock& clock_;
  Log& log_;
  SysopReport& report_;
  const NetDefinition& net_;
  ClockSyncSettings settings_;
  ClockSyncHooks hooks_;
};

}  // namespace tolvara
