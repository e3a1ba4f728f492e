// The program context: start-up in the fixed order, the run, the end.
#include "driver/program_context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <sys/resource.h>

#include "config/config.h"
#include "config/file_io.h"
#include "config/globals.h"
#include "connection/connection_layer.h"
#include "connection/night_run.h"
#include "driver/signals.h"
#include "driver/version.h"
#include "exchange/export_module.h"
#include "exchange/import_modules.h"
#include "exchange/link_files.h"
#include "exchange/packing.h"
#include "exec/run_program.h"
#include "log/log.h"
#include "log/profiler.h"
#include "log/statistics.h"
#include "modem/modem.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "reports/address.h"
#include "reports/sysop_message.h"
#include "routing/mass_filter.h"
#include "routing/personal.h"
#include "routing/received_files.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/screen.h"
#include "support/strings.h"
#include "transfer/zmodem.h"
#include "transfer/zmodem_line.h"
#include "util/fatal.h"
#include "util/grouplist.h"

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

// The box table as the command line sees it.
class NetBoxes : public BoxDirectory {
 public:
  explicit NetBoxes(const NetDefinition& net) : net_(net) {}
  int BoxCount() const override { return net_.loaded() ? net_.BoxCount() : 0; }
  std::string Name(int box) const override { return net_.BoxTable(box).name; }
  bool IsUplink(int box) const override { return net_.BoxTable(box).is_uplink; }
  bool IsDownlink(int box) const override { return net_.BoxTable(box).is_downlink; }
  bool LinkOff(int box) const override { return net_.BoxTable(box).link_off; }

 private:
  const NetDefinition& net_;
};

struct ProgramContext::Modules {
  IoErrors io;
  std::unique_ptr<StartupTrace> trace;
  std::unique_ptr<Screen> screen;
  Globals globals;
  std::unique_ptr<MessageBase> msgbase;
  std::unique_ptr<NetDefinition> net;
  std::unique_ptr<Addresses> addresses;  // uses the box and address tables of `net`
  std::unique_ptr<NetBoxes> boxes;
  std::unique_ptr<Modems> modems;
  std::unique_ptr<Profiler> profiler;
  std::unique_ptr<Statistics> stats;
  std::unique_ptr<LinkFiles> link_files;
  std::unique_ptr<CallSettings> calls;
  std::unique_ptr<ConnectionLayer> conn;
  std::unique_ptr<NightRun> night;
  // ReadStatusCheck of the export after phase 4; set where the export is wired.
  std::function<void()> read_status_check;
  // Child programs: the packer, the unpacker and the transfer script.
  SystemProcessRunner processes;
  std::unique_ptr<ProgramRunner> exec;
  std::unique_ptr<Packer> packer;
  std::unique_ptr<ModemTransferLine> transfer_line;
  std::unique_ptr<ZmodemTransfer> zmodem;
  // Verteilen of the packet received from a box in a connection (archive path,
  // box); set where the import is wired.
  std::function<void(const std::string&, std::uint8_t)> distribute_received;
  // Delivery, local entry, packet import and distribution; their log lines are
  // joined and written in batches while a packet is distributed.
  std::unique_ptr<LogLineJoiner> delivery_log;
  // While the export runs its lines scroll as any other; the lines per message
  // of the import and distribution are no-scroll lines.
  bool delivery_log_scrolls = false;
  std::unique_ptr<ImportModules> import;
  // The mailbox program's group list; routing, personal mail and the export.
  GroupList groups;
  std::unique_ptr<MassFilter> mass_filter;
  std::unique_ptr<PersonalRouting> personal;
  std::unique_ptr<ReceivedFiles> received_files;
  std::unique_ptr<ExportModule> export_module;
  std::uint16_t max_files = 0;  // MaxFiles
  std::uint16_t today = 0;
  // The last I/O error line a module wrote itself (for the fatal report).
  std::string last_io_line;
};

ProgramContext::ProgramContext(Console& console, Clock& system_clock, std::string program_path)
    : console_(console),
      clock_(system_clock),
      program_path_(std::move(program_path)),
      log_(std::make_unique<Log>(console_, clock_)),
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
  if (m_->trace) {
    m_->trace->ModuleStart(name);
  } else if (config_) {
    config_->SetModule(name);
  }
}

