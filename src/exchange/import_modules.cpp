// Putting the import side together.
#include "exchange/import_modules.h"

#include "exchange/link_files.h"
#include "config/file_io.h"
#include "netdef/net_definition.h"
#include "util/fatal.h"

namespace tolvara {

// With no export plugged in, a record for another box is not written anywhere; only the target box
// number goes to the log, and nothing at all when no services pointer is set.
void ImportModules::UnwiredAppender::AppendToPacket(std::uint8_t, std::uint8_t to,
                                                    const NetParRecord&, std::string_view) {
  if (s != nullptr) s->log_write("<kein Export nach #" + std::to_string(to) + "> ");
}

ImportModules::ImportModules(Deps deps, DeliveryServices services)
    : deps_(std::move(deps)), services_(std::move(services)) {
  // The appender keeps the address of this object's own services_ member, so it reports through
  // the same services as every other part.
  unwired_.s = &services_;
  // A placeholder receiver until the local entry exists (it is set right below).
  delivery_ = std::make_unique<Delivery>(0, no_local_, unwired_);
  // Order matters: the delivery must exist before the router and the entry that take it, and the
  // entry must exist before set_local replaces the no_local_ placeholder.
  simple_personal_ =
      std::make_unique<SimplePersonalRouter>(*delivery_, *deps_.base, net_, services_);
  logging_files_ = std::make_unique<LoggingFileReceiver>(services_);
  entry_ = std::make_unique<LocalEntry>(*delivery_, *deps_.base, net_, services_,
                                        *simple_personal_, *logging_files_);
  delivery_->set_local(*entry_);
  import_ = std::make_unique<PacketImport>(net_, services_, *deps_.io, deps_.unpack,
                                           deps_.net_io_path);
  LinkFiles* files = deps_.files;
  distributor_ = std::make_unique<PacketDistributor>(
      *import_, *delivery_, *deps_.base, net_, services_,
      [this, files](std::uint8_t box, const StatusRecord& r) {
        // AppendStatus: the record onto the link's .sta, opened only around it.
        const int link = net_.boxes[box].link_nr;
        // A box with link number 0, a negative one, or one past the files table drops the status
        // record without any report.
        if (files == nullptr || link < 1 || link > files->link_count()) return;
        files->OpenStatus(link);
        const auto bytes = r.Encode();
        const bool ok = files->sta(link).Append(bytes);
        // The error code is read before CloseStatus, because closing flushes and may overwrite
        // last_error.
        const int code = files->sta(link).last_error();
        files->CloseStatus(link);
        if (!ok) {
          // A failed append that left code 0 is treated as kIoDiskFull; the code is recorded,
          // reported and then raised, so the run does not go on.
          deps_.io->RecordCode(code != 0 ? code : kIoDiskFull, files->sta(link).name());
          deps_.io->Report();
          RaiseError(code != 0 ? code : kIoDiskFull);
        }
      },
      [files] {
        if (files != nullptr) files->CloseAllLinkFiles();
      });
  distributor_->set_export_write_behind([files](bool on) {
    if (files != nullptr) files->SetExportWriteBehind(on);
  });
  // Each batch commit writes the gathered export bytes first and then flushes the log.
  distributor_->set_batch_commit([this, files] {
    if (files != nullptr) files->FlushExports();
    services_.log_flush();
  });
}

void ImportModules::NetLoaded(const NetDefinition& net, const CallSettings* calls) {
  // The whole network view is rebuilt from the new definition, and the own box is passed on to the
  // delivery separately.
  net_ = DeliveryNet::From(net, calls);
  delivery_->set_own_box(net_.own_box);
}

void ImportModules::ImportLeftovers(bool import_only, Console& console, Clock& clock) {
  // Messages that waited for room in a full area come before any packet.
  distributor_->EnterAllWaiting();
  import_->ImportLeftovers(import_only, console, clock,
                           [this](std::uint8_t sender) { distributor_->Verteilen(sender); });
  services_.log_flush();
}

}  // namespace tolvara
