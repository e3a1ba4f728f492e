// The virtual Hayes modem over TCP.
#include "modem/vmodem.h"

#include <cctype>
#include <cstdio>

#include "platform/call_link.h"
#include "platform/clock.h"
#include "platform/tcp_line.h"
#include "platform/tls_line.h"

namespace tolvara {
namespace {

constexpr std::int64_t kRingPeriodMs = 5000;
constexpr std::int64_t kRelistenMs = 1000;
constexpr std::size_t kOutputRoom = 4096;
constexpr std::size_t kMaxCommandLine = 255;
constexpr int kFlushGiveUpMs = 60000;
// A box with a key takes callers at once: it accepts every waiting connection at
// each poll and decides on them itself, so the listen queue only needs room
// for the connections of one poll interval.
constexpr int kSecureBacklog = 128;
// A refused TLS caller gets its alert before the socket closes.
constexpr std::int64_t kRefusalLingerMs = 1000;
// The caller's second flight of a TLS handshake follows ours within a round
// trip: waited for briefly (once per poll), so that a box that polls once a
// second does not add a second to every call.
constexpr int kHandshakeStepWaitMs = 20;
// Strangers from one address are logged once a minute, with a count in between.
constexpr std::int64_t kStrangerLogEveryMs = 60000;
constexpr std::size_t kStrangerKeysKept = 4;

const std::uint8_t kDefaultRegisters[13] = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

// Days since 1 March of year 0, so that times keep counting across midnight.
std::int64_t DayCount(int y, int m, int d) {
  if (m <= 2) { --y; m += 12; }
  return 365LL * y + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + d;
}

int Number(const std::string& s, std::size_t* i, bool* had_digits = nullptr) {
  int v = 0;
  bool any = false;
  while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) {
    if (v < 100000) v = v * 10 + (s[*i] - '0');
    ++*i;
    any = true;
  }
  if (had_digits) *had_digits = any;
  return v;
}

}  // namespace

std::string PhoneBook::Fingerprint(const std::string& number) const {
  auto it = pins_.find(number);
  return it == pins_.end() ? std::string() : it->second;
}

std::string PhoneBook::Lookup(const std::string& number) const {
  auto it = book_.find(number);
  if (it != book_.end()) return it->second;
  if (number.find(':') != std::string::npos) return number;
  return {};
}

bool SplitAddress(const std::string& address, std::string* host, std::uint16_t* port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return false;
  std::string h = address.substr(0, colon);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::size_t i = colon + 1;
  bool digits = false;
  int p = Number(address, &i, &digits);
  if (!digits || i != address.size() || p < 1 || p > 65535) return false;
  *host = h;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

VModem::VModem(Clock& clock, VModemOptions options) : clock_(clock), options_(std::move(options)) {
  std::copy(std::begin(kDefaultRegisters), std::end(kDefaultRegisters), s_);
}

VModem::VModem(Clock& clock, VModemOptions options, int connected_fd)
    : VModem(clock, std::move(options)) {
  inherited_fd_ = connected_fd;
  check_inherited_line_ = true;
  call_ = Call::kConnected;
  mode_ = Mode::kData;
  last_data_ms_ = NowMs();
}

VModem::~VModem() {
  for (Incoming& in : incoming_) DropIncoming(in, false);
  if (link_) link_->Close();
  securing_.reset();
  tcp::Close(dial_fd_);
  tcp::Close(inherited_fd_);
  tcp::Close(listen_fd_);
}

std::int64_t VModem::NowMs() {
  DateTime t = clock_.Now();
  return DayCount(t.year, t.month, t.day) * 86400000LL + t.hour * 3600000LL +
         t.minute * 60000LL + t.second * 1000LL + t.hundredth * 10LL;
}

bool VModem::Init(std::string* error) {
  if (active_) return true;
  // Only a handed-over descriptor is checked. A call of our own whose far end
  // hung up while the transfer program had the line is a lost carrier, which
  // the poll below reports; it is no reason to refuse the port.
  if (check_inherited_line_) {
    if (!tcp::IsConnectedStream(inherited_fd_)) {
      if (error) *error = "vmodem: descriptor " + std::to_string(inherited_fd_) + " is no connected line";
      return false;
    }
    check_inherited_line_ = false;
    if (!SecureInheritedLine()) {
      link_ = std::make_unique<CallLink>(inherited_fd_);
    }
    inherited_fd_ = -1;
  }
  TakeBackLine();
  if (listen_fd_ < 0 && !options_.listen_address.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitAddress(options_.listen_address, &host, &port)) {
      if (error) *error = "vmodem: bad address " + options_.listen_address;
      return false;
    }
    bool want = call_ == Call::kNone && !off_hook_;
    if (want) {
      std::string why;
      listen_fd_ = tcp::Listen(host, port, &why,
                               options_.security.identity ? kSecureBacklog : 16);
      if (listen_fd_ < 0) {
        if (error) *error = "vmodem: " + why;
        return false;
      }
    }
  }
  active_ = true;
  Poll();
  return true;
}

