// The exchange steps: transfers, reversal, packing.
#include "connection/exchange_steps.h"

#include <sys/statvfs.h>

#include "connection/clock_sync.h"
#include "exchange/link_files.h"
#include "log/log.h"
#include "log/profiler.h"
#include "modem/modem.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"

namespace tolvara {

namespace {

// Packer letter 'A' gives the extension ARC and every other letter gives ZIP, so both packet names
// of a connection take the extension of the agreed packer letter.
std::string Extension(char packer_letter) { return packer_letter == 'A' ? "ARC" : "ZIP"; }

// Free space in KB is the available blocks times the fragment size, divided by 1024. For example,
// 250000 blocks of 4096 bytes give 1000000 KB. An empty directory means the current one, and a
// failing statvfs yields kNoFreeSpaceSeen.
std::uint64_t FreeKbOf(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return kNoFreeSpaceSeen;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1024;
}

}  // namespace

ExchangeSteps::ExchangeSteps(ConnectionRun& run, const NetDefinition& net,
                             const CallSettings& calls, ConnectionBlocks& blocks,
                             ClockSync& clock_sync, Modems& modems, Log& log, Profiler& profiler)
    : run_(run),
      net_(net),
      calls_(calls),
      blocks_(blocks),
      clock_sync_(clock_sync),
      modems_(modems),
      log_(log),
      profiler_(profiler) {}

int ExchangeSteps::LinkOf(std::uint8_t box) const { return net_.BoxTable(box).link_nr; }

// The own box comes first and the peer second; ReceiveFileName builds the mirror name with the two
// boxes swapped.
std::string ExchangeSteps::SendFileName(std::uint8_t peer, char packer_letter) const {
  std::uint8_t own = net_.OwnBox();
  return LinkFileBase(net_.net_io_path(), own, net_.BoxName(own), peer, net_.BoxName(peer)) +
         "." + Extension(packer_letter);
}

std::string ExchangeSteps::ReceiveFileName(std::uint8_t peer, char packer_letter) const {
  std::uint8_t own = net_.OwnBox();
  return LinkFileBase(net_.net_io_path(), peer, net_.BoxName(peer), own, net_.BoxName(own)) +
         "." + Extension(packer_letter);
}

// Only the counters of the direction just run are copied into run_.counters. kSend takes the out
// fields, kReceive the in fields, and kBoth takes out, in and the combined fields. One send
// followed by one receive therefore leaves both out and in filled. Without a transfer_stats hook
// the counters keep their old values.
void ExchangeSteps::TakeStats(TransferDirection direction) {
  if (!hooks_.transfer_stats) return;
  TransferStats s = hooks_.transfer_stats();
  TransferStats& c = run_.counters;
  if (direction != TransferDirection::kReceive) {
    c.bytes_out = s.bytes_out;
    c.blocks_out = s.blocks_out;
    c.cps_out = s.cps_out;
  }
  if (direction != TransferDirection::kSend) {
    c.bytes_in = s.bytes_in;
    c.blocks_in = s.blocks_in;
    c.cps_in = s.cps_in;
  }
  if (direction == TransferDirection::kBoth) {
    c.bytes_both = s.bytes_both;
    c.blocks_both = s.blocks_both;
    c.cps_both = s.cps_both;
  }
}

// The transfer hook runs with an empty receive name, and the receive flag it fills is ignored. The
// profile scope closes before TakeStats, so only the transfer is timed. Without a transfer hook
// the result is false.
bool ExchangeSteps::SendPacket(const std::string& send_file) {
  log_.Line("Send: " + send_file);
  bool sent = false, unused = false;
  {
    ProfileScope mark(profiler_, "Send      ");
    if (hooks_.transfer)
      hooks_.transfer(TransferDirection::kSend, blocks_.ProtocolLetter, send_file, "",
                      run_.night_run(), &sent, &unused);
  }
  TakeStats(TransferDirection::kSend);
  return sent;
}

// This mirrors SendPacket: the send name is empty and only the receive flag counts.
bool ExchangeSteps::ReceivePacket(const std::string& receive_file) {
  log_.Line("Receive: " + receive_file);
  bool received = false, unused = false;
  {
    ProfileScope mark(profiler_, "Receive   ");
    if (hooks_.transfer)
      hooks_.transfer(TransferDirection::kReceive, blocks_.ProtocolLetter, "", receive_file,
                      run_.night_run(), &unused, &received);
  }
  TakeStats(TransferDirection::kReceive);
  return received;
}

// The reversal of a two-way connection: the unchanged protocol block once each
// way, the side that received first sending first.
bool ExchangeSteps::Reverse(Side side) {
  // The block sent back is encoded from the own protocol block. The one received is only checked
  // for its type and is then dropped.
  ControlBlock block;
  blocks_.OwnProtocolBlock().EncodeInto(block);
  if (side == Side::kCaller) {
    ControlBlock in;
    if (!blocks_.ReceiveBlock(in, kProtocolBlockType)) return false;
    return blocks_.SendBlock(block, kProtocolBlockType);
  }
  if (!blocks_.SendBlock(block, kProtocolBlockType)) return false;
  ControlBlock in;
  return blocks_.ReceiveBlock(in, kProtocolBlockType);
}

void ExchangeSteps::RunTransfer(std::uint8_t peer, Side side, bool* sent_ok, bool* received_ok) {
  bool sent = false, received = false;
  const char packer = blocks_.PackerLetter;
  const std::string send_file = SendFileName(peer, packer);
  const std::string receive_file = ReceiveFileName(peer, packer);
  // Without a transfer program that sends and receives at once, a protocol
  // listed for it is carried out one way after the other, as any other.
  run_.bidirectional = kTransferBothWaysAtOnce && run_.both_ways &&
                       blocks_.ProtocolLetter != '\0' &&
                       calls_.bidirect_protocols().find(blocks_.ProtocolLetter) !=
                           std::string::npos;

  if (run_.bidirectional) {
    log_.Line("Send: " + send_file + " & Receive: " + receive_file);
    {
      ProfileScope mark(profiler_, "Send&Rcv  ");
      if (hooks_.transfer)
        hooks_.transfer(TransferDirection::kBoth, blocks_.ProtocolLetter, send_file,
                        receive_file, run_.night_run(), &sent, &received);
    }
    TakeStats(TransferDirection::kBoth);
  } else if (side == Side::kCaller) {
    // The caller sends first. The reversal and the receive run only in a two-way connection and
    // only after the send succeeded; a failed reversal leaves received false.
    sent = SendPacket(send_file);
    if (run_.both_ways && sent && Reverse(side)) received = ReceivePacket(receive_file);
  } else {
    // The called side receives first and sends only after a good receive and reversal.
    received = ReceivePacket(receive_file);
    if (run_.both_ways && received && Reverse(side)) sent = SendPacket(send_file);
  }

  // The flags are known before the hang-up: an end hook that runs meanwhile
  // sees what went through.
  run_.sent_ok = sent;
  run_.received_ok = received;
  // This runs whatever the outcome of the transfer, so the line is released even after a failure.
  clock_sync_.SetClockFromPeer();
  // Export files are erased only when the send succeeded; a received-only exchange keeps them for
  // the next call.
  if (sent && hooks_.erase_link_files) hooks_.erase_link_files(LinkOf(peer), send_file);
  // Both out pointers may be null; the run state holds the flags in any case.
  if (sent_ok) *sent_ok = sent;
  if (received_ok) *received_ok = received;
}

bool ExchangeSteps::Pack(std::uint8_t box) {
  ProfileScope mark(profiler_, "Packen");
  std::string name;
  std::uint16_t estimate = 0;
  // An estimate of 0 tells the hook to pack rather than estimate. Without a hook the result is
  // false.
  bool ok = hooks_.pack_for_link && hooks_.pack_for_link(LinkOf(box), 'Z', &name, &estimate);
  // Free space is measured after every packing, good or failed, and min_free_kb keeps the lowest
  // value seen in the run.
  std::uint64_t free_kb =
      hooks_.free_kb ? hooks_.free_kb() : FreeKbOf(net_.net_io_path());
  if (free_kb < run_.min_free_kb) run_.min_free_kb = free_kb;
  return ok;
}

std::uint16_t ExchangeSteps::ExpectedPackTime(std::uint8_t box) {
  if (!hooks_.pack_for_link) return 0;
  std::string name;
  // The estimate starts at 1, so the hook only estimates. If the hook leaves the value untouched,
  // the result stays 1 and packing will run. The hook's own return value is ignored.
  std::uint16_t estimate = 1;
  hooks_.pack_for_link(LinkOf(box), 'Z', &name, &estimate);
  return estimate;
}

void ExchangeSteps::PackIfNeeded(std::uint8_t box) {
  // Each box is packed at most once per run.
  if (run_.packed_boxes.Contains(box)) return;
  bool ok = true;
  if (ExpectedPackTime(box) != 0) {
    modems_.ModemOffHook();  // no caller comes in while the packer runs
    ok = Pack(box);
    modems_.ModemHangUpAll();
  }
  // A box whose packet is current (estimate 0) counts as packed. A failed packing drops the box
  // from the calls only in the night run; otherwise it stays unpacked and is tried again on its
  // next call.
  if (ok)
    run_.packed_boxes.Add(box);
  else if (run_.night_run())
    run_.boxes_to_call.Remove(box);
}

}  // namespace tolvara
