// The modem dialogue: up to three Hayes-type modems on the serial driver ports.
// It sends AT commands and waits for their answers, sorts every line a modem
// sends into a response class, dials, answers, takes over a call the mailbox
// program answered, derives the line speed and a short connect text from the
// CONNECT line, hangs up, takes idle modems off hook, draws the monitor lines and
// keeps MODEM.LOG.
//
// Module state is public where neighbouring modules read it (ConnectBaud,
// ConnectText, OnlineSeconds, DialResponseText, CurrentModem, ModemCount, and the
// line layer's CarrierOn through line()).
//
// The transfer program: ModemReleasePort() leaves the call up and the driver off
// the line; ModemLineDescriptor() is the descriptor to hand to the child as its
// line; ModemReclaimPort() takes the line back afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem/fossil.h"
#include "modem/isdn_reject.h"
#include "modem/line.h"
#include "modem/modem_log.h"
#include "modem/modem_settings.h"
#include "modem/responses.h"
#include "modem/vmodem.h"
#include "netdef/net_keys.h"

namespace tolvara {

class Clock;
class Config;
class Console;
class EndHooks;
class Log;
class SerialPort;
namespace tls {
class Identity;
}  // namespace tls

enum ModemWait { WaitNone = 0, WaitAny = 1, WaitOk = 2 };

// ModemDial results.
enum DialResult { kDialConnected = 0, kDialNoCarrier = 1, kDialBusy = 2, kDialNoDialtone = 3,
                  kDialNoAnswer = 4 };

// The prefix of the environment variable that hands an answered call to this
// process: TOLVARA_VMODEM_LINE<port>=<fd> (port = driver port number).
constexpr const char* kInheritedLineVariable = "TOLVARA_VMODEM_LINE";

class Modems {
 public:
  // Makes the driver of one driver port from its device setting.
  using PortFactory =
      std::function<std::unique_ptr<SerialPort>(std::uint16_t port, const std::string& device)>;

  Modems(Config& config, Log& log, Console& console, Clock& clock);
  ~Modems();
  Modems(const Modems&) = delete;
  Modems& operator=(const Modems&) = delete;

  // The start-up: reads the settings, makes the port drivers (`factory`, or the
  // tty and vmodem drivers by the "Port<n>.Device" settings), reserves the
  // monitor lines, opens MODEM.LOG in `log_dir` (ending in "/") and, when `hooks`
  // is given, registers the end procedure.
  void Start(EndHooks* hooks, const std::string& log_dir, PortFactory factory = {});
  // The end procedure: deactivates the modems, closes MODEM.LOG, ISDN rejection on.
  void End();

  // The net directory, where the box's key (TOLVARA.KEY) and the network's keys
  // (NET-KEYS.TXT) lie; set before Start() for the virtual modems' TLS.
  void SetNetDir(const std::string& dir) { net_dir_ = dir; }

  // Reads "VModem.Nummer." + number and "VModem.Key." + number (before the
  // configuration closes) so that a virtual modem can dial that number, the
  // number of `box`, and check the key of the box that answers. Does nothing
  // without a virtual modem.
  void ReadPhoneBookEntry(const std::string& number, std::uint8_t box = 0);

  // Whether the caller of the current call may be `box` (named `name`): a TLS
  // caller's key must be that box's key, a plain caller must be allowed to call
  // plain. Always true for a box without a key. *why tells why not.
  bool CallerMayBe(std::uint8_t box, const std::string& name, std::string* why);
  // For the log after CONNECT on a keyed box: whether the call runs inside TLS
  // and the far end's key; empty for a box without a key (plain as always).
  std::string CallSecurityText() const;
  // The strangers the virtual modems refused since the last time, one line per
  // address (for the sysop report); the count starts anew.
  std::vector<std::string> TakeStrangerReport();
  // The box's own key (null: its calls run plain).
  const tls::Identity* identity() const { return identity_.get(); }