void ProgramContext::WireServices() {
  services_.screen = [this](std::string_view l) {
    console_.Write(l);
    console_.Write("\n");
  };
  services_.clear_screen = [this] { console_.Clear(); };
  services_.log = [this](std::string_view l) {
    // The newest I/O error line of a module that reports its own failures stands
    // for the pending I/O error state in a fatal report.
    if (l.starts_with("I/O Error ")) m_->last_io_line = std::string(l);
    log_->Line(l);
  };
  services_.trace = [](int step, std::string_view what) {
    Trace("step " + std::to_string(step) + " " + std::string(what));
  };
  services_.enable_break = [this] { InstallBreakHandlers(check_break_); };
  services_.break_signal = [] { return BreakSignal(); };
  services_.close_config = [this] {
    if (config_) config_->Close();
  };

  // Net definition, paths, VUSKVAR.DAT.
  services_.load_net_definition = [this] {
    if (!m_->net->Load()) RaiseError(203);  // no memory for the group entries
    m_->msgbase->set_own_box(m_->net->OwnBox());
    m_->import->NetLoaded(*m_->net, nullptr);
  };
  services_.boxes = [this]() -> const BoxDirectory* { return m_->boxes.get(); };
  services_.own_box = [this] {
    OwnBoxInfo info;
    if (m_->net->OwnBox() != 0) {
      const BoxRecord& own = m_->net->BoxTable(m_->net->OwnBox());
      info = OwnBoxInfo{own.long_name, own.name, own.phone};
    }
    return info;
  };
  services_.box_list_text = [this](const BoxSet& set) { return m_->net->BoxListText(set); };
  services_.vusk_path = [this] { return m_->globals.paths().vusk; };
  services_.tolvara_path = [this] { return m_->globals.paths().tolvara; };
  services_.raise_file_limit = [this] {
    // Three packet files per link may be open at once: lift the soft limit to the
    // hard one, then let MaxFiles decide how many links keep theirs open.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    m_->link_files->SetHandleCount(m_->max_files);
  };
  services_.assign_link_files = [this] {
    m_->link_files->AssignLinkFiles(LinkTableOf(*m_->net), m_->net->net_io_path());
  };
  services_.close_all_link_files = [this] { m_->link_files->CloseAllLinkFiles(); };
  services_.installed_version = [this] { return m_->globals.vusk_var().version(); };
  services_.store_installed_version = [this](const std::string& v) {
    m_->globals.vusk_var().set_version(v);
    m_->globals.SaveVuskVar(m_->io);
  };

  // Modems.
  services_.modem_count = [this] { return m_->modems ? m_->modems->ModemCount : 0; };
  services_.no_modem = [this] { return !m_->modems || m_->modems->NoModem; };

  // The connection layer: dial settings, the line, report files, manual modes.
  services_.read_dial_settings = [this] {
    const RunOptions& o = main_run_.options();
    m_->conn->run().mode = static_cast<ConnectionMode>(o.run_mode);
    m_->conn->run().modem_choice = o.modem_choice;
    m_->conn->setup().ReadDialSettings(*config_);
  };
  services_.start_line = [this] { m_->conn->setup().StartLine(); };
  services_.open_report_files = [this] { m_->conn->reports().Open(log_->flush_log()); };
  services_.take_over_call = [this] { m_->conn->modes().TakeOverCall(); };
  services_.call_boxes = [this](const BoxSet& boxes, std::int16_t deadline) {
    m_->conn->modes().CallBoxes(boxes, deadline);
  };
  services_.expect_calls = [this](const BoxSet& boxes, std::int16_t deadline) {
    m_->conn->modes().ExpectCalls(boxes, deadline);
  };

  // Message base.
  services_.load_indexes = [this] { m_->msgbase->LoadIndexes(); };
  services_.write_sysop_message = [this](const std::string& from, const std::string& subject) {
    const std::string suffix = report_.own_box_suffix();
    const std::string text = report_.Take();
    // A report that cannot be entered (a lock, a full disk or area) is not
    // lost: its lines go to the log. A full area is no failure of the run (the
    // run has told the sysop of it); anything else is reported after the lines.
    const auto to_log = [this, &text](std::string_view why) {
      services_.log(why);
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\r', start);
        if (end == std::string::npos) end = text.size();
        services_.log(std::string_view(text).substr(start, end - start));
        start = end + 1;
      }
    };
    try {
      EnterSysopReport(text, suffix, *m_->msgbase, clock_, from, subject);
    } catch (const AreaFullError& full) {
      to_log("Sysop-Report konnte nicht eingetragen werden (" + AreaFileName(full.area(), "PAR") +
             " ist voll):");
    } catch (const FatalError&) {
      to_log("Sysop-Report konnte nicht eingetragen werden:");
      throw;
    }
  };

  // Profile table and statistics.
  services_.clear_profile = [this] { m_->profiler->Clear(); };
  services_.profile_report = [this] { m_->profiler->Report(*log_); };
  services_.start_message_stats = [this] {
    m_->stats->StartMessageStats(StatsNetOf(m_->net->file()), m_->today);
  };
  services_.start_group_stats = [this] { m_->stats->StartGroupStats(m_->today); };
  services_.start_night_stats = [this] {
    // The box the night run calls upward: the highest uplink whose link is on.
    const std::uint8_t uplink = m_->calls ? m_->calls->uplink_box() : 0;
    m_->stats->StartNightStats(m_->net->OwnBox(), uplink, m_->today, kVersionBytes);
  };
  services_.write_message_stats = [this] {
    if (!m_->stats->nothing_counted()) m_->stats->MessageStatsReport(m_->today);
  };
  services_.write_group_stats = [this] { m_->stats->WriteGroupStats(); };
  services_.stranger_report = [this] {
    return m_->modems ? m_->modems->TakeStrangerReport() : std::vector<std::string>{};
  };
}

