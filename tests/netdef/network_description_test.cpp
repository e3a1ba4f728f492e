// The network description: what it refuses (with the line) and what it derives.
#include <gtest/gtest.h>

#include <string>

#include "netdef/network_description.h"
#include "support/cp437.h"

namespace tolvara {
namespace {

// A small tree: R at the top, A and B below it, A1 below A.
constexpr const char* kTree =
    "box 1 R  -  0        \"Root\"\n"
    "box 2 A  R  0211-1   \"A\"\n"
    "box 3 B  R  0211-2   \"B\"\n"
    "box 4 A1 A  0211-3   \"A eins\"\n";

NetworkDescription ParseOk(const std::string& text) {
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(text, &errors);
  std::string all;
  for (const auto& e : errors) all += std::to_string(e.line) + ": " + e.message + "\n";
  EXPECT_TRUE(d.has_value()) << all;
  return d ? *d : NetworkDescription();
}

TEST(NetworkDescription, RefusesBadInputWithItsLine) {
  struct Case {
    std::string text;
    int line;
    std::string message;  // a part of the message
  };
  const std::string t = kTree;
  const Case cases[] = {
      {"box 1 R - 0 x\nbox 2 A B 0 x\nbox 3 B A 0 x\n", 2, "cycle in the tree: A -> B -> A"},
      {"box 1 R - 0 x key=SHA256:12\n", 1, "is no key=SHA256:<64 hex digits>"},
      {"box 1 R - 0 x sha=1\n", 1, "is no key=SHA256:<64 hex digits>"},
      {"box 1 R - 0 x key=SHA256:" + std::string(64, 'a') + "\nbox 2 A R 0 x key=SHA256:" +
           std::string(64, 'A') + "\n",
       2, "the key of box 'A' is the key of another box (line 1)"},
      {"box 1 R - 0 x\nbox 2 A A 0 x\n", 2, "its own parent"},
      {"box 1 R - 0 x\nbox 2 A XY 0 x\n", 2, "unknown parent 'XY'"},
      {"box 1 R - 0 x\nbox 2 A R 0 x\nbox 3 a R 0 x\n", 3, "box name 'a' is used twice"},
      {"box 1 R - 0 x\nbox 2 ABCDEFGHI R 0 x\n", 2, "longer than 8 characters"},
      {"box 1 R - 0 x\nbox 2 A,B R 0 x\n", 2, "must begin with a letter or digit"},
      {"box 1 R - 0 x\nbox 2 A@X R 0 x\n", 2, "must begin with a letter or digit"},
      {"box 1 R - 0 x\nbox 1 A R 0 x\n", 2, "box number 1 is used twice"},
      {"box 256 R - 0 x\n", 1, "not in 1..255"},
      {"box 0 R - 0 x\n", 1, "not in 1..255"},
      {"box 1 R - 0 \"1234567890123456789012345678901\"\n", 1, "longer than 30"},
      {"box 1 R - 01234567890123456789012 x\n", 1, "longer than 22"},
      {"box 1 R - \"\" x\n", 1, "empty phone number"},
      {"box 1 R - 0\n", 1, "expected: box NUMBER NAME PARENT PHONE LONG-NAME"},
      {"box 1 R - 0 \"open\n", 1, "unterminated quote"},
      {"box 1 R - 0 x\nbox 2 A - 0 x\n", 2, "second root box A"},
      {"# nothing\n", 0, "no boxes"},
      {"boxx 1 R - 0 x\n", 1, "unknown statement 'boxx'"},
      {"box 1 R - 0 \"\xE2\x82\xAC\"\n", 1, "code page 437"},  // the euro sign
      {t + "netgroup 3 G R:1 Q:2\n", 5, "unknown box 'Q'"},
      {t + "netgroup 511 G R:1\n", 5, "not in 0..510"},
      {t + "netgroup 3 G R:511\n", 5, "local group 511 of box R is not in 0..510"},
      {t + "netgroup 3 G R:1\nnetgroup 4 H R:1\n", 6, "already carries net group 3 (line 5)"},
      {t + "netgroup 3 G R:1\nnetgroup 3 H A:1\n", 6, "net group 3 is described twice"},
      {t + "netgroup 3 G R:1 R:2\n", 5, "named twice"},
      {t + "netgroup 3 G R:1 carry=A-B\n", 5, "A-B is no edge of the tree"},
      {t + "netgroup 3 G R:1 carry=AB\n", 5, "not two box names"},
      {t + "netgroup 3 G R1\n", 5, "is not BOX:LOCAL-GROUP"},
      {t + "linkoff A B\n", 5, "B is no neighbour of A"},
      {t + "address .abcdefghijklmnopqrstu 1\n", 5, "1..20 characters"},
      {t + "address .x 0\n", 5, "0 = empty entry"},
      {t + "address .x 40000\n", 5, "-32768..32767"},
      {t + "address .x NOBOX\n", 5, "unknown box 'NOBOX'"},
      {t + "netgrp 512 G\n", 5, "not in 0..511"},
      {t + "netgrp 3 G changed=30.02.98\n", 5, "no date"},
      {t + "netgrp 3 G time=24:00\n", 5, "no time"},
      {t + "netgrp 3 G colour=red\n", 5, "unknown key 'colour'"},
      {t + "netgrp 3 G text=\"" + std::string(66, 'x') + "\"\n", 5, "longer than 65"},
  };
  // Only the first error of each case is checked, and its message is matched with find, so the
  // test fixes the wording of that one part and nothing around it.
  for (const Case& c : cases) {
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(c.text, &errors);
    EXPECT_FALSE(d.has_value()) << c.text;
    ASSERT_FALSE(errors.empty()) << c.text;
    EXPECT_EQ(errors[0].line, c.line) << c.text;
    EXPECT_NE(errors[0].message.find(c.message), std::string::npos)
        << c.text << " gave: " << errors[0].message;
  }
}

// The keys of the boxes go into NET-KEYS.TXT, which reads back as it was written.
TEST(NetworkDescription, KeysOfTheBoxesForNetKeys) {
  // The two fingerprints differ only in their hex digit, which is enough to tell the boxes apart
  // in BuildNetKeys and Owner.
  const std::string a = "SHA256:" + std::string(64, 'a');
  const std::string b = "SHA256:" + std::string(64, 'b');
  // Box B's key is written with a lowercase "sha256:" and uppercase hex digits, yet Of(3) must
  // return b, so the parse brings the prefix and the digits to the form of b. Box A has no key at
  // all.
  NetworkDescription d = ParseOk("box 1 R - 0 Root key=" + a + "\nbox 2 A R 0211-1 A\n" +
                                 "box 3 B R 0211-2 B key=sha256:" + std::string(64, 'B') + "\n");
  // Only R and B carry a key, so two entries are expected. Of(2) is null because the own box A has
  // none, while own_box still records 2.
  NetKeys keys = d.BuildNetKeys(2);
  EXPECT_EQ(keys.own_box, 2);
  ASSERT_EQ(keys.keys.size(), 2u);
  EXPECT_EQ(keys.Of(3)->fingerprint, b);
  EXPECT_EQ(keys.Owner(a)->name, "R");
  EXPECT_EQ(keys.Of(2), nullptr);

  // Each key line is tab-separated as key, box number, name, phone and fingerprint, and ends in
  // CRLF.
  const std::string text = EncodeNetKeys(keys);
  EXPECT_NE(text.find("key\t3\tB\t0211-2\t" + b + "\r\n"), std::string::npos) << text;
  NetKeys back;
  std::string error;
  ASSERT_TRUE(DecodeNetKeys(text, &back, &error)) << error;
  EXPECT_EQ(back.own_box, 2);
  EXPECT_EQ(back.keys.size(), 2u);
  EXPECT_EQ(back.Owner(b)->box, 3);
  // Each of these must be refused: own box 0, a fingerprint with two digits instead of 64, and an
  // unknown record "box".
  for (const char* bad : {"own\t0\n", "key\t1\tR\t0\tSHA256:12\n", "box\t1\n"})
    EXPECT_FALSE(DecodeNetKeys(bad, &back, &error)) << bad;
}

TEST(NetworkDescription, ThirteenLinksAreRefusedTwelveAccepted) {
  std::string text = "box 1 R - 0 x\nbox 2 M R 0 x\n";  // M: parent + children
  for (int i = 0; i < 11; ++i)
    text += "box " + std::to_string(10 + i) + " C" + std::to_string(i) + " M 0 x\n";
  ParseOk(text);  // 1 + 11 = 12 links
  text += "box 30 CX M 0 x\n";
  std::vector<DescriptionError> errors;
  EXPECT_FALSE(NetworkDescription::Parse(text, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_NE(errors[0].message.find("has 13 links"), std::string::npos);
}

TEST(NetworkDescription, ReportsEveryErrorAtOnce) {
  std::vector<DescriptionError> errors;
  NetworkDescription::Parse(
      "box 1 R - 0 x\nbox 2 TOOLONGNAME R 0 x\nbox 3 B XY 0 x\nwhat\n", &errors);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_EQ(errors[1].line, 3);
  EXPECT_EQ(errors[2].line, 4);
}

// A names its parent R before R's line, so parents are resolved after the whole text is read. A
// doubled quote inside quotes gives one quote, the UTF-8 ö is compared through Cp, the CRLF ending
// and the trailing # comment are accepted, and a quoted "0" is read as the phone number 0.
TEST(NetworkDescription, ForwardReferencesCommentsQuotesAndUmlauts) {
  NetworkDescription d = ParseOk(
      "# comment line\n"
      "box 2 A R 0211-1 \"K\xC3\xB6ln \"\"Mitte\"\"\"  # trailing comment\n"
      "box 1 R - \"0\" Root\r\n");
  ASSERT_EQ(d.boxes().size(), 2u);
  EXPECT_EQ(d.box_count(), 2);
  EXPECT_EQ(d.box(2)->long_name, Cp("Köln \"Mitte\""));
  EXPECT_EQ(d.box(2)->parent, 1);
  EXPECT_EQ(d.box(1)->phone, "0");
  EXPECT_EQ(d.box(1)->long_name, "Root");
}

// "linkoff R B" switches off only R's end of the R–B link, which is why A's view of R keeps
// link_off false.
TEST(NetworkDescription, ViewsOfTheTree) {
  NetworkDescription d = ParseOk(std::string(kTree) + "linkoff R B\n");
  // From A: uplink R is link 1, downlink A1 link 2; B lies behind R.
  NetAllFile a = d.BuildNetAll(2);
  EXPECT_EQ(a.box_count, 4);
  EXPECT_EQ(a.own_box, 2);
  EXPECT_EQ(a.link_count, 2);
  EXPECT_EQ(a.link_box[0], 2);
  EXPECT_EQ(a.link_box[1], 1);
  EXPECT_EQ(a.link_box[2], 4);
  EXPECT_TRUE(a.box(1).is_uplink);
  EXPECT_TRUE(a.box(4).is_downlink);
  EXPECT_EQ(a.box(3).route_box, 1);
  EXPECT_EQ(a.box(3).link_nr, 0);
  EXPECT_EQ(a.box(2).route_box, 0);  // the own box is reached through no link
  EXPECT_EQ(a.box(4).level, 3);
  EXPECT_FALSE(a.box(1).link_off);  // the switch-off is R's, not A's
  // From R: the link to B is switched off; A1 is reached through A.
  NetAllFile r = d.BuildNetAll(1);
  EXPECT_TRUE(r.box(3).link_off);
  EXPECT_TRUE(r.box(3).is_downlink);
  EXPECT_EQ(r.box(4).route_box, 2);
  EXPECT_EQ(r.link_count, 2);
}

// Group 7 joins A1 and B, so its path A1–A–R–B uses both of R's links. R holds no local group for
// it, so local_group is 511 and carry[0] is 0, whereas group 9, where R has local group 6, gives
// carry[0] 1. Group 8 has a single box and so no edge. Group 9's hand-given edges A-R and A1-A
// leave R–B unused, so neither R's link 2 nor B's link 1 carries it. carry=all makes every edge
// carry group 10.
TEST(NetworkDescription, NetGroupsCarryOnTheEdgesBetweenTheirBoxes) {
  NetworkDescription d = ParseOk(std::string(kTree) +
                                 "netgroup 7 ZWISCHEN A1:3 B:4\n"     // via A and R
                                 "netgroup 8 NUR-A A:5\n"             // one box: no edge
                                 "netgroup 9 HAND R:6 carry=A-R,A1-A\n"
                                 "netgroup 10 ALLE carry=all\n");
  NetAllFile r = d.BuildNetAll(1);  // links: 1 = A, 2 = B
  EXPECT_TRUE(r.groups[7].Carries(1));
  EXPECT_TRUE(r.groups[7].Carries(2));
  EXPECT_EQ(r.groups[7].local_group, 511);  // R only passes it on
  EXPECT_EQ(r.groups[7].carry[0], 0);
  EXPECT_EQ(r.groups[7].name, "ZWISCHEN");
  EXPECT_FALSE(r.groups[8].Carries(1));
  EXPECT_EQ(r.groups[9].local_group, 6);
  EXPECT_EQ(r.groups[9].carry[0], 1);
  EXPECT_EQ(r.group_of_local[6], 9);
  EXPECT_TRUE(r.groups[9].Carries(1));
  EXPECT_FALSE(r.groups[9].Carries(2));
  EXPECT_TRUE(r.groups[10].Carries(2));
  // A1's local group 3 maps back to net group 7. Local 4 is unused and so holds 511, as does group
  // 100, which nobody described.
  NetAllFile a1 = d.BuildNetAll(4);  // its only link: A
  EXPECT_TRUE(a1.groups[7].Carries(1));
  EXPECT_EQ(a1.groups[7].local_group, 3);
  EXPECT_EQ(a1.group_of_local[3], 7);
  EXPECT_EQ(a1.group_of_local[4], 511);
  EXPECT_TRUE(a1.groups[9].Carries(1));
  NetAllFile b = d.BuildNetAll(3);
  EXPECT_FALSE(b.groups[9].Carries(1));
  EXPECT_EQ(b.groups[100].local_group, 511);  // a group nobody described
}

// "address .fido.org A" stores A's box number 2 as the code, while numeric codes are kept as
// written and a quoted pattern may hold a space. Only three addresses are given, so entry 4 has
// code 0, the empty entry.
TEST(NetworkDescription, AddressTableAndNetGrpRecords) {
  NetworkDescription d = ParseOk(std::string(kTree) +
                                 "address .fido.org A\n"
                                 "address .* -1\n"
                                 "address \"@Gate Way\" -1000\n"
                                 "netgrp 511 LETZTE text=\"F\xC3\xBCr alle\" boxes=all "
                                 "changed=04.01.98 time=12:05\n"
                                 "netgrp 2 ZWEI boxes=A,B changed=01.01.2000\n");
  NetAllFile f = d.BuildNetAll(1);
  EXPECT_EQ(f.address(1).pattern, ".fido.org");
  EXPECT_EQ(f.address(1).code, 2);
  EXPECT_EQ(f.address(2).code, -1);
  EXPECT_EQ(f.address(3).pattern, "@Gate Way");
  EXPECT_EQ(f.address(3).code, -1000);
  EXPECT_EQ(f.address(4).code, 0);

  // NET-GRP holds 512 records of 256 bytes (512 × 256 = 131072), and rec(n) is the 256-byte view
  // at n * 256. A date is stored as a day count with day 1 = 01.01.78, and a time as minutes, so
  // 12:05 becomes 725. boxes=all covers boxes 1..4 but not 5. Every record, described or not, must
  // pass the checksum, and an undescribed record such as 3 decodes with an empty name.
  std::vector<std::uint8_t> grp = d.BuildNetGrp();
  ASSERT_EQ(grp.size(), 131072u);
  auto rec = [&](int n) {
    return std::span<const std::uint8_t, 256>(grp.data() + n * 256, 256);
  };
  NetGrpRecord last = DecodeNetGrpRecord(rec(511));
  EXPECT_EQ(last.name, "LETZTE");
  EXPECT_EQ(last.text, Cp("Für alle"));
  EXPECT_EQ(last.change_day, 7309);  // 04.01.98 (day 1 = 01.01.78)
  EXPECT_EQ(last.change_minute, 725);
  EXPECT_TRUE(last.boxes.Contains(4));
  EXPECT_FALSE(last.boxes.Contains(5));
  NetGrpRecord two = DecodeNetGrpRecord(rec(2));
  EXPECT_EQ(two.change_day, 8036);  // 01.01.2000
  EXPECT_TRUE(two.boxes.Contains(2) && two.boxes.Contains(3) && !two.boxes.Contains(1));
  for (int n = 0; n < 512; ++n) EXPECT_TRUE(NetGrpChecksumOk(rec(n))) << n;
  EXPECT_EQ(DecodeNetGrpRecord(rec(3)).name, "");
}

}  // namespace
}  // namespace tolvara
