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
// Anything else is logged as "NICHT eingetragen " and nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

}  // namespace tolvara
