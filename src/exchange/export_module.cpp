// The export module: the exporter and the configuration export wired to the
// program's modules.
#include "exchange/export_module.h"

#include <algorithm>

#include "config/config.h"
#include "exchange/packing.h"
#include "log/statistics.h"
#include "netdef/net_definition.h"
#include "reports/address.h"

namespace tolvara {

// The configuration exporter is built first because the exporter's context keeps a raw pointer to
// it. Members are destroyed in reverse order, so exporter_ goes before config_export_ and that
// pointer never dangles.
ExportModule::ExportModule(const ExportModuleParts& parts) : parts_(parts) {
  ConfigExportContext c;
  c.net = parts_.delivery_net;
  c.delivery = parts_.delivery;
  c.services = parts_.services;
  const NetDefinition* net = parts_.net;
  c.tolvara_path = net->tolvara_path();
  c.box_conf_path = net->box_conf_path();
  c.box_grp_read = [net](int box) { return net->BoxGrpRead(box); };
  Packer* packer = parts_.packer;
  // Both contexts get this same lambda, so every file date is read through the one Packer, which
  // must outlive the module.
  const auto file_date_checked = [packer](const std::string& f, std::uint16_t substitute) {
    return packer->FileDateChecked(f, substitute);
  };
  c.file_date_checked = file_date_checked;
  Config* config = parts_.config;
  // Without a Config, every key reads as the default the caller passes.
  c.read_boolean = [config](std::string_view key, bool def) {
    return config == nullptr ? def : config->ReadBoolean(key, def);
  };
  Statistics* stats = parts_.stats;
  // A record exists only while statistics are present and night_active() holds. The copy takes
  // exactly as many encoded bytes as t.bytes holds, so the encoded night record must be at least
  // that long.
  c.timetable = [stats]() -> std::optional<TimetableRecord> {
    if (stats == nullptr || !stats->night_active()) return std::nullopt;
    TimetableRecord t;
    t.box = stats->night_record().box;
    t.day = stats->night_record().day;
    const auto bytes = stats->EncodedNightRecord();
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(t.bytes.size()),
              t.bytes.begin());
    return t;
  };
  config_export_ = std::make_unique<ConfigExporter>(std::move(c));

  ExportContext e;
  e.base = parts_.base;
  e.net = parts_.delivery_net;
  e.files = parts_.files;
  e.delivery = parts_.delivery;
  e.services = parts_.services;
  e.clock = parts_.clock;
  e.io = parts_.io;
  e.file_date_checked = file_date_checked;
  Addresses* addresses = parts_.addresses;
  e.resolve_address = [addresses](std::string_view address) -> std::uint8_t {
    return addresses->ResolveAddress(address).box;
  };
  e.net_group_of_local = [net](int local) { return net->NetGroupOfLocal(local); };
  e.config_export = config_export_.get();
  exporter_ = std::make_unique<Exporter>(std::move(e));
}

ExportModule::~ExportModule() = default;

// SetModule comes first because ReadExportSettings reads its keys from the module named here.
// LangePersMsg belongs to the routing module and is not read there, so the caller's value replaces
// the default.
void ExportModule::Start(Config& config, std::int16_t lange_pers_msg) {
  config.SetModule("tlExport");
  ExportSettings s = ReadExportSettings(config);
  s.lange_pers_msg = lange_pers_msg;
  exporter_->SetSettings(s);
  ConfigExportSettings c;
  c.net_grp_export = config.ReadInteger("NetGrpExport", 0);
  config_export_->SetSettings(c);
}

// The night flag is set before ExportRun because ExportRun calls ExportConfigFiles, which must see
// this run's flag.
void ExportModule::Run(std::uint16_t allg_from, std::uint16_t pers_from, bool night_run) {
  config_export_->set_night_run(night_run);
  exporter_->ExportRun(allg_from, pers_from);
}

}  // namespace tolvara