void VModem::Deinit() {
  if (!active_) return;
  FlushOutput(true);
  active_ = false;
}

LineStatus VModem::SetRate(std::int32_t) { return Status(); }

// A TLS line is lent out here, on the way to the child; the next driver call
// takes it back (TakeBackLine).
int VModem::LineDescriptor() const {
  return call_ == Call::kConnected && link_ ? link_->Lend() : -1;
}

std::optional<std::uint64_t> VModem::LineBytesCarried() const {
  if (call_ != Call::kConnected || !link_) return std::nullopt;
  return link_->BytesCarried();
}

void VModem::TakeBackLine() {
  if (link_ && link_->lent()) link_->TakeBack();
}

bool VModem::secure_call() const { return link_ && link_->secure(); }

std::string VModem::peer_fingerprint() const {
  return link_ ? link_->peer_fingerprint() : std::string();
}

std::map<std::string, StrangerCount> VModem::TakeStrangers() {
  std::map<std::string, StrangerCount> out;
  out.swap(strangers_);
  return out;
}

void VModem::LogLine(const std::string& text) {
  if (options_.log) options_.log(text);
}

std::string VModem::StateName() const {
  switch (mode_) {
    case Mode::kDialing: return call_ == Call::kSecuring ? "dialling (TLS)" : "dialling";
    case Mode::kAnswering: return "answering";
    case Mode::kData: return "online";
    case Mode::kCommand: break;
  }
  if (call_ == Call::kConnected) return "online command";
  if (call_ == Call::kRinging) return "ringing";
  return off_hook_ ? "off hook" : "idle";
}

void VModem::Poll() {
  if (!active_) return;
  TakeBackLine();
  PollListener();
  PollCall();
  if (mode_ == Mode::kData && escape_count_ == 3 && NowMs() - last_data_ms_ >= GuardMs()) {
    escape_count_ = 0;
    mode_ = Mode::kCommand;
    Result("OK", 0);
  }
  UpdateListening();
}

void VModem::UpdateListening() {
  bool want = active_ && !options_.listen_address.empty() && !off_hook_ &&
              call_ == Call::kNone && (mode_ == Mode::kCommand || mode_ == Mode::kAnswering);
  if (!want) {
    if (listen_fd_ >= 0) {
      // Callers still queued at the listener hear the line busy, and so do
      // those still in their handshake.
      for (int fd; (fd = tcp::Accept(listen_fd_)) >= 0;) tcp::Reject(fd);
      tcp::Close(listen_fd_);
      listen_fd_ = -1;
    }
    for (Incoming& in : incoming_) DropIncoming(in, true);
    incoming_.clear();
    return;
  }
  if (listen_fd_ >= 0) return;
  std::int64_t now = NowMs();
  if (now < next_listen_try_ms_) return;
  std::string host, why;
  std::uint16_t port = 0;
  if (SplitAddress(options_.listen_address, &host, &port))
    listen_fd_ = tcp::Listen(host, port, &why, options_.security.identity ? kSecureBacklog : 16);
  if (listen_fd_ < 0) next_listen_try_ms_ = now + kRelistenMs;
}

void VModem::PollListener() {
  if (listen_fd_ < 0 || call_ != Call::kNone) return;
  if (options_.security.identity == nullptr) {
    int fd = tcp::Accept(listen_fd_);
    if (fd >= 0) StartRinging(std::make_unique<CallLink>(fd));
    return;
  }
  for (int fd; call_ == Call::kNone && listen_fd_ >= 0 && (fd = tcp::Accept(listen_fd_)) >= 0;)
    AdmitIncoming(fd);
  PollIncoming();
}

