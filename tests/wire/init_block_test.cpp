// Init blocks against hand-made byte fixtures: building, the identity forms, the
// optional tail, and scanning received bytes (second copy, junk, short reads).
#include <gtest/gtest.h>

#include <map>

#include "connection/handshake_init.h"

namespace tolvara {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// AC, version 2.60, no tail: n = 10, CRC DE34h.
const std::string kInitAC("\x0A" "g@i.p" "AC-" "\x02\x3C" "\x34\xDE", 13);
// HB with packing time 0 and the password "geheim" padded to 8: n = 20, CRC 18AEh.
const std::string kInitHBPassword("\x14" "g@i.p" "HB-" "\x02\x3C" "\x00\x00" "geheim  "
                                  "\xAE\x18", 23);
// Box 3 (KOELN) by number, packing time 90 s: n = 12, CRC DD05h.
const std::string kInitKoelnPack("\x0C" "g@i.p" "003" "\x02\x3C" "\x5A\x00" "\x05\xDD", 15);

struct Scan {
  std::optional<InitScanResult> result;
  std::vector<std::string> events;
};

Scan RunScan(const std::string& data) {
  static const std::map<std::string, std::uint8_t> kNames = {{"AC", 1}, {"HB", 2}, {"K2", 4}};
  Scan s;
  InitScanCallbacks cb;
  cb.find_box = [](std::string_view identity) {
    return InitIdentityBox(
        identity,
        [](std::string_view name) {
          auto it = kNames.find(std::string(name));
          return it == kNames.end() ? std::uint8_t{0} : it->second;
        },
        [](int box) { return box >= 1 && box <= 5; });
  };
  cb.crc_error = [&](std::uint16_t r, std::uint16_t c) {
    s.events.push_back("crc " + std::to_string(r) + "/" + std::to_string(c));
  };
  cb.unknown_box = [&](std::string_view id) { s.events.push_back("unknown " + std::string(id)); };
  s.result = ScanInitBlocks(Bytes(data), cb);
  return s;
}

TEST(InitBlockTest, BuildsTheFixtures) {
  EXPECT_EQ(BuildInitBlock("AC-", 2, 60, ""), kInitAC);
  EXPECT_EQ(BuildInitBlock("HB-", 2, 60, InitTail(0, false, "geheim  ")), kInitHBPassword);
  EXPECT_EQ(BuildInitBlock("003", 2, 60, InitTail(90, true, "")), kInitKoelnPack);
}

TEST(InitBlockTest, IdentityByNameOrNumber) {
  struct Case { const char* name; std::uint8_t box; const char* id; };
  for (const Case& c : {Case{"AC", 1, "AC-"}, Case{"H", 9, "H--"}, Case{"ABC", 7, "ABC"},
                        Case{"KOELN", 3, "003"}, Case{"BERL", 12, "012"},
                        Case{"MUENCHEN", 123, "123"}}) {
    EXPECT_EQ(InitIdentity(c.name, c.box), c.id) << c.name;
  }
}

TEST(InitBlockTest, TailForms) {
  EXPECT_EQ(InitTail(0, false, ""), "");
  EXPECT_EQ(InitTail(90, true, ""), std::string("\x5A\x00", 2));
  EXPECT_EQ(InitTail(0, false, "pw      "), std::string("\x00\x00pw      ", 10));
  EXPECT_EQ(InitTail(300, true, "pw      "), std::string("\x2C\x01pw      ", 10));
}

TEST(InitBlockTest, VersionText) {
  EXPECT_EQ(InitVersionText(2, 60), "2.60");
  EXPECT_EQ(InitVersionText(1, 5), "1.05");
  EXPECT_EQ(InitVersionText(0, 60), "");
  EXPECT_EQ(InitVersionText(10, 1), "");
  EXPECT_EQ(InitVersionText(2, 100), "");
}

TEST(InitBlockTest, ScanReadsTheFields) {
  Scan s = RunScan(kInitHBPassword + kInitHBPassword);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 2);
  EXPECT_EQ(s.result->version_text, "2.60");
  EXPECT_EQ(s.result->password, "geheim  ");
  EXPECT_TRUE(s.events.empty());  // two good copies: the first wins, silently

