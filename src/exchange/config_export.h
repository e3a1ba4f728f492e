// The export of configuration files: besides messages the boxes send each other
// configuration data as file records (kind 'F') in the same packets:
//   <box>.GRP     the box's 64-byte record of BOX-GRP.DAT            to every link
//   <box>.EXP     the box's .CNF without comments, empty lines and
//                 masked gateway lines, when the .CNF changed        to every link
//   TL-TIM.DAT    tonight's 128-byte timetable record (night run)    to the uplink
//   NETGRP.<n>    record n of NET-GRP.DAT, when changed or on its
//                 weekday (maintaining box only)                      to every link
// This runs as the first step of the export; the receiving side is the routing
// module's received-files handling.
//
// Only the box that maintains the network's group list sends NET-GRP.DAT
// records: its NetGrpExport setting must equal NetGrpAccessValue(own box)
// (docs/export.md).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netdef/net_grp_file.h"

namespace tolvara {

class Delivery;
struct DeliveryNet;
struct DeliveryServices;

// Bytes of a file record's text: at most this much is sent as one file.
inline constexpr std::size_t kMaxExportFileSize = 16384;  // exclusive
inline constexpr std::size_t kTimetableRecordSize = 128;
inline constexpr const char* kNetGrpFileName = "NET-GRP.DAT";

// The access value a box's NetGrpExport must hold for it to send NET-GRP.DAT
// records: 1000 + the box's number. It is never 0 (the default), and it is
// different for every box, so a configuration copied to another box does not
// make that box a second sender of the group list.
std::int16_t NetGrpAccessValue(std::uint8_t own_box);

// MakeExpFile's conversion of a .CNF text (lines ending in LF or CR LF) to the
// .EXP text (lines ending in CR LF): every line cut at its first ";" and at 255
// characters, trailing blanks removed; empty lines dropped; a gateway line
// ("G:" in either case, a number, then a gateway name) dropped when
// `masked(name)` is true. A gateway line with a number alone is kept.
std::string MakeExpText(std::string_view cnf,
                        const std::function<bool(std::string_view gateway)>& masked);

// The own box's timetable record of tonight, as the statistics hold it.
struct TimetableRecord {
  std::uint8_t box = 0;
  std::uint16_t day = 0;
  std::array<std::uint8_t, kTimetableRecordSize> bytes{};
};

struct ConfigExportContext {
  const DeliveryNet* net = nullptr;
  Delivery* delivery = nullptr;
  const DeliveryServices* services = nullptr;
  std::string tolvara_path;   // NET-GRP.DAT (ends in "/")
  std::string box_conf_path;  // the .CNF and .EXP files (ends in "/")
  // BoxGrpRead (box): the box's record of BOX-GRP.DAT.
  std::function<BoxGrpBytes(int)> box_grp_read;
  // FileDateChecked (file, substitute).
  std::function<std::int32_t(const std::string&, std::uint16_t)> file_date_checked;
  // ReadBoolean (key, default): the "MaskGate" + gateway settings, read while
  // the export runs (before the configuration is closed).
  std::function<bool(std::string_view, bool)> read_boolean;
  // Tonight's timetable record; nullopt outside the night statistics.
  std::function<std::optional<TimetableRecord>()> timetable;
};

struct ConfigExportSettings {
  std::int16_t net_grp_export = 0;  // NetGrpExport
  bool night_run = false;           // run mode 1: the weekday slot and TL-TIM.DAT
};

class ConfigExporter {
 public:
  explicit ConfigExporter(ConfigExportContext ctx);

  void SetSettings(const ConfigExportSettings& s) { settings_ = s; }
  const ConfigExportSettings& settings() const { return settings_; }
  void set_night_run(bool night) { settings_.night_run = night; }

  // ExportConfigFiles: `last_export` is the packed date-time of MSG-ALLG.NET
  // (0 when there is none).
  void ExportConfigFiles(std::int32_t last_export);

  // ExportBoxConfig: the BOX-GRP record and, when the .CNF changed, the .EXP.
  void ExportBoxConfig(std::uint8_t box, std::int32_t last_export);
  // MakeExpFile: writes the box's .EXP from its .CNF. False when the .CNF
  // cannot be read or the .EXP not written (reported).
  bool MakeExpFile(std::uint8_t box);
  // ExportFile: a whole file below 16384 bytes to every link.
  void ExportFile(const std::string& path);
  // SendFile: a file record; target 1 every link (not switched-off downlinks,
  // not NoExpTo), 0 the uplink only.
  void SendFile(std::span<const std::uint8_t> data, std::string_view name, std::uint8_t target);

 private:
  void ExportNetGroups(std::int32_t last_export);
  std::string BoxConfName(std::uint8_t box) const;
  void Write(std::string_view text) const;
  void Line(std::string_view text = {}) const;

  ConfigExportContext ctx_;
  ConfigExportSettings settings_;
};

}  // namespace tolvara
