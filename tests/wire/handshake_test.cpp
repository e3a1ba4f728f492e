// Both ends of a connection in one process, in virtual time: the handshake as
// caller and called side, passwords, the hand-over to a remote mailbox program,
// the packing announcement, and a relay that corrupts, adds or cuts bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "connection/handshake_init.h"
#include "support/cp437.h"
#include "wire/station.h"

namespace tolvara {
namespace {

const DateTime kStart{2026, 5, 4, 21, 0, 0, 0, 1};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // End A (the caller) is AC, end B (called) is `called_box`.
  void Make(std::uint8_t called_box = kHB,
            std::vector<std::pair<std::string, std::string>> pw_a = {},
            std::vector<std::pair<std::string, std::string>> pw_b = {}) {
    a_ = std::make_unique<Station>(world_, wire_, 0, kAC, kStart, pw_a);
    b_ = std::make_unique<Station>(world_, wire_, 1, called_box, kStart, pw_b);
    b_->expected.Add(kAC);
  }
  // Runs one connection; the caller calls `box`.
  void Connect(std::uint8_t box = kHB, bool taken_over = false) {
    RunBoth(
        world_,
        [&] {
          caller_result_ = a_->handshake.HandshakeAsCaller(box);
          a_->clock.SleepMs(1000);  // the modem takes a moment to hang up
          wire_.Cut();
        },
        [&] {
          called_result_ = b_->handshake.HandshakeAsCalled(taken_over, &peer_);
          b_->clock.SleepMs(1000);
          wire_.Cut();
        });
  }

  SimWorld world_;
  SimWire wire_;
  std::unique_ptr<Station> a_, b_;
  int caller_result_ = -1;
  int called_result_ = -1;
  std::uint8_t peer_ = 99;
};

TEST_F(HandshakeTest, BothSidesSucceedAndLogTheSequence) {
  Make();
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_EQ(peer_, kAC);

  const std::string& a = a_->text();
  EXPECT_TRUE(Has(a, "/Zu/Warte auf CR,CRCRCRCRCR = 5 CRs,Init-Sequenz")) << a;
  EXPECT_TRUE(Has(a, "Verbindung mit VUSK HB, Tolvara Version 2.60\r\n")) << a;
  EXPECT_TRUE(Has(a, "Uhrzeit in AC: 21:00:")) << a;
  EXPECT_TRUE(Has(a, "SendBlock: ")) << a;
  EXPECT_TRUE(Has(a, "TRUE\r\n")) << a;
  EXPECT_FALSE(Has(a, "FALSE")) << a;
  EXPECT_TRUE(Has(a, "*** Anruf zu VUSK HB OK !")) << a;

  const std::string& b = b_->text();
  EXPECT_TRUE(Has(b, "/Von/CRs,")) << b;
  EXPECT_TRUE(Has(b, "Verbindung mit VUSK AC, Tolvara Version 2.60")) << b;
  EXPECT_TRUE(Has(b, "ReceiveBlock: ")) << b;
  EXPECT_TRUE(Has(b, "*** Anruf von VUSK AC OK !")) << b;

  ASSERT_EQ(a_->transfers.size(), 1u);
  EXPECT_EQ(a_->transfers[0].first, kHB);
  EXPECT_EQ(a_->transfers[0].second, Side::kCaller);
  ASSERT_EQ(b_->transfers.size(), 1u);
  EXPECT_EQ(b_->transfers[0].second, Side::kCalled);
  EXPECT_EQ(a_->blocks.ProtocolLetter, 'Z');
  // Two clock blocks and two protocol blocks each way, no repeats.
  EXPECT_EQ(a_->link.counters().sent_tries, 2);
  EXPECT_EQ(b_->link.counters().sent_tries, 2);
}

TEST_F(HandshakeTest, LogFileKeepsEachBlockOnOneLine) {
  Make();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tlwire_log_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  a_->log.Open(LogSettings{}, (dir / "a").string() + "/");
  b_->log.Open(LogSettings{}, (dir / "b").string() + "/");
  Connect();
  a_->log.Close();
  b_->log.Close();
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string a = read(dir / "a" / "Tolvara.Log");
  const std::string b = read(dir / "b" / "Tolvara.Log");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Count(a, ">SendBlock: TRUE\r\n"), 2) << a;
  EXPECT_EQ(Count(a, ">ReceiveBlock: TRUE\r\n"), 2) << a;
  EXPECT_EQ(Count(b, ">ReceiveBlock: TRUE\r\n"), 2) << b;
  EXPECT_FALSE(Has(a, "GA1"));
  EXPECT_FALSE(Has(b, "Block komplett"));
}

