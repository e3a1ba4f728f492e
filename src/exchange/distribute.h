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
// A message area that fills up stops the packet: what was done stays, the rest
// waits in the packet for the next run.
#pragma once

#include <cstdint>
#include <functional>

#include "exchange/import.h"
#include "exchange/packet_records.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"

namespace tolvara {

class AreaFullError;
class MessageBase;

class PacketDistributor {
 public:
  // AppendStatus (neighbour box, record): the record onto the link's .sta file.
  using StatusAppender = std::function<void(std::uint8_t, const StatusRecord&)>;

  PacketDistributor(PacketImport& import, Delivery& delivery, MessageBase& base,
                    const DeliveryNet& net, const DeliveryServices& services,
                    StatusAppender append_status, std::function<void()> close_link_files);

  // Verteilen (source box S), profiler section "Verteilen".
  void Verteilen(std::uint8_t source);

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

 private:
  // Stops the packet at a full message area: reports it and keeps the rest.
  void StopAtFullArea(const AreaFullError& full);
  void DistributeRecord(std::uint8_t source, NetParRecord& record, std::string_view text,
                        std::array<std::uint8_t, NetParRecord::kSize>& raw);
  std::string IdText(MsgId id) const;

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
  // An earlier run stopped inside this packet: a message found entered already
  // is passed on all the same, since its copies for the links may be lost.
  bool resumed_ = false;
};

}  // namespace tolvara