FatalReportInfo ProgramContext::ReportInfo(int code) const {
  FatalReportInfo info;
  info.program_id = ProgramIdText();
  if (m_->modems) {
    info.modem_count = m_->modems->ModemCount;
    info.modem_nr = m_->modems->CurrentModem;
  }
  // The pending I/O error state of this code, else the last I/O error line of this
  // code that a module reported itself.
  if (m_->io.code() == code)
    info.io_error = m_->io.ReportText();
  else if (m_->last_io_line.starts_with("I/O Error " + std::to_string(code) + " "))
    info.io_error = m_->last_io_line;
  return info;
}

void ProgramContext::StartImport() {
  // The lines per message are progress lines: with DontScroll they overwrite
  // each other on the screen, the file has them all.
  m_->delivery_log = std::make_unique<LogLineJoiner>([this](std::string_view t) {
    if (m_->delivery_log_scrolls)
      log_->Write(t);
    else
      log_->WriteNoScroll(t);
  });
  DeliveryServices ds;
  ds.log_write = [this](std::string_view t) { m_->delivery_log->Write(t); };
  ds.log_line = [this](std::string_view t) { m_->delivery_log->Line(t); };
  ds.log_kept_line = [this](std::string_view t) {
    m_->delivery_log->Flush();
    log_->Line(t);
  };
  ds.log_flush = [this] { m_->delivery_log->Flush(); };
  ds.sysop_report = [this](std::string_view t) { report_.Report(t); };
  ds.report_line = [this](std::string_view t) {
    m_->delivery_log->Flush();
    report_.ReportLine(t);
  };
  ds.count_message = [this](char kind, std::uint8_t from, std::uint8_t to, std::uint32_t n) {
    m_->stats->CountMessage(kind, from, to, n);
  };
  ds.count_group = [this](int group, std::uint32_t n) { m_->stats->CountGroup(group, n); };
  ds.profile_start = [this](std::string_view n) { m_->profiler->Start(n); };
  ds.profile_end = [this](std::string_view n) { m_->profiler->End(n); };
  // A run may pass midnight: the day is taken from the clock each time.
  ds.today = [this] { return TodayDayNumber(clock_); };
  ds.minute_of_day = [this] { return MinuteOfDay(clock_); };
  ImportModules::Deps deps;
  deps.base = m_->msgbase.get();
  deps.io = &m_->io;
  deps.files = m_->link_files.get();
  deps.unpack = [this](const std::string& archive, const std::string& dir) {
    return m_->packer->Unpack(archive, dir);
  };
  deps.net_io_path = m_->net->net_io_path();
  m_->import = std::make_unique<ImportModules>(std::move(deps), std::move(ds));
  // Held-back log lines reach the log before it closes, however the run ends.
  hooks_.Register("ImportLog", [this](const ProgramEnd&) { m_->delivery_log->Flush(); });
  services_.import_leftovers = [this] {
    if (m_->calls) m_->import->set_no_exp_to(m_->calls->no_exp_to());
    m_->import->ImportLeftovers(main_run_.options().run_mode == RunMode::Import, console_, clock_);
  };
  // A packet from above distributed in the night run: its time for the timetable.
  m_->import->distributor().set_uplink_packet_hook([this] {
    if (main_run_.options().run_mode == RunMode::NightRun)
      m_->stats->SetNightTime(NightEvent::kUplinkDistributed, SecondOfDay(clock_));
  });
  m_->distribute_received = [this](const std::string& archive, std::uint8_t box) {
    if (m_->calls) m_->import->set_no_exp_to(m_->calls->no_exp_to());
    m_->import->import().set_received_archive(archive);
    m_->import->Verteilen(box);
  };
}