// A new connection to a box with a key: it waits for its handshake, within the
// limits. Over the limit of its address it is refused at once; over the limit
// of all, the oldest handshake makes room (it has had the longest time).
void VModem::AdmitIncoming(int fd) {
  const VModemSecurity& sec = options_.security;
  std::string address = tcp::PeerAddress(fd);
  int same = 0;
  for (const Incoming& in : incoming_)
    if (in.address == address && !in.closing) ++same;
  if (same >= sec.max_per_address) {
    tcp::Reject(fd);
    RefuseStranger(address, "", "too many handshakes from this address");
    return;
  }
  if (static_cast<int>(incoming_.size()) >= sec.max_handshakes && !incoming_.empty()) {
    Incoming& oldest = incoming_.front();
    if (!oldest.closing)
      RefuseStranger(oldest.address, oldest.session ? oldest.session->peer_fingerprint() : "",
                     "handshake dropped, too many at once");
    DropIncoming(oldest, false);
    incoming_.erase(incoming_.begin());
  }
  Incoming in;
  in.fd = fd;
  in.address = std::move(address);
  in.deadline_ms = NowMs() + sec.handshake_ms;
  incoming_.push_back(std::move(in));
}

void VModem::PollIncoming() {
  const std::int64_t now = NowMs();
  step_wait_left_ = true;
  std::vector<Incoming> list;
  list.swap(incoming_);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (SettleIncoming(list[i], now)) {
      // The line rings for this one: the others hear busy.
      for (std::size_t j = i + 1; j < list.size(); ++j) DropIncoming(list[j], true);
      return;
    }
    if (list[i].fd >= 0) incoming_.push_back(std::move(list[i]));
  }
}

bool VModem::SettleIncoming(Incoming& in, std::int64_t now) {
  const VModemSecurity& sec = options_.security;
  if (in.closing) {
    if (!tcp::Discard(in.fd) || now >= in.deadline_ms) DropIncoming(in, false);
    return false;
  }
  auto refuse = [&](const std::string& fingerprint, const std::string& why) {
    RefuseStranger(in.address, fingerprint, why);
    // The refusal (a TLS alert) has gone out; what the caller still sends is
    // read and dropped for a moment, so that closing does not reset the line
    // before the caller has read why.
    tcp::EndSending(in.fd);
    in.closing = true;
    in.deadline_ms = now + kRefusalLingerMs;
  };
  if (!in.session) {
    std::uint8_t first = 0;
    long n = tcp::Receive(in.fd, &first, 1, true);
    if (n < 0) {
      RefuseStranger(in.address, "", "hung up before its handshake");
      DropIncoming(in, false);
      return false;
    }
    if (n == 0) {
      if (now >= in.deadline_ms) {
        RefuseStranger(in.address, "", "no handshake within " +
                                          std::to_string(sec.handshake_ms / 1000) + " s");
        DropIncoming(in, false);
      }
      return false;
    }
    if (first != tls::kHandshakeRecord) {
      if (!sec.plain_callers) {
        refuse("", "plain caller refused");
        return false;
      }
      StartRinging(std::make_unique<CallLink>(in.fd));
      in.fd = -1;
      return true;
    }
    in.session = tls::Session::Answer(in.fd, *sec.identity, sec.known_key);
    if (in.session->Handshake() == tls::Session::Step::kPending && step_wait_left_) {
      step_wait_left_ = false;
      tcp::WaitReadable(in.fd, kHandshakeStepWaitMs);
    }
  }
  switch (in.session->Handshake()) {
    case tls::Session::Step::kDone:
      in.fd = -1;
      StartRinging(std::make_unique<CallLink>(std::move(in.session)));
      return true;
    case tls::Session::Step::kFailed: {
      std::string fingerprint = in.session->peer_fingerprint();
      std::string why = in.session->failure();
      in.fd = in.session->Detach();  // its alert has gone out
      in.session.reset();
      refuse(fingerprint, why);
      return false;
    }
    case tls::Session::Step::kPending:
      break;
  }
  if (now >= in.deadline_ms) {
    RefuseStranger(in.address, in.session->peer_fingerprint(),
                   "no handshake within " + std::to_string(sec.handshake_ms / 1000) + " s");
    DropIncoming(in, false);
  }
  return false;
}

void VModem::DropIncoming(Incoming& in, bool hear_busy) {
  if (in.session) {
    in.session->Reject();
    in.session.reset();
  } else if (in.fd >= 0) {
    if (hear_busy) {
      tcp::Reject(in.fd);
    } else {
      tcp::Close(in.fd);
    }
  }
  in.fd = -1;
}

