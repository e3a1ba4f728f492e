// The modem dialogue and the start-up of the modem unit.
#include "modem/modem.h"

#include "config/config.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial_tty.h"
#include "platform/tcp_line.h"
#include "platform/tls_line.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "util/end_hooks.h"
#include "util/fatal.h"

#include <sys/stat.h>

#include <cstdio>

namespace tolvara {
namespace {

// Every byte read from the modem is drawn on its monitor line with this attribute, and every byte
// sent with kAttrSent, so the two directions can be told apart.
constexpr std::uint8_t kAttrReceived = 0x70;
constexpr std::uint8_t kAttrSent = 0x07;
// The cursor cell is drawn just after the last written cell, so the current write position stays
// visible.
constexpr std::uint8_t kAttrCursor = 0x8F;
constexpr char kCursorChar = 0x04;
// MonitorChar draws this byte in place of a character when DtrToggle runs, so a DTR toggle shows
// up on the monitor line.
constexpr std::uint8_t kDtrToggleChar = 0x12;
// Monitor columns run 1..80 and wrap back to 1 (see MonitorChar).
constexpr int kScreenColumns = 80;
// ModemDial and ModemAnswer divide elapsed ticks by this to get whole seconds for their timeouts
// and progress dots.
constexpr std::uint32_t kTicksPerSecondDiv = 18;
// ModemShowStatus stops reading once no byte has come for more than this many ticks.
constexpr std::uint32_t kStatusQuietTicks = 8;
// A device setting that starts with this prefix makes a virtual modem; the rest of the setting is
// its listen address.
constexpr const char* kVModemPrefix = "vmodem:";

// Removes only the first occurrence and does nothing when `what` is absent, e.g. "CONNECT 2400"
// loses "CONNECT" and becomes " 2400".
void EraseFirst(std::string* s, std::string_view what) {
  std::size_t p = s->find(what);
  if (p != std::string::npos) s->erase(p, what.size());
}

}  // namespace

// The initialisers follow the header's member order: fossil_ is built before line_, which is given
// it.
Modems::Modems(Config& config, Log& log, Console& console, Clock& clock)
    : config_(config),
      log_(log),
      console_(console),
      clock_(clock),
      fossil_(console, clock),
      line_(fossil_, console, clock, log),
      modem_log_(clock, log) {
  // Port driver failures are written to the program log.
  fossil_.SetFailureLog([this](std::string_view line) { log_.Line(line); });
}

Modems::~Modems() = default;

// A device without the vmodem prefix gets a tty driver. With FixedBaudRate, its locked rate is the
// LockedBaud of the first record on this driver port that has a nonzero LockedBaud; otherwise it
// stays 0.
std::unique_ptr<SerialPort> Modems::MakePort(std::uint16_t port, const std::string& device) {
  if (device.rfind(kVModemPrefix, 0) != 0) {
    std::int32_t locked = 0;  // without FixedBaudRate the program sets every rate itself
    for (int n = 1; s_.FixedBaudRate && n <= ModemCount && locked == 0; ++n)
      if (s_.Modem[n].X00Port == port) locked = s_.Modem[n].LockedBaud;
    return std::make_unique<TtyPort>(device, locked);
  }
  // The security options are filled in only when LoadSecurity loaded a box key. Start calls
  // LoadSecurity before the ports are made, so identity_ is already set here.
  VModemOptions o;
  o.listen_address = device.substr(std::string_view(kVModemPrefix).size());
  o.connect_line = s_.VModemConnect;
  o.phone_book = &phone_book_;
  o.log = [this](const std::string& line) { log_.Line(line); };
  if (identity_) {
    o.security.identity = identity_.get();
    o.security.known_key = [this](const std::string& fingerprint) { return KnownKey(fingerprint); };
    // Plain (non-TLS) callers are let through the handshake only when VModemPlainBoxes names at
    // least one box; CallerMayBe checks the name later.
    o.security.plain_callers = !s_.VModemPlainBoxes.empty();
    o.security.handshake_ms = s_.VModemHandshakeSeconds * 1000;
    o.security.max_handshakes = s_.VModemHandshakes;
    o.security.max_per_address = s_.VModemHandshakesPerAddress;
  }
  // When TOLVARA_VMODEM_LINE<port> holds a descriptor, the virtual modem is built on that already
  // answered connection; otherwise it is built from the options alone.
  std::string var = kInheritedLineVariable + std::to_string(port);
  int fd = tcp::TakeDescriptorFromEnvironment(var.c_str());
  if (fd >= 0) return std::make_unique<VModem>(clock_, o, fd);
  return std::make_unique<VModem>(clock_, o);
}

// The order matters: settings first, then LoadSecurity, so that MakePort sees identity_, then the
// port drivers, then the monitor lines and MODEM.LOG.
void Modems::Start(EndHooks* hooks, const std::string& log_dir, PortFactory factory) {
  config_.SetModule("vkraw");
  if (hooks != nullptr) hooks->Register("vkraw", [this](const ProgramEnd&) { End(); });
  ModemActive = false;
  // Everything below reads s_, so the settings must be loaded before any other step.
  s_ = ReadModemSettings(config_, isdn_);
  NoModem = !s_.ModemDa;
  ModemCount = s_.ModemPorts;
  CurrentModem = 1;
  line_.SnoopActive = false;
  line_.GetCallWithDTR = s_.GetCallWithDTR;
  line_.ModemPortWakeup = s_.ModemPortWakeup;
  line_.FixedBaudRate = s_.FixedBaudRate;
  if (!NoModem) {
    for (int n = 1; n <= ModemCount; ++n)
      if (s_.Modem[n].Device.rfind(kVModemPrefix, 0) == 0) has_vmodem_ = true;
    // SetNetDir must be called before Start; with no net directory, the virtual modems run without
    // TLS.
    if (has_vmodem_ && !net_dir_.empty()) LoadSecurity();
    for (int n = 1; n <= ModemCount; ++n) {
      const ModemRecord& m = s_.Modem[n];
      // Several modem records can share one driver port; each port gets one driver, made for the
      // first record that names it.
      if (fossil_.Port(m.X00Port) != nullptr) continue;
      fossil_.AddPort(m.X00Port, factory ? factory(m.X00Port, m.Device) : MakePort(m.X00Port, m.Device));
    }
  }
  // Modem 1 is the starting port even when NoModem is set.
  line_.ModemPort = s_.Modem[1].X00Port;
  line_.PortInUse = s_.Modem[1].X00Port;
  line_.CurrentModem = 1;
  // One reserved screen line per modem, or none without a modem.
  console_.SetReservedLines(NoModem ? 0 : ModemCount);
  for (int& c : monitor_column_) c = 1;
  if (s_.ModemLog) modem_log_.Open(log_dir);
  console_.RestoreLayout();
}

// The modems are deactivated before MODEM.LOG closes, so their Exit commands are still logged.
// ISDN rejection is switched on last.
void Modems::End() {
  ModemDeactivate();
  modem_log_.Close();
  isdn_.On();
}

void Modems::ReadPhoneBookEntry(const std::string& number, std::uint8_t box) {
  // Box 0 is taken as "no box" and is not recorded in box_numbers_.
  if (!has_vmodem_ || number.empty()) return;
  if (box != 0) box_numbers_[box] = number;
  // A number containing ':' is not looked up in VModem.Nummer.; any other number gets a phone book
  // address only when that setting is non-empty.
  if (number.find(':') == std::string::npos) {
    std::string address = config_.ReadString("VModem.Nummer." + number, 80, "");
    if (!address.empty()) phone_book_.Add(number, address);
  }
  // The key pinned in tolvara.cfg comes first: it is there for a number that
  // the network description does not know (or knows by another number).
  std::string text = config_.ReadString("VModem.Key." + number, 80, "");
  // A key setting that does not normalise is reported and then ignored, so the network
  // description's key for `box`, if any, is used instead.
  std::string pin = tls::NormaliseFingerprint(text);
  if (!text.empty() && pin.empty())
    config_.Message("VModem.Key." + number + " '" + text + "' ist kein Fingerabdruck (SHA256:...)");
  if (!pin.empty()) {
    number_pins_[number] = pin;
  } else if (const NetKey* k = net_keys_.Of(box)) {
    pin = k->fingerprint;
  }
  if (!pin.empty()) phone_book_.Pin(number, pin);
}

// The box's key and the network's keys. A box whose key is missing while the
// network description names one for it, a key others can read, or a key that
// is not the one the description names, stops the start: the box would
// otherwise take calls it cannot check.
void Modems::LoadSecurity() {
  // Every failure logs, shows the reason on the console and raises error 83.
  auto fail = [this](const std::string& why) {
    log_.Line("vmodem: " + why);
    console_.Write("vmodem: " + why + "\n");
    RaiseError(83);
  };
  const std::string keys_path = net_dir_ + kNetKeysFile;
  // The network key file is optional: when it cannot be opened, net_keys_ stays empty. When it
  // exists, it is read whole in 4096-byte chunks, and a decoding error fails the start.
  if (FILE* f = std::fopen(keys_path.c_str(), "rb")) {
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    std::string why;
    if (!DecodeNetKeys(text, &net_keys_, &why)) fail(net_dir_ + why);
  }
  // VModemKey overrides the default key file in the net directory.
  const std::string key_path = s_.VModemKey.empty() ? net_dir_ + "TOLVARA.KEY" : s_.VModemKey;
  const NetKey* own = net_keys_.Of(net_keys_.own_box);
  struct stat st{};
  // A missing key file is an error only when the network description names a key for this box;
  // otherwise identity_ stays null.
  if (::stat(key_path.c_str(), &st) != 0) {
    if (own != nullptr)
      fail(key_path + " fehlt, die Netzbeschreibung nennt einen Schluessel fuer " + own->name +
           " (tlnet keygen)");
    return;  // a box without a key: its calls run plain
  }
  std::string why;
  identity_ = tls::Identity::Load(key_path, &why);
  if (!identity_) fail(why);
  // The loaded key must match the fingerprint the network description gives for this box, when it
  // gives one.
  if (own != nullptr && own->fingerprint != identity_->fingerprint())
    fail(key_path + " (" + identity_->fingerprint() + ") ist nicht der Schluessel von " +
         own->name + " in der Netzbeschreibung (" + own->fingerprint + ")");
  log_.Line("vmodem: TLS mit " + identity_->fingerprint());
}

// The virtual modems use this as their known_key check: a fingerprint is known when any box in the
// network description owns it or any VModem.Key. pin equals it.
bool Modems::KnownKey(const std::string& fingerprint) const {
  if (net_keys_.Owner(fingerprint) != nullptr) return true;
  for (const auto& [number, pin] : number_pins_)
    if (pin == fingerprint) return true;
  return false;
}

// Null when the current modem's port driver is not a virtual modem, e.g. a tty.
VModem* Modems::CurrentVModem() const {
  return dynamic_cast<VModem*>(fossil_.Port(s_.Modem[CurrentModem].X00Port));
}

bool Modems::CallerMayBe(std::uint8_t box, const std::string& name, std::string* why) {
  VModem* v = CurrentVModem();
  // A real modem or a box without a key accepts any caller.
  if (v == nullptr || !identity_) return true;
  if (!v->secure_call()) {
    // The list may be separated by commas, semicolons, tabs or spaces and is padded with spaces so
    // only whole names match: "ALPHA,BETA" becomes " ALPHA BETA ", which matches "BETA" but not
    // "ALP".
    std::string plain = " " + s_.VModemPlainBoxes + " ";
    for (char& c : plain)
      if (c == ',' || c == ';' || c == '\t') c = ' ';
    if (plain.find(" " + name + " ") != std::string::npos) return true;
    *why = "VUSK " + name + " rief ohne TLS an (nicht in VModemPlainBoxes)";
    return false;
  }
  const std::string fingerprint = v->peer_fingerprint();
  const NetKey* k = net_keys_.Of(box);
  // A TLS caller passes if its key is the network description's key for `box`, or the VModem.Key.
  // pin of the number dialled for `box`.
  if (k != nullptr && k->fingerprint == fingerprint) return true;
  auto number = box_numbers_.find(box);
  if (number != box_numbers_.end()) {
    auto pin = number_pins_.find(number->second);
    if (pin != number_pins_.end() && pin->second == fingerprint) return true;
  }
  // The reason names the box that owns the key, when the network description knows one.
  const NetKey* owner = net_keys_.Owner(fingerprint);
  *why = std::string("Schluessel ") + fingerprint +
         (owner != nullptr ? std::string(" gehoert VUSK ") + owner->name : std::string()) +
         ", nicht VUSK " + name;
  return false;
}

std::string Modems::CallSecurityText() const {
  VModem* v = CurrentVModem();
  if (v == nullptr || !identity_) return "";
  if (!v->secure_call()) return "Verbindung ohne TLS";
  return "Verbindung in TLS, Schluessel " + v->peer_fingerprint();
}

// Refusal counts and fingerprints are merged per address over all virtual modems; std::map yields
// the lines sorted by address.
std::vector<std::string> Modems::TakeStrangerReport() {
  std::map<std::string, StrangerCount> all;
  for (int n = 1; n <= ModemCount; ++n) {
    auto* v = dynamic_cast<VModem*>(fossil_.Port(s_.Modem[n].X00Port));
    if (v == nullptr) continue;
    for (auto& [address, c] : v->TakeStrangers()) {
      StrangerCount& a = all[address];
      a.refused += c.refused;
      a.fingerprints.insert(a.fingerprints.end(), c.fingerprints.begin(), c.fingerprints.end());
    }
  }
  std::vector<std::string> lines;
  for (const auto& [address, c] : all) {
    std::string line = "Fremde Anrufer von " + address + ": " + std::to_string(c.refused) +
                       " abgewiesen";
    for (const std::string& f : c.fingerprints) line += ", " + f;
    lines.push_back(line);
  }
  return lines;
}

void Modems::ModemSelect(int n) {
  // Out-of-range and undefined modems are ignored, so CurrentModem always indexes a defined
  // record. PortInUse is left unchanged.
  if (n <= 0 || n > kMaxModems || !s_.Modem[n].Defined) return;
  CurrentModem = n;
  line_.CurrentModem = n;
  line_.ModemPort = s_.Modem[n].X00Port;
}

bool Modems::ModemDefined(int n) const {
  return n > 0 && n <= kMaxModems && s_.Modem[n].Defined;
}

// ---------------------------------------------------------------------------
// Receiving

bool Modems::ClassifyChar(std::uint8_t c) {
  // The previous response and connect index are saved so that an echo or an ignored line does not
  // overwrite an answer already seen (restored below).
  ResponseClass before = ModemResponse;
  int before_index = ConnectIndex;
  MonitorChar(c, kAttrReceived);
  std::string text;
  // Returns false until the byte completes a line, but every byte is still drawn on the monitor
  // line.
  if (!response_line_.Add(c, &text)) return false;
  if (s_.ModemLog) modem_log_.Line(CurrentModem, '<', text);
  // LastCommand is passed along so the echo of the command just sent can be recognised.
  Classification k = ClassifyLine(text, LastCommand, s_.Connect, current().Patterns);
  ModemResponse = k.Class;
  connect_line_ = k.Class == RespConnect;
  if (k.Class == RespConnect) {
    ConnectText = text.substr(0, 80);
    ConnectIndex = k.ConnectIndex;
  } else if (k.Class == RespIgnored) {
    log_.Write("[" + text + "]");
  } else if (k.Class == RespBad) {
    // Garbage lines are logged only while ModemAnswer waits, with control bytes shown as '?'. A
    // garbage line read while carrier is down counts as NO CARRIER.
    if (LogGarbage) {
      std::string shown = text;
      for (char& ch : shown)
        if (static_cast<unsigned char>(ch) < 32) ch = '?';
      log_.Write(Cp("[Modem-Müll:") + shown + "]");
    }
    fossil_.FossilStatus(ModemPort());
    if (!fossil_.FossilLineStatus.carrier_detect) ModemResponse = RespNoCarrier;
  }
  LastResponseText = text.substr(0, 80);
  switch (ModemResponse) {
    case RespConnect:
      fossil_.FossilLineStatus.carrier_detect = true;
      InCommandMode = false;
      line_.CallEnded = false;
      break;
    case RespRing:
      // With RingCount > 0, only every RingCount-th RING is reported. For RingCount 3, the first
      // two become RespNone and the third is reported and resets the counter.
      if (current().RingCount > 0) {
        ++RingCounter;
        if (RingCounter < current().RingCount) {
          ModemResponse = RespNone;
          break;
        }
      }
      // With SingleRing, the ring is latched in RingFlag for ModemRingDetected, so a later
      // response cannot hide it.
      if (s_.SingleRing) RingFlag = true;
      RingCounter = 0;
      break;
    case RespNoCarrier:
    case RespNoAnswer:
      fossil_.FossilLineStatus.carrier_detect = false;
      InCommandMode = true;
      line_.CallEnded = true;
      break;
    case RespIgnored:
      ModemResponse = RespNone;
      break;
    default:
      break;
  }
  if (ModemResponse == RespNone || ModemResponse == RespEcho) {
    ModemResponse = before;
    ConnectIndex = before_index;
  }
  return true;
}

// Reads at most four complete lines per call and re-reads the line status before each byte, so a
// chatty modem cannot hold the caller for long.
void Modems::ModemPollResponses() {
  if (NoModem || !ModemActive) return;
  std::uint16_t port = ModemPort();
  fossil_.FossilStatus(port);
  int lines = 0;
  ResponseClass left = RespNone;
  while (fossil_.FossilLineStatus.data_ready && lines < 4) {
    if (ClassifyChar(fossil_.FossilReceiveByte(port))) {
      ++lines;
      // When a line brings nothing after an earlier line in this call brought a response, that
      // response is kept and polling stops.
      if (left != RespNone && ModemResponse == RespNone) {
        ModemResponse = left;
        return;
      }
      if (ModemResponse != RespNone) left = ModemResponse;
      // The line ends with the carriage return of CONNECT: what follows is the
      // far end's (a mailbox greets at once) and stays for the connection.
      if (connect_line_) return;
    }
    fossil_.FossilStatus(port);
  }
}

void Modems::ClearResponses() {
  ModemResponse = RespNone;
  response_line_.Clear();
}

// ---------------------------------------------------------------------------
// Sending

void Modems::SendRaw(const std::string& s, bool poll) {
  if (s_.ModemLog) modem_log_.Line(CurrentModem, '>', s);
  std::uint16_t port = ModemPort();
  for (char ch : s) {
    std::uint8_t c = static_cast<std::uint8_t>(ch);
    MonitorChar(c, kAttrSent);
    fossil_.FossilSendByte(port, c);
    // After each carriage return, waits for the output to leave and pauses 100 ms; with `poll`, it
    // then reads the echo and the answer at once.
    if (c == 13) {
      line_.LineWaitSent(false);
      Pause(clock_, 100);
      if (poll) ModemPollResponses();
    }
  }
}

// DTR goes low for DtrDelay and high again for the same time, then any answer the modem gives is
// read.
void Modems::DtrToggle() {
  if (s_.ModemLog) modem_log_.Line(CurrentModem, '>', "Toggle DTR");
  MonitorChar(kDtrToggleChar, kAttrSent);
  fossil_.FossilSetDtr(ModemPort(), false);
  Pause(clock_, s_.DtrDelay);
  fossil_.FossilSetDtr(ModemPort(), true);
  Pause(clock_, s_.DtrDelay);
  ModemPollResponses();
}

void Modems::SetPortSpeed(std::int32_t bps) {
  // With FixedBaudRate, the tty keeps its locked rate and every requested rate is ignored.
  if (!s_.FixedBaudRate) fossil_.FossilSetRate(ModemPort(), bps);
}

void Modems::DtrForCalls(bool on) {
  // Touches DTR only when calls are taken by DTR.
  if (s_.GetCallWithDTR) fossil_.FossilSetDtr(ModemPort(), on);
}

void Modems::ModemCommand(const std::string& cmd, ModemWait wait) {
  // With no modem, or an empty command, a command counts as answered OK, so init strings that are
  // not set are skipped.
  if (NoModem || cmd.empty()) {
    ModemResponse = RespOk;
    return;
  }
  // Before activation, the command is only logged; ModemResponse keeps its old value.
  if (!ModemActive) {
    log_.Line("Attempt to send Command before Activate: " + cmd);
    return;
  }
  // Drains output and reads anything still pending, so it is not taken as the answer to this
  // command.
  line_.LineWaitSent(false);
  Pause(clock_, 100);
  ModemPollResponses();
  int attempt = 0;
  bool dropped = line_.CallEnded;
  for (;;) {
    if (!InCommandMode) {
      ClearResponses();
      // Online, the modem is escaped by DTR when UseDtrC is set, or when UseDtrH is set and the
      // call has already ended.
      bool by_dtr = s_.UseDtrC || (s_.UseDtrH && dropped);
      if (by_dtr) {
        if (s_.GetCallWithDTR) {
          fossil_.FossilSetDtr(ModemPort(), false);
        } else {
          DtrToggle();
        }
      }
      // The escape string is sent between 1.1 s guard pauses when no DTR escape is used, when DTR
      // brought no answer while carrier is still up, or on every third attempt (attempt 2, 5,
      // ...).
      if (!by_dtr || (ModemResponse == RespNone && fossil_.FossilLineStatus.carrier_detect) ||
          attempt % 3 == 2) {
        Pause(clock_, 1100);
        SendRaw(current().CmdMode, wait != WaitNone);
        Pause(clock_, 1100);
        ModemPollResponses();
      }
      InCommandMode = true;
    }
    ClearResponses();
    LastCommand = "AT" + cmd;
    SendRaw((s_.CRbeforeAT ? "\rAT" : "AT") + cmd + "\r", wait != WaitNone);
    // WaitNone returns right after sending; the caller reads the answer itself.
    if (wait == WaitNone) return;
    line_.LineSetTimeout(5);
    for (;;) {
      ModemPollResponses();
      // WaitOk waits for OK or a garbage line; WaitAny ends on any response.
      if (wait == WaitOk && (ModemResponse == RespOk || ModemResponse == RespBad)) break;
      if (wait == WaitAny && ModemResponse != RespNone) break;
      if (line_.LineTimedOut()) break;
      line_.Idle();
    }
    if (ModemResponse == RespError) log_.Line("Command \"" + cmd + "\": ERROR\a\a\a");
    // Any answer, ERROR included, ends the command. Only silence until the timeout leads to a
    // retry.
    if (ModemResponse != RespNone) return;
    // Silence on attempts 0-2 leads to retries, each escaping again. After the third silence, the
    // port is woken and reset and the call counted as dropped; a fourth silence raises error 80.
    if (attempt == 3) RaiseError(80);
    ++attempt;
    InCommandMode = false;
    if (attempt == 3) {
      line_.PortWakeup(80);
      dropped = true;
      ConnectBaud = ResetRate;
      SetPortSpeed(ConnectBaud);
      line_.LinePurgeInput();
    }
  }
}

// ---------------------------------------------------------------------------
// Activation

void Modems::ModemActivate(bool with_reset) {
  // Calling it again while active does nothing.
  if (ModemActive) return;
  if (NoModem) {
    ModemActive = true;
    return;
  }
  for (int i = 1; i <= ModemCount; ++i) {
    if (!ModemDefined(i)) continue;
    ModemSelect(i);
    std::uint16_t port = ModemPort();
    if (!fossil_.FossilInit(port)) RaiseError(83);
    // Set before ModemInit because ModemInit and ModemCommand do nothing on an inactive modem.
    ModemActive = true;
    ModemInit(true, with_reset);
    fossil_.FossilFlowControl(port, false, true, false, false);
    fossil_.FossilBreakControl(port, false, false);
    fossil_.FossilWatchdog(port, false);
    current().ModemState = kModemReady;
  }
  // Leaves modem 1 selected after walking all the modems.
  if (ModemDefined(1)) ModemSelect(1);
}

void Modems::ModemInit(bool raise_dtr, bool with_reset) {
  // A reset drops DTR and returns the port to ResetRate before anything is sent.
  if (with_reset) {
    ConnectBaud = ResetRate;
    fossil_.FossilSetDtr(ModemPort(), false);
  }
  line_.LinePurgeInput();
  SetPortSpeed(ConnectBaud);
  // The steps above also run on an inactive modem; from here on, only an active one is touched.
  if (NoModem || !ModemActive) return;
  Pause(clock_, 100);
  if (!raise_dtr) return;
  fossil_.FossilSetDtr(ModemPort(), true);
  if (!with_reset) return;
  Pause(clock_, 100);
  fossil_.FossilStatus(ModemPort());
  // Without carrier, the modem is taken to be in command mode already, so ModemCommand sends no
  // escape before Reset.
  InCommandMode = !fossil_.FossilLineStatus.carrier_detect;
  ClearResponses();
  ConnectIndex = 0;
  // Reset, 500 ms pause, Init1, Init2, SetS2, then CheckS2 waiting for OK.
  ModemCommand(current().Reset, WaitAny);
  Pause(clock_, 500);
  ModemCommand(current().Init1, WaitAny);
  ModemCommand(current().Init2, WaitAny);
  ModemCommand(current().SetS2, WaitAny);
  ModemCommand(current().CheckS2, WaitOk);
}

void Modems::ModemDeactivate() {
  if (!ModemActive) return;
  if (!NoModem) {
    // Walks the modems in reverse and leaves ModemActive set until all of them are done, so each
    // one's Exit command is still sent.
    for (int i = ModemCount; i >= 1; --i) {
      if (!ModemDefined(i)) continue;
      ModemSelect(i);
      ModemCommand(current().Exit, WaitAny);
      fossil_.FossilDeinit(ModemPort());
    }
  }
  ModemActive = false;
}

// ---------------------------------------------------------------------------
// Calls

void Modems::WaitForCarrier() {
  // Polls up to WaitforDCDafterConnect times, 50 ms apart: a setting of 10 waits at most about
  // half a second. CarrierOn gets whatever is seen last.
  for (int i = 0; i < s_.WaitforDCDafterConnect && !fossil_.FossilLineStatus.carrier_detect; ++i) {
    Pause(clock_, 50);
    fossil_.FossilStatus(ModemPort());
  }
  line_.CarrierOn = fossil_.FossilLineStatus.carrier_detect;
}

int Modems::ModemDial(const std::string& number) {
  // The other modems go off hook and this one hangs up before the dial string is sent.
  ModemOffHookOthers();
  ModemHangUp();
  Pause(clock_, 100);
  current().ModemState = kModemInCall;
  fossil_.FossilSetDtr(ModemPort(), true);
  RingFlag = false;
  line_.CarrierExpected = true;
  line_.PortInUse = ModemPort();
  // Sent without waiting, so the loop below can print one dot per second while it waits.
  ModemCommand(current().DialPre + number + current().DialPost, WaitNone);
  std::uint32_t start = TickCount(clock_);
  std::uint32_t dots = 0;
  while (ModemResponse == RespNone) {
    std::uint32_t elapsed = TicksSince(clock_, start);
    // With MaxConnectWait 60, the wait ends once ticks/18 reaches 61.
    if (elapsed / kTicksPerSecondDiv > s_.MaxConnectWait) break;
    if (elapsed / kTicksPerSecondDiv > dots) {
      ++dots;
      log_.Write(".");
    }
    ModemPollResponses();
    if (ModemResponse == RespNone) line_.Idle();
  }
  int result;
  switch (ModemResponse) {
    case RespConnect: result = kDialConnected; break;
    case RespNoCarrier: result = kDialNoCarrier; break;
    case RespBusy: result = kDialBusy; break;
    case RespNoDialtone: result = kDialNoDialtone; break;
    case RespNoAnswer: result = kDialNoAnswer; break;
    // OK, ERROR or a timeout counts as no carrier, and the modem is hung up.
    default:
      result = kDialNoCarrier;
      ModemHangUp();
      LastResponseText = "No Carrier";
      break;
  }
  DialResponseText = LastResponseText;
  if (result == kDialConnected) {
    WaitForCarrier();
    std::uint16_t event = 0;
    ConnectSetup(&event);
    // ConnectBaud stays 0 without carrier or when the CONNECT line matched no connect table entry,
    // so such a call is treated as failed. The dial discards the event.
    if (ConnectBaud > 0) {
      OnlineClockStart();
    } else {
      result = kDialNoCarrier;
      ModemHangUp();
    }
  }
  return result;
}

bool Modems::ModemAnswer(std::uint16_t* event) {
  *event = 0;
  RingCounter = 0;
  RingFlag = false;
  line_.CarrierExpected = true;
  ModemOffHookOthers();
  current().ModemState = kModemInCall;
  if (s_.WaitWithATA > 0) Pause(clock_, s_.WaitWithATA);
  const std::string& annehmen = current().Annehmen;
  // An answer string containing "S0" is treated as auto-answer setup and must be acknowledged with
  // OK; any other non-empty string is sent without waiting.
  bool auto_answer = annehmen.find("S0") != std::string::npos;
  // In DTR mode, raising DTR is the answer and no command is sent.
  if (s_.GetCallWithDTR) {
    fossil_.FossilSetDtr(ModemPort(), true);
  } else if (auto_answer) {
    ModemCommand(annehmen, WaitOk);
  } else if (!annehmen.empty()) {
    ModemCommand(annehmen, WaitNone);
  }
  // The online clock runs from the answer, not from CONNECT.
  OnlineClockStart();
  ClearResponses();
  LogGarbage = true;
  std::uint32_t start = TickCount(clock_);
  std::uint32_t dots = 0;
  for (;;) {
    std::uint32_t elapsed = TicksSince(clock_, start);
    std::uint32_t seconds = elapsed / kTicksPerSecondDiv;
    if (seconds > dots) {
      ++dots;
      console_.Write(".");
    }
    ModemPollResponses();
    if (ModemResponse != RespNone) {
      // A RING within the first RingAllowedSec seconds is cleared and waited past; a later RING
      // ends the wait as a failed call.
      if (ModemResponse != RespRing || seconds >= s_.RingAllowedSec) break;
      ClearResponses();
    }
    // MaxConnectWait 0 means no time limit.
    if (s_.MaxConnectWait > 0 && seconds > s_.MaxConnectWait) break;
    line_.Idle();
  }
  LogGarbage = false;
  bool connected = false;
  if (ModemResponse == RespConnect) {
    WaitForCarrier();
    ConnectSetup(event);
    if (ConnectBaud > 0) {
      connected = true;
      line_.SnoopActive = s_.ImmerSpannen;
    } else {
      log_.Write(fossil_.FossilLineStatus.carrier_detect ? "<0 Baud>" : "<Kein DCD>");
      ModemHangUpAll();
    }
  } else {
    log_.Write("<Kein CONNECT>");
    ModemHangUpAll();
  }
  // After an auto-answered connect, NoAutoCall (if longer than one character) and then DataMode
  // are sent. ModemCommand escapes first, since CONNECT cleared InCommandMode.
  if (auto_answer && connected && current().NoAutoCall.size() > 1) {
    ModemCommand(current().NoAutoCall, WaitOk);
    ModemCommand(current().DataMode, WaitNone);
  }
  return connected;
}

void Modems::ConnectSetup(std::uint16_t* event) {
  ConnectBaud = 0;
  *event = 0;
  if (!fossil_.FossilLineStatus.carrier_detect) return;
  // Baud and event come from the connect table entry the CONNECT line matched; any other index
  // leaves both at 0.
  if (ConnectIndex >= 1 && ConnectIndex <= kConnectEntries) {
    ConnectBaud = s_.Connect[ConnectIndex].Baud;
    *event = s_.Connect[ConnectIndex].Event;
  }
  SetPortSpeed(ConnectBaud);
  // "CONNECT 14400/ARQ" with ConnectOhneARQ becomes " 14400/ARQ", then " 144/ARQ" (first "00"
  // only), then " 144/", and after stripping it is "144" ("144/2" with ConnectMitPort on modem 2).
  // An empty result becomes "3".
  EraseFirst(&ConnectText, "CONNECT");
  EraseFirst(&ConnectText, "00");
  if (s_.ConnectOhneARQ) EraseFirst(&ConnectText, "ARQ");
  std::string compact;
  for (char c : ConnectText)
    if (c != ' ' && c != '/' && c != '.') compact += c;
  ConnectText = compact.empty() ? "3" : compact;
  if (s_.ConnectMitPort && CurrentModem > 0) ConnectText += "/" + std::to_string(CurrentModem);
}

// Takes a call already up on modem `n`: no AT command is sent, only the driver is opened and the
// state set to online.
void Modems::ModemTakeOver(int n) {
  ConnectBaud = ResetRate;
  ConnectText = Cp("Übernahme auf Modem ") + std::to_string(n);
  line_.CarrierOn = true;
  ModemSelect(n);
  line_.PortInUse = ModemPort();
  if (!fossil_.FossilInit(ModemPort())) RaiseError(83);
  ModemActive = true;
}

void Modems::ModemHangUp() {
  // ISDN rejection goes off on every call, even when nothing else is done.
  isdn_.Off();
  if (!ModemDefined(CurrentModem) || current().ModemState == kModemHungUp || NoModem ||
      !ModemActive)
    return;
  fossil_.FossilStatus(ModemPort());
  // With carrier up, pending output is drained before the line is dropped.
  if (fossil_.FossilLineStatus.carrier_detect) line_.LineWaitSent(true);
  if (s_.UseDtrH) {
    if (s_.GetCallWithDTR) {
      fossil_.FossilSetDtr(ModemPort(), false);
    } else {
      DtrToggle();
    }
  }
  line_.PortInUse = ModemPort();
  // With carrier, the hang-up command is sent before the rate reset (escaping first) and again
  // after it.
  if (fossil_.FossilLineStatus.carrier_detect) ModemCommand(current().Auflegen, WaitAny);
  DtrForCalls(false);
  OnlineClockStop();
  SetPortSpeed(ResetRate);
  ModemCommand(current().Auflegen, WaitAny);
  line_.LinePurgeInput();
  line_.CarrierExpected = false;
  line_.CarrierOn = false;
  line_.CallEnded = true;
  // Marks the modem hung up, so a repeated call returns early.
  current().ModemState = kModemHungUp;
}

// Hangs up the current modem first, then every other defined one not yet hung up, and restores the
// selection.
void Modems::ModemHangUpAll() {
  RingCounter = 0;
  ModemHangUp();
  int was = CurrentModem;
  for (int i = 1; i <= ModemCount; ++i) {
    if (ModemDefined(i) && s_.Modem[i].ModemState != kModemHungUp) {
      ModemSelect(i);
      ModemHangUp();
    }
  }
  ModemSelect(was);
}

void Modems::ModemOffHook() {
  // Does nothing when there is no modem, the modem is inactive or it is already off hook.
  if (NoModem || !ModemActive || current().ModemState == kModemOffHook) return;
  ModemCommand(current().Abheben, WaitAny);
  DtrForCalls(false);
  RingFlag = false;
  current().ModemState = kModemOffHook;
}

void Modems::ModemOffHookOthers() {
  // Only with DualLine: every other defined modem not already off hook is taken off hook, and the
  // selection is restored. ISDN rejection goes on in either case.
  if (DualLine) {
    int was = CurrentModem;
    bool switched = false;
    for (int i = 1; i <= ModemCount; ++i) {
      if (i == was || !ModemDefined(i) || s_.Modem[i].ModemState == kModemOffHook) continue;
      ModemSelect(i);
      ModemOffHook();
      switched = true;
    }
    if (switched) ModemSelect(was);
  }
  isdn_.On();
}

void Modems::ModemOffHookAll() {
  if (CurrentModem >= 1 && CurrentModem <= kMaxModems) ModemOffHook();
  ModemOffHookOthers();
}

bool Modems::ModemRingDetected() {
  line_.PortInUse = ModemPort();
  // With SingleRing, the latched flag is read; otherwise, whether the current response is RING.
  // The flag is cleared in both cases.
  bool ring = s_.SingleRing ? RingFlag : ModemResponse == RespRing;
  RingFlag = false;
  return ring;
}

// ---------------------------------------------------------------------------
// Around the transfer program

void Modems::ModemReleasePort() {
  // Only for modems with DeAktivVorProt. With ModemActive false, ModemCommand and
  // ModemPollResponses leave the line alone while the child program uses it.
  if (!NoModem && current().DeAktivVorProt && ModemActive) {
    line_.LineWaitSent(true);
    fossil_.FossilDeinit(line_.PortInUse);
    ModemActive = false;
  }
}

void Modems::ModemReclaimPort() {
  // ReInitNachProt forces the driver to be opened again even if the port was never released.
  if (current().ReInitNachProt) ModemActive = false;
  // The driver setup matches ModemActivate's, but without ModemInit, so the call stays up.
  if (!NoModem && !ModemActive) {
    std::uint16_t port = line_.PortInUse;
    if (!fossil_.FossilInit(port)) RaiseError(83);
    ModemActive = true;
    fossil_.FossilFlowControl(port, false, true, false, false);
    fossil_.FossilBreakControl(port, false, false);
    fossil_.FossilWatchdog(port, false);
  }
}

int Modems::ModemLineDescriptor() const {
  // Both line queries go by PortInUse, not by the selected modem's port.
  SerialPort* p = fossil_.Port(line_.PortInUse);
  return p == nullptr ? -1 : p->LineDescriptor();
}

std::optional<std::uint64_t> Modems::ModemLineBytesCarried() const {
  SerialPort* p = fossil_.Port(line_.PortInUse);
  return p == nullptr ? std::nullopt : p->LineBytesCarried();
}

// ---------------------------------------------------------------------------
// Status display and stopwatch

void Modems::ModemShowStatus() {
  // Sends the status command without waiting, then reads raw bytes itself and logs each run of
  // printable bytes; any control byte ends a line. Text still unfinished when the loop ends is not
  // logged.
  const std::string& status = current().Status;
  if (status.empty()) return;
  log_.Line();
  log_.Line("ModemStatus: AT " + status + " ->");
  ModemCommand(status, WaitNone);
  line_.LineSetTimeout(10);
  std::uint16_t port = ModemPort();
  std::uint32_t last = TickCount(clock_);
  std::string text;
  while (!line_.LineTimedOut()) {
    fossil_.FossilStatus(port);
    if (fossil_.FossilLineStatus.data_ready) {
      std::uint8_t b = fossil_.FossilReceiveByte(port);
      last = TickCount(clock_);
      if (b >= 32) {
        text += static_cast<char>(b);
      } else if (!text.empty()) {
        log_.Line(text);
        text.clear();
      }
    } else if (TicksSince(clock_, last) > kStatusQuietTicks) {
      break;
    } else {
      line_.Idle();
    }
  }
}

void Modems::OnlineClockStart() { online_clock_start_ = HundredthOfDay(clock_); }

void Modems::OnlineClockStop() {
  // A start of 0 means the clock is not running: Stop without Start leaves OnlineSeconds
  // unchanged.
  if (online_clock_start_ <= 0) return;
  std::int32_t elapsed = HundredthOfDay(clock_) - online_clock_start_;
  // Across midnight, the difference is negative and one day is added. A start at K-1000 and a stop
  // at 500 (K = hundredths per day) give 1500, so 15 s.
  if (elapsed < 0) elapsed += static_cast<std::int32_t>(kHundredthsPerDay);
  OnlineSeconds = static_cast<std::uint16_t>(elapsed / 100);
  online_clock_start_ = 0;
}

// ---------------------------------------------------------------------------
// Monitor lines

int Modems::MonitorLine() const {
  if (ModemCount < 2) return 1;
  std::uint16_t port = ModemPort();
  for (int n = 1; n <= ModemCount; ++n)
    if (s_.Modem[n].X00Port == port) return n;
  return 1;
}

void Modems::MonitorChar(std::uint8_t c, std::uint8_t attribute) {
  if (NoModem) return;
  int l = MonitorLine();
  // Carriage return and line feed are drawn as substitute glyphs, so they do not move the console
  // cursor.
  char shown = c == 13 ? 0x1B : c == 10 ? 0x19 : static_cast<char>(c);
  int& column = monitor_column_[l];
  console_.WriteReservedCell(l, column, shown, attribute);
  // Column 80 wraps to 1 (80 % 80 + 1), and column 5 goes to 6.
  column = column % kScreenColumns + 1;
  console_.WriteReservedCell(l, column, kCursorChar, kAttrCursor);
}

}  // namespace tolvara
