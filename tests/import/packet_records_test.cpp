// The exchange packet records against hand-made bytes of their layouts.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "exchange/packet_records.h"

namespace tolvara {
namespace {

// 'A', 4660@5, "Hallo", net group 300 (255 at 37, the number at 35), text at
// 66051 with 1500 bytes, answering 7@1, distribution 3.
std::array<std::uint8_t, 48> PublicFixture() {
  std::array<std::uint8_t, 48> b{};
  b[0] = 'A';
  b[1] = 0x34; b[2] = 0x12; b[3] = 5;
  b[4] = 5; b[5] = 'H'; b[6] = 'a'; b[7] = 'l'; b[8] = 'l'; b[9] = 'o';
  b[35] = 0x2C; b[36] = 0x01;
  b[37] = 255;
  b[38] = 0x03; b[39] = 0x02; b[40] = 0x01; b[41] = 0x00;
  b[42] = 0xDC; b[43] = 0x05;
  b[44] = 7; b[45] = 0; b[46] = 1;
  b[47] = 3;
  return b;
}

TEST(NetParRecordTest, DecodesAndEncodesTheHandMadeBytes) {
  const auto bytes = PublicFixture();
  NetParRecord r;
  ASSERT_TRUE(NetParRecord::Decode(bytes, &r));
  EXPECT_EQ(r.kind, 'A');
  EXPECT_EQ(r.msg_id, (MsgId{4660, 5}));
  EXPECT_EQ(r.subject, "Hallo");
  EXPECT_EQ(r.NetGroup(), 300);
  EXPECT_EQ(r.text_offset, 66051u);
  EXPECT_EQ(r.text_length, 1500);
  EXPECT_EQ(r.ref_id, (MsgId{7, 1}));
  EXPECT_EQ(r.distribution, 3);
  EXPECT_EQ(r.Encode(), bytes);
}

TEST(NetParRecordTest, NetGroupBelow255StaysInTheByteAndClearsTheWord) {
  NetParRecord r;
  r.SetNetGroup(300);
  r.SetNetGroup(17);
  const auto b = r.Encode();
  EXPECT_EQ(b[37], 17);
  EXPECT_EQ(b[35], 0);
  EXPECT_EQ(b[36], 0);
  r.SetNetGroup(255);  // 255 itself must go to the word
  EXPECT_EQ(r.Encode()[37], 255);
  EXPECT_EQ(r.NetGroup(), 255);
}

TEST(NetParRecordTest, SubjectIsCutTo30AndADamagedLengthByteStaysInItsField) {
  NetParRecord r;
  r.subject = std::string(40, 'x');
  auto b = r.Encode();
  EXPECT_EQ(b[4], 30);
  EXPECT_EQ(b[35], 0);  // nothing spilled into the next field
  b[4] = 200;           // a length byte no 31-byte field can hold
  NetParRecord back;
  ASSERT_TRUE(NetParRecord::Decode(b, &back));
  EXPECT_EQ(back.subject.size(), 30u);
}

TEST(NetParRecordTest, ShortInputIsRefused) {
  std::vector<std::uint8_t> short_bytes(47, 0);
  NetParRecord r;
  r.subject = "unchanged";
  EXPECT_FALSE(NetParRecord::Decode(short_bytes, &r));
  EXPECT_EQ(r.subject, "unchanged");
}

TEST(StatusRecordTest, DecodesAndEncodesTheHandMadeBytes) {
  // 'P', 513@2, for box 2, read ('G') on day 14684 at 10:05 (minute 605).
  const std::array<std::uint8_t, 16> bytes = {'P', 0x01, 0x02, 2, 2, 'G', 0x5C, 0x39,
                                              0x5D, 0x02, 0, 0, 0, 0, 0, 0};
  StatusRecord r;
  ASSERT_TRUE(StatusRecord::Decode(bytes, &r));
  EXPECT_EQ(r.kind, 'P');
  EXPECT_EQ(r.msg_id, (MsgId{513, 2}));
  EXPECT_EQ(r.dest_box, 2);
  EXPECT_EQ(r.status, 'G');
  EXPECT_EQ(r.day, 14684);
  EXPECT_EQ(r.minute, 605);
  EXPECT_EQ(r.Encode(), bytes);
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 15);
  EXPECT_FALSE(StatusRecord::Decode(cut, &r));
}

}  // namespace
}  // namespace tolvara

#include "routing/deliver_services.h"

namespace tolvara {
namespace {

TEST(LogLineJoinerTest, PiecesBecomeLinesHandedOnInBatchesAndAtFlush) {
  std::vector<std::string> writes;
  {
    LogLineJoiner j([&](std::string_view t) { writes.emplace_back(t); });
    j.Write("A1@AC x -> ");
    j.Write("#7 ");
    j.Line("");
    EXPECT_TRUE(writes.empty());
    // Lines of 1 KB with their ends: the batch goes with the line that makes
    // it reach kBatchBytes.
    const std::string line(1022, 'z');
    for (std::size_t k = 0; k < LogLineJoiner::kBatchBytes / 1024; ++k) {
      EXPECT_TRUE(writes.empty());
      j.Line(line);
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].starts_with("A1@AC x -> #7 \r\nzzz"));
    EXPECT_GE(writes[0].size(), LogLineJoiner::kBatchBytes);
    j.Write("unfinished");
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "unfinished");
}

}  // namespace
}  // namespace tolvara
