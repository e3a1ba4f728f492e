// What every module needs right after the configuration is loaded: the
// directories of the mailbox program and of this program, the ModulDebug and
// CheckBreak settings, the mailbox program's shared variables (VUSKVAR.DAT), and
// the start-up trace of the modules (ModuleStart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/vuskvar.h"
#include "util/line_sink.h"

namespace tolvara {

class Clock;
class Config;
class IoErrors;

// The longest directory path a path setting may hold. DOS allowed 67 characters;
// Linux directory trees run deeper, and a cut path would name another directory.
constexpr std::size_t kPathMax = 255;

// Full paths ending in "/", created at start-up when missing.
struct Paths {
  std::string vusk;         // VuskPath: the mailbox program; VUSKVAR.DAT, Core.Dmp
  std::string mitt_allg;    // MittAllgPath: public message base
  std::string mitt_pers;    // MittPersPath: personal message base
  std::string n_mitt_allg;  // NMittAllgPath: second public message directory
  std::string n_mitt_pers;  // NMittPersPath: second personal message directory
  std::string user;         // UserPath: the user list
  std::string tolvara;      // TolvaraPath: net definition, statistics, sysop report
  std::string info;         // InfoPath: information files of the mailbox program
  std::string batch_exec;   // BatchExecPath: batch files started for transfers
  std::string log;          // LogPath: the log files
};

// ModuleStart: the first action of every module's start-up. It names the module
// for the configuration's request file and, with ModulDebug, logs
// "Init module <name> at <ticks>": the timer ticks (18.2 per second) since the
// previous ModuleStart, for the first call the tick count itself.
class StartupTrace {
 public:
  // `log` receives the trace lines.
  StartupTrace(Clock& clock, LineSink log, Config* config = nullptr);

  void SetDebug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }

  void ModuleStart(std::string_view name);

 private:
  Clock& clock_;
  LineSink log_;
  Config* config_;
  bool debug_ = false;
  bool first_ = true;
  std::uint32_t last_ticks_ = 0;
};

class Globals {
 public:
  // The start-up of this module (it calls no ModuleStart for itself): ModulDebug
  // (passed on to `trace`), the section "VUSK-Pfade" with the paths in their
  // fixed order (each default may build on one read before), the I/O error
  // report directed to `log`, CheckBreak, then VUSKVAR.DAT.
  void Start(Config& config, IoErrors& io, const LineSink& log, StartupTrace& trace);

  const Paths& paths() const { return paths_; }
  bool modul_debug() const { return modul_debug_; }
  bool check_break() const { return check_break_; }

  VuskVar& vusk_var() { return vusk_var_; }
  const VuskVar& vusk_var() const { return vusk_var_; }
  // VuskVarLoaded: true when VUSKVAR.DAT was read at start-up.
  bool vusk_var_loaded() const { return vusk_var_loaded_; }
  // LoadVuskVar / SaveVuskVar on VuskPath.
  bool LoadVuskVar(IoErrors& io);
  void SaveVuskVar(IoErrors& io) const;

 private:
  Paths paths_;
  bool modul_debug_ = false;
  bool check_break_ = false;
  VuskVar vusk_var_;
  bool vusk_var_loaded_ = false;
};

// The default of VuskPath, relative to the current directory.
inline constexpr const char* kDefaultVuskPath = "VUSK/";

}  // namespace tolvara