  void ModemSelect(int n);
  bool ModemDefined(int n) const;
  void ModemActivate(bool with_reset);
  void ModemDeactivate();
  void ModemTakeOver(int n);
  bool ModemAnswer(std::uint16_t* event);
  int ModemDial(const std::string& number);
  void ModemHangUp();
  void ModemHangUpAll();
  void ModemOffHook();
  void ModemOffHookOthers();
  void ModemOffHookAll();
  bool ModemRingDetected();
  void ModemPollResponses();
  void ModemCommand(const std::string& cmd, ModemWait wait);
  void ModemShowStatus();
  void ModemReleasePort();
  void ModemReclaimPort();
  void OnlineClockStart();
  void OnlineClockStop();

  // The line of the port in use for a child program (-1: none).
  int ModemLineDescriptor() const;
  // The bytes that line has carried both ways (none: it keeps no count).
  std::optional<std::uint64_t> ModemLineBytesCarried() const;

  Line& line() { return line_; }
  Fossil& fossil() { return fossil_; }
  IsdnReject& isdn() { return isdn_; }
  ModemSettings& settings() { return s_; }
  ModemRecord& record(int n) { return s_.Modem[n]; }
  ModemRecord& current() { return s_.Modem[CurrentModem]; }
  ModemLogFile& modem_log() { return modem_log_; }
  PhoneBook& phone_book() { return phone_book_; }

  // Module state.
  int ModemCount = 1;
  int CurrentModem = 1;
  bool NoModem = true;
  bool ModemActive = false;
  bool DualLine = false;  // set by the connection settings
  ResponseClass ModemResponse = RespNone;
  std::string LastResponseText;
  std::string DialResponseText;
  std::string LastCommand;
  int ConnectIndex = 0;
  std::string ConnectText;
  std::int32_t ConnectBaud = 1200;
  std::uint16_t RingCounter = 0;
  bool RingFlag = false;
  bool InCommandMode = false;
  bool LogGarbage = false;
  std::uint16_t OnlineSeconds = 0;
  static constexpr std::int32_t ResetRate = 0;

  // Screen line and write column of the monitor line of the current modem.
  int MonitorLine() const;
  int monitor_column(int line) const { return monitor_column_[line]; }

 private:
  bool ClassifyChar(std::uint8_t c);
  void ClearResponses();
  void SendRaw(const std::string& s, bool poll);
  void DtrToggle();
  void SetPortSpeed(std::int32_t bps);
  void DtrForCalls(bool on);
  void ModemInit(bool raise_dtr, bool with_reset);
  void ConnectSetup(std::uint16_t* event);
  void WaitForCarrier();
  void MonitorChar(std::uint8_t c, std::uint8_t attribute);
  std::uint16_t ModemPort() const { return s_.Modem[CurrentModem].X00Port; }
  std::unique_ptr<SerialPort> MakePort(std::uint16_t port, const std::string& device);
  void LoadSecurity();
  bool KnownKey(const std::string& fingerprint) const;
  VModem* CurrentVModem() const;

  Config& config_;
  Log& log_;
  Console& console_;
  Clock& clock_;
  ModemSettings s_;
  std::string net_dir_;
  NetKeys net_keys_;
  std::unique_ptr<tls::Identity> identity_;  // before the ports, which use it
  std::map<std::string, std::string> number_pins_;  // number -> fingerprint (VModem.Key.)
  std::map<std::uint8_t, std::string> box_numbers_;  // box -> the number dialled for it
  IsdnReject isdn_;
  Fossil fossil_;
  Line line_;
  ModemLogFile modem_log_;
  PhoneBook phone_book_;
  bool has_vmodem_ = false;
  ResponseLineBuffer response_line_;
  bool connect_line_ = false;  // the line just completed matched the connect table
  std::int32_t online_clock_start_ = 0;
  int monitor_column_[kMaxModems + 1] = {1, 1, 1, 1};
};

}  // namespace tolvara
