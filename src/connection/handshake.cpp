// The handshake on both ends of a connection.
#include "connection/handshake.h"

#include <algorithm>
#include <vector>

#include "connection/clock_sync.h"
#include "connection/handshake_init.h"
#include "driver/version.h"
#include "log/log.h"
#include "modem/line.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {
namespace {

// The caller needs five CRs in a row while the called side sends ten per attempt, so a few bytes
// lost to noise can still leave a run of five.
constexpr int kCrsWanted = 5;
constexpr int kCrsSent = 10;
constexpr int kCrPhaseSeconds = 15;
constexpr int kHandoverSeconds = 20;
constexpr int kInitPhaseSeconds = 10;
// The called side sends its CRs and reads an init at most this many times.
constexpr int kCalledAttempts = 7;
constexpr std::uint32_t kCallerSettleMs = 500;
constexpr std::uint32_t kCalledSettleMs = 2000;
constexpr std::uint32_t kCalledReadPauseMs = 1000;
constexpr std::size_t kJunkTextMax = 50;
constexpr std::size_t kJunkTextKeep = 41;
constexpr std::size_t kJunkTextDrop = 10;
// This is the floor for warte_auf_packen that SetSettings applies.
constexpr std::uint16_t kMinWaitForPacking = 5;
// About a second of silence ends the wait for the rest of an init block.
constexpr std::uint32_t kInitByteWaitTicks = 18;

}  // namespace

Handshake::Handshake(Line& line, Clock& clock, Log& log, Console& console, SysopReport& report,
                     const NetDefinition& net, const CallSettings& calls,
                     ConnectionBlocks& blocks, ClockSync& clock_sync)
    : line_(line),
      clock_(clock),
      log_(log),
      console_(console),
      report_(report),
      net_(net),
      calls_(calls),
      blocks_(blocks),
      clock_sync_(clock_sync) {}

void Handshake::SetSettings(const HandshakeSettings& settings) {
  settings_ = settings;
  // A setting below the floor is raised to it; for example, 3 becomes 5.
  settings_.warte_auf_packen = std::max(settings_.warte_auf_packen, kMinWaitForPacking);
}

bool Handshake::Carrier() {
  // The carrier flag is refreshed by a poll before it is read.
  line_.CarrierPoll(false);
  return line_.CarrierOn;
}

void Handshake::SendCrs(int count) { line_.LineSendText(std::string(count, '\r')); }

// Box 0, or a box whose link number is below 1, has no password. The empty static string then
// compares equal only to an empty received password.
const std::string& Handshake::LinkPasswordOf(std::uint8_t box) const {
  static const std::string kNone;
  if (box == 0) return kNone;
  const int link = net_.BoxTable(box).link_nr;
  return link >= 1 ? calls_.link_password(link) : kNone;
}

std::string Handshake::TailFor(std::uint8_t peer, std::uint16_t pack_time,
                               bool announce_pack_time) const {
  return InitTail(pack_time, announce_pack_time, LinkPasswordOf(peer));
}

void Handshake::SendInit(std::string_view tail) {
  log_.Line("Init-Sequenz");
  const std::uint8_t own = net_.OwnBox();
  // The block is sent twice, and ReadInit sizes its read for the block and its copy.
  const std::string block = BuildInitBlock(InitIdentity(net_.BoxTable(own).name, own),
                                           kVersionBytes[0], kVersionBytes[1], tail);
  line_.LineSendText(block);
  line_.LineSendText(block);
}

bool Handshake::WaitForInitByte() {
  const std::uint32_t start = TickCount(clock_);
  while (!line_.LineByteReady()) {
    // 18 ticks is the roughly one-second wait. A lost carrier ends the wait at once.
    if (!line_.CarrierOn || TicksSince(clock_, start) >= kInitByteWaitTicks) return false;
    line_.Idle();
  }
  return true;
}

