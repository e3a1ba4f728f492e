// File records received for this box: the configuration data the boxes send
// each other as records of kind 'F'. By the name in the record:
//   "NETGRP." + n   net group record n into NET-GRP.DAT, with notes for the
//                   sysop on what changed for this box
//   "TL-TIM.DAT"    a night timetable record of a box below, appended to TL-TIM.DAT
//   <box> ".GRP"    the box's record of BOX-GRP.DAT
//   anything else   a file: <box>.EXP into BoxConfPath, others into the program
//                   directory; an existing file is replaced only for .EXP and .INF
//
// The name comes from another box, so only a plain file name is ever written: no
// directory part, no "..", no leading "/" or "\", no hidden or device-like name.
// Nor may a peer plant a program or a configuration: a file the program runs or
// reads as its own settings (ZMODEM.BAT, the programs of configured commands,
// the configuration files and their includes, the net definition files and the
// other files named in ProtectedFileName) and anything with the extension BAT,
// CMD, COM, EXE or SH is never created or replaced, nor is anything that is not a
// plain file (a link). Anything else is logged as "NICHT eingetragen " and
// nothing is written. A file written here never gets an execute bit.
//
// One packet may write at most `FilesProPaket` files and `FilesKBProPaket` KB
// this way; the files past either bound are not written, with one line in the
// log and the sysop report. Existing names are looked up in a listing of the
// directory read once per packet, so a packet of many files costs no more per
// file than one of few.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing/local_entry.h"

namespace tolvara {

class Config;
class IoErrors;
class NetDefinition;
class Statistics;
struct DeliveryServices;
struct NetParRecord;

// What one packet may write as received files (besides the records of NET-GRP.DAT,
// BOX-GRP.DAT and TL-TIM.DAT): the settings FilesProPaket and FilesKBProPaket.
struct ReceivedFileLimits {
  std::uint32_t max_files = 1000;
  std::uint64_t max_bytes = std::uint64_t{16384} * 1024;
};

class ReceivedFiles : public FileRecordReceiver {
 public:
  // `net` gives the box names, BOX-GRP.DAT and the two directories (the program
  // directory and BoxConfPath); `stats` takes received timetable records.
  ReceivedFiles(const NetDefinition& net, IoErrors& io, Statistics& stats,
                const DeliveryServices& services);

  // ReceiveFile: called by LocalEntry for kind 'F'. I/O errors on the files
  // written end the program through the fatal I/O error path.
  void ReceiveFile(const NetParRecord& record, std::string_view text) override;

  // A name a peer may have written here: a plain file name of at most 30
  // characters, no directory part, no "..", not hidden, no device name.
  static bool IsPlainFileName(std::string_view name);

  // Whether a received file of this name is refused because the program runs or
  // reads such a file: the extensions BAT, CMD, COM, EXE and SH, the fixed names
  // (ZMODEM.BAT, tolvara.cfg, NET-ALL.DAT, ...) and `extra` (file names or paths
  // whose last part counts), all without regard to case.
  static bool IsProtectedName(std::string_view name, const std::vector<std::string>& extra);

  // The files of this box's settings that a received file may not take: the
  // configuration files read and named, the programs of configured commands,
  // configured files such as DSZLOGFile (paths or names; the last part counts).
  void set_protected_names(std::vector<std::string> names) { protected_ = std::move(names); }

  // Start-up: reads FilesProPaket and FilesKBProPaket (the module is named).
  void ReadSettings(Config& config);
  void set_limits(const ReceivedFileLimits& limits) { limits_ = limits; }
  const ReceivedFileLimits& limits() const { return limits_; }

  // A new packet begins: its files are counted from 0 and the directories are
  // listed afresh at their first use.
  void BeginPacket();

 private:
  // The names in one directory, read once: for a case-blind match, the first
  // name in byte order of each upper-case form.
  struct Listing {
    std::unordered_map<std::string, std::string> upper;
  };
  // The existing entry `name` in `dir`, as FindEntryNoCase: the exact name is
  // looked at on disk (a link that appeared since the listing is still seen),
  // case variants in the listing.
  std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name);
  void Listed(const std::string& dir, const std::string& name);
  Listing& ListingOf(const std::string& dir);
  // Whether the packet's file limits leave room for `bytes` more; the first
  // file refused says so once.
  bool WithinLimits(std::string_view file_name, std::uint64_t bytes);

  void ReceiveNetGrp(std::string_view name, std::string_view ext, std::string_view text);
  void ReceiveNightRecord(std::string_view text);
  void ReceiveBoxGrp(std::string_view name, std::string_view text);
  void ReceiveOtherFile(std::string_view file_name, std::string_view ext,
                        std::string_view text);

  const NetDefinition& net_;
  IoErrors& io_;
  Statistics& stats_;
  const DeliveryServices& s_;
  std::vector<std::string> protected_;
  ReceivedFileLimits limits_;
  std::map<std::string, Listing> listings_;
  std::uint32_t packet_files_ = 0;
  std::uint64_t packet_bytes_ = 0;
  bool limit_reported_ = false;
};

}  // namespace tolvara