void VModem::RefuseStranger(const std::string& address, const std::string& fingerprint,
                            const std::string& why) {
  StrangerCount& c = strangers_[address];
  ++c.refused;
  if (!fingerprint.empty() && c.fingerprints.size() < kStrangerKeysKept &&
      std::find(c.fingerprints.begin(), c.fingerprints.end(), fingerprint) == c.fingerprints.end())
    c.fingerprints.push_back(fingerprint);
  // One stranger in a loop must not fill the log: an address is logged once a
  // minute, with the refusals in between counted.
  const std::int64_t now = NowMs();
  auto last = stranger_logged_ms_.find(address);
  if (last != stranger_logged_ms_.end() && now - last->second < kStrangerLogEveryMs) {
    ++stranger_unlogged_[address];
    return;
  }
  stranger_logged_ms_[address] = now;
  std::string line = "vmodem: Fremder von " + address;
  if (!fingerprint.empty()) line += " (Schluessel " + fingerprint + ")";
  line += " abgewiesen: " + why;
  int more = stranger_unlogged_[address];
  if (more > 0) line += " (und " + std::to_string(more) + " weitere seit der letzten Meldung)";
  stranger_unlogged_[address] = 0;
  LogLine(line);
}

void VModem::StartRinging(std::unique_ptr<CallLink> link) {
  link_ = std::move(link);
  call_ = Call::kRinging;
  caller_ = Caller::kUnknown;
  request_matched_ = 0;
  data_sent_ = false;
  rings_ = 0;
  next_ring_ms_ = NowMs();
  UpdateListening();  // from now on further callers are refused
  if (mode_ == Mode::kAnswering) Answer();
}

void VModem::PollCall() {
  std::int64_t now = NowMs();
  if (call_ == Call::kRinging) {
    if (!TakeRingingBytes()) {  // the caller gave up before the answer
      HangUp();
      return;
    }
    if (now >= next_ring_ms_ && mode_ == Mode::kCommand) {
      ++rings_;
      Result("RING", 2);
      next_ring_ms_ = now + kRingPeriodMs;
    }
    if (mode_ == Mode::kCommand && s_[0] > 0 && rings_ >= s_[0] && dtr_) Answer();
    return;
  }
  if (call_ == Call::kConnected) {
    CallerSettled();
    FlushOutput(false);
    if (call_ == Call::kConnected && link_->Peek() == tcp::ReadState::kClosed) LoseCarrier();
    return;
  }
  if (call_ == Call::kWaiting) {
    PollAnswer();
    return;
  }
  if (call_ == Call::kSecuring) {
    PollSecuring();
    return;
  }
  if (mode_ == Mode::kDialing) {
    switch (tcp::CheckConnect(dial_fd_)) {
      case tcp::ConnectState::kConnected:
        Connected();
        return;
      case tcp::ConnectState::kRefused:
        HangUp();
        Result("BUSY", 7);
        return;
      case tcp::ConnectState::kUnreachable:
        HangUp();
        Result("NO CARRIER", 3);
        return;
      case tcp::ConnectState::kPending:
        if (now >= deadline_ms_) {
          HangUp();
          Result("NO ANSWER", 8);
        }
        return;
    }
  }
  if (mode_ == Mode::kAnswering && now >= deadline_ms_) {
    mode_ = Mode::kCommand;
    Result("NO CARRIER", 3);
  }
}

LineStatus VModem::SendByte(std::uint8_t b) {
  if (!active_) return Status();
  Poll();
  switch (mode_) {
    case Mode::kData:
      DataChar(b);
      break;
    case Mode::kDialing:
    case Mode::kAnswering:
      // A character from the computer aborts a dial or an answer, as on a modem.
      HangUp();
      Result("NO CARRIER", 3);
      break;
    case Mode::kCommand:
      CommandChar(b);
      break;
  }
  return Status();
}

std::uint8_t VModem::ReceiveByte() {
  while (active_) {
    if (!to_dte_.empty()) {
      std::uint8_t b = to_dte_.front();
      to_dte_.pop_front();
      return b;
    }
    if (LineDataReady()) {
      std::uint8_t b = 0;
      if (link_->ReadByte(&b)) return b;
      LoseCarrier();
      continue;
    }
    Poll();
    if (to_dte_.empty()) clock_.SleepMs(10);
  }
  return 0;
}

LineStatus VModem::Status() {
  Poll();
  LineStatus s;
  s.data_ready = !to_dte_.empty() || LineDataReady();
  s.output_room = out_.size() < kOutputRoom;
  s.output_empty = out_.empty();
  s.carrier_detect = call_ == Call::kConnected;
  return s;
}

