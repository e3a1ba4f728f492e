// The export of new local messages ("Phase 0" of a run, and the modes EXPORT and
// EXPORT?): what users wrote into the message base since the last export is
// written into the packets of the neighbouring boxes.
//
// Change detection needs no mark in the mailbox program's files: for each area
// the export keeps a copy of the header file as it was at the end of the last
// export (MSG-ALLG.NET, MSG-PERS.NET beside MSG-ALLG.PAR, MSG-PERS.PAR) and walks
// both in one forward pass. A header whose MsgId the copy lacks is new (exported);
// a personal header whose read-status letter differs travels back to the box that
// wrote the message as a status record; then the copy is renewed.
//
// Contract for callers:
//   Exporter exp(ctx);  exp.SetSettings(ReadExportSettings(config));
//   exp.ExportRun(allg_from, pers_from);      // once per run (Phase 0)
//   exp.ReadStatusCheck();                    // once per night run
// The exporter is also the PacketAppender of the single delivery point: every
// record delivered to a neighbour (exported, forwarded, bounced) reaches that
// neighbour's export files through AppendToPacket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/packet_records.h"
#include "msgbase/records.h"
#include "routing/deliver.h"

namespace tolvara {

class Clock;
class ConfigExporter;
class IoErrors;
class LinkFiles;
class MessageBase;
struct DeliveryNet;
struct DeliveryServices;

struct ExportSettings {
  std::uint16_t export_max = 65535;     // ExportMax: public messages per run
  std::uint16_t msg_net_buf_kb = 16;    // MsgNetBufKB: .NET read buffer, 1..63 KB
  std::uint16_t pm_verlust_min = 72;    // PMVerlustMin: read-status check, hours (exclusive)
  std::uint16_t pm_verlust_max = 120;   // PMVerlustMax
  std::int16_t lange_pers_msg = 5000;   // LangePersMsg (the routing module's setting)
};

// Reads ExportMax, MsgNetBufKB (limited to 1..63), PMVerlustMin and PMVerlustMax;
// the caller has named the module. Inline so that only the program needs the
// configuration library.
template <typename ConfigT>
ExportSettings ReadExportSettings(ConfigT& config) {
  ExportSettings s;
  s.export_max = config.ReadWord("ExportMax", s.export_max);
  s.msg_net_buf_kb = config.ReadWord("MsgNetBufKB", s.msg_net_buf_kb);
  if (s.msg_net_buf_kb < 1) s.msg_net_buf_kb = 1;
  if (s.msg_net_buf_kb > 63) s.msg_net_buf_kb = 63;
  s.pm_verlust_min = config.ReadWord("PMVerlustMin", s.pm_verlust_min);
  s.pm_verlust_max = config.ReadWord("PMVerlustMax", s.pm_verlust_max);
  return s;
}

// The names of the two baseline copies.
inline constexpr const char* kAllgNetFile = "MSG-ALLG.NET";
inline constexpr const char* kPersNetFile = "MSG-PERS.NET";

// What the export works with. Every reference must outlive the exporter.
struct ExportContext {
  MessageBase* base = nullptr;
  const DeliveryNet* net = nullptr;
  LinkFiles* files = nullptr;
  Delivery* delivery = nullptr;
  const DeliveryServices* services = nullptr;  // log, report, statistics, profiler, day
  Clock* clock = nullptr;
  // FileDateChecked (file, substitute): the packed date-time of the file, with
  // the report of a date in the future (the packing module's routine).
  std::function<std::int32_t(const std::string&, std::uint16_t)> file_date_checked;
  // ResolveAddress (address) -> box; 0 when it cannot be resolved.
  std::function<std::uint8_t(std::string_view)> resolve_address;
  // NetGroupOfLocal (local group) -> net group; 511 = no net group.
  std::function<std::uint16_t(int)> net_group_of_local;
  // The I/O error state: a failed file operation is reported and ends the
  // program with its code.
  IoErrors* io = nullptr;
  // Step 2 of ExportRun: the configuration files (null: none are sent).
  ConfigExporter* config_export = nullptr;
};

// The distribution a text asks for with a line of its own: the first body line
// or the last non-empty line reading LOKAL (1), TOLVARA (2) or NET (3), in any
// case, with blanks around and optionally in parentheses; the last line wins.
// 0 when neither line decides. `text` ends at its end or at a byte 26.
std::uint8_t DistributionLineOf(std::string_view text);

// The distribution of a public message P without one (distribution byte 0).
// `answered` is the message P answers, if it exists; `text` is P's text.
std::uint8_t DetermineDistribution(const ParRecord& p, std::string_view text,
                                   const std::optional<ParRecord>& answered);

class Exporter : public PacketAppender {
 public:
  explicit Exporter(ExportContext ctx);

  void SetSettings(const ExportSettings& s) { settings_ = s; }
  const ExportSettings& settings() const { return settings_; }

  // ExportRun (public resume serial, personal resume serial); 0 = no resume.
  void ExportRun(std::uint16_t allg_from, std::uint16_t pers_from);

  // ExportArea: the comparison pass of one area ('A' or 'P').
  void ExportArea(char area, std::uint16_t resume_serial);

  // One message each; `p` is the current record of the open area and is
  // updated in place when the export writes it back.
  bool ExportPublic(ParRecord& p);
  void ExportPersonal(ParRecord& p);
  void ExportStatus(ParRecord& p);

  // AppendToPacket: one record and its text to the export files of neighbour
  // `to_box`, also of a switched-off link, whose files hold it until the link
  // is on again; the text offset is set here.
  void AppendToPacket(std::uint8_t from_box, std::uint8_t to_box, const NetParRecord& record,
                      std::string_view text) override;
  // AppendStatus: one status record to the neighbour's .sta file.
  void AppendStatus(std::uint8_t to_box, const StatusRecord& record);

  // ReadStatusCheck: reports exported personal messages still marked 'M' after
  // more than PMVerlustMin and fewer than PMVerlustMax hours.
  void ReadStatusCheck();

  // Public messages exported by the last ExportArea('A', ...).
  std::uint32_t exported_public() const { return exported_public_; }

 private:
  std::string AreaDir(char area) const;
  std::string BoxName(std::uint8_t box) const;
  std::string IdText(MsgId id) const;
  bool IsLocalBox(std::uint8_t box) const;
  // The neighbour through which `box` is reached; 0 when none can take mail.
  std::uint8_t UsableRoute(std::uint8_t box) const;
  void Write(std::string_view text) const;
  void Line(std::string_view text = {}) const;
  [[noreturn]] void IoFatal(int code, const std::string& file) const;
  // Re-positions the area's sequential read on record `position` (after a
  // direct read of another record moved it).
  void RestorePosition(char area, std::uint32_t position);
  std::uint8_t DistributionOf(ParRecord& p, std::string_view text);

  ExportContext ctx_;
  ExportSettings settings_;
  std::uint32_t exported_public_ = 0;
  std::uint32_t position_ = 0;  // record number of the current P in the pass
  char area_ = ' ';
};

}  // namespace tolvara
