// The connection handshake: after CONNECT the two boxes agree on who they are
// before any data moves.
//
//   caller                                    called side
//   waits for 5 CRs  <----------------------  sends 10 CRs, reads an init
//   (a remote mailbox program that answered instead gets "g@i.p" markers, so
//    it starts its Tolvara, which then runs as called side in take-over mode)
//   sends init, reads init  <------------->   accepts or refuses; repeats its
//                                             init while the caller repeats
//   [waits for 5 CRs while the peer packs]    [packs, sends 10 CRs]
//   clock blocks, protocol blocks (ClockSync / ConnectionBlocks)
//   the transfer (exchange steps, through HandshakeHooks::run_transfer)
//
// Results per connection are public (PeerVersionText, PeerPackTime,
// PeerPassword). The received password is only compared, never logged: a
// mismatch is reported with the password's length.
//
// Contract for the connection layer:
//   int status = hs.HandshakeAsCaller(box);           // 0 ok, 1 failed, 2 wrong box
//   int status = hs.HandshakeAsCalled(taken_over, &peer);  // 0 ok, 1 failed; peer 0 = refused
// Both run the transfer through hooks().run_transfer; ModemHangUp after the
// transfer is ClockSync::SetClockFromPeer's first step (called by RunTransfer).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "connection/handshake_blocks.h"

namespace tolvara {

class CallSettings;
class Clock;
class ClockSync;
class Console;
class Line;
class Log;
class NetDefinition;
class SysopReport;

// Handshake results.
inline constexpr int kHandshakeOk = 0;
inline constexpr int kHandshakeFailed = 1;
inline constexpr int kHandshakeWrongBox = 2;  // the number reached another box twice

// The connection settings the handshake reads (read by the connection settings).
struct HandshakeSettings {
  std::uint16_t init_to_vusk_count = 3;     // InitToVUSKCount
  std::uint16_t init_to_vusk_delay = 250;   // InitToVUSKDelay, ms
  std::uint16_t init_to_net_delay = 3000;   // InitToNetDelay, ms
  std::uint16_t warte_auf_packen = 60;      // WarteAufPacken, s (5 at least)
};

// What the handshake needs from the exchange steps and the call set-up.
struct HandshakeHooks {
  // RunTransfer for `peer` on `side`: fills the two success flags. It ends with
  // SetClockFromPeer (hang-up and clock setting).
  std::function<void(std::uint8_t peer, Side side, bool* sent_ok, bool* received_ok)>
      run_transfer;
  // ExpectedPackTime: seconds that packing the box's packet now would take (0 =
  // current).
  std::function<std::uint16_t(std::uint8_t box)> expected_pack_time;
  // Pack: packs the box's packet now (the result does not stop the handshake).
  std::function<bool(std::uint8_t box)> pack;
  // BothWays: data moves in both directions in this connection.
  std::function<bool()> both_ways;
  // True in the night run (RunMode 1).
  std::function<bool()> night_run;
  // The box is in ExpectedBoxes.
  std::function<bool(std::uint8_t box)> expected;
  // The caller of this line may be `box` (its key is that box's, or it may call
  // without TLS); else *why says why not.
  std::function<bool(std::uint8_t box, const std::string& name, std::string* why)> caller_may_be;
};

class Handshake {
 public:
  Handshake(Line& line, Clock& clock, Log& log, Console& console, SysopReport& report,
            const NetDefinition& net, const CallSettings& calls, ConnectionBlocks& blocks,
            ClockSync& clock_sync);

  void SetSettings(const HandshakeSettings& settings);
  void SetHooks(HandshakeHooks hooks) { hooks_ = std::move(hooks); }
  HandshakeHooks& hooks() { return hooks_; }

  // SendInit: logs "Init-Sequenz" and sends the own init block twice; `tail` is
  // InitTail(...).
  void SendInit(std::string_view tail);

  // ReadInit: reads what is waiting (past junk in front of the block, then at
  // most 50 bytes, waiting a little for a block that has begun), finds a good
  // init block of a known box and checks the link password. True with the peer
  // in *peer.
  bool ReadInit(std::uint8_t* peer);

  // Logs "Verbindung mit VUSK <name>[, Tolvara Version v][, Password geprüft]".
  void LogPeer(std::uint8_t peer);

  int HandshakeAsCaller(std::uint8_t box);
  int HandshakeAsCalled(bool taken_over, std::uint8_t* peer);

  // The tail the own init carries towards `peer`: none, or the packing time, or
  // packing time and password when the link has one.
  std::string TailFor(std::uint8_t peer, std::uint16_t pack_time, bool announce_pack_time) const;

  // Per-connection results.
  std::string PeerVersionText;
  std::uint16_t PeerPackTime = 0;
  std::string PeerPassword;

 private:
  // Waits about a second for the next byte; false on silence or lost carrier.
  bool WaitForInitByte();
  enum class CrWait { kFive, kTimeout, kCarrier };
  // Counts consecutive CRs until 5 (each logs "CR"); with `handover` text from
  // a remote mailbox program is watched for. `junk` counts other characters.
  CrWait WaitForCrs(bool handover, int* junk);
  const std::string& LinkPasswordOf(std::uint8_t box) const;
  void SendCrs(int count);
  bool Carrier();

  Line& line_;
  Clock& clock_;
  Log& log_;
  Console& console_;
  SysopReport& report_;
  const NetDefinition& net_;
  const CallSettings& calls_;
  ConnectionBlocks& blocks_;
  ClockSync& clock_sync_;
  HandshakeSettings settings_;
  HandshakeHooks hooks_;
  bool password_reported_ = false;  // per connection
};

}  // namespace tolvara