void VModem::SetDtr(bool on) {
  bool dropped = dtr_ && !on;
  dtr_ = on;
  if (!active_) return;
  if (dropped && dtr_hangs_up_ && (call_ == Call::kConnected || mode_ == Mode::kDialing)) {
    HangUp();
    Result("NO CARRIER", 3);
  }
  Poll();
}

void VModem::PurgeInput() {
  to_dte_.clear();
  // An unsettled start of the line is a part of the call request, not data.
  if (active_ && mode_ == Mode::kData && call_ == Call::kConnected && CallerSettled())
    link_->Discard();
}

void VModem::CommandChar(std::uint8_t c) {
  if (echo_) to_dte_.push_back(c);
  if (c == s_[3]) {
    std::string line;
    line.swap(line_);
    ExecuteLine(line);
    return;
  }
  if (c == s_[5]) {
    if (!line_.empty()) line_.pop_back();
    return;
  }
  if (c == s_[4]) return;
  if (line_.size() <= kMaxCommandLine) line_ += static_cast<char>(c);
  if (line_.size() == 2 && std::toupper(static_cast<unsigned char>(line_[0])) == 'A' &&
      line_[1] == '/') {
    line_.clear();
    if (!last_line_.empty()) ExecuteLine(last_line_);
  }
}

void VModem::ExecuteLine(const std::string& line) {
  std::size_t p = 0;
  for (; p + 1 < line.size(); ++p) {
    if (std::toupper(static_cast<unsigned char>(line[p])) == 'A' &&
        std::toupper(static_cast<unsigned char>(line[p + 1])) == 'T')
      break;
  }
  if (p + 1 >= line.size()) return;  // no "AT": not a command, no answer
  if (line.size() > kMaxCommandLine) {
    Result("ERROR", 4);
    return;
  }
  last_line_ = line.substr(p);
  std::string unused;
  if (Execute(line.substr(p + 2), &unused)) Result("OK", 0);
}

bool VModem::Execute(const std::string& cmds, std::string*) {
  std::size_t i = 0;
  auto error = [this]() {
    Result("ERROR", 4);
    return false;
  };
  while (i < cmds.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(cmds[i++])));
    switch (c) {
      case ' ':
        break;
      case 'A':
        off_hook_ = false;
        if (call_ == Call::kRinging) {
          Answer();
        } else if (call_ == Call::kConnected) {
          return error();
        } else {
          mode_ = Mode::kAnswering;
          deadline_ms_ = NowMs() + s_[7] * 1000LL;
          UpdateListening();
        }
        return false;
      case 'D':
        Dial(cmds.substr(i));
        return false;
      case 'E':
        echo_ = Number(cmds, &i) != 0;
        break;
      case 'H': {
        int n = Number(cmds, &i);
        if (n > 1) return error();
        // On hook (H0) is where a ringing line already is: the call keeps ringing.
        // Off hook (H1) takes the line and ends it.
        if ((call_ != Call::kNone && !(call_ == Call::kRinging && n == 0)) ||
            mode_ != Mode::kCommand)
          HangUp();
        off_hook_ = n == 1;
        UpdateListening();
        break;
      }
      case 'I':
        Number(cmds, &i);
        Info("Tolvara vmodem");
        break;
      case 'O':
        Number(cmds, &i);
        if (call_ == Call::kConnected) {
          GoOnline(true);
        } else {
          Result("NO CARRIER", 3);
        }
        return false;
      case 'Q':
        quiet_ = Number(cmds, &i) == 1;
        break;
      case 'V':
        verbal_ = Number(cmds, &i) != 0;
        break;
      case 'S': {
        bool digits = false;
        int n = Number(cmds, &i, &digits);
        if (!digits || n >= 100 || i >= cmds.size()) return error();
        if (cmds[i] == '=') {
          ++i;
          int v = Number(cmds, &i);
          if (v > 255) return error();
          s_[n] = static_cast<std::uint8_t>(v);
        } else if (cmds[i] == '?') {
          ++i;
          char buf[8];
          std::snprintf(buf, sizeof buf, "%03d", s_[n]);
          Info(buf);
        } else {
          return error();
        }
        break;
      }
      case 'Z':
        Reset();
        return true;
      case 'B': case 'C': case 'L': case 'M': case 'N': case 'P': case 'T': case 'W':
      case 'X': case 'Y':
        Number(cmds, &i);
        break;
      case '&': {
        if (i >= cmds.size()) return error();
        char l = static_cast<char>(std::toupper(static_cast<unsigned char>(cmds[i++])));
        int n = Number(cmds, &i);
        if (l == 'D') dtr_hangs_up_ = n != 0;
        if (l == 'F') {
          std::copy(std::begin(kDefaultRegisters), std::end(kDefaultRegisters), s_);
          echo_ = verbal_ = dtr_hangs_up_ = true;
          quiet_ = false;
        }
        break;
      }
      case '\\':
      case '%':
        if (i < cmds.size()) ++i;
        Number(cmds, &i);
        break;
      case '+':
        return true;  // extended commands are accepted as they stand
      default:
        return error();
    }
  }
  return true;
}

