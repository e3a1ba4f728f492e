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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routing/local_entry.h"

namespace tolvara {

class IoErrors;
class NetDefinition;
class Statistics;
struct DeliveryServices;
struct NetParRecord;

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

 private:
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
};

}  // namespace tolvara
