// The program context: start-up in the fixed order, the run, the end.
#include "driver/program_context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "config/config.h"
#include "driver/version.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "support/cp437.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

ProgramContext* g_crash_context = nullptr;  // the one context a crash can reach

bool TraceWanted() {
  const char* t = std::getenv("TOLVARA_TRACE");
  return t != nullptr && *t != '\0' && *t != '0';
}

void Trace(const std::string& text) {
  if (TraceWanted()) std::fprintf(stderr, "trace: %s\n", text.c_str());
}

}  // namespace

struct ProgramContext::Modules {};

ProgramContext::ProgramContext(Console& console, Clock& system_clock, std::string program_path)
    : console_(console),
      clock_(system_clock),
      program_path_(std::move(program_path)),
      report_(clock_, [this](std::string_view l) { services_.log(l); }),
      main_run_(services_, report_, hooks_, console_, clock_),
      m_(std::make_unique<Modules>()) {
  WireServices();
}

ProgramContext::~ProgramContext() {
  if (g_crash_context == this) g_crash_context = nullptr;
}

void ProgramContext::ModuleStart(const char* name) {
  Trace(std::string("start ") + name);
  if (config_) config_->SetModule(name);
}

void ProgramContext::WireServices() {
  services_.screen = [this](std::string_view l) {
    console_.Write(l);
    console_.Write("\n");
  };
  services_.clear_screen = [this] { console_.Clear(); };
  services_.log = [this](std::string_view l) {
    if (log_) {
      log_->Line(l);
    } else {
      console_.Write(l);
      console_.Write("\n");
    }
  };
  services_.trace = [](int step, std::string_view what) {
    Trace("step " + std::to_string(step) + " " + std::string(what));
  };
  services_.enable_break = [this] { InstallBreakHandlers(check_break_); };
  services_.close_config = [this] {
    if (config_) config_->Close();
  };
}

FatalReportInfo ProgramContext::ReportInfo() const {
  FatalReportInfo info;
  info.program_id = ProgramIdText();
  return info;
}

void ProgramContext::Startup() {
  // 1, 2: console and string routines need no start-up of their own. The log
  // device is closed last of all, whatever ends the program.
  hooks_.Register("log", [this](const ProgramEnd&) {
    if (log_) log_->Close();
  });
  g_crash_context = this;
  InstallCrashHandler(&ProgramContext::OnCrash);

  // 3: the configuration files; range checks are checked conversions and need no
  // arranging; then paths, I/O error reporting, CheckBreak and VUSKVAR.DAT.
  config_ = std::make_unique<Config>(console_, program_path_);
  config_->Open();

  // 4: date and time, screen layout.
  ModuleStart("vktime");
  startup_.screen_layout();
  // 5: message base settings.
  startup_.message_base();
  // 6: net paths.
  // 7: ISDN rejection, serial port, modem settings, modem driver.
  startup_.isdn_reject();
  startup_.serial_port();
  startup_.modem_settings();
  startup_.modem_driver();
  // 8: external programs, header lines and the fatal error handler, group list.
  startup_.external_programs();
  ModuleStart("vkutilg");
  startup_.header_lines();
  fatal_.Start(*config_, std::getenv("COMSPEC"));
  hooks_.Register("FatalErrorHandler", [this](const ProgramEnd& end) {
    FatalReportInfo info = ReportInfo();
    fatal_.Handle(end, info, services_.log);
  });
  startup_.group_list();
  // 9: addresses and aliases.
  startup_.addresses();
  // 10: the log.
  log_ = std::make_unique<Log>(console_, clock_);
  // 11: exchange files, packing, statistics settings, transfer, routing, export
  // and import.
  startup_.exchange_files();
  startup_.packing();
  startup_.statistics_settings();
  startup_.transfer();
  startup_.routing();
  startup_.export_import();
  // 12: connection settings (its hook, hanging up the line, runs early at the end).
  startup_.connection_settings();
  // 13: the driver's own values are set by MainRun's construction.
  ModuleStart("Tolvara");
}

void ProgramContext::End(int code, const FatalError* fatal) {
  clock_.set_armed(false);
  for (const auto& n : hooks_.Names()) Trace("hook " + n);
  hooks_.RunAll(ProgramEnd{code, fatal});
}

void ProgramContext::OnCrash(const FatalError& error) {
  if (g_crash_context != nullptr) g_crash_context->End(error.code(), &error);
}

int ProgramContext::Run(const std::vector<std::string>& args) {
  std::vector<std::string> cp_args;
  for (const auto& a : args) cp_args.push_back(Utf8ToCp437(a));
  std::exception_ptr failure;
  int code = 0;
  try {
    Startup();
    main_run_.Run(cp_args);
  } catch (const ProgramExit& e) {
    code = e.code();
  } catch (const FatalError& e) {
    code = e.code();
    failure = std::current_exception();
  } catch (const std::bad_alloc&) {
    code = 203;
    failure = std::make_exception_ptr(FatalError(203, "new", CaptureTraceback(0)));
  } catch (const std::exception& e) {
    code = 217;
    failure = std::make_exception_ptr(FatalError(217, e.what(), CaptureTraceback(0)));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const FatalError& e) {
      End(code, &e);
    }
  } else {
    End(code, nullptr);
  }
  return code;
}

}  // namespace tolvara
