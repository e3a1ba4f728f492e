// The virtual Hayes modem: a serial driver whose "modem" lives inside the process
// and whose telephone line is a TCP connection.
//
// Command mode understands what the program sends to a real modem: several
// commands on one "AT" line, echo (E), verbal or numeric results (V, Q), the
// S registers (S0 auto-answer rings, S2 escape character, S7 seconds to wait for
// an answer, S12 escape guard time in 1/50 s, ...), D (dial through the phone
// book or as host:port), A, H/H0 (on hook), H1 (off hook: callers get BUSY), O,
// Z, M, L, X, I, &-commands. In a call every byte goes to the far end unchanged;
// the escape (three S2 characters with the guard time before and after) returns
// to command mode with OK while the call stays up; ATO goes back online.
//
// The line: while on hook and free the modem listens on its address; an incoming
// connection rings ("RING" now and every 5 s) until it is answered (ATA, or
// auto-answer after S0 rings while DTR is high), the caller gives up or the modem
// goes off hook (H1, D); a reset (Z), H0 and a DTR drop leave it ringing. Bytes that
// arrive before the answer are dropped, as on a telephone line. While ringing, in
// a call, dialling or off hook it does not listen, so a caller's connection is
// refused: that caller's modem reports BUSY. Dialling sends the call request
// (tcp_line.h) once the connection is made and reports CONNECT only when the far
// modem answers; BUSY when the far end refuses the connection or ends it before
// answering, NO CARRIER when it cannot be reached, NO ANSWER when no answer comes
// within S7 seconds. The far end hanging up gives "NO CARRIER" and carrier off;
// DTR dropped in a call hangs up.
//
// With a key of its own (VModemSecurity) every call runs inside TLS 1.3
// (platform/tls_line.h), the call request and answer included: a dialled number
// with a pinned key is called with TLS and the far end must show that key; an
// incoming connection first gets a few seconds for its TLS handshake, while the
// modem goes on listening, and rings only once it showed a key of the network.
// Strangers (no handshake, a key nobody knows, a plain caller where none may
// call) take no line; they are logged and counted (docs/tls.md).
//
// Everything happens inside the driver calls: there is no thread, and after
// Deinit() the modem does not touch the line at all (serial_port.h). A TLS line
// lent to the transfer program is carried by a relay thread (tls_relay.h) until
// the next driver call takes it back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace tolvara {

class CallLink;
class Clock;
namespace tls {
class Identity;
class Session;
}  // namespace tls

// Telephone numbers of the virtual modems: number -> "host:port", and the key
// (fingerprint) the box at a number must show.
class PhoneBook {
 public:
  void Add(const std::string& number, const std::string& address) { book_[number] = address; }
  void Pin(const std::string& number, const std::string& fingerprint) { pins_[number] = fingerprint; }
  // The address of a number; a number holding ":" is an address itself. Empty
  // when the number is unknown.
  std::string Lookup(const std::string& number) const;
  // The pinned key of a number; empty: the number is called plain.
  std::string Fingerprint(const std::string& number) const;

 private:
  std::map<std::string, std::string> book_;
  std::map<std::string, std::string> pins_;
};

// The modem's TLS: its own key and what it lets in (docs/tls.md).
struct VModemSecurity {
  const tls::Identity* identity = nullptr;  // not owned; null: every call plain
  // A caller's key belongs to a box of the network.
  std::function<bool(const std::string& fingerprint)> known_key;
  bool plain_callers = false;  // with a key: plain callers ring too (for boxes not yet keyed)
  int handshake_ms = 5000;     // an incoming connection's time to show its key
  int max_handshakes = 32;     // connections in their handshake at one time
  int max_per_address = 4;     // of those, from one address
};

// Strangers refused from one address since the count was last taken.
struct StrangerCount {
  int refused = 0;
  std::vector<std::string> fingerprints;  // the keys they showed (a few)
};

// Splits "host:port" (the last ":" separates). False for a malformed address.
bool SplitAddress(const std::string& address, std::string* host, std::uint16_t* port);

struct VModemOptions {
  std::string listen_address;              // "host:port"; empty: never listens
  std::string connect_line = "CONNECT 38400";  // reported for every connected call
  const PhoneBook* phone_book = nullptr;   // not owned; may be null
  VModemSecurity security;
  // Lines for the box's log: why a call failed, strangers refused.
  std::function<void(const std::string&)> log;
};

class VModem : public SerialPort {
 public:
  // A modem with no call. It starts to listen at the first Init().
  VModem(Clock& clock, VModemOptions options);
  // A modem taking over a call that another process answered: `connected_fd` is
  // the inherited, connected line. The modem starts online (in data mode, carrier
  // on) without reporting CONNECT; after the call it listens as usual.
  VModem(Clock& clock, VModemOptions options, int connected_fd);
  ~VModem() override;
  VModem(const VModem&) = delete;
  VModem& operator=(const VModem&) = delete;