void ProgramContext::StartRouting() {
  // Personal mail (with the mass-mail filter) and received file records take
  // over from the simple forms of the local entry.
  ImportModules& imp = *m_->import;
  m_->mass_filter = std::make_unique<MassFilter>([this](std::string_view t) { report_.Report(t); });
  m_->personal = std::make_unique<PersonalRouting>(imp.delivery(), *m_->msgbase, imp.net(),
                                                   imp.services(), *m_->addresses, m_->groups,
                                                   *m_->mass_filter);
  m_->personal->Start(*config_);
  m_->received_files =
      std::make_unique<ReceivedFiles>(*m_->net, m_->io, *m_->stats, imp.services());
  m_->received_files->ReadSettings(*config_);
  imp.distributor().set_packet_begin_hook([this] { m_->received_files->BeginPacket(); });
  imp.services().mass_filter_summary = [this] { m_->mass_filter->Report(); };
  imp.services().poll_stop = [] { PollBreak(); };
  imp.set_personal(*m_->personal);
  imp.set_files(*m_->received_files);
}

void ProgramContext::StartExport() {
  ImportModules& imp = *m_->import;
  ExportModuleParts parts;
  parts.base = m_->msgbase.get();
  parts.net = m_->net.get();
  parts.delivery_net = &imp.net();
  parts.files = m_->link_files.get();
  parts.delivery = &imp.delivery();
  parts.services = &imp.services();
  parts.packer = m_->packer.get();
  parts.addresses = m_->addresses.get();
  parts.stats = m_->stats.get();
  parts.io = &m_->io;
  parts.clock = &clock_;
  parts.config = config_.get();
  m_->export_module = std::make_unique<ExportModule>(parts);
  // The export's log line marks long personal mail by the routing's setting.
  m_->export_module->Start(*config_, m_->personal->settings().lange_pers_msg);
  Exporter& exporter = m_->export_module->exporter();
  imp.set_packets(exporter);
  imp.set_status_appender([&exporter](std::uint8_t box, const StatusRecord& r) {
    exporter.AppendStatus(box, r);
  });
  services_.export_run = [this](std::uint16_t allg_from, std::uint16_t pers_from) {
    m_->delivery_log->Flush();
    m_->delivery_log_scrolls = true;
    m_->export_module->Run(allg_from, pers_from,
                           main_run_.options().run_mode == RunMode::NightRun);
    m_->delivery_log->Flush();
    m_->delivery_log_scrolls = false;
  };
  m_->read_status_check = [this] {
    m_->delivery_log->Flush();
    m_->delivery_log_scrolls = true;
    m_->export_module->exporter().ReadStatusCheck();
    m_->delivery_log->Flush();
    m_->delivery_log_scrolls = false;
  };
}

