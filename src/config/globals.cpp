// Paths, global settings, the module start-up trace and the shared variables.
#include "config/globals.h"

#include <utility>

#include "config/config.h"
#include "config/file_io.h"
#include "support/datetime.h"

namespace tolvara {

// config may be null; ModuleStart then only keeps the tick trace.
StartupTrace::StartupTrace(Clock& clock, LineSink log, Config* config)
    : clock_(clock), log_(std::move(log)), config_(config) {}

void StartupTrace::ModuleStart(std::string_view name) {
  if (config_ != nullptr && !config_->closed()) config_->SetModule(name);
  std::uint32_t now = TickCount(clock_);
  // The first call reports the raw tick count; each later call reports TicksBetween from the
  // previous call's count to now.
  std::uint32_t ticks = first_ ? now : TicksBetween(last_ticks_, now);
  first_ = false;
  last_ticks_ = now;
  // The previous count is updated on every call, logged or not, so turning debug on midway still
  // measures from the last call.
  if (debug_ && log_) log_("Init module " + std::string(name) + " at " + std::to_string(ticks));
}

void Globals::Start(Config& config, IoErrors& io, const LineSink& log, StartupTrace& trace) {
  // ModulDebug is read under the module name "vkglobal" before the section change, and is passed
  // on so that later ModuleStart calls log.
  config.SetModule("vkglobal");
  modul_debug_ = config.ReadBoolean("ModulDebug", false);
  trace.SetDebug(modul_debug_);

  config.Section("VUSK-Pfade");
  Paths& p = paths_;
  // Each default builds on a path read before it, so reordering these calls changes the defaults.
  // Example: with VuskPath read as "/srv/VUSK/", TolvaraPath defaults to "/srv/VUSK/NET/", and
  // LogPath defaults to whatever TolvaraPath became.
  config.ReadPath(&p.vusk, kPathMax, "VuskPath", kDefaultVuskPath, true);
  config.ReadPath(&p.mitt_allg, kPathMax, "MittAllgPath", p.vusk, true);
  config.ReadPath(&p.mitt_pers, kPathMax, "MittPersPath", p.vusk, true);
  config.ReadPath(&p.n_mitt_allg, kPathMax, "NMittAllgPath", p.mitt_allg, true);
  config.ReadPath(&p.n_mitt_pers, kPathMax, "NMittPersPath", p.mitt_pers, true);
  config.ReadPath(&p.user, kPathMax, "UserPath", p.vusk, true);
  config.ReadPath(&p.tolvara, kPathMax, "TolvaraPath", p.vusk + "NET/", true);
  config.ReadPath(&p.info, kPathMax, "InfoPath", p.vusk, true);
  config.ReadPath(&p.batch_exec, kPathMax, "BatchExecPath", p.vusk, true);
  config.ReadPath(&p.log, kPathMax, "LogPath", p.tolvara, true);

  // Report() writes to log from here on, before VUSKVAR.DAT is loaded.
  io.SetReport(log);
  check_break_ = config.ReadBoolean("CheckBreak", false);
  // Only whether the load succeeded is kept; Start goes on either way.
  vusk_var_loaded_ = LoadVuskVar(io);
}

bool Globals::LoadVuskVar(IoErrors& io) { return vusk_var_.Load(io, paths_.vusk); }

void Globals::SaveVuskVar(IoErrors& io) const { vusk_var_.Save(io, paths_.vusk); }

}  // namespace tolvara