TEST_F(HandshakeTest, EqualPasswordsAreChecked) {
  Make(kHB, {{"HB", "geheim"}}, {{"AC", "geheim"}});
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_TRUE(Has(a_->text(), Cp("Verbindung mit VUSK HB, Tolvara Version 2.60, Password geprüft")));
  EXPECT_TRUE(Has(b_->text(), Cp(", Password geprüft")));
  // The password travels only inside the init blocks.
  EXPECT_TRUE(Has(wire_.SentBy(0), "geheim  "));
  EXPECT_FALSE(Has(a_->text(), "geheim"));
  EXPECT_FALSE(Has(b_->text(), "geheim"));
}

TEST_F(HandshakeTest, DifferentPasswordsFailWithoutShowingThem) {
  Make(kHB, {{"HB", "alpha"}}, {{"AC", "bravo"}});
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeFailed);
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_EQ(peer_, 0);
  EXPECT_TRUE(Has(b_->report.text(), "PasswordAC stimmt nicht (empfangen: 8 Zeichen)"));
  EXPECT_EQ(Count(b_->report.text(), "stimmt nicht"), 1);  // once, though inits repeat
  EXPECT_EQ(a_->report.text(), "");  // the refusing side falls silent: no init to judge
  for (const Station* s : {a_.get(), b_.get()}) {
    for (const char* pw : {"alpha", "bravo"}) {
      EXPECT_FALSE(Has(s->text(), pw)) << s->text();
      EXPECT_FALSE(Has(s->report.text(), pw));
    }
  }
  EXPECT_TRUE(a_->transfers.empty());
}

TEST_F(HandshakeTest, PasswordOnOneSideOnlyFails) {
  Make(kHB, {}, {{"AC", "bravo"}});
  Connect();
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_TRUE(Has(b_->report.text(), "PasswordAC stimmt nicht (empfangen: 0 Zeichen)"));
}

TEST_F(HandshakeTest, FirstInitCopyWithADamagedMarkerIsSkipped) {
  Make();
  // The marker of the caller's first init copy is damaged: that copy is junk
  // and the second one is used.
  bool done = false;
  wire_.relay = [&](int dir, std::size_t, std::uint8_t b, std::vector<std::uint8_t>* out) {
    if (dir == 0 && !done && b == '@') {
      done = true;
      out->push_back('#');
      return;
    }
    out->push_back(b);
  };
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_FALSE(Has(b_->text(), "SeineCrc"));
}

TEST_F(HandshakeTest, CrcErrorInTheFirstCopyLogsOneSeineCrcLine) {
  Make();
  std::size_t identity_byte = std::string::npos;
  wire_.relay = [&](int dir, std::size_t i, std::uint8_t b, std::vector<std::uint8_t>* out) {
    // The caller's first byte after the first "g@i.p" is the identity's "A".
    if (dir == 0 && identity_byte == std::string::npos && b == 'A' && i >= 6) {
      identity_byte = i;
      out->push_back('Q');
      return;
    }
    out->push_back(b);
  };
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_EQ(Count(b_->text(), "SeineCrc 56884 <> MeineCrc "), 1) << b_->text();
}

TEST_F(HandshakeTest, NoiseBeforeTheInitBlocksIsSkipped) {
  Make();
  wire_.Inject(0, "\x7f\xff+++ATH\r\nNO CARRIER\r\n");
  wire_.Inject(1, "RING\r\n\x01\x02\x03");
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
}

