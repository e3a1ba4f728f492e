// Byte layouts of NET-ALL.DAT, NET-GRP.DAT and BOX-GRP.DAT against hand-made
// fixtures: every offset here is written out from the file tables, not taken
// from the code under test.
#include <gtest/gtest.h>

#include <vector>

#include "netdef/net_all_file.h"
#include "netdef/net_grp_file.h"
#include "util/crc16.h"

namespace tolvara {
namespace {

// A NET-ALL.DAT image made byte by byte.
std::vector<std::uint8_t> HandMadeNetAll() {
  std::vector<std::uint8_t> d(91069, 0);
  d[0] = 3;  // BoxCount
  d[1] = 2;  // OwnBox
  d[2] = 1;  // LinkCount
  // Net group 5 at 16 + 5 * 33 = 181: carried on link 1, local group 12.
  d[181 + 1] = 1;
  d[181 + 13] = 12;
  d[181 + 14] = 0;
  // Unused net group 6 (202): LocalGroup 511 = 0x01FF.
  d[214 + 13] = 0xFF;
  d[214 + 14] = 0x01;
  // Box 1 at 16912: "AC", uplink of the own box, level 1, route 1, link 1.
  std::size_t b1 = 16912;
  const char* ln = "Aachen";
  d[b1] = 6;
  for (int i = 0; i < 6; ++i) d[b1 + 1 + i] = static_cast<std::uint8_t>(ln[i]);
  d[b1 + 31] = 2, d[b1 + 32] = 'A', d[b1 + 33] = 'C';
  d[b1 + 40] = 1, d[b1 + 41] = '0';
  d[b1 + 63] = 1;   // IsUplink
  d[b1 + 65] = 1;   // Level
  d[b1 + 66] = 1;   // RouteBox
  d[b1 + 67] = 1;   // LinkNr
  // Box 3 at 16912 + 2 * 96 = 17104: a switched-off flag, level 7.
  d[17104 + 65] = 7;
  d[17104 + 68] = 1;
  // NetGroupOfLocal[12] = 5 at 74032 + 24.
  d[74032 + 24] = 5;
  // Address 2 at 75056 + 32: ".fido" with code -3 (0xFFFD).
  std::size_t a2 = 75056 + 32;
  const char* pat = ".fido";
  d[a2] = 5;
  for (int i = 0; i < 5; ++i) d[a2 + 1 + i] = static_cast<std::uint8_t>(pat[i]);
  d[a2 + 21] = 0xFD;
  d[a2 + 22] = 0xFF;
  // Link list at 91056: own box 2, link 1 = box 1.
  d[91056] = 2;
  d[91057] = 1;
  return d;
}

TEST(NetAllFile, DecodesHandMadeImage) {
  std::vector<std::uint8_t> img = HandMadeNetAll();
  NetAllFile f;
  ASSERT_TRUE(DecodeNetAll(img, &f));
  EXPECT_EQ(f.box_count, 3);
  EXPECT_EQ(f.own_box, 2);
  EXPECT_EQ(f.link_count, 1);
  EXPECT_TRUE(f.groups[5].Carries(1));
  EXPECT_FALSE(f.groups[5].Carries(2));
  EXPECT_EQ(f.groups[5].local_group, 12);
  EXPECT_EQ(f.groups[6].local_group, 511);
  EXPECT_EQ(f.box(1).long_name, "Aachen");
  EXPECT_EQ(f.box(1).name, "AC");
  EXPECT_EQ(f.box(1).phone, "0");
  EXPECT_TRUE(f.box(1).is_uplink);
  EXPECT_FALSE(f.box(1).is_downlink);
  EXPECT_EQ(f.box(1).level, 1);
  EXPECT_EQ(f.box(1).route_box, 1);
  EXPECT_EQ(f.box(1).link_nr, 1);
  EXPECT_EQ(f.box(3).level, 7);
  EXPECT_TRUE(f.box(3).link_off);
  EXPECT_EQ(f.group_of_local[12], 5);
  EXPECT_EQ(f.address(2).pattern, ".fido");
  EXPECT_EQ(f.address(2).code, -3);
  EXPECT_EQ(f.link_box[0], 2);
  EXPECT_EQ(f.link_box[1], 1);
}

TEST(NetAllFile, EncodeThenDecodeGivesTheSameBytes) {
  std::vector<std::uint8_t> img = HandMadeNetAll();
  NetAllFile f;
  ASSERT_TRUE(DecodeNetAll(img, &f));
  std::vector<std::uint8_t> again = EncodeNetAll(f);
  // The hand-made image leaves most group words 0; the encoder writes what was
  // decoded, so the images must agree byte for byte.
  ASSERT_EQ(again.size(), 91069u);
  EXPECT_EQ(again, img);
}

TEST(NetAllFile, EncoderMarksUnusedGroupsAndLocalsAs511) {
  std::vector<std::uint8_t> img = EncodeNetAll(NetAllFile());
  ASSERT_EQ(img.size(), 91069u);
  EXPECT_EQ(img[16 + 13], 0xFF);          // group 0 LocalGroup low byte
  EXPECT_EQ(img[16 + 14], 0x01);
  EXPECT_EQ(img[16 + 511 * 33 + 13], 0xFF);
  EXPECT_EQ(img[74032], 0xFF);             // NetGroupOfLocal[0]
  EXPECT_EQ(img[74032 + 1023], 0x01);      // NetGroupOfLocal[511] high byte
}

TEST(NetAllFile, ShortImageIsRefusedAndLongStringsAreClipped) {
  std::vector<std::uint8_t> img = HandMadeNetAll();
  NetAllFile f;
  EXPECT_FALSE(DecodeNetAll(std::span(img).first(91068), &f));
  img[16912 + 31] = 200;  // name length byte larger than its 9-byte field
  ASSERT_TRUE(DecodeNetAll(img, &f));
  EXPECT_EQ(f.box(1).name.size(), 8u);
}

TEST(NetAllFile, RangeChecks) {
  struct Case {
    const char* what;
    void (*plant)(NetAllFile*);
    const char* field;
  };
  const Case cases[] = {
      {"link count 13", [](NetAllFile* f) { f->link_count = 13; }, "LinkCount"},
      {"own box beyond BoxCount", [](NetAllFile* f) { f->own_box = 4; }, "OwnBox"},
      {"link box 0", [](NetAllFile* f) { f->link_box[1] = 0; }, "LinkBox 1"},
      {"link box beyond BoxCount", [](NetAllFile* f) { f->link_box[1] = 9; }, "LinkBox 1"},
      {"LinkNr 13", [](NetAllFile* f) { f->box(3).link_nr = 13; }, "LinkNr von Box 3"},
      {"LinkNr beyond LinkCount", [](NetAllFile* f) { f->box(3).link_nr = 2; },
       "LinkNr von Box 3"},
      {"RouteBox beyond BoxCount", [](NetAllFile* f) { f->box(2).route_box = 4; },
       "RouteBox von Box 2"},
  };
  NetAllFile good;
  ASSERT_TRUE(DecodeNetAll(HandMadeNetAll(), &good));
  EXPECT_TRUE(CheckNetAllRanges(good).empty());
  for (const Case& c : cases) {
    NetAllFile f = good;
    c.plant(&f);
    auto problems = CheckNetAllRanges(f);
    ASSERT_FALSE(problems.empty()) << c.what;
    EXPECT_EQ(problems[0].field, c.field) << c.what;
  }
  // A box number beyond BoxCount is never looked at, whatever it holds.
  NetAllFile f = good;
  f.box(4).link_nr = 200;
  EXPECT_TRUE(CheckNetAllRanges(f).empty());
}

TEST(NetGrpFile, RecordLayoutAndChecksum) {
  NetGrpRecord r;
  r.change_day = 7309;  // 04.01.98
  r.change_minute = 725;
  r.text = "Info";
  r.text2 = "Zwei";
  r.boxes.Add(1);
  r.boxes.Add(10);
  r.name = "COMPUTER";
  NetGrpBytes b = EncodeNetGrpRecord(r);

  std::array<std::uint8_t, 256> want{};
  want[13] = 7309 & 0xFF, want[14] = 7309 >> 8;
  want[15] = 4, want[16] = 'I', want[17] = 'n', want[18] = 'f', want[19] = 'o';
  want[81] = 4, want[82] = 'Z', want[83] = 'w', want[84] = 'e', want[85] = 'i';
  want[147] = 0x02;      // box 1: bit 1 of byte 0
  want[147 + 1] = 0x04;  // box 10: bit 2 of byte 1
  want[180] = 725 & 0xFF, want[181] = 725 >> 8;
  const char* name = "COMPUTER";
  want[182] = 8;
  for (int i = 0; i < 8; ++i) want[183 + i] = static_cast<std::uint8_t>(name[i]);
  std::uint16_t crc = Crc16(0, want);  // bytes 11 and 12 still zero
  want[11] = static_cast<std::uint8_t>(crc), want[12] = static_cast<std::uint8_t>(crc >> 8);
  EXPECT_EQ(b, want);
  EXPECT_TRUE(NetGrpChecksumOk(b));
  EXPECT_EQ(DecodeNetGrpRecord(b), r);

  b[200] ^= 1;
  EXPECT_FALSE(NetGrpChecksumOk(b));
  NetGrpBytes empty{};
  EXPECT_TRUE(NetGrpChecksumOk(empty));  // an unused all-zero record is valid
}

TEST(BoxGrpFile, GroupBits) {
  BoxGrpBytes r{};
  BoxGrpSet(&r, 0);
  BoxGrpSet(&r, 9);
  BoxGrpSet(&r, 511);
  BoxGrpSet(&r, 512);  // out of range: ignored
  EXPECT_EQ(r[0], 0x01);
  EXPECT_EQ(r[1], 0x02);
  EXPECT_EQ(r[63], 0x80);
  EXPECT_TRUE(BoxGrpHas(r, 9));
  EXPECT_FALSE(BoxGrpHas(r, 8));
  EXPECT_FALSE(BoxGrpHas(r, 512));
}

}  // namespace
}  // namespace tolvara
