// The import side of a run put together: the delivery point, the local entry
// with its personal-mail and file-record plug-ins, the packet import and the
// distribution, and the services they report to. The program context owns one
// of these; the connection steps call Verteilen through it after a receipt, the
// main run calls ImportLeftovers.
//
// Wiring order: construct (at start-up, before the box table is loaded), then
// after LoadNetDefinition call NetLoaded() so that every part sees the box
// table; plug in the export's PacketAppender, and the full personal routing and
// file receiver when they exist (set_personal, set_files).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exchange/distribute.h"
#include "exchange/import.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "routing/local_entry.h"

namespace tolvara {

class CallSettings;
class Clock;
class Console;
class IoErrors;
class LinkFiles;
class MessageBase;
class NetDefinition;

class ImportModules {
 public:
  struct Deps {
    MessageBase* base = nullptr;
    IoErrors* io = nullptr;
    LinkFiles* files = nullptr;          // AppendStatus and CloseAllLinkFiles
    PacketImport::Unpacker unpack;       // Packer::Unpack
    std::string net_io_path;             // the exchange directory, ending in "/"
  };

  // `services` must be filled in by the caller (log, report, statistics, ...).
  ImportModules(Deps deps, DeliveryServices services);

  // After the box table is loaded: the delivery's view of the network.
  void NetLoaded(const NetDefinition& net, const CallSettings* calls);

  void set_packets(PacketAppender& packets) { delivery_->set_packets(packets); }
  void set_status_appender(PacketDistributor::StatusAppender append) {
    distributor_->set_status_appender(std::move(append));
  }
  // NoExpTo, once the call settings are read.
  void set_no_exp_to(const BoxSet& boxes) { net_.no_exp_to = boxes; }
  void set_personal(PersonalRouter& personal) { entry_->set_personal(personal); }
  void set_files(FileRecordReceiver& files) { entry_->set_files(files); }

  // Verteilen for a packet received from `sender`; the archive path is set by the
  // receiving step first (import().set_received_archive).
  void Verteilen(std::uint8_t sender) { distributor_->Verteilen(sender); }
  void ImportLeftovers(bool import_only, Console& console, Clock& clock);

  Delivery& delivery() { return *delivery_; }
  LocalEntry& local_entry() { return *entry_; }
  PacketImport& import() { return *import_; }
  PacketDistributor& distributor() { return *distributor_; }
  const DeliveryNet& net() const { return net_; }
  DeliveryServices& services() { return services_; }

 private:
  // Until the export is plugged in, records for other boxes are only logged.
  struct UnwiredAppender : PacketAppender {
    DeliveryServices* s = nullptr;
    void AppendToPacket(std::uint8_t, std::uint8_t to, const NetParRecord&,
                        std::string_view) override;
  };

  struct NoLocal : LocalReceiver {
    void Enter(const NetParRecord&, std::string_view) override {}
  };

  Deps deps_;
  DeliveryServices services_;
  NoLocal no_local_;
  DeliveryNet net_;
  UnwiredAppender unwired_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<SimplePersonalRouter> simple_personal_;
  std::unique_ptr<LoggingFileReceiver> logging_files_;
  std::unique_ptr<LocalEntry> entry_;
  std::unique_ptr<PacketImport> import_;
  std::unique_ptr<PacketDistributor> distributor_;
};

}  // namespace tolvara
