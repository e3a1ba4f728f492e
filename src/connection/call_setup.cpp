// Call set-up: dial settings, line start, calling, waiting, rejecting, the end.
#include "connection/call_setup.h"

#include <fstream>

#include "config/config.h"
#include "config/dir_util.h"
#include "connection/connection_reports.h"
#include "connection/exchange_steps.h"
#include "connection/handshake.h"
#include "log/log.h"
#include "log/profiler.h"
#include "modem/modem.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "transfer/zmodem.h"

namespace tolvara {

namespace {

// Upper length for the dial prefix and number as read from the configuration.
constexpr std::size_t kDialTextMax = 40;
// Labels for the sent, received and both-ways lines of the connection reports.
constexpr const char* kLabelSent = "Daten -> VUSK ";
constexpr const char* kLabelReceived = "Daten <- VUSK ";
constexpr const char* kLabelBoth = "Daten <> VUSK ";

}  // namespace

CallSetup::CallSetup(ConnectionRun& run, const ConnectionSettings& settings, Modems& modems,
                     const NetDefinition& net, CallSettings& calls, ConnectionReports& reports,
                     Handshake& handshake, Log& log, Console& console, Clock& clock,
                     SysopReport& report, Profiler& profiler)
    : run_(run),
      settings_(settings),
      modems_(modems),
      net_(net),
      calls_(calls),
      reports_(reports),
      handshake_(handshake),
      log_(log),
      console_(console),
      clock_(clock),
      report_(report),
      profiler_(profiler) {}

std::string CallSetup::Name(std::uint8_t box) const { return net_.BoxName(box); }

// Nothing is noted when the transfer can run both ways at once. Otherwise each link whose protocol
// letter is among the bidirectional ones is collected as "name (letter)", joined by commas; with
// none, start-up passes in silence.
void CallSetup::NoteBothWaysLinks(Config& config) {
  if (kTransferBothWaysAtOnce) return;
  std::string names;
  for (int i = 1; i <= net_.LinkCount(); ++i) {
    const char letter = calls_.link_protocol(i);
    // A zero letter means the link has no protocol set.
    if (letter == '\0' || calls_.bidirect_protocols().find(letter) == std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + Name(net_.LinkBox(i)) + " (" + std::string(1, letter) + ")";
  }
  if (names.empty()) return;
  const std::string text = "Protokoll beider Richtungen zugleich bei " + names +
                           Cp(": ZMODEM.BAT kann das nicht, es wird nacheinander übertragen.");
  config.Message(text);
  log_.Line(text);
}

void CallSetup::ReadDialSettings(Config& config) {
  // The call settings are read first, since the neighbour set checked below comes from them; their
  // progress lines go to the console.
  calls_.Read(config, net_, [this](std::string_view line) {
    console_.Write(line);
    console_.Write("\n");
  });
  NoteBothWaysLinks(config);
  const int count = modems_.ModemCount;
  for (int b = 1; b <= net_.BoxCount(); ++b) {
    const std::uint8_t box = static_cast<std::uint8_t>(b);
    if (!calls_.neighbour_boxes().Contains(box)) continue;
    const BoxRecord& rec = net_.BoxTable(b);
    const std::string& n = rec.name;
    // Only links 1 to 12 have a dial entry; a neighbour outside that range gets no dial settings.
    if (rec.link_nr < 1 || rec.link_nr > 12) continue;
    DialEntry& d = run_.dial[rec.link_nr];

    int m = 1;
    // A modem chosen for the whole run overrides the per-box key Modem.<name>; with one modem
    // every box dials on modem 1.
    if (count > 1) m = run_.modem_choice != 0 ? run_.modem_choice : config.ReadInteger("Modem." + n, 1);
    if (m < 1 || m > count) m = 1;  // a modem that does not exist dials on the first
    d.modem = m;
    const std::string ms = std::to_string(m);

    // Prefix order: the selected modem's DialPre, then ModemDialPre<name>, then, with several
    // modems, Modem<m>.DialPre.<name>. The old key still counts but prompts a report asking for
    // the new one. E.g. box X on modem 2 with both keys set uses Modem2.DialPre.X.
    d.prefix = config.ReadString("ModemDialPre" + n, kDialTextMax, modems_.record(m).DialPre);
    if (count > 1) {
      if (config.Contains("ModemDialPre" + n))
        report_.ReportLine("Bitte umstellen: Modem" + ms + ".DialPre." + n + " statt ModemDialPre" + n);
      d.prefix = config.ReadString("Modem" + ms + ".DialPre." + n, kDialTextMax, d.prefix);
    }
    // The number follows the same order, starting from the phone number in the box table.
    d.number = config.ReadString("Modem.Nummer." + n, kDialTextMax, rec.phone);
    if (count > 1) {
      if (config.Contains("Modem.Nummer." + n))
        report_.ReportLine("Bitte umstellen: Modem" + ms + ".Nummer." + n + " statt Modem.Nummer." + n);
      d.number = config.ReadString("Modem" + ms + ".Nummer." + n, kDialTextMax, d.number);
    }
    // A virtual modem reaches the number through its phone book, which can only
    // be read before the configuration closes.
    modems_.ReadPhoneBookEntry(d.number, box);
    log_.Line("Dial " + n + " [Modem " + ms + "] AT " + d.prefix + " " + d.number);
  }
}

void CallSetup::StartLine() {
  const int count = modems_.ModemCount;
  // Take-over: the call is already answered, so only the port handed over is used (1 if the hook
  // is empty or the port is out of range) and every other modem is marked undefined.
  if (run_.take_over()) {
    int port = hooks_.take_over_port ? hooks_.take_over_port() : 0;
    int n = port >= 1 && port <= count ? port : 1;
    modems_.ModemTakeOver(n);
    for (int m = 1; m <= count; ++m)
      if (m != n) modems_.record(m).Defined = false;
  } else {
    // A modem chosen for the run leaves all others marked undefined before activation and the
    // off-hook step.
    const int choice = run_.modem_choice;
    if (choice != 0)
      for (int m = 1; m <= count; ++m)
        if (m != choice) modems_.record(m).Defined = false;
    modems_.ModemActivate(true);
    if (choice != 0) modems_.ModemSelect(choice);
    modems_.ModemOffHookAll();
  }
  // End only touches the modems once this is set.
  run_.line_started = true;
}

void CallSetup::LogCallSecurity() {
  const std::string security = modems_.CallSecurityText();
  if (!security.empty()) log_.Line(security);
}

void CallSetup::ResetConnection() {
  // Called right after dialling or answering, so the start time and counters in the reports belong
  // to this connection alone.
  run_.call_start_day = TodayDayNumber(clock_);
  run_.call_start_minute = MinuteOfDay(clock_);
  run_.call_start_second = SecondOfDay(clock_);
  run_.sent_ok = false;
  run_.received_ok = false;
  run_.bidirectional = false;
  run_.counters = TransferStats{};
}

int CallSetup::CallBox(std::uint8_t box) {
  const BoxRecord& rec = net_.BoxTable(box);
  const int link = rec.link_nr;
  const DialEntry& d = dial(link);
  const std::string name = Name(box);
  // A reference: costs accumulate in the run across calls to the same box until the limit at the
  // end removes it.
  std::int32_t& cost = run_.error_cost[box];

  // Only the run's modem, or every modem, is hung up before the box's modem is selected and given
  // the box's prefix for this dial.
  if (run_.modem_choice != 0)
    modems_.ModemHangUp();
  else
    modems_.ModemHangUpAll();
  modems_.ModemSelect(run_.modem_choice != 0 ? run_.modem_choice : d.modem);
  modems_.current().DialPre = d.prefix;

  log_.Line();
  log_.Write(kLogDial + name + ",");
  int code = modems_.ModemDial(d.number);
  ResetConnection();

  int status = kStatusFailed;
  const bool connected = code == kDialConnected;
  if (!connected) {
    log_.Line();
    log_.Write(kLogDialError + modems_.DialResponseText + ", ");
    // Dial result codes 1 to 4 each book their configured cost; e.g. code 2 adds
    // settings_.cost[2]. Other failures add nothing.
    if (code >= 1 && code <= 4) cost += settings_.cost[static_cast<std::size_t>(code)];
  } else {
    log_.Line();
    log_.Line(kLogConnect + modems_.ConnectText);
    LogCallSecurity();
    // Too slow a connection is dropped at once: no handshake, status failed, and no cost booked.
    if (modems_.ConnectBaud < calls_.min_baud(link)) {
      modems_.ModemHangUp();
      report_.ReportLine(name + ": nur " + std::to_string(modems_.ConnectBaud) +
                         " Baud. Verbindung abgebrochen.");
      status = kStatusFailed;
      modems_.OnlineClockStop();
      modems_.ModemShowStatus();
    } else {
      profiler_.Start("Verbind.Zu");
      status = handshake_.HandshakeAsCaller(box);
      profiler_.End("Verbind.Zu");
      modems_.ModemHangUp();
      modems_.OnlineClockStop();
      modems_.ModemShowStatus();
      // Only after a successful receive: half a second's pause, the modem back off hook, then
      // distribution of what the box sent.
      if (run_.received_ok) {
        Pause(clock_, 500);
        modems_.ModemOffHook();
        if (hooks_.distribute) hooks_.distribute(box);
        // What came in may have to go on to other boxes: pack everything again.
        run_.packed_boxes.Clear();
      }
      if (!run_.sent_ok) {
        // A wrong box answering books 100, which from zero alone reaches the limit below; other
        // failed exchanges book the configured connect cost.
        cost += status == kStatusWrongBox ? 100 : settings_.cost[kCostConnectFailed];
        log_.Line();
        log_.Write("Anruf-Err: keine Netz-Verbindung,");
      }
    }
  }
  log_.Line("Fehlerkosten: " + std::to_string(cost) + "%");

  if (connected) {
    // When both directions are meant, a successful send alone makes the call ok; the note then
    // flags the failed receive.
    if (run_.both_ways && run_.sent_ok) status = kStatusOk;
    const std::int32_t secs = modems_.OnlineSeconds;
    const TransferStats& c = run_.counters;
    reports_.Header(kHeaderOutgoing, name, secs);
    reports_.TransferLine(ReportDirection::kSent, kLabelSent, name, run_.call_start_day,
                          run_.call_start_minute, status, secs, c.blocks_out, c.cps_out, cost);
    if (run_.received_ok)
      reports_.TransferLine(ReportDirection::kReceived, kLabelReceived, name, run_.call_start_day,
                            run_.call_start_minute, status, secs, c.blocks_in, c.cps_in, cost);
    // The both-ways line appears only when both directions succeeded in one bidirectional
    // transfer; it carries no seconds.
    if (run_.bidirectional && run_.sent_ok && run_.received_ok)
      reports_.TransferLine(ReportDirection::kBoth, kLabelBoth, name, run_.call_start_day,
                            run_.call_start_minute, status, 0, c.blocks_both, c.cps_both, cost);
    std::string note;
    if (status == kStatusOk) {
      // An ok call needs no repeat, so the box leaves the list to call.
      run_.boxes_to_call.Remove(box);
      if (run_.both_ways && !run_.received_ok) note = "Empfang von Msgs gescheitert!";
    }
    reports_.StatusLine(status, note);
  }

  // At 100 percent cost the box is given up for this run; e.g. 60 already booked plus a failed
  // dial costing 50 makes 110.
  if (cost >= 100) {
    run_.boxes_to_call.Remove(box);
    log_.Line();
    report_.ReportLine("VUSK " + name + " nicht erreicht!");
  }
  return status;
}

bool CallSetup::ExpectCall(const BoxSet& boxes, int seconds) {
  // In take-over the mailbox program has answered already, so the wait and the answer are skipped.
  if (!run_.take_over()) {
    profiler_.Start("ErwarteA");
    const int count = modems_.ModemCount;
    const int choice = run_.modem_choice;
    // Two lines, several modems and no fixed modem: the wait alternates between modems 1 and 2
    // each second.
    const bool alternate = settings_.dual_line && count > 1 && choice == 0;
    // One line and several modems: wait on modem 1 when any expected box dials through it or none
    // through modem 2, otherwise on modem 2. E.g. all expected boxes on modem 2 give on1 = 0 and
    // on2 > 0, so modem 2.
    if (!settings_.dual_line && count > 1 && choice == 0) {
      int on1 = 0, on2 = 0;
      for (int b = 1; b <= net_.BoxCount(); ++b) {
        if (!boxes.Contains(static_cast<std::uint8_t>(b))) continue;
        int link = net_.BoxTable(b).link_nr;
        if (link < 1 || link > 12) continue;
        if (dial(link).modem == 1) ++on1;
        if (dial(link).modem == 2) ++on2;
      }
      modems_.ModemSelect(on2 == 0 || on1 > 0 ? 1 : 2);
    }
    if (choice != 0) {
      modems_.ModemSelect(choice);
      // With two lines the other modems go off hook, so only the chosen one can ring.
      if (settings_.dual_line) modems_.ModemOffHookOthers();
      modems_.ModemHangUp();
    } else {
      modems_.ModemHangUpAll();  // so that the lines can ring
    }

    Line& line = modems_.line();
    line.LineSetTimeout(seconds);
    bool ring = false;
    // One pass a second: a W on screen, modem responses polled, S or s toggles the speaker; it
    // ends on a ring or when the line timeout set above runs out.
    for (;;) {
      Pause(clock_, 1000);
      console_.Write("W");
      modems_.ModemPollResponses();
      if (std::optional<int> key = console_.PollKey(); key && (*key == 'S' || *key == 's'))
        ToggleSound();
      if (modems_.ModemRingDetected()) {
        ring = true;
        break;
      }
      if (line.LineTimedOut()) break;
      if (alternate) modems_.ModemSelect(modems_.CurrentModem == 1 ? 2 : 1);
    }
    profiler_.End("ErwarteA");
    if (!ring) return false;
    std::uint16_t event = 0;
    // A ring that cannot be answered counts as no call.
    if (!modems_.ModemAnswer(&event)) return false;
  }

  log_.Line();
  log_.Line(kLogConnect + modems_.ConnectText);
  LogCallSecurity();
  ResetConnection();

  std::uint8_t peer = 0;
  profiler_.Start("VerbindVon");
  // The handshake fills in the caller's box; with peer 0 no reports are written and the call is
  // handled as failed below.
  int status = handshake_.HandshakeAsCalled(run_.take_over(), &peer);
  profiler_.End("VerbindVon");
  // A handshake that failed before the transfer has not hung up yet.
  modems_.OnlineClockStop();

  if (peer != 0) {
    const std::string name = Name(peer);
    const std::int32_t secs = modems_.OnlineSeconds;
    const TransferStats& c = run_.counters;
    const std::int32_t cost = run_.error_cost[peer];
    reports_.Header(run_.take_over() ? Cp("Anrufübernahme von") : kHeaderIncoming, name, secs);
    // As for outgoing calls, when both directions are meant a successful receive makes the call
    // ok.
    if (run_.both_ways && run_.received_ok) status = kStatusOk;
    reports_.TransferLine(ReportDirection::kReceived, kLabelReceived, name, run_.call_start_day,
                          run_.call_start_minute, status, secs, c.blocks_in, c.cps_in, cost);
    if (run_.sent_ok)
      reports_.TransferLine(ReportDirection::kSent, kLabelSent, name, run_.call_start_day,
                            run_.call_start_minute, status, secs, c.blocks_out, c.cps_out, cost);
    if (run_.bidirectional && run_.sent_ok && run_.received_ok)
      reports_.TransferLine(ReportDirection::kBoth, kLabelBoth, name, run_.call_start_day,
                            run_.call_start_minute, status, 0, c.blocks_both, c.cps_both, cost);
    reports_.StatusLine(status, "");
  }

  // A failed or unknown caller is still an answered call, hence true; a caller still on the line
  // first gets the rejection text.
  if (status != kStatusOk || peer == 0) {
    if (modems_.line().CarrierOn) RejectCaller();
    modems_.ModemHangUpAll();
    modems_.OnlineClockStop();
    modems_.ModemShowStatus();
    return true;
  }

  // The night run's statistics get the transfer from the upward neighbour: start and end second,
  // blocks received and cps.
  if (run_.night_run() && peer == calls_.uplink_box() && hooks_.uplink_transfer)
    hooks_.uplink_transfer(run_.call_start_second, SecondOfDay(clock_), run_.counters.blocks_in,
                           run_.counters.cps_in);
  modems_.OnlineClockStop();
  modems_.ModemShowStatus();
  modems_.ModemOffHook();
  // The caller has been heard from, so it is no longer expected.
  run_.expected_boxes.Remove(peer);
  if (run_.take_over() && hooks_.load_indexes) hooks_.load_indexes();
  if (hooks_.distribute) hooks_.distribute(peer);
  // What came in may have to go on to other boxes, so everything is packed again, as in CallBox.
  run_.packed_boxes.Clear();
  modems_.ModemHangUpAll();
  run_.last_call_end_second = SecondOfDay(clock_);
  return true;
}

void CallSetup::SendLine(const std::string& text) {
  modems_.line().LineSendText(text + "\r\n");
}

void CallSetup::RejectCaller() {
  Line& line = modems_.line();
  // The text starts after four blank lines, then names the own box.
  for (int i = 0; i < 4; ++i) line.LineSendText("\r\n");
  SendLine("VUSK " + Name(net_.OwnBox()) + Cp(" - Zugang momentan gesperrt - Tolvara läuft"));
  line.LineSendText("\r\n");

  const std::string& file = settings_.abwimmel_file;
  // The file is tried until one open fails; after that the flag keeps later rejections on the
  // built-in texts without another report.
  if (!file.empty() && !abwimmel_missing_) {
    // As every file of the box: a "\" read as "/", the name matched without
    // regard to case.
    const std::string path = FullPath(file);
    std::ifstream in(FindEntryNoCase(path).value_or(path), std::ios::binary);
    if (!in) {
      report_.ReportLine("AbwimmelFile " + file + " nicht gefunden.");
      abwimmel_missing_ = true;
    } else {
      std::string text;
      while (std::getline(in, text)) {
        // A CR LF file would otherwise send CR CR LF, since SendLine appends its own.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        SendLine(text);
      }
    }
  }
  // Also reached in the same call when the file has just failed to open, so the caller gets the
  // built-in text instead.
  if (file.empty() || abwimmel_missing_) {
    if (run_.night_run()) {
      SendLine("Tolvara laeuft, bitte rufen Sie");
      SendLine("nach 05:00 Uhr wieder an!");
    } else {
      SendLine("Hallo WerDaAuchImmerHierAnruft,");
      SendLine("sorry, z.Zt. laeuft das manuelle Tolvara! Bitte einige Zeit nicht anrufen.");
    }
  }
  log_.Write("User abgewimmelt,");
  // Three seconds before returning; ExpectCall hangs up right after.
  Pause(clock_, 3000);
}

void CallSetup::End() {
  log_.Line();
  // The lowest free space is logged only when one was measured during the run.
  if (run_.min_free_kb != kNoFreeSpaceSeen) {
    log_.Line("Minimal frei: " + std::to_string(run_.min_free_kb) + " KB");
    log_.Line();
  }
  reports_.Close();
  // Without StartLine the modems were never set up, so they are left alone; the reports are closed
  // either way.
  if (!run_.line_started) return;
  if (modems_.line().CarrierOn) {
    log_.Write("Auflegen!");
    modems_.ModemHangUp();
  }
  // Lines at the end: on hook unless am_ende_abheben. With it, all modems go off hook on two
  // lines; on one line, when another modem is current, that one is hung up and modem 1 taken off
  // hook, while with modem 1 current nothing changes.
  if (!settings_.am_ende_abheben) {
    modems_.ModemHangUp();
  } else if (settings_.dual_line) {
    modems_.ModemOffHookAll();
  } else if (modems_.CurrentModem != 1) {
    modems_.ModemHangUp();
    modems_.ModemSelect(1);
    modems_.ModemOffHook();
  }
  modems_.ModemDeactivate();
}

void CallSetup::ToggleSound() {
  run_.sound_on = !run_.sound_on;
  log_.Write(run_.sound_on ? "<Sound: on>" : "<Sound: off>");
  const int was = modems_.CurrentModem;
  for (int n = 1; n <= modems_.ModemCount; ++n) {
    if (!modems_.ModemDefined(n)) continue;
    modems_.ModemSelect(n);
    ModemRecord& m = modems_.record(n);
    // The speaker digit is the one after the first M or m in the modem's Auflegen string. Without
    // an M, M0 is put in front; an M at the end gets a 0 appended. E.g. "H0" becomes "M0H0", and
    // switching sound on gives "M1H0".
    std::size_t pos = m.Auflegen.find_first_of("Mm");
    if (pos == std::string::npos) {
      m.Auflegen = "M0" + m.Auflegen;
      pos = 0;
    }
    if (pos + 1 >= m.Auflegen.size()) m.Auflegen += '0';
    const bool on = m.Auflegen[pos + 1] == '1';
    // Only a modem whose digit differs is changed, its ModemState reset to 0 and hung up.
    if (on != run_.sound_on) {
      m.Auflegen[pos + 1] = run_.sound_on ? '1' : '0';
      m.ModemState = 0;
      modems_.ModemHangUp();
    }
  }
  // The modem current before the toggle is selected again, so the wait goes on where it was.
  modems_.ModemSelect(was);
}

}  // namespace tolvara