bool Handshake::ReadInit(std::uint8_t* peer) {
  InitScanCallbacks callbacks;
  // An identity counts only for a box number up to BoxCount whose table entry has a name.
  callbacks.find_box = [this](std::string_view identity) {
    return InitIdentityBox(
        identity, [this](std::string_view name) { return net_.FindBox(name); },
        [this](int box) { return box <= net_.BoxCount() && !net_.BoxTable(box).name.empty(); });
  };

  // Bytes in front of the first marker (the rest of the called side's carriage
  // returns, line noise) are read past: only the length byte before a marker is
  // kept, so the block and its copy always fit into the read. A block that has
  // begun is waited for a little, as a slow line delivers it in pieces and the
  // peer sends it only once.
  InitScanCallbacks quiet;
  // The quiet copy has no crc_error or unknown_box handlers, so the checks made while reading log
  // nothing and purge nothing.
  quiet.find_box = callbacks.find_box;
  std::vector<std::uint8_t> data;
  std::size_t junk = 0;
  bool marker_seen = false;
  for (;;) {
    // Before a marker the read stops after kInitJunkMax dropped bytes; after a marker it stops at
    // kInitReadMax bytes.
    if (marker_seen ? data.size() >= kInitReadMax : junk >= kInitJunkMax) break;
    if (!line_.LineByteReady()) {
      // Reading stops on a lost carrier, when the bytes no longer look like an unfinished block,
      // or when a good block can already be found. Otherwise it waits about a second for more.
      if (!line_.CarrierOn || !InitReadUnfinished(data) || ScanInitBlocks(data, quiet))
        break;
      if (!WaitForInitByte()) break;
    }
    // A lost carrier ends the read at once: what the modem says then ("NO
    // CARRIER") is no init, and every byte of it would cost a carrier poll.
    if (!line_.CarrierOn) break;
    data.push_back(line_.LineReadByte());
    if (marker_seen) continue;
    marker_seen = data.size() >= kInitMarker.size() &&
                  std::equal(kInitMarker.begin(), kInitMarker.end(),
                             data.end() - static_cast<std::ptrdiff_t>(kInitMarker.size()),
                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    // Before a marker, data keeps at most the marker length plus one byte. With a marker of n
    // bytes, byte n+2 pushes out the oldest byte, which counts as junk.
    if (!marker_seen && data.size() > kInitMarker.size() + 1) {
      data.erase(data.begin());
      ++junk;
    }
  }
  if (!line_.CarrierOn) {
    log_.Write("!Carrier wech!");
    return false;
  }
  // Leftover input, such as a repeated init, is purged so that it does not start the next read.
  line_.LinePurgeInput();

  callbacks.crc_error = [this](std::uint16_t received, std::uint16_t computed) {
    log_.Line("SeineCrc " + std::to_string(received) + " <> MeineCrc " + std::to_string(computed));
  };
  callbacks.unknown_box = [this](std::string_view identity) {
    log_.Write("VUSK " + Visible(identity) + " ?");
    line_.LinePurgeInput();
  };
  // This second scan of the same bytes runs with the logging callbacks; an unknown box also purges
  // the input.
  std::optional<InitScanResult> found = ScanInitBlocks(data, callbacks);
  if (!found) return false;
  PeerVersionText = found->version_text;
  PeerPackTime = found->pack_time;
  PeerPassword = found->password;
  *peer = found->box;

  // The passwords must match exactly, so a link without a password accepts only an empty received
  // one.
  if (LinkPasswordOf(found->box) == PeerPassword) return true;
  // The received text is never shown: only that it did not match, and its length.
  // The peer repeats its init, so the sysop hears of it once per connection.
  if (password_reported_) return false;
  // The flag is reset at the start of each handshake.
  password_reported_ = true;
  report_.ReportLine("Password" + net_.BoxName(found->box) + " stimmt nicht (empfangen: " +
                     std::to_string(PeerPassword.size()) + " Zeichen)");
  return false;
}

void Handshake::LogPeer(std::uint8_t peer) {
  std::string text = "Verbindung mit VUSK " + net_.BoxName(peer);
  if (!PeerVersionText.empty()) text += ", Tolvara Version " + Visible(PeerVersionText);
  if (!LinkPasswordOf(peer).empty()) text += Cp(", Password geprüft");
  log_.Line(text);
}

Handshake::CrWait Handshake::WaitForCrs(bool handover, int* junk) {
  int count = 0;
  std::string text;
  bool handed_over = false;
  while (count < kCrsWanted) {
    if (!Carrier()) return CrWait::kCarrier;
    if (line_.LineTimedOut()) return CrWait::kTimeout;
    if (!line_.LineByteReady()) {
      line_.Idle();
      continue;
    }
    // Characters are upper-cased, so the markers are found in either case. Any other character
    // breaks the run of CRs and counts as junk.
    const char c = UpCaseChar(static_cast<char>(line_.LineReadByte()));
    if (c == '\r') {
      ++count;
      log_.Write("CR");
      continue;
    }
    count = 0;
    ++*junk;
    // Control characters count as junk but are not kept in the text.
    if (static_cast<std::uint8_t>(c) < 32) continue;
    if (text.size() < kJunkTextMax) text += c;
    // The text stays at 41 characters or fewer: at 42 the oldest 10 are dropped, leaving 32.
    if (text.size() > kJunkTextKeep) text.erase(0, kJunkTextDrop);
    if (!handover) continue;
    if (text.find("VUSK") == std::string::npos && text.find("BENUTZER") == std::string::npos)
      continue;
    // The remote mailbox program answered the call: the markers make it start
    // its Tolvara, which then greets us with carriage returns.
    log_.Line();
    log_.Line("VUSK (!) erreicht: \"" + Visible(text) + "\"");
    if (!handed_over) {
      // Only once, so that a talkative peer cannot extend the wait for ever.
      handed_over = true;
      log_.Line(Cp("Verbindungs-Übernahme startet:"));
      // With the defaults, the marker is sent 3 times, 250 ms apart.
      for (int i = 0; i < settings_.init_to_vusk_count; ++i) {
        log_.Write("Init ");
        line_.LineSendText(kInitMarker);
        Pause(clock_, settings_.init_to_vusk_delay);
      }
      // The timeout restarts at 20 s so the remote program has time to start its Tolvara.
      line_.LineSetTimeout(kHandoverSeconds);
      log_.Line(" weiter warten auf CRs vom Tolvara.");
    }
    // Clearing the text and the input means a new sighting needs fresh text; it is logged again
    // but sends no more markers.
    text.clear();
    line_.LinePurgeInput();
  }
  return CrWait::kFive;
}

int Handshake::HandshakeAsCaller(std::uint8_t box) {
  // The per-connection results are reset, so nothing from an earlier call survives a failure.
  password_reported_ = false;
  PeerVersionText.clear();
  PeerPackTime = 0;
  PeerPassword.clear();
  const std::string name = net_.BoxName(box);

  console_.Write("/Zu/");
  Pause(clock_, kCallerSettleMs);
  line_.LinePurgeInput();
  line_.LineSetTimeout(kCrPhaseSeconds);
  log_.Write("Warte auf CR,");
  int junk = 0;
  switch (WaitForCrs(true, &junk)) {
    case CrWait::kFive:
      break;
    case CrWait::kCarrier:
      log_.Line("Nicht 5 CRs, sondern Carrier verloren");
      return kHandshakeFailed;
    case CrWait::kTimeout:
      log_.Line("Nicht 5 CRs, sondern " +
                (junk > 0 ? std::to_string(junk) + "* Schrott" : std::string("TimeOut")));
      return kHandshakeFailed;
  }

  log_.Write(" = 5 CRs,");
  line_.LineSetTimeout(kInitPhaseSeconds);
  // One wrong box is tolerated. For example, with box 3 called, reading box 7, then 7 again, gives
  // kHandshakeWrongBox, while 7 then 9 keeps trying.
  std::uint8_t wrong_last = 0;
  bool got = false;
  while (!got && Carrier() && !line_.LineTimedOut()) {
    // The caller's init carries pack time 0 with no announcement; only the called side announces
    // packing.
    SendInit(TailFor(box, 0, false));
    Pause(clock_, settings_.init_to_net_delay);
    std::uint8_t peer = 0;
    // A failed read simply sends the init again until the 10-second timeout or carrier loss.
    if (!ReadInit(&peer)) continue;
    if (peer == box) {
      got = true;
    } else if (peer == wrong_last) {
      log_.Write("Tolvara in " + name + " falsch konfiguriert!");
      return kHandshakeWrongBox;
    } else {
      wrong_last = peer;
    }
  }
  if (!got) return kHandshakeFailed;
  LogPeer(box);

  if (PeerPackTime > 0) {
    log_.Line("Erwartete Packzeit: " + ClockText(PeerPackTime));
    // A peer that needs longer than warte_auf_packen is given up. Otherwise the wait for its CRs
    // lasts up to that many seconds and does not watch for handover text.
    if (PeerPackTime > settings_.warte_auf_packen) {
      log_.Write("Zu lange");
      return kHandshakeFailed;
    }
    line_.LineSetTimeout(settings_.warte_auf_packen);
    log_.Write("Warte auf CRs (evtl. Packer-Aufruf),");
    int ignored = 0;
    if (WaitForCrs(false, &ignored) != CrWait::kFive) {
      log_.Line();
      log_.Write("Keine 5 CRs");
      return kHandshakeFailed;
    }
    log_.Write("= 5 CRs,");
  }

  // Clock blocks go before the transfer; run_transfer then ends with the hang-up.
  if (!clock_sync_.ExchangeClocks(box, Side::kCaller)) return kHandshakeFailed;
  bool sent_ok = false;
  bool received_ok = false;
  if (hooks_.run_transfer) hooks_.run_transfer(box, Side::kCaller, &sent_ok, &received_ok);
  const bool both_ways = hooks_.both_ways && hooks_.both_ways();
  // The caller needs its send to succeed, and in a two-way connection its receive as well.
  if (!sent_ok || (both_ways && !received_ok)) return kHandshakeFailed;
  log_.Line("*** Anruf zu VUSK " + name + " OK !");
  return kHandshakeOk;
}

int Handshake::HandshakeAsCalled(bool taken_over, std::uint8_t* peer) {
  *peer = 0;
  password_reported_ = false;
  PeerVersionText.clear();
  PeerPackTime = 0;
  PeerPassword.clear();

  console_.Write("/Von/");
  // The two-second settle pause is skipped in take-over mode.
  if (!taken_over) Pause(clock_, kCalledSettleMs);
  line_.LinePurgeInput();

  std::uint8_t p = 0;
  bool got = false;
  // Each attempt sends 10 CRs, pauses a second, then reads; the loop stops early on an init or a
  // lost carrier.
  for (int attempt = 0; attempt < kCalledAttempts && !got && Carrier(); ++attempt) {
    log_.Write("CRs,");
    SendCrs(kCrsSent);
    Pause(clock_, kCalledReadPauseMs);
    got = ReadInit(&p);
    if (got) LogPeer(p);
  }
  if (!got) return kHandshakeFailed;
  // A key of one box never logs in as another, nor does a plain caller where
  // only TLS may call.
  std::string why;
  // A refusal goes to the sysop report with the hook's reason, and *peer stays 0.
  if (hooks_.caller_may_be && !hooks_.caller_may_be(p, net_.BoxName(p), &why)) {
    report_.ReportLine("Anrufer abgewiesen: " + why);
    return kHandshakeFailed;
  }

  bool accepted = hooks_.expected && hooks_.expected(p);
  bool pack_now = false;
  // An unexpected caller is accepted only outside the night run and only when it is a neighbour
  // box, and then its packet is packed during the call.
  if (!accepted && !(hooks_.night_run && hooks_.night_run()) &&
      calls_.neighbour_boxes().Contains(p)) {
    accepted = true;
    pack_now = true;
  }
  if (!accepted) return kHandshakeFailed;
  *peer = p;

  line_.LineSetTimeout(kInitPhaseSeconds);
  std::uint16_t pack_time = 0;
  // A pack time is asked for only in take-over mode or when packing now. A result of 0 means the
  // packet is current, so nothing is announced.
  if (taken_over || pack_now) {
    pack_time = hooks_.expected_pack_time ? hooks_.expected_pack_time(p) : 0;
    log_.Line("Sende Packzeit: " + ClockText(pack_time));
  }
  const bool announce = pack_time != 0;
  const std::string tail = TailFor(p, pack_time, announce);
  bool again = false;
  do {
    SendInit(tail);
    if (!Carrier()) return kHandshakeFailed;
    Pause(clock_, kCalledReadPauseMs);
    std::uint8_t q = 0;
    // Reading an init again means the caller has not yet taken ours; the own init is repeated
    // until a read finds none or the 10-second timeout passes.
    again = ReadInit(&q);
    if (!Carrier()) return kHandshakeFailed;
    if (again) log_.Line("Init nochmal - von VUSK " + net_.BoxName(q));
  } while (again && !line_.LineTimedOut());
  if (again) {
    log_.Write("Zu oft InitStr,");
    return kHandshakeFailed;
  }

  if (announce) {
    // The packing result is ignored; the 10 CRs that follow are what the caller waits for after
    // the announced time.
    if (hooks_.pack) hooks_.pack(p);
    Pause(clock_, kCalledReadPauseMs);
    SendCrs(kCrsSent);
  }

  if (!clock_sync_.ExchangeClocks(p, Side::kCalled)) return kHandshakeFailed;
  bool sent_ok = false;
  bool received_ok = false;
  if (hooks_.run_transfer) hooks_.run_transfer(p, Side::kCalled, &sent_ok, &received_ok);
  const bool both_ways = hooks_.both_ways && hooks_.both_ways();
  // The called side needs its receive to succeed, and in a two-way connection its send as well.
  if (!received_ok || (both_ways && !sent_ok)) return kHandshakeFailed;
  log_.Line();
  log_.Line("*** Anruf von VUSK " + net_.BoxName(p) + " OK !");
  return kHandshakeOk;
}

}  // namespace tolvara