void VModem::Dial(const std::string& dial_string) {
  std::string number;
  for (char c : dial_string)
    if (c != ' ') number += c;
  if (!number.empty() && (std::toupper(static_cast<unsigned char>(number[0])) == 'T' ||
                          std::toupper(static_cast<unsigned char>(number[0])) == 'P'))
    number.erase(0, 1);
  if (!number.empty() && number.back() == ';') number.pop_back();
  if (call_ == Call::kConnected) {
    Result("ERROR", 4);
    return;
  }
  HangUp();  // a ringing call is dropped
  off_hook_ = false;
  std::string address;
  if (options_.phone_book != nullptr) {
    address = options_.phone_book->Lookup(number);
  } else if (number.find(':') != std::string::npos) {
    address = number;
  }
  std::string host;
  std::uint16_t port = 0;
  if (number.empty() || !SplitAddress(address, &host, &port)) {
    if (!number.empty()) LogLine("vmodem: " + number + ": keine Adresse bekannt");
    Result("NO CARRIER", 3);
    return;
  }
  mode_ = Mode::kDialing;
  dialled_ = number;
  UpdateListening();
  deadline_ms_ = NowMs() + s_[7] * 1000LL;
  tcp::ConnectState st;
  std::string why;
  dial_fd_ = tcp::StartConnect(host, port, &st, &why);
  if (dial_fd_ < 0) {
    st = tcp::ConnectState::kUnreachable;
    LogLine("vmodem: " + number + ": " + why);
  }
  switch (st) {
    case tcp::ConnectState::kConnected:
      Connected();
      break;
    case tcp::ConnectState::kRefused:
      HangUp();
      Result("BUSY", 7);
      break;
    case tcp::ConnectState::kUnreachable:
      HangUp();
      Result("NO CARRIER", 3);
      break;
    case tcp::ConnectState::kPending:
      break;
  }
}

// The dialled connection is made: a number with a pinned key is secured first.
void VModem::Connected() {
  const int fd = dial_fd_;
  dial_fd_ = -1;
  const std::string pin =
      options_.phone_book != nullptr ? options_.phone_book->Fingerprint(dialled_) : std::string();
  if (pin.empty() || options_.security.identity == nullptr) {
    link_ = std::make_unique<CallLink>(fd);
    WaitForAnswer();
    return;
  }
  call_ = Call::kSecuring;
  securing_ = tls::Session::Dial(fd, *options_.security.identity,
                                 [pin](const std::string& fingerprint) { return fingerprint == pin; });
  PollSecuring();
}

void VModem::PollSecuring() {
  switch (securing_->Handshake()) {
    case tls::Session::Step::kDone:
      link_ = std::make_unique<CallLink>(std::move(securing_));
      WaitForAnswer();
      return;
    case tls::Session::Step::kFailed: {
      const bool refused = securing_->refused();
      std::string why = securing_->failure();
      if (refused && !securing_->peer_fingerprint().empty() &&
          why.find("not accepted") != std::string::npos)
        why = "Schluessel " + securing_->peer_fingerprint() + " ist nicht der von " + dialled_;
      DialFailed(why, refused);
      return;
    }
    case tls::Session::Step::kPending:
      if (NowMs() >= deadline_ms_) {
        HangUp();
        Result("NO ANSWER", 8);
      }
      return;
  }
}

// A dialled call that ends before the answer: refused (a key that is not the
// one pinned, a TLS alert from the far end) is NO CARRIER with the reason in
// the log; a connection simply closed means the far line is busy.
void VModem::DialFailed(const std::string& why, bool refused) {
  if (refused) LogLine("vmodem: " + dialled_ + ": " + why);
  HangUp();
  Result(refused ? "NO CARRIER" : "BUSY", refused ? 3 : 7);
}