void ProgramContext::GuardOwnFiles() {
  // What this box runs or reads as its settings: a received file may not take
  // the name (the fixed names are the receiver's own).
  std::vector<std::string> names = config_->FileNames();
  const PackSettings& pack = m_->packer->settings();
  for (const std::string& command : {pack.pack_command, pack.unpack_command, fatal_.com_spec()}) {
    const std::string trimmed = Trim(command);
    const std::string program = trimmed.substr(0, trimmed.find(' '));
    if (!program.empty()) names.push_back(program);
  }
  names.push_back(m_->zmodem->settings().dsz_log_file);
  names.push_back(m_->conn->settings().abwimmel_file);
  m_->received_files->set_protected_names(std::move(names));
}

void ProgramContext::StartNightRun() {
  // The night run: phases on the connection layer, times in TL-TIM.DAT.
  m_->night = std::make_unique<NightRun>(m_->conn->run(), *m_->net, *m_->calls,
                                         m_->conn->settings(), *log_, console_, clock_, report_,
                                         *m_->profiler);
  NightServices night;
  night.call_box = [this](std::uint8_t box) { return m_->conn->setup().CallBox(box); };
  night.expect_call = [this](const BoxSet& boxes, int seconds) {
    return m_->conn->setup().ExpectCall(boxes, seconds);
  };
  night.pack_if_needed = [this](std::uint8_t box) { m_->conn->steps().PackIfNeeded(box); };
  night.modem_select = [this](int n) { m_->modems->ModemSelect(n); };
  night.set_night_time = [this](NightEvent e, std::int32_t s) { m_->stats->SetNightTime(e, s); };
  night.night_time = [this](NightEvent e) { return m_->stats->NightTime(e); };
  night.write_night_stats = [this] { m_->stats->WriteNightStats(TodayDayNumber(clock_)); };
  night.read_status_check = [this] {
    if (m_->read_status_check) m_->read_status_check();
  };
  m_->night->SetServices(std::move(night));
  services_.check_time_table = [this] { m_->night->CheckTimeTable(); };
  services_.run_night_phases = [this] {
    if (main_run_.night_run_start() >= 0)
      m_->stats->SetNightTime(NightEvent::kRunStart, main_run_.night_run_start());
    m_->night->RunNightPhases(main_run_.options().night_part);
  };
}