  s = RunScan(kInitKoelnPack);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 3);
  EXPECT_EQ(s.result->pack_time, 90);
  EXPECT_EQ(s.result->password, "");
}

TEST(InitBlockTest, DamagedFirstCopyFallsBackToTheSecondWithOneCrcNote) {
  std::string bad = kInitAC;
  bad[7] = 'X';  // "AC-" becomes "AX-"
  Scan s = RunScan(bad + kInitAC);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 1);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].rfind("crc 56884/", 0), 0u);  // DE34h as received
}

TEST(InitBlockTest, BothCopiesDamagedGiveNothing) {
  std::string bad = kInitAC;
  bad[12] = 0;
  Scan s = RunScan(bad + bad);
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.events.size(), 2u);
}

TEST(InitBlockTest, JunkBeforeTheBlockAndMarkerAsFirstByte) {
  Scan s = RunScan("\r\nCONNECT 38400\r\n" + kInitAC);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 1);
  // Length byte lost: n is taken as 10, which is right for a block without tail.
  s = RunScan(kInitAC.substr(1));
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 1);
}

TEST(InitBlockTest, UnknownBoxIsNotedAndSkipped) {
  const std::string zz = BuildInitBlock("QQ-", 2, 60, "");
  Scan s = RunScan(zz + kInitAC);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->box, 1);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0], "unknown QQ-");
  EXPECT_FALSE(RunScan(BuildInitBlock("009", 2, 60, "")).result);  // no box 9
  EXPECT_FALSE(RunScan(BuildInitBlock("0A1", 2, 60, "")).result);
}

TEST(InitBlockTest, OldVersionPasswordIsIgnored) {
  const std::string old = BuildInitBlock("HB-", 1, 90, InitTail(0, false, "geheim  "));
  Scan s = RunScan(old);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->version_text, "1.90");
  EXPECT_EQ(s.result->password, "");
  const std::string newer = BuildInitBlock("HB-", 1, 91, InitTail(0, false, "geheim  "));
  EXPECT_EQ(RunScan(newer).result->password, "geheim  ");
}

TEST(InitBlockTest, LengthsFromTheLineNeverReachPastTheData) {
  // A length byte of 255 before the marker, the block cut short: the CRC is
  // taken over what is there and fails; nothing is read beyond the buffer.
  std::string cut = kInitHBPassword.substr(0, 16);
  cut[0] = static_cast<char>(0xFF);
  Scan s = RunScan(cut);
  EXPECT_FALSE(s.result);
  // A short password field is bounded by the payload, not by the buffer.
  const std::string shortpw = BuildInitBlock("HB-", 2, 60, InitTail(0, false, "ab"));
  s = RunScan(shortpw + shortpw);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->password, "ab");
  // Just the marker.
  EXPECT_FALSE(RunScan("g@i.p").result);
}

TEST(InitBlockTest, BlockIsCutToThirtyBytes) {
  const std::string b = BuildInitBlock("AC-", 2, 60, std::string(40, 'x'));
  EXPECT_EQ(b.size(), 30u);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 30u);
}

// Whether a read that has run dry should wait for more bytes.
TEST(InitBlockTest, ReadIsUnfinishedInsideABlockOrBeforeItsTwin) {
  const std::string block = BuildInitBlock("HB-", 2, 60, "");
  const struct {
    const char* what;
    std::string data;
    bool unfinished;
  } cases[] = {
      {"nothing", "", false},
      {"junk only", "\r\r\rNO CARRIER\r\n", false},
      {"first byte of a marker", "\r\r\x0ag", true},
      {"four bytes of a marker", "\r\x0ag@i.", true},
      {"inside the first copy", block.substr(0, 9), true},
      {"one whole copy", "\r\r" + block, true},
      {"inside the second copy", block + block.substr(0, 12), true},
      {"both copies", block + block, false},
      {"a length no block has", std::string("\x50g@i.pHB-", 9), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InitReadUnfinished(Bytes(c.data)), c.unfinished) << c.what;
}

}  // namespace
}  // namespace tolvara
