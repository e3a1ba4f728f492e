// Module "tlDef": the network as this box sees it. At start-up the module reads
// the two directories of the exchange files; the driver then calls Load(), which
// reads NET-ALL.DAT from the program directory. Afterwards every part of the
// program uses the tables read-only:
//
//   BoxCount(), OwnBox(), LinkCount(), LinkBox(i), OwnLevel()
//   BoxTable(n)        box n = 1..255 (Name, Phone, IsUplink, IsDownlink, Level,
//                      RouteBox, LinkNr, LinkOff)
//   NetGroupTable(g)   net group g = 0..511 (carry byte per link, LocalGroup)
//   NetGroupOfLocal(l) local group l = 0..511 -> net group, 511 = none
//   AddressTable(n)    entry n = 1..500
//
// Loops over all boxes run 1..BoxCount(); loops over the links 1..LinkCount(),
// LinkBox(i) being the box whose LinkNr is i.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "netdef/net_all_file.h"
#include "netdef/net_grp_file.h"
#include "util/boxset.h"

namespace tolvara {

class Config;
class IoErrors;

// Asking for box names before the box table exists.
inline constexpr int kNoBoxTableError = 95;

class NetDefinition {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // `log` writes one line to the log device (the I/O error report and warnings).
  // File failures are recorded in `io` (the program's I/O error state, which the
  // fatal report takes over); without one the module keeps its own.
  explicit NetDefinition(LineSink log, IoErrors* io = nullptr);
  ~NetDefinition();
  NetDefinition(const NetDefinition&) = delete;
  NetDefinition& operator=(const NetDefinition&) = delete;

  // Start-up (the caller has named the module "tlDef"): marks the box table as not
  // loaded, then reads BoxConfPath and NetIOPath (section "Netz-Pfade"), whose
  // defaults lie below `tolvara_path` (ending in "/").
  void Start(Config& config, const std::string& tolvara_path);
  // For tools and tests that have no configuration: only the program directory.
  void SetPaths(const std::string& tolvara_path, const std::string& box_conf_path,
                const std::string& net_io_path);

  // LoadNetDefinition: reads NET-ALL.DAT from the program directory. An open or
  // read error (also a file shorter than 91069 bytes: error 100) writes the I/O
  // error line and ends the program with that code; a number that would index
  // past a table (a LinkCount above 12, a LinkNr or RouteBox out of range) is
  // logged and ends the program with the range-check error 201. False only when
  // memory ran out.
  bool Load();
  // The same from a file image (tests, fuzzing); `file_name` names it in reports.
  bool LoadImage(std::span<const std::uint8_t> image, std::size_t file_size,
                 const std::string& file_name);

  bool loaded() const { return net_ != nullptr; }

  std::uint8_t BoxCount() const;
  std::uint8_t OwnBox() const;
  std::uint8_t LinkCount() const;
  // Box of link i (1..LinkCount); link 0 is the own box.
  std::uint8_t LinkBox(int link) const;
  // min(Level of the own box, 5); 0 when there is no own box.
  std::uint8_t OwnLevel() const { return own_level_; }

  // Box n, 1..255. Before Load: error 95.
  const BoxRecord& BoxTable(int box) const;
  // Net group g, 0..511.
  const NetGroupEntry& NetGroupTable(int net_group) const;
  // The net group of local group l (0..511); 511 = none, also for l out of range.
  std::uint16_t NetGroupOfLocal(int local_group) const;
  // Address table entry n, 1..500.
  const AddressEntry& AddressTable(int n) const;

  // Name of a box; "#0" for box 0. Before Load: error 95.
  std::string BoxName(int box) const;
  // BoxConfPath + BoxName(box).
  std::string BoxConfName(int box) const;
  // The first box 1..BoxCount whose name equals `name` exactly; 0 when none (also
  // for an empty name, which names no box).
  std::uint8_t FindBox(std::string_view name) const;
  // The names of the boxes 1..BoxCount in the set, joined by ", ".
  std::string BoxListText(const BoxSet& set) const;

  // The box's record of BOX-GRP.DAT (box 1..255); I/O errors are fatal.
  BoxGrpBytes BoxGrpRead(int box) const;
  // Writes it; a missing BOX-GRP.DAT is first created with 255 empty records.
  void BoxGrpWrite(int box, const BoxGrpBytes& record) const;

  const std::string& tolvara_path() const { return tolvara_path_; }
  const std::string& box_conf_path() const { return box_conf_path_; }
  const std::string& net_io_path() const { return net_io_path_; }

  // The whole decoded file (tools and tests).
  const NetAllFile& file() const;

 private:
  // The I/O error line of the recorded failure, then the fatal end with its code.
  [[noreturn]] void IOFailed() const;
  const NetAllFile& Net() const;

  LineSink log_;
  std::unique_ptr<IoErrors> own_io_;
  IoErrors* io_;
  std::unique_ptr<NetAllFile> net_;
  std::uint8_t own_level_ = 0;
  std::string tolvara_path_;
  std::string box_conf_path_;
  std::string net_io_path_;
};

}  // namespace tolvara
