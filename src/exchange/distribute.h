// Distribution (Verteilen) of one packet received from a neighbour: every
// personal record goes to the personal-mail routing, every public and file
// record is entered here when the box carries its net group and passed on to
// every other link that carries it (never back to the sender nor to the box that
// wrote it, nor after the local entry found it a duplicate), and every status
// record updates a local personal message or travels on towards its box.
//
// The message base stays open (KeepOpen) for the whole packet, and the export
// files of the links stay open within their limit; both are closed at the end.
// The copies for the links are written behind, in large pieces, and all are
// written before the packet is deleted. A mark file lives while the packet is
// being distributed: a run killed inside it leaves the mark, and the next run
// passes on again what it finds entered already, since its copies may have been
// lost with the killed run (the neighbours' duplicate check drops a second copy).
// Every few thousand records the copies are written and the mark notes how far
// the packet is done, so a resumed packet passes on again at most that batch.
// A stop signal is seen between records: the mark keeps the position and the
// packet stays for the next start.
//
// A full message area does not stop the flow: the message is passed on to the
// links all the same and only its own entry waits (WaitingEntries) until the
// sysop has made room; a later run enters it before anything else of its sender.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "exchange/import.h"
#include "exchange/packet_records.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"

namespace tolvara {

class MessageBase;

class PacketDistributor {
 public:
  // AppendStatus (neighbour box, record): the record onto the link's .sta file.
  using StatusAppender = std::function<void(std::uint8_t, const StatusRecord&)>;

  PacketDistributor(PacketImport& import, Delivery& delivery, MessageBase& base,
                    const DeliveryNet& net, const DeliveryServices& services,
                    StatusAppender append_status, std::function<void()> close_link_files);

  // Records between two progress marks at the most (a batch that ends sooner
  // writes its mark at its end).
  static constexpr std::uint32_t kProgressRecords = 2000;

  // Verteilen (source box S), profiler section "Verteilen".
  void Verteilen(std::uint8_t source);

  // Writes the entries and the copies gathered for the links and notes in the
  // packet's mark that every record read so far is done. Called at the end of
  // every batch and every kProgressRecords records; the locks stay.
  void MarkProgress();

  // Enters what waits of `sender` for room in a full area, in order, as far as
  // there is room (logged and reported).
  void EnterWaiting(std::uint8_t sender);
  // EnterWaiting for every link, in box-number order.
  void EnterAllWaiting();

  // ApplyStatus (record).
  void ApplyStatus(const StatusRecord& record);

  // Called when a packet from an uplink is distributed (the night run's phase
  // control notes the time).
  void set_uplink_packet_hook(std::function<void()> hook) { uplink_hook_ = std::move(hook); }
  // Called before the first record of every packet (the received files count
  // per packet).
  void set_packet_begin_hook(std::function<void()> hook) { begin_hook_ = std::move(hook); }
  void set_net(const DeliveryNet& net) { net_ = &net; }
  // The export's AppendStatus, once it is wired.
  void set_status_appender(StatusAppender append) { append_status_ = std::move(append); }
  // Switches the write-behind of the links' export files on (true) for a packet
  // and off again (false, writing what was gathered) before the packet goes.
  void set_export_write_behind(std::function<void(bool)> set) {
    export_write_behind_ = std::move(set);
  }
  // Called at the end of every batch of records (at least every MsgSperreMaxMs,
  // between two records), after the message base gave up its locks: what the
  // batch gathered for the links and the log is written.
  void set_batch_commit(std::function<void()> commit) { batch_commit_ = std::move(commit); }
  // The milliseconds clock the batches are timed by (a steady clock unless a
  // test sets its own).
  void set_batch_clock(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

 private:
  // The distribution left the packet (a stop signal, an error): what was
  // done is noted in the mark, and the packet stays for the next run.
  void LeavePacket();
  // Runs an own entry; when its area is full the record waits instead (false).
  bool EnterOwn(const NetParRecord& record, std::string_view text,
                const std::function<void()>& enter);
  // Reports a full area once per run.
  void TellFull(char area);
  void DistributeRecord(std::uint8_t source, NetParRecord& record, std::string_view text,
                        std::array<std::uint8_t, NetParRecord::kSize>& raw);
  std::string IdText(MsgId id) const;
  // The import's question before a text is read: only a public message this
  // box carries and holds already is certain to be neither entered nor passed
  // on (after a stop inside the packet even that goes on again).
  bool TextWanted(const NetParRecord& record,
                  std::span<const std::uint8_t, NetParRecord::kSize> bytes);
  // The batch boundary: the message base's locks go, then the batch's link
  // copies and log lines are written, then the progress mark. Called between
  // two records.
  void CommitBatch();
  bool BatchDue() const;

  PacketImport& import_;
  Delivery& delivery_;
  MessageBase& base_;
  const DeliveryNet* net_;
  const DeliveryServices& s_;
  StatusAppender append_status_;
  std::function<void()> close_link_files_;
  std::function<void()> uplink_hook_;
  std::function<void()> begin_hook_;
  std::function<void(bool)> export_write_behind_;
  std::function<void()> batch_commit_;
  std::function<std::int64_t()> now_ms_;
  std::int64_t batch_start_ = 0;
  // An earlier run stopped inside this packet: a message found entered already
  // is passed on all the same, since its copies for the links may be lost.
  bool resumed_ = false;
  // Progress within the packet: records before done_at_ are done, last_done_
  // is the one just before it, since_mark_ counts records since the last mark.
  std::uint64_t done_at_ = 0;
  std::array<std::uint8_t, NetParRecord::kSize> last_done_{};
  std::uint32_t since_mark_ = 0;
  // Records of this packet that wait for room; entering waiting ones (no
  // second copy of them is made then).
  std::uint32_t waiting_added_ = 0;
  bool entering_waiting_ = false;
  std::string told_full_;  // the areas reported full in this run
};

}  // namespace tolvara
