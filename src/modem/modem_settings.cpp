// Reading the modem settings, in the order of the request file.
#include "modem/modem_settings.h"

#include "config/config.h"
#include "modem/isdn_reject.h"
#include "platform/serial_tty.h"
#include "support/strings.h"

namespace tolvara {
namespace {

// One command key: its name, its maximum length, its default, and a pointer to the ModemRecord
// string it fills, so a single loop reads all sixteen commands.
struct CommandKey {
  const char* name;
  std::size_t length;
  std::string_view def;
  std::string ModemRecord::*field;
};

// The order of this table is the order in which the keys are read. The CmdMode default of three
// NUL bytes needs its explicit length, because the plain literal would stop at the first NUL and
// give an empty default.
const CommandKey kCommandKeys[] = {
    {"Init1", 80, "", &ModemRecord::Init1},
    {"Init2", 80, "", &ModemRecord::Init2},
    {"Exit", 80, "", &ModemRecord::Exit},
    {"Auflegen", 40, "M1 H", &ModemRecord::Auflegen},
    {"Abheben", 40, "M0 H1", &ModemRecord::Abheben},
    {"Annehmen", 20, "A", &ModemRecord::Annehmen},
    {"NoAutoCall", 20, "S0=0", &ModemRecord::NoAutoCall},
    {"Check", 20, "B", &ModemRecord::Check},
    {"Reset", 20, "Z", &ModemRecord::Reset},
    {"CheckS2", 20, "S2?", &ModemRecord::CheckS2},
    {"SetS2", 20, "S2=0", &ModemRecord::SetS2},
    {"CmdMode", 20, std::string_view("\0\0\0", 3), &ModemRecord::CmdMode},
    {"DataMode", 20, "O", &ModemRecord::DataMode},
    {"DialPre", 40, "DP", &ModemRecord::DialPre},
    {"DialPost", 40, "", &ModemRecord::DialPost},
    {"Status", 20, "", &ModemRecord::Status},
};

// index is a ResponseClass for a response key, or a slot 1..9 of Ignore for an ignore key.
struct ResponseKey {
  const char* name;
  bool ignore;  // an ignore pattern (index) rather than a response class
  int index;
};

const ResponseKey kResponseKeys[] = {
    {"OK", false, RespOk},           {"RING", false, RespRing},
    {"NO_CARRIER", false, RespNoCarrier}, {"ERROR", false, RespError},
    {"NO_DIALTONE", false, RespNoDialtone}, {"BUSY", false, RespBusy},
    {"NO_ANSWER", false, RespNoAnswer},
    {"Ignore1", true, 1}, {"Ignore2", true, 2}, {"Ignore3", true, 3}, {"Ignore4", true, 4},
    {"Ignore5", true, 5}, {"Ignore6", true, 6}, {"Ignore7", true, 7}, {"Ignore8", true, 8},
    {"Ignore9", true, 9},
};

// Example: Prefix(2) gives "Modem2.".
std::string Prefix(int n) { return "Modem" + std::to_string(n) + "."; }

// A per-modem string: the plain key, then with several modems "Modem<n>." + name
// for each modem with the plain value as default.
template <typename Set>
void ReadPerModem(Config& config, int count, const std::string& plain, const std::string& name,
                  std::size_t length, std::string_view def, Set set) {
  // The plain value becomes the default of every per-modem key. Example with two modems:
  // ModemInit1=X and no Modem2.Init1 gives modem 2 the value X as well.
  std::string value = config.ReadString(plain, length, def);
  // With one modem no "Modem<n>." keys are read at all.
  if (count < 2) {
    set(1, value);
    return;
  }
  for (int n = 1; n <= count; ++n) set(n, config.ReadString(Prefix(n) + name, length, value));
}

}  // namespace

std::string DefaultDevice(std::uint16_t port) { return "/dev/ttyS" + std::to_string(port); }

ModemSettings ReadModemSettings(Config& config, IsdnReject& isdn) {
  ModemSettings s;
  config.Section("Modem & Ports");
  // Without a modem the whole block is skipped: ModemPorts stays 1, and only modem 1 gets
  // patterns.
  s.ModemDa = config.ReadBoolean("ModemDa", false);
  // Modem 1 needs patterns even when ModemDa is false, because the response keys below are read
  // for it in either case.
  s.Modem[1].Patterns = DefaultResponsePatterns();
  if (s.ModemDa) {
    std::uint16_t ports = config.ReadWord("ModemPorts", 1);
    // If Fatal returns, reading goes on with one port, so the loops below stay inside the array.
    if (ports < 1 || ports > kMaxModems) {
      config.Fatal("ModemPorts nicht in 1.." + std::to_string(kMaxModems));
      ports = 1;
    }
    s.ModemPorts = ports;
    for (int n = 1; n <= s.ModemPorts; ++n) {
      s.Modem[n].Defined = true;
      s.Modem[n].Patterns = DefaultResponsePatterns();
    }
    // A value above 255 is reported and replaced by the key's default.
    auto read_com = [&](const std::string& key, std::uint16_t def) {
      std::uint16_t v = config.ReadWord(key, def);
      if (v > 255) {
        config.Fatal(key + " nicht in 0..255");
        v = def;
      }
      return v;
    };
    // One modem uses the unprefixed keys ModemPort and ComPort. With several, modem 2, for
    // example, defaults to X00Port 1 and ComPort 2.
    if (s.ModemPorts == 1) {
      s.Modem[1].X00Port = config.ReadWord("ModemPort", 0);
      // Missing keys are disallowed only around these port reads, and allowed again afterwards.
      config.SetMissingAllowed(false);
      s.Modem[1].ComPort = read_com("ComPort", 2);
      config.SetMissingAllowed(true);
    } else {
      config.SetMissingAllowed(false);
      for (int n = 1; n <= s.ModemPorts; ++n) {
        s.Modem[n].X00Port = config.ReadWord(Prefix(n) + "X00Port", static_cast<std::uint16_t>(n - 1));
        s.Modem[n].ComPort = read_com(Prefix(n) + "ComPort", static_cast<std::uint16_t>(n));
      }
      config.SetMissingAllowed(true);
    }
    for (int n = 1; n <= s.ModemPorts; ++n) {
      ModemRecord& m = s.Modem[n];
      m.DeAktivVorProt = config.ReadBoolean(Prefix(n) + "DeAktivVorProt", true);
      m.ReInitNachProt = config.ReadBoolean(Prefix(n) + "ReInitNachProt", true);
      m.RedirectOk = config.ReadBoolean(Prefix(n) + "RedirectOk", true);
      // RedirectOk is forced off, with a message, for ComPort 5 and above.
      if (m.RedirectOk && m.ComPort > 4) {
        config.Message(Prefix(n) + "RedirectOk := FALSE gesetzt, da ComPort > 4");
        m.RedirectOk = false;
      }
      std::uint16_t rings = config.ReadWord(Prefix(n) + "RingCount", 0);
      // Clamped rather than rejected: 15 becomes 10.
      m.RingCount = rings > 10 ? 10 : rings;
    }
    // The driver of each port: a serial device, or a virtual modem.
    for (int n = 1; n <= s.ModemPorts; ++n) {
      ModemRecord& m = s.Modem[n];
      // The key follows the driver port, not the modem number: X00Port 0 reads Port0.Device with
      // the default /dev/ttyS0. Modems sharing an X00Port therefore share the device and the baud
      // rate.
      m.Device = config.ReadString("Port" + std::to_string(m.X00Port) + ".Device", 255,
                                   DefaultDevice(m.X00Port));
      // The rate a serial device is locked at: the program never sets one with
      // FixedBaudRate, and a freshly opened device may run at anything.
      const std::string baud_key = "Port" + std::to_string(m.X00Port) + ".Baud";
      m.LockedBaud = config.ReadLongInt(baud_key, 38400);
      // 0 is kept as it stands. Any other rate that LockedRateSupported rejects becomes 38400.
      if (m.LockedBaud != 0 && !LockedRateSupported(m.LockedBaud)) {
        config.Message(baud_key + " " + std::to_string(m.LockedBaud) +
                       " gibt es nicht, 38400 gesetzt");
        m.LockedBaud = 38400;
      }
    }
    s.VModemConnect = config.ReadString("VModemConnect", 80, "CONNECT 38400");
    s.VModemKey = config.ReadString("VModemKey", 255, "");
    s.VModemPlainBoxes = config.ReadString("VModemPlainBoxes", 255, "");
    s.VModemHandshakeSeconds = config.ReadWord("VModemHandshakeSeconds", 5);
    // Out-of-range values fall back to the default silently: 0 or 61 seconds become 5. Handshakes
    // per address have only a lower bound.
    if (s.VModemHandshakeSeconds < 1 || s.VModemHandshakeSeconds > 60) s.VModemHandshakeSeconds = 5;
    s.VModemHandshakes = config.ReadWord("VModemHandshakes", 32);
    if (s.VModemHandshakes < 1 || s.VModemHandshakes > 1000) s.VModemHandshakes = 32;
    s.VModemHandshakesPerAddress = config.ReadWord("VModemHandshakesPerAddress", 4);
    if (s.VModemHandshakesPerAddress < 1) s.VModemHandshakesPerAddress = 4;
    // The plain key adds "Modem" to the name (ModemInit1), and the per-modem key adds the prefix
    // (Modem2.Init1).
    for (const CommandKey& k : kCommandKeys) {
      ReadPerModem(config, s.ModemPorts, std::string("Modem") + k.name, k.name, k.length, k.def,
                   [&](int n, const std::string& v) { s.Modem[n].*k.field = v; });
    }
    s.ModemPortWakeup = config.ReadBoolean("ModemPortWakeup", false);
    s.MaxConnectWait = config.ReadWord("MaxConnectWait", 60);
    s.GetCallWithDTR = config.ReadBoolean("GetCallWithDTR", false);
    s.WaitforDCDafterConnect = config.ReadWord("WaitforDCDafterConnect", 5);
    s.RingAllowedSec = config.ReadWord("RingAllowedSec", 5);

    config.Section("Connect-Strings");
    ConnectTable defaults = DefaultConnectTable();
    // All 40 entries are read. Only entries 1..3 have built-in defaults; the rest default to an
    // empty pattern and baud 0.
    for (int n = 1; n <= kConnectEntries; ++n) {
      std::string num = std::to_string(n);
      ConnectEntry& e = s.Connect[n];
      e.Pattern = config.ReadString("ConnectString" + num, 30, defaults[n].Pattern);
      e.Baud = config.ReadLongInt("ConnectBaud" + num, defaults[n].Baud);
      e.Event = config.ReadWord("ConnectEvent" + num, 0);
    }
    // The event check starts at entry 4, so entries 1..3 keep any event read. Any other nonzero
    // event outside 50..79 becomes 0.
    for (int n = 4; n <= kConnectEntries; ++n) {
      ConnectEntry& e = s.Connect[n];
      if (e.Event != 0 && (e.Event < 50 || e.Event > 79)) {
        config.Message("illegaler ConnectEvent");
        e.Event = 0;
      }
    }
    for (int n = 1; n <= kConnectEntries; ++n) {
      ConnectEntry& e = s.Connect[n];
      // Pattern and baud must be given together. Example: a pattern with baud 0 clears the whole
      // entry, including its event.
      if (e.Pattern.empty() != (e.Baud == 0)) {
        config.Message("ConnectString" + std::to_string(n) + " und -Baud gemeinsam angeben!");
        e = ConnectEntry{};
      }
    }
    s.UseDtrC = config.ReadBoolean("UseDtrC", false);
    s.UseDtrH = config.ReadBoolean("UseDtrH", true);
    s.DtrDelay = config.ReadWord("DtrDelay", 300);
    s.DisconnectWait = config.ReadWord("DisconnectWait", 3);
    s.FixedBaudRate = config.ReadBoolean("FixedBaudRate", true);
    s.SingleRing = config.ReadBoolean("SingleRing", false);
    s.CRbeforeAT = config.ReadBoolean("CRbeforeAT", true);
  }
  // These keys are read whether or not a modem is present.
  s.ModemLog = config.ReadBoolean("ModemLog", false);
  // No execution trace on this platform, so TraceWithTimer is not read.
  s.WaitWithATA = config.ReadWord("WaitWithATA", 0);
  s.WatchDog = config.ReadBoolean("WatchDog", false);
  s.ImmerSpannen = config.ReadBoolean("ImmerSpannen", false);
  s.XonPause = config.ReadWord("XonPause", 200);

  config.Section("Modem-Antworten");
  s.ConnectOhneARQ = config.ReadBoolean("ConnectOhneARQ", false);
  s.ConnectMitPort = config.ReadBoolean("ConnectMitPort", false);
  s.LogIgnored = config.ReadBoolean("LogIgnored", false);
  // Without a modem, only modem 1 gets configured response patterns.
  int count = s.ModemDa ? s.ModemPorts : 1;
  ResponsePatternSet defaults = DefaultResponsePatterns();
  for (const ResponseKey& k : kResponseKeys) {
    std::string name = std::string("Response_") + k.name;
    // Ignore keys 5..9 default to empty, which ClassifyLine skips.
    const std::string& def = k.ignore ? defaults.Ignore[k.index] : defaults.Response[k.index];
    // The same name serves as the plain key and as the suffix, for example Response_OK and
    // Modem2.Response_OK, each cut to 15 characters.
    ReadPerModem(config, count, name, name, 15, def, [&](int n, const std::string& v) {
      if (k.ignore) {
        s.Modem[n].Patterns.Ignore[k.index] = v;
      } else {
        s.Modem[n].Patterns.Response[k.index] = v;
      }
    });
  }
  // This runs for all three records, defined or not, so no key can change the fixed patterns.
  for (int n = 1; n <= kMaxModems; ++n) SetFixedResponsePatterns(&s.Modem[n].Patterns);

  config.Section("ISDN-Rufablehnung");
  // The ISDN rejection is switched off first, so it stays off unless every check below passes.
  isdn.OffAtStartUp();
  s.ISDNCallReject = config.ReadBoolean("ISDNCallReject", false);
  s.ISDNCallRejectEAZs = config.ReadString("ISDNCallRejectEAZs", 10, "");
  bool enabled = s.ISDNCallReject;
  // A single non-digit drops the whole EAZ list, which then disables the rejection below.
  if (!AllDigits(s.ISDNCallRejectEAZs)) {
    config.Message("ISDNCallRejectEAZs darf nur Ziffern enthalten!");
    s.ISDNCallRejectEAZs.clear();
  }
  if (s.ISDNCallRejectEAZs.empty()) enabled = false;
  std::uint16_t mask = 0;
  // Each digit sets its bit. Example: "19" gives 0x0202 (bits 1 and 9).
  for (char c : s.ISDNCallRejectEAZs) mask |= static_cast<std::uint16_t>(1u << (c - '0'));
  isdn.EazMask = mask;
  // The mask stays set even when the rejection ends up disabled.
  if (enabled && !isdn.Installed()) {
    config.Message("REJECTIT nicht installiert! Rufablehnung abgeschaltet.");
    enabled = false;
  }
  // s.ISDNCallReject keeps the configured value, while isdn.Enabled holds the effective one.
  isdn.Enabled = enabled;
  return s;
}

}  // namespace tolvara
