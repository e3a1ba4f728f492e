// The exchange steps of a connection: which packet file goes which way and in
// which order, the reversal of a two-way connection by two protocol blocks, what
// counts as success, and the packing of a neighbour's packet before or during a
// call.
//
//   caller:  Send ─[two-way: ReceiveBlock, SendBlock]─ Receive
//   called:  Receive ─[two-way: SendBlock, ReceiveBlock]─ Send
//   or, with a protocol listed in Protokoll.Bidirect, one transfer both ways.
//
// Packet names: the send file is LinkFileBase(own, peer) + ".ZIP" (".ARC" for
// packer letter "A"), the receive file LinkFileBase(peer, own) + the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection/connection_state.h"
#include "connection/handshake_blocks.h"
#include "transfer/zmodem.h"

namespace tolvara {

class CallSettings;
class ClockSync;
class Log;
class Modems;
class NetDefinition;
class Profiler;

// What the exchange steps need from the exchange files and the transfer.
struct ExchangeHooks {
  // PackForLink (Packer): estimate 0 packs, > 0 only estimates.
  std::function<bool(int link, char packer_letter, std::string* packet_name,
                     std::uint16_t* estimate)>
      pack_for_link;
  // EraseLinkFiles (LinkFiles) after a successful send.
  std::function<void(int link, const std::string& packet_name)> erase_link_files;
  // ZmodemTransfer::Transfer and its statistics.
  std::function<int(TransferDirection, char protocol, const std::string& send_file,
                    const std::string& receive_file, bool night_run, bool* send_ok,
                    bool* receive_ok)>
      transfer;
  std::function<TransferStats()> transfer_stats;
  // Free space of the exchange directory's file system in KB (default: statvfs).
  std::function<std::uint64_t()> free_kb;
};

class ExchangeSteps {
 public:
  ExchangeSteps(ConnectionRun& run, const NetDefinition& net, const CallSettings& calls,
                ConnectionBlocks& blocks, ClockSync& clock_sync, Modems& modems, Log& log,
                Profiler& profiler);

  void SetHooks(ExchangeHooks hooks) { hooks_ = std::move(hooks); }

  // RunTransfer with `peer` on `side`: the transfers, the clock setting (which
  // hangs up first) and, after a successful send, the erasing of the export
  // files. The flags are also kept in the run state.
  void RunTransfer(std::uint8_t peer, Side side, bool* sent_ok, bool* received_ok);

  bool SendPacket(const std::string& send_file);
  bool ReceivePacket(const std::string& receive_file);

  // Pack: packs the outgoing packet for `box` now; the packer's result. Lowers
  // MinFreeKB to the free space left.
  bool Pack(std::uint8_t box);
  // ExpectedPackTime: seconds packing `box` now would take; 0 = current.
  std::uint16_t ExpectedPackTime(std::uint8_t box);
  // PackIfNeeded: before a call; a failed packing takes the box out of the
  // night's calls.
  void PackIfNeeded(std::uint8_t box);

  // The two packet names of a connection with `peer`.
  std::string SendFileName(std::uint8_t peer, char packer_letter) const;
  std::string ReceiveFileName(std::uint8_t peer, char packer_letter) const;

 private:
  bool Reverse(Side side);
  void TakeStats(TransferDirection direction);
  int LinkOf(std::uint8_t box) const;

  ConnectionRun& run_;
  const NetDefinition& net_;
  const CallSettings& calls_;
  ConnectionBlocks& blocks_;
  ClockSync& clock_sync_;
  Modems& modems_;
  Log& log_;
  Profiler& profiler_;
  ExchangeHooks hooks_;
};

}  // namespace tolvara