// The called side's init follows its carriage returns: the caller counted five
// of the first ten and went on, so the rest, ten more of a second attempt (the
// caller's init reached the called side a moment too late) and line noise wait
// in front of the block, whose first copy is damaged. The called side sends its
// init only once, so the caller's one read must reach the intact second copy.
TEST_F(HandshakeTest, CarriageReturnsAndNoiseBeforeADamagedFirstCopy) {
  Make();
  const std::string noise("\x00\x7f\xff\x1b[0m~#%\x8a\x9c\xe1\xea" "g@", 16);
  const std::string junk = std::string(10, '\r') + noise;
  ASSERT_EQ(junk.size(), 26u);
  std::size_t block_at = std::string::npos;
  wire_.relay = [&](int dir, std::size_t i, std::uint8_t b, std::vector<std::uint8_t>* out) {
    if (dir == 1 && block_at == std::string::npos && b != '\r') {
      block_at = i;
      out->insert(out->end(), junk.begin(), junk.end());
    }
    if (dir == 1 && block_at != std::string::npos && i == block_at + 10) b ^= 0x01;  // version
    out->push_back(b);
  };
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk) << a_->text();
  EXPECT_EQ(called_result_, kHandshakeOk) << b_->text();
  EXPECT_EQ(Count(a_->text(), "SeineCrc"), 1) << a_->text();
  EXPECT_EQ(Count(a_->text(), "Init-Sequenz"), 1) << a_->text();
}

// A slow line: the called side's init blocks (first copy damaged) trickle in a
// byte every 250 ms, so the caller's read begins in the middle of them and must
// wait for the rest instead of taking the piece that is there.
TEST_F(HandshakeTest, InitBlocksTrickleInOverASlowLine) {
  Make();
  std::mutex m;
  std::deque<std::uint8_t> held;
  std::size_t block_at = std::string::npos;
  wire_.relay = [&](int dir, std::size_t i, std::uint8_t b, std::vector<std::uint8_t>* out) {
    if (dir == 1 && block_at == std::string::npos && b != '\r') block_at = i;
    if (dir != 1 || block_at == std::string::npos || i >= block_at + 26) {
      out->push_back(b);
      return;
    }
    std::lock_guard<std::mutex> g(m);
    held.push_back(i == block_at + 10 ? b ^ 0x01 : b);
  };
  std::atomic<int> ends_done{0};
  std::uint64_t first_at = 0, last_at = 0;
  world_.Enter(3);
  std::thread line([&] {
    while (ends_done < 2) {
      world_.Sleep(250);
      std::lock_guard<std::mutex> g(m);
      if (held.empty()) continue;
      if (first_at == 0) first_at = world_.now_ms();
      last_at = world_.now_ms();
      wire_.Inject(0, std::string(1, static_cast<char>(held.front())));
      held.pop_front();
    }
    world_.Leave();
  });
  std::thread ta([&] {
    caller_result_ = a_->handshake.HandshakeAsCaller(kHB);
    a_->clock.SleepMs(1000);
    wire_.Cut();
    ++ends_done;
    world_.Leave();
  });
  std::thread tb([&] {
    called_result_ = b_->handshake.HandshakeAsCalled(false, &peer_);
    b_->clock.SleepMs(1000);
    wire_.Cut();
    ++ends_done;
    world_.Leave();
  });
  ta.join();
  tb.join();
  line.join();
  EXPECT_EQ(caller_result_, kHandshakeOk) << a_->text();
  EXPECT_EQ(called_result_, kHandshakeOk) << b_->text();
  EXPECT_EQ(Count(a_->text(), "SeineCrc"), 1) << a_->text();
  // The caller read 3 s after its init, while the blocks were still coming.
  EXPECT_LT(first_at, 4000u);
  EXPECT_GT(last_at, 6000u);
}

TEST_F(HandshakeTest, DamagedControlBlockIsRepeated) {
  Make();
  bool damaged = false;
  wire_.relay = [&](int dir, std::size_t, std::uint8_t b, std::vector<std::uint8_t>* out) {
    // The first control block of the caller (after the start byte EAh).
    if (dir == 0 && b == kBlockStartByte && !damaged) {
      damaged = true;
      out->push_back(b);
      out->push_back(0x00);  // one more byte: CRC and length shift
      return;
    }
    out->push_back(b);
  };
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_EQ(b_->link.counters().naks_sent, 1);
  EXPECT_EQ(a_->link.counters().sent_tries, 3);
}