void ProgramContext::Startup() {
  hooks_.SetObserver(nullptr);
  // 1, 2: console and string routines need no start-up of their own. The log
  // device is closed last of all, whatever ends the program.
  hooks_.Register("log", [this](const ProgramEnd&) { log_->Close(); });
  g_crash_context = this;
  InstallCrashHandler(&ProgramContext::OnCrash);

  // 3: the configuration files; range checks are checked conversions and need no
  // arranging; then paths, I/O error reporting, CheckBreak and VUSKVAR.DAT.
  config_ = std::make_unique<Config>(console_, program_path_);
  config_->Open();
  m_->trace = std::make_unique<StartupTrace>(clock_, log_->sink(), config_.get());
  Trace("start vkglobal");
  m_->globals.Start(*config_, m_->io, log_->sink(), *m_->trace);
  check_break_ = m_->globals.check_break();
  m_->io.Clear();  // a missing VUSKVAR.DAT is no error
  const Paths& paths = m_->globals.paths();

  // 4: date and time, screen layout.
  ModuleStart("vktime");
  m_->today = TodayDayNumber(clock_);
  ModuleStart("vkvideo");
  m_->screen = std::make_unique<Screen>(console_);
  m_->screen->Start(*config_);
  startup_.screen_layout();

  // 5: message base settings; its end hook writes the index files.
  ModuleStart("vkdisk");
  MsgBaseSettings mb;
  mb.pers_path = paths.mitt_pers;
  mb.allg_path = paths.mitt_allg;
  mb.user_path = paths.user;
  ReadMsgBaseSettings(*config_, &mb);
  m_->msgbase = std::make_unique<MessageBase>(console_, clock_, services_.log, mb);
  hooks_.Register("MessageBase", [this](const ProgramEnd& end) { m_->msgbase->End(end.code); });
  startup_.message_base();

  // 6: net paths. The box table itself is loaded by MainRun.
  ModuleStart("tlDef");
  m_->net = std::make_unique<NetDefinition>(services_.log, &m_->io);
  m_->net->Start(*config_, paths.tolvara);
  m_->boxes = std::make_unique<NetBoxes>(*m_->net);

  // 7: ISDN rejection, serial port, modem settings, modem driver (one start-up
  // for the four; it registers the modems' end hook).
  ModuleStart("vkraw");
  startup_.isdn_reject();
  startup_.serial_port();
  startup_.modem_settings();
  m_->modems = std::make_unique<Modems>(*config_, *log_, console_, clock_);
  m_->modems->SetNetDir(paths.tolvara);
  m_->modems->Start(&hooks_, paths.log);
  startup_.modem_driver();

  // 8: external programs, header lines and the fatal error handler, group list.
  startup_.external_programs();
  ModuleStart("vkutilg");
  startup_.header_lines();
  fatal_.Start(*config_, std::getenv("COMSPEC"));
  hooks_.Register("FatalErrorHandler", [this](const ProgramEnd& end) {
    FatalReportInfo info = ReportInfo(end.code);
    fatal_.Handle(end, info, services_.log);
  });
  ModuleStart("vkgrplo");
  LoadGroupFile(paths.vusk, &m_->groups, services_.log);
  startup_.group_list();

  // 9: addresses and aliases (the address table itself comes with the box table).
  ModuleStart("tlAdress");
  m_->addresses = std::make_unique<Addresses>(
      *m_->net, [this](std::string_view piece) { log_->Write(piece); }, services_.log);
  m_->addresses->Start(*config_, m_->io, paths.tolvara);
  startup_.addresses();

  // 10: the log; from here every log line also reaches Tolvara.Log.
  ModuleStart("vklog");
  log_->Open(*config_, paths.log);

  // 11: exchange files, packing, statistics settings, transfer, routing, export
  // and import.
  ModuleStart("tlFiles");
  m_->max_files = ReadMaxFiles(*config_);
  m_->link_files = std::make_unique<LinkFiles>(
      report_,
      // In the stream of the lines per message, so that a warning on opening a
      // link's files stands where it happened.
      [this](std::string_view l) {
        if (m_->delivery_log)
          m_->delivery_log->Line(l);
        else
          services_.log(l);
      },
      [this](std::string_view l) {
        console_.Write(l);
        console_.Write("\n");
      },
      [this](int code, const std::string& file) {
        m_->io.RecordCode(code, file);
        m_->io.Report();
      });
  startup_.exchange_files();
  m_->exec = std::make_unique<ProgramRunner>(m_->processes, console_, services_.log,
                                             fatal_.com_spec());
  m_->packer = std::make_unique<Packer>(*m_->link_files, *m_->exec, clock_, report_, services_.log,
                                        [this] { return m_->today; });
  m_->packer->Start(ReadPackSettings(*config_));
  startup_.packing();
  m_->profiler = std::make_unique<Profiler>(clock_, [this](std::string_view l) {
    report_.ReportLine(l);
  });
  m_->stats = std::make_unique<Statistics>(paths.tolvara, m_->io, StatsOutputOf(*log_, console_, report_));
  m_->stats->ReadSettings(*config_);
  startup_.statistics_settings();
  ModuleStart("tlZmodem");
  m_->transfer_line = std::make_unique<ModemTransferLine>(*m_->modems);
  m_->zmodem = std::make_unique<ZmodemTransfer>(*m_->exec, *m_->transfer_line, clock_, report_,
                                                services_.log);
  m_->zmodem->Start(ReadZmodemSettings(*config_, paths.tolvara, m_->net->net_io_path()));
  startup_.transfer();
  ModuleStart("tlImport");
  StartImport();
  ModuleStart("tlRouting");
  StartRouting();
  startup_.routing();
  StartExport();
  startup_.export_import();

  // 12: connection settings (its hook, hanging up the line, runs early at the end).
  ModuleStart("tlConnect");
  m_->calls = std::make_unique<CallSettings>();
  m_->conn = std::make_unique<ConnectionLayer>(*log_, console_, clock_, report_, m_->io,
                                               *m_->modems, *m_->net, *m_->calls, *m_->profiler);
  VuskVar& vv = m_->globals.vusk_var();
  m_->conn->Start(*config_, &hooks_, vv.clock_set_day(), vv.clock_set_minute());
  CallHooks call_hooks;
  call_hooks.load_indexes = [this] { m_->msgbase->LoadIndexes(); };
  call_hooks.distribute = [this](std::uint8_t box) {
    if (m_->distribute_received)
      m_->distribute_received(
          m_->conn->steps().ReceiveFileName(box, m_->conn->blocks().PackerLetter), box);
  };
  call_hooks.take_over_port = [this] { return int{m_->globals.vusk_var().take_over_port()}; };
  call_hooks.uplink_transfer = [this](std::int32_t start, std::int32_t end, std::int32_t blocks,
                                      std::int32_t cps) {
    m_->stats->SetNightTime(NightEvent::kUplinkConnectStart, start);
    m_->stats->SetNightTime(NightEvent::kUplinkConnectEnd, end);
    m_->stats->SetUplinkTransfer(blocks, cps);
  };
  m_->conn->SetCallHooks(std::move(call_hooks));
  ExchangeHooks exchange_hooks;
  exchange_hooks.erase_link_files = [this](int link, const std::string& packet) {
    m_->link_files->EraseLinkFiles(link, packet);
  };
  exchange_hooks.pack_for_link = [this](int link, char letter, std::string* name,
                                       std::uint16_t* estimate) {
    return m_->packer->PackForLink(link, letter, name, estimate);
  };
  exchange_hooks.transfer = [this](TransferDirection d, char protocol, const std::string& send,
                                   const std::string& receive, bool night, bool* sent,
                                   bool* received) {
    return m_->zmodem->Transfer(d, protocol, send, receive, night, sent, received);
  };
  exchange_hooks.transfer_stats = [this] { return m_->zmodem->stats(); };
  m_->zmodem->set_time_up([this] {
    const ConnectionRun& run = m_->conn->run();
    return run.transfer_time_up && run.transfer_time_up();
  });
  m_->zmodem->set_break_requested([] { return BreakRequested(); });
  m_->conn->SetExchangeHooks(std::move(exchange_hooks));
  m_->conn->SetClockHooks(
      [this](std::int32_t correction) { m_->stats->LowerNightTimes(correction); },
      [this](std::uint16_t day, std::uint16_t minute) {
        m_->globals.vusk_var().set_clock_set_day(day);
        m_->globals.vusk_var().set_clock_set_minute(minute);
        m_->globals.SaveVuskVar(m_->io);
      });
  StartNightRun();
  startup_.connection_settings();
  GuardOwnFiles();

  // 13: the driver's own values are set by MainRun's construction.
  ModuleStart("Tolvara");
}

int ProgramContext::End(int code, const FatalError* fatal) {
  clock_.set_armed(false);
  std::string names;
  for (const auto& n : hooks_.Names()) names += (names.empty() ? "" : ",") + n;
  Trace("hooks registered " + names);
  hooks_.SetObserver([](const std::string& name) { Trace("end hook " + name); });
  // An end step that fails is reported like any fatal end and ends the program
  // with its code; the remaining steps still run.
  hooks_.SetFailureHandler([this](const FatalError& error) {
    fatal_.Handle(ProgramEnd{error.code(), &error}, ReportInfo(error.code()), services_.log);
  });
  return hooks_.RunAll(ProgramEnd{code, fatal});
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
    // A stop from outside ends even the start-up through the end hooks.
    InstallTerminationHandlers();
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
      code = End(code, &e);
    }
  } else {
    code = End(code, nullptr);
  }
  return code;
}

}  // namespace tolvara
