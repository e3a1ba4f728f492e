// The export as a module of the program: builds the exporter and the export of
// configuration files from the program's modules, reads their settings at
// start-up, and is what the main run calls for Phase 0 (and the modes EXPORT
// and EXPORT?).
//
// Wiring (program context):
//   ExportModule exp(parts);           // after the routing and import modules
//   exp.Start(config);                  // start-up step 11, "export and import"
//   delivery.set_packets(exp.exporter());
//   services.export_run = [&](a, p) { exp.Run(a, p, mode == RunMode::NightRun); };
//   distributor status appender: exp.exporter().AppendStatus(box, record)
//   night run (once): exp.exporter().ReadStatusCheck()
#pragma once

#include <cstdint>
#include <memory>

#include "exchange/config_export.h"
#include "exchange/export.h"

namespace tolvara {

class Addresses;
class Clock;
class Config;
class Delivery;
class IoErrors;
class LinkFiles;
class MessageBase;
class NetDefinition;
class Packer;
class Statistics;
struct DeliveryNet;
struct DeliveryServices;

// The modules the export works with; all must outlive the export module.
struct ExportModuleParts {
  MessageBase* base = nullptr;
  const NetDefinition* net = nullptr;
  const DeliveryNet* delivery_net = nullptr;  // built once the box table is loaded
  LinkFiles* files = nullptr;
  Delivery* delivery = nullptr;
  const DeliveryServices* services = nullptr;
  Packer* packer = nullptr;                    // FileDateChecked
  Addresses* addresses = nullptr;              // ResolveAddress
  Statistics* stats = nullptr;                 // tonight's timetable record
  IoErrors* io = nullptr;
  Clock* clock = nullptr;
  Config* config = nullptr;                    // "MaskGate" + gateway, read during Phase 0
};

class ExportModule {
 public:
  explicit ExportModule(const ExportModuleParts& parts);
  ~ExportModule();

  // Start-up: names the module and reads ExportMax, MsgNetBufKB, PMVerlustMin,
  // PMVerlustMax and NetGrpExport. `lange_pers_msg` is the routing module's
  // LangePersMsg.
  void Start(Config& config, std::int16_t lange_pers_msg = 5000);

  // ExportRun for the main run (Phase 0).
  void Run(std::uint16_t allg_from, std::uint16_t pers_from, bool night_run);

  Exporter& exporter() { return *exporter_; }
  ConfigExporter& config_exporter() { return *config_export_; }

 private:
  ExportModuleParts parts_;
  std::unique_ptr<ConfigExporter> config_export_;
  std::unique_ptr<Exporter> exporter_;
};

}  // namespace tolvara