// A line handed over by the mailbox program to a box with a key: a caller that
// began a TLS handshake (vusk passes those on untouched) is secured here.
// False when the line is plain.
bool VModem::SecureInheritedLine() {
  const VModemSecurity& sec = options_.security;
  if (sec.identity == nullptr) return false;
  std::uint8_t first = 0;
  const std::int64_t until = NowMs() + sec.handshake_ms;
  long n;
  while ((n = tcp::Receive(inherited_fd_, &first, 1, true)) == 0 && NowMs() < until)
    clock_.SleepMs(10);
  if (n <= 0 || first != tls::kHandshakeRecord) return false;
  const std::string address = tcp::PeerAddress(inherited_fd_);
  auto session = tls::Session::Answer(inherited_fd_, *sec.identity, sec.known_key);
  tls::Session::Step step;
  while ((step = session->Handshake()) == tls::Session::Step::kPending && NowMs() < until)
    clock_.SleepMs(10);
  if (step != tls::Session::Step::kDone) {
    RefuseStranger(address, session->peer_fingerprint(),
                   step == tls::Session::Step::kFailed ? session->failure() : "no handshake in time");
    session.reset();
    // No line: the first poll reports the lost carrier.
    link_ = std::make_unique<CallLink>(-1);
    return true;
  }
  link_ = std::make_unique<CallLink>(std::move(session));
  caller_ = Caller::kUnknown;  // its call request comes inside TLS
  request_matched_ = 0;
  return true;
}

void VModem::Answer() {
  if (call_ != Call::kRinging) return;
  TakeRingingBytes();  // what the caller sent before the answer is lost
  call_ = Call::kConnected;
  GoOnline(true);
  if (caller_ == Caller::kModem) {
    SendAnswerTone();
  } else {
    CallerSettled();
  }
}

// While ringing: drops what the caller sends, noting whether it began with the
// call request. False when the caller has hung up.
bool VModem::TakeRingingBytes() {
  std::uint8_t buf[512];
  for (;;) {
    long n = link_->Receive(buf, sizeof buf, false);
    if (n == 0) return true;
    if (n < 0) return false;
    for (long i = 0; i < n && caller_ == Caller::kUnknown; ++i) {
      if (buf[i] != static_cast<std::uint8_t>(tcp::kCallRequest[request_matched_])) {
        caller_ = Caller::kPlain;
      } else if (++request_matched_ == tcp::kCallRequest.size()) {
        caller_ = Caller::kModem;
      }
    }
  }
}

// In an answered call: decides from the first bytes whether the caller is a
// virtual modem waiting for the answer, and sends it. A caller whose request
// comes only after this side sent data has taken that data as the answer, so it
// gets no second one. False while the start of the line is still undecided (a
// part of the request has arrived); those bytes are not data.
bool VModem::CallerSettled() {
  if (call_ != Call::kConnected || caller_ != Caller::kUnknown) return true;
  const std::size_t want = tcp::kCallRequest.size() - request_matched_;
  std::uint8_t buf[32];
  const long n = link_->Receive(buf, want, true);
  if (n < 0) return true;  // hung up: the poll reports the lost carrier
  for (long i = 0; i < n; ++i) {
    if (buf[i] != static_cast<std::uint8_t>(tcp::kCallRequest[request_matched_ + i])) {
      caller_ = Caller::kPlain;
      return true;
    }
  }
  if (static_cast<std::size_t>(n) < want) return false;
  link_->Receive(buf, want, false);
  caller_ = Caller::kModem;
  if (!data_sent_) SendAnswerTone();
  return true;
}

// Tells a dialling virtual modem that its call is answered, ahead of all data.
void VModem::SendAnswerTone() {
  out_.insert(out_.begin(), tcp::kCallAnswer.begin(), tcp::kCallAnswer.end());
  FlushOutput(false);
}

// The dialled connection is made: ask the far modem to answer.
void VModem::WaitForAnswer() {
  call_ = Call::kWaiting;
  caller_ = Caller::kPlain;
  out_.assign(tcp::kCallRequest.begin(), tcp::kCallRequest.end());
  PollAnswer();
}