TEST_F(HandshakeTest, LostAcknowledgementFailsBothSidesWithoutHanging) {
  // The called side's first acknowledgement is lost. The caller repeats its
  // clock block while the called side, which took it, already sends its own:
  // both are senders now and neither answers, so both give up after their tries.
  Make();
  bool held = false, dropped = false;
  wire_.relay = [&](int dir, std::size_t, std::uint8_t b, std::vector<std::uint8_t>* out) {
    if (dir == 1 && !dropped) {
      if (held) {
        held = false;
        if (b == kBlockAck[1]) {
          dropped = true;
          return;
        }
        out->push_back(kBlockAck[0]);
      } else if (b == kBlockAck[0]) {
        held = true;
        return;
      }
    }
    out->push_back(b);
  };
  Connect();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(caller_result_, kHandshakeFailed);
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_EQ(b_->link.receive_sequence(), 2);  // the clock block was taken once
  EXPECT_TRUE(a_->transfers.empty());
}

TEST_F(HandshakeTest, LineCutAtAnyByteEndsBothSidesCleanly) {
  // Cut the line after n bytes in either direction, for every n the whole
  // connection uses; neither side may hang or report success.
  Make();
  Connect();
  const std::size_t total0 = wire_.SentBy(0).size();
  const std::size_t total1 = wire_.SentBy(1).size();
  ASSERT_GT(total0, 40u);
  for (int dir = 0; dir < 2; ++dir) {
    const std::size_t total = dir == 0 ? total0 : total1;
    for (std::size_t n = 0; n < total; n += 3) {
      SimWorld world;
      SimWire wire;
      Station a(world, wire, 0, kAC, kStart);
      Station b(world, wire, 1, kHB, kStart);
      b.expected.Add(kAC);
      wire.relay = [&, dir, n](int d, std::size_t i, std::uint8_t c,
                               std::vector<std::uint8_t>* out) {
        if (d == dir && i >= n) {
          wire.CutLocked();
          return;
        }
        out->push_back(c);
      };
      int ra = -1, rb = -1;
      std::uint8_t p = 0;
      RunBoth(
          world, [&] { ra = a.handshake.HandshakeAsCaller(kHB); wire.Cut(); },
          [&] { rb = b.handshake.HandshakeAsCalled(false, &p); wire.Cut(); });
      EXPECT_EQ(ra, kHandshakeFailed) << "dir " << dir << " n " << n;
      EXPECT_EQ(rb, kHandshakeFailed) << "dir " << dir << " n " << n;
    }
  }
}

TEST_F(HandshakeTest, RefusedPeerGetsNothingMore) {
  Make();
  b_->expected.Clear();
  b_->night_run = true;  // in the night only expected boxes are taken
  Connect();
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_EQ(peer_, 0);
  EXPECT_EQ(caller_result_, kHandshakeFailed);
  EXPECT_TRUE(b_->transfers.empty());
}

TEST_F(HandshakeTest, UnexpectedNeighbourOutsideTheNightIsPackedForNow) {
  Make();
  b_->expected.Clear();
  b_->pack_time = 20;
  Connect();
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_TRUE(Has(b_->text(), "Sende Packzeit: 00:20\r\n"));
  EXPECT_TRUE(Has(a_->text(), "Erwartete Packzeit: 00:20\r\n"));
  EXPECT_TRUE(Has(a_->text(), "Warte auf CRs (evtl. Packer-Aufruf),CRCRCRCRCR= 5 CRs,"));
  ASSERT_EQ(b_->packed.size(), 1u);
  EXPECT_EQ(b_->packed[0], kAC);
}

TEST_F(HandshakeTest, PackingLongerThanTheCallerWaitsFails) {
  Make();
  b_->expected.Clear();
  b_->pack_time = 61;
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeFailed);
  EXPECT_TRUE(Has(a_->text(), "Erwartete Packzeit: 01:01\r\nZu lange"));
}

TEST_F(HandshakeTest, PasswordAndPackingTimeTogether) {
  Make(kHB, {{"HB", "pw"}}, {{"AC", "pw"}});
  b_->expected.Clear();
  b_->pack_time = 7;
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_EQ(a_->handshake.PeerPackTime, 7);
}

TEST_F(HandshakeTest, BoxWithALongNameIsIdentifiedByNumber) {
  Make(kKOELN);
  Connect(kKOELN);
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_TRUE(Has(wire_.SentBy(1), "g@i.p003"));
  EXPECT_TRUE(Has(a_->text(), "Verbindung mit VUSK KOELN"));
}

