// The modem settings: every key the modem unit reads, in the order it reads them
// (which is the order of the request file), with their checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "modem/responses.h"

namespace tolvara {

class Config;
class IsdnReject;

constexpr int kMaxModems = 3;

// One modem (ports, commands, response patterns). Strings are CP437, cut to the
// lengths of their keys.
struct ModemRecord {
  bool Defined = false;
  std::uint8_t ModemState = 0;  // 0 ready, 1 hung up, 2 off hook, 3 in a call
  std::uint16_t X00Port = 0;    // driver port number
  std::uint16_t ComPort = 0;    // COM number for the transfer batch file
  std::string Init1, Init2, Exit;
  std::string DialPre, DialPost;
  std::string Auflegen, Abheben;
  std::string Annehmen, Check, Reset, CmdMode, DataMode, CheckS2, SetS2, Status, NoAutoCall;
  bool DeAktivVorProt = false;
  bool ReInitNachProt = false;
  bool RedirectOk = false;
  ResponsePatternSet Patterns;
  std::uint16_t RingCount = 0;  // at most 10
  std::string Device;           // the serial device or "vmodem:host:port"
  std::int32_t LockedBaud = 38400;  // rate of a tty port with FixedBaudRate (0: as it is)
};

enum ModemState : std::uint8_t {
  kModemReady = 0,
  kModemHungUp = 1,
  kModemOffHook = 2,
  kModemInCall = 3,
};

struct ModemSettings {
  bool ModemDa = false;
  int ModemPorts = 1;  // ModemCount, 1..3
  std::array<ModemRecord, kMaxModems + 1> Modem;  // index 1..3
  std::string VModemConnect = "CONNECT 38400";
  // The line over the internet (docs/tls.md): the box's key file ("" = TOLVARA.KEY
  // in the net directory), the boxes that may still call without TLS, and the
  // limits on callers in their TLS handshake.
  std::string VModemKey;
  std::string VModemPlainBoxes;
  std::uint16_t VModemHandshakeSeconds = 5;
  std::uint16_t VModemHandshakes = 32;
  std::uint16_t VModemHandshakesPerAddress = 4;
  bool ModemPortWakeup = false;
  std::uint16_t MaxConnectWait = 60;
  bool GetCallWithDTR = false;
  std::uint16_t WaitforDCDafterConnect = 5;
  std::uint16_t RingAllowedSec = 5;
  ConnectTable Connect = DefaultConnectTable();
  bool UseDtrC = false;
  bool UseDtrH = true;
  std::uint16_t DtrDelay = 300;
  std::uint16_t DisconnectWait = 3;
  bool FixedBaudRate = true;
  bool SingleRing = false;
  bool CRbeforeAT = true;
  bool ModemLog = false;
  std::uint16_t WaitWithATA = 0;
  bool WatchDog = false;
  bool ImmerSpannen = false;
  std::uint16_t XonPause = 200;
  bool ConnectOhneARQ = false;
  bool ConnectMitPort = false;
  bool LogIgnored = false;
  bool ISDNCallReject = false;
  std::string ISDNCallRejectEAZs;
};

// Reads the keys of the sections "Modem & Ports", "Connect-Strings",
// "Modem-Antworten" and "ISDN-Rufablehnung", reports bad values through the
// configuration messages, and sets up `isdn` (first Off(), then its settings).
ModemSettings ReadModemSettings(Config& config, IsdnReject& isdn);

// The default serial device of a driver port: /dev/ttyS<n>.
std::string DefaultDevice(std::uint16_t port);

}  // namespace tolvara