  bool Init(std::string* error) override;
  void Deinit() override;
  LineStatus SetRate(std::int32_t bps) override;
  LineStatus SendByte(std::uint8_t b) override;
  std::uint8_t ReceiveByte() override;
  LineStatus Status() override;
  void SetDtr(bool on) override;
  void PurgeInput() override;
  void FlowControl(bool, bool, bool, bool) override {}
  std::uint16_t BreakControl(bool, bool) override { return 0; }
  void Watchdog(bool) override {}
  int LineDescriptor() const override;
  std::optional<std::uint64_t> LineBytesCarried() const override;

  // For tests and the monitor: the state in words ("idle", "ringing", ...).
  std::string StateName() const;
  bool listening() const { return listen_fd_ >= 0; }

  // The current call: whether it runs inside TLS, and the far end's key.
  bool secure_call() const;
  std::string peer_fingerprint() const;
  // The strangers refused since the last time, by address; the count starts anew.
  std::map<std::string, StrangerCount> TakeStrangers();

 private:
  enum class Mode { kCommand, kDialing, kAnswering, kData };
  // kSecuring: a dialled connection is made, its TLS handshake runs.
  // kWaiting: a dialled connection is made, the far modem has not answered yet.
  enum class Call { kNone, kRinging, kSecuring, kWaiting, kConnected };
  // An incoming connection that has not shown a key yet.
  struct Incoming {
    int fd = -1;
    std::string address;
    std::unique_ptr<tls::Session> session;  // from its first byte on (a TLS caller)
    std::int64_t deadline_ms = 0;
    bool closing = false;  // refused: the refusal goes out before the socket closes
  };
  // The answering side's caller: a virtual modem sent the call request, a plain
  // program did not, or it is not known yet (nothing has arrived).
  enum class Caller { kUnknown, kModem, kPlain };

  void Poll();
  void PollListener();
  void AdmitIncoming(int fd);
  void PollIncoming();
  // Decides on one incoming connection; true when it became the ringing call.
  bool SettleIncoming(Incoming& in, std::int64_t now);
  void DropIncoming(Incoming& in, bool hear_busy);
  void RefuseStranger(const std::string& address, const std::string& fingerprint,
                      const std::string& why);
  void StartRinging(std::unique_ptr<CallLink> link);
  void Connected();
  void PollSecuring();
  void DialFailed(const std::string& why, bool refused);
  void LogLine(const std::string& text);
  void TakeBackLine();
  bool SecureInheritedLine();
  void PollCall();
  void UpdateListening();
  void CommandChar(std::uint8_t c);
  void DataChar(std::uint8_t c);
  void ExecuteLine(const std::string& line);
  // Runs the commands after "AT"; false when the line ended with a result of its
  // own (A, D, O) or an error, so no OK follows.
  bool Execute(const std::string& cmds, std::string* error_out);
  void Dial(const std::string& dial_string);
  void Answer();
  bool TakeRingingBytes();
  bool CallerSettled();
  void SendAnswerTone();
  void WaitForAnswer();
  void PollAnswer();
  bool LineDataReady();
  void GoOnline(bool report);
  void HangUp();
  void LoseCarrier();
  void Reset();
  void Result(const char* verbal, int numeric);
  void ResultText(const std::string& verbal, int numeric);
  void Info(const std::string& text);
  void FlushOutput(bool wait);
  std::int64_t NowMs();
  std::int64_t GuardMs() const { return static_cast<std::int64_t>(s_[12]) * 20; }

  Clock& clock_;
  VModemOptions options_;
  bool active_ = false;
  bool dtr_ = true;
  bool off_hook_ = false;
  Mode mode_ = Mode::kCommand;
  Call call_ = Call::kNone;
  std::unique_ptr<CallLink> link_;    // the line of the call (ringing, waiting, connected)
  int dial_fd_ = -1;                  // a dialled connection being made
  std::unique_ptr<tls::Session> securing_;  // its TLS handshake
  std::string dialled_;               // the number being dialled
  std::vector<Incoming> incoming_;
  bool step_wait_left_ = false;       // this poll may still wait for a handshake step
  std::map<std::string, StrangerCount> strangers_;
  std::map<std::string, std::int64_t> stranger_logged_ms_;  // when an address was last logged
  std::map<std::string, int> stranger_unlogged_;  // refusals not logged since
  Caller caller_ = Caller::kPlain;
  std::size_t request_matched_ = 0;  // bytes of the call request seen so far
  bool data_sent_ = false;           // the DTE has sent data in this call
  bool check_inherited_line_ = false;  // the first Init checks a handed-over line
  int inherited_fd_ = -1;              // that line until then
  int listen_fd_ = -1;
  std::int64_t next_listen_try_ms_ = 0;
  std::int64_t deadline_ms_ = 0;     // dialling / answering give up at this time
  std::int64_t next_ring_ms_ = 0;
  int rings_ = 0;
  std::uint8_t s_[100] = {};
  bool echo_ = true;
  bool verbal_ = true;
  bool quiet_ = false;
  bool dtr_hangs_up_ = true;
  std::string line_;                 // command line being typed
  std::string last_line_;            // for A/
  std::deque<std::uint8_t> to_dte_;  // echo and result codes
  std::vector<std::uint8_t> out_;    // line bytes the socket did not take yet
  int escape_count_ = 0;
  std::int64_t last_data_ms_ = 0;
};

}  // namespace tolvara
