// Packing: before a connection sends to a link, the link's three export files are
// packed into one packet file (LinkFileBase + ".ZIP"); packing is skipped while the
// packet is still current, and the same routine can only estimate how long packing
// would take. After a real run the measured rate is logged as "PackZeitProMB := "
// so the operator can tune the setting.
//
// By default the packets are packed and unpacked in the process (exchange/
// zip_packet.h). A configured command is used instead (settings PackBefehl,
// EntpackBefehl, e.g. Info-ZIP "zip -j" and "unzip -o -C -W"); the file arguments
// are appended, shell-quoted:
//   <PackBefehl> <packet> <base>.*          adds the link's .dat, .par and .sta
//   <EntpackBefehl> <archive> '<name>.*'    extracts the members named like the
//                                           packet, overwriting
// Packing runs in the exchange directory; unpacking in a fresh directory inside
// it, from which the import takes only the packet's files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;
class Config;
class LinkFiles;
class ProgramRunner;
class SysopReport;

struct PackSettings {
  std::uint16_t pack_zeit_pro_mb = 30;       // PackZeitProMB
  bool pack_zeit_set = false;                // PackZeitProMB given in the configuration
  std::string pack_command;                  // PackBefehl; empty: packed in the process
  std::string unpack_command;                // EntpackBefehl; empty: read in the process
};

// Milliseconds per 1,000,000 bytes of text that packing in the process takes, for
// the estimate while PackZeitProMB is not set (measured on a 2-core machine; each
// real packing run of the program replaces it with what it measured).
inline constexpr std::uint32_t kInProcessPackMsPerMb = 25;

// The settings, read by the exchange-files module at start-up (no section title;
// the caller has named the module). Inline so only the program needs the
// configuration library.
template <typename ConfigT = Config>
PackSettings ReadPackSettings(ConfigT& config) {
  PackSettings s;
  s.pack_zeit_set = config.Contains("PackZeitProMB");
  s.pack_zeit_pro_mb = config.ReadWord("PackZeitProMB", s.pack_zeit_pro_mb);
  s.pack_command = config.ReadString("PackBefehl", 255, s.pack_command);
  s.unpack_command = config.ReadString("EntpackBefehl", 255, s.unpack_command);
  return s;
}

class Packer {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // `today_number` gives TodayNumber (the day number of the run's start).
  Packer(LinkFiles& files, ProgramRunner& exec, Clock& clock, SysopReport& report, LineSink log,
         std::function<std::uint16_t()> today_number);

  void Start(const PackSettings& settings) { settings_ = settings; }

  // PackForLink: with *estimate == 0 makes the packet when needed (afterwards
  // *estimate is 0); with *estimate > 0 packs nothing and sets *estimate to the
  // expected seconds, 0 when the packet is current. *packet_name receives the
  // packet's full name. True when there is something to send: the .dat file is
  // not empty and, after a packing run, the packet exists.
  bool PackForLink(int link, char packer_letter, std::string* packet_name,
                   std::uint16_t* estimate);

  // FileDateChecked: the packed DOS date-time of `file`; more than 60 seconds in
  // the future gives the report line "<file>: Datum in der Zukunft." and, with
  // `substitute` not 0, now + 60 seconds, else 0. A missing file gives 0.
  std::int32_t FileDateChecked(const std::string& file, std::uint16_t substitute);

  // With an unpack command configured, runs it on a received archive (full path)
  // in `dir` (the exchange directory or a directory directly inside it): only
  // the members named like the archive are extracted, overwriting older files;
  // judged by the caller from the files left behind. True when the command ran;
  // false when the archive is to be read in the process (nothing is extracted).
  bool Unpack(const std::string& archive_path, const std::string& dir);

  // The two command lines (for the log and the tests); the archive is named
  // from `dir`.
  std::string PackCommandLine(const std::string& packet_name, const std::string& base) const;
  std::string UnpackCommandLine(const std::string& archive_path, const std::string& dir) const;

  const PackSettings& settings() const { return settings_; }

 private:
  // The link's export files into `packet_name` in the process; false (with a log
  // line saying why) when no packet was written.
  bool PackInProcess(int link, const std::string& packet_name);

  LinkFiles& files_;
  ProgramRunner& exec_;
  Clock& clock_;
  SysopReport& report_;
  LineSink log_;
  std::function<std::uint16_t()> today_number_;
  PackSettings settings_;
  std::uint32_t in_process_ms_per_mb_ = kInProcessPackMsPerMb;
};

// A name as an unzip member pattern that matches only itself (its wildcard
// characters, and a leading "-" that unzip would take as an option, in brackets).
std::string UnzipLiteral(std::string_view name);

}  // namespace tolvara