TEST_F(HandshakeTest, NumberReachingAnotherBoxTwiceIsAWrongConfiguration) {
  // AC dials HB's number, but K2 answers. K2 repeats its init only while inits
  // keep coming within its one-second pause, so the caller must read sooner
  // than the default InitToNetDelay of 3 s to see K2 twice.
  Make(kK2);
  HandshakeSettings fast;
  fast.init_to_net_delay = 500;
  a_->handshake.SetSettings(fast);
  Connect(kHB);
  EXPECT_EQ(caller_result_, kHandshakeWrongBox) << a_->text();
  EXPECT_TRUE(Has(a_->text(), "Tolvara in HB falsch konfiguriert!"));
  EXPECT_TRUE(a_->transfers.empty());
}

TEST_F(HandshakeTest, CallerGoneWhileTheCalledSideReadsInitsEndsAtOnce) {
  // The caller hangs up while the called side repeats its init; the modem then
  // reports NO CARRIER. The called side must give up at the carrier loss, not
  // read on byte by byte (each read of a line without carrier polls for 2 s).
  Make();
  const std::string init = BuildInitBlock(InitIdentity("AC", kAC), 2, 60, "");
  std::uint64_t cut_at = 0;
  std::uint64_t done_at = 0;
  RunBoth(
      world_,
      [&] {
        a_->clock.SleepMs(3500);  // between the called side's first two reads
        a_->line.LineSendText(init + init);
        a_->clock.SleepMs(1000);  // while it repeats its own init
        a_->line.LineSendText(init + init);
        wire_.Cut();
        wire_.Inject(1, "\r\nNO CARRIER\r\n");
        cut_at = world_.now_ms();
      },
      [&] {
        called_result_ = b_->handshake.HandshakeAsCalled(false, &peer_);
        done_at = world_.now_ms();
      });
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_TRUE(Has(b_->text(), "Verbindung mit VUSK AC")) << b_->text();
  EXPECT_TRUE(Has(b_->text(), "!Carrier wech!")) << b_->text();
  // Virtual time: a carrier poll or two after the cut, not one per byte waiting.
  EXPECT_LE(done_at - cut_at, 6000u) << b_->text();
}

TEST_F(HandshakeTest, PlainTextCallerIsNoTolvara) {
  // A person with a terminal program calls the box: the called side sends its
  // carriage returns and finds no init block.
  Make();
  RunBoth(
      world_,
      [&] {
        for (int i = 0; i < 8; ++i) {
          a_->line.LineSendText("hallo? ");
          a_->clock.SleepMs(1000);
        }
      },
      [&] {
        called_result_ = b_->handshake.HandshakeAsCalled(false, &peer_);
        wire_.Cut();
      });
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_EQ(peer_, 0);
  EXPECT_EQ(Count(b_->text(), "CRs,"), 7);
}

TEST_F(HandshakeTest, CallerWithoutCarriageReturnsReportsJunkOrTimeout) {
  Make();
  RunBoth(
      world_,
      [&] {
        caller_result_ = a_->handshake.HandshakeAsCaller(kHB);
        wire_.Cut();
      },
      [&] {
        b_->clock.SleepMs(1000);
        b_->line.LineSendText("ATZ\r\nOK x");
      });
  EXPECT_EQ(caller_result_, kHandshakeFailed);
  EXPECT_TRUE(Has(a_->text(), "Nicht 5 CRs, sondern 8* Schrott\r\n")) << a_->text();

  SimWorld world;
  SimWire wire;
  Station a(world, wire, 0, kAC, kStart);
  int r = -1;
  RunBoth(world, [&] { r = a.handshake.HandshakeAsCaller(kHB); }, [] {});
  EXPECT_EQ(r, kHandshakeFailed);
  EXPECT_TRUE(Has(a.text(), "Nicht 5 CRs, sondern TimeOut\r\n"));
}