// Dialling, connection made: CONNECT at the far modem's answer (or the first
// byte of a plain program that answers and speaks first); BUSY when the far
// end ends the connection before answering; NO ANSWER after S7 seconds.
void VModem::PollAnswer() {
  FlushOutput(false);
  if (call_ != Call::kWaiting) return;
  const std::size_t want = tcp::kCallAnswer.size();
  std::uint8_t buf[32];
  const long n = link_->Receive(buf, want, true);
  if (n < 0) {
    DialFailed(link_->failure(), link_->refused());
    return;
  }
  if (n > 0) {
    bool answer = true;
    for (long i = 0; i < n; ++i)
      if (buf[i] != static_cast<std::uint8_t>(tcp::kCallAnswer[i])) answer = false;
    if (!answer || static_cast<std::size_t>(n) == want) {
      if (answer) link_->Receive(buf, want, false);
      call_ = Call::kConnected;
      GoOnline(true);
      return;
    }
  }
  if (NowMs() >= deadline_ms_) {
    HangUp();
    Result("NO ANSWER", 8);
  }
}

// Data from the far end is there for the DTE.
bool VModem::LineDataReady() {
  return active_ && mode_ == Mode::kData && call_ == Call::kConnected && CallerSettled() &&
         link_->Peek() == tcp::ReadState::kData;
}

void VModem::GoOnline(bool report) {
  mode_ = Mode::kData;
  escape_count_ = 0;
  last_data_ms_ = NowMs();
  if (report) ResultText(options_.connect_line, 1);
}

void VModem::HangUp() {
  if (link_) link_->Close();
  link_.reset();
  securing_.reset();
  tcp::Close(dial_fd_);
  dial_fd_ = -1;
  call_ = Call::kNone;
  mode_ = Mode::kCommand;
  out_.clear();
  escape_count_ = 0;
  rings_ = 0;
}

void VModem::LoseCarrier() {
  // A TLS line that failed says why (a damaged record, a key refused late).
  if (link_ && link_->refused()) LogLine("vmodem: " + link_->failure());
  HangUp();
  Result("NO CARRIER", 3);
}

void VModem::Reset() {
  // A reset ends a call in progress, but a call that is still ringing comes from
  // the telephone line and rings on: a caller that rang while the box was starting
  // is answered once the box is ready.
  if (call_ != Call::kRinging || mode_ != Mode::kCommand) HangUp();
  off_hook_ = false;
  std::copy(std::begin(kDefaultRegisters), std::end(kDefaultRegisters), s_);
  std::fill(std::begin(s_) + 13, std::end(s_), 0);
  echo_ = verbal_ = dtr_hangs_up_ = true;
  quiet_ = false;
  UpdateListening();
}

void VModem::Result(const char* verbal, int numeric) { ResultText(verbal, numeric); }

void VModem::ResultText(const std::string& verbal, int numeric) {
  if (quiet_) return;
  std::string text = verbal_ ? "\r\n" + verbal + "\r\n" : std::to_string(numeric) + "\r";
  to_dte_.insert(to_dte_.end(), text.begin(), text.end());
}

void VModem::Info(const std::string& text) {
  std::string t = "\r\n" + text + "\r\n";
  to_dte_.insert(to_dte_.end(), t.begin(), t.end());
}

void VModem::DataChar(std::uint8_t c) {
  std::int64_t now = NowMs();
  std::uint8_t esc = s_[2];
  if (esc <= 127 && c == esc && escape_count_ < 3 &&
      (escape_count_ == 0 ? now - last_data_ms_ >= GuardMs() : now - last_data_ms_ < GuardMs())) {
    ++escape_count_;
  } else {
    escape_count_ = (esc <= 127 && c == esc && now - last_data_ms_ >= GuardMs()) ? 1 : 0;
  }
  last_data_ms_ = now;
  data_sent_ = true;
  out_.push_back(c);
  FlushOutput(false);
}

void VModem::FlushOutput(bool wait) {
  int waited = 0;
  while (!out_.empty() && (call_ == Call::kConnected || call_ == Call::kWaiting)) {
    long n = link_->SendSome(out_.data(), out_.size());
    if (n < 0) {
      if (call_ == Call::kWaiting) {
        HangUp();
        Result("BUSY", 7);
      } else {
        LoseCarrier();
      }
      return;
    }
    out_.erase(out_.begin(), out_.begin() + n);
    if (n > 0) {
      waited = 0;
      continue;
    }
    if (!wait || waited >= kFlushGiveUpMs) return;
    link_->WaitWritable(100);
    waited += 100;
  }
}

}  // namespace tolvara