TEST_F(HandshakeTest, HandOverWhenTheRemoteMailboxProgramAnswers) {
  Make();
  HandshakeSettings hs;
  hs.init_to_vusk_count = 3;
  a_->handshake.SetSettings(hs);
  RunBoth(
      world_,
      [&] {
        caller_result_ = a_->handshake.HandshakeAsCaller(kHB);
        a_->clock.SleepMs(1000);
        wire_.Cut();
      },
      [&] {
        // The mailbox program greets the caller and waits for a name; on the
        // marker it starts its Tolvara, which takes the call over.
        b_->clock.SleepMs(1000);
        b_->line.LineSendText("\r\nWillkommen in der Vusk HB!\r\nBenutzername: ");
        std::string got;
        while (got.find(std::string(kInitMarker)) == std::string::npos) {
          if (b_->line.LineByteReady()) {
            got += static_cast<char>(b_->line.LineReadByte());
          } else {
            b_->clock.SleepMs(50);
          }
        }
        b_->clock.SleepMs(2000);
        called_result_ = b_->handshake.HandshakeAsCalled(true, &peer_);
        wire_.Cut();
      });
  EXPECT_EQ(caller_result_, kHandshakeOk) << a_->text();
  EXPECT_EQ(called_result_, kHandshakeOk) << b_->text();
  const std::string& a = a_->text();
  EXPECT_TRUE(Has(a, "VUSK (!) erreicht: \"")) << a;
  EXPECT_TRUE(Has(a, Cp("Verbindungs-Übernahme startet:\r\nInit Init Init  weiter warten auf "
                        "CRs vom Tolvara.\r\n")))
      << a;
  EXPECT_EQ(Count(a, "Verbindungs"), 1);
  EXPECT_TRUE(Has(b_->text(), "Sende Packzeit: 00:00"));
}

TEST_F(HandshakeTest, DifferentProtocolLettersFallBackToZ) {
  a_ = std::make_unique<Station>(world_, wire_, 0, kAC, kStart,
                                 std::vector<std::pair<std::string, std::string>>{},
                                 std::vector<std::pair<std::string, char>>{{"HB", 'H'}});
  b_ = std::make_unique<Station>(world_, wire_, 1, kHB, kStart);
  b_->expected.Add(kAC);
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);
  EXPECT_EQ(called_result_, kHandshakeOk);
  EXPECT_TRUE(Has(a_->report.text(), "Protokoll inkompatibel - AC:H <> HB:Z"));
  EXPECT_TRUE(Has(b_->report.text(), "Protokoll inkompatibel - HB:Z <> AC:H"));
  EXPECT_EQ(a_->blocks.ProtocolLetter, 'Z');
  EXPECT_EQ(b_->blocks.ProtocolLetter, 'Z');
}

TEST_F(HandshakeTest, FailedTransferFailsTheConnection) {
  Make();
  b_->transfer_ok = false;
  Connect();
  EXPECT_EQ(caller_result_, kHandshakeOk);  // the caller's stand-in transfer worked
  EXPECT_EQ(called_result_, kHandshakeFailed);
  EXPECT_FALSE(Has(b_->text(), "*** Anruf von VUSK"));
}

TEST_F(HandshakeTest, WrongBlockTypeIsAcknowledgedButRefused) {
  Make();
  bool ok_a = true, ok_b = true;
  RunBoth(
      world_,
      [&] {
        ControlBlock blk;
        ProtocolBlock{'Z', 'Z'}.EncodeInto(blk);
        ok_a = a_->blocks.SendBlock(blk, kProtocolBlockType);
      },
      [&] {
        ControlBlock blk;
        ok_b = b_->blocks.ReceiveBlock(blk, kClockBlockType);
      });
  EXPECT_TRUE(ok_a);  // acknowledged
  EXPECT_FALSE(ok_b);
  EXPECT_TRUE(Has(b_->text(), "ReceiveBlock: Len:9Block komplett FALSE\r\n")) << b_->text();
}

TEST_F(HandshakeTest, BlockAfterTheSendersPauseArrivesWithinTheFirstWait) {
  Make();
  bool ok_b = false;
  std::uint64_t received_at = 0;
  RunBoth(
      world_,
      [&] {
        ControlBlock blk;
        ClockBlock{17655, 75600}.EncodeInto(blk);
        a_->link.Send(blk);
      },
      [&] {
        ControlBlock blk;
        ok_b = b_->link.Receive(blk);
        received_at = world_.now_ms();
      });
  EXPECT_TRUE(ok_b);
  EXPECT_LT(received_at, 4000u);
  EXPECT_FALSE(Has(b_->text(), "Nichts"));
}

}  // namespace
}  // namespace tolvara
