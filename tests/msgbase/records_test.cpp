// Byte layouts of the message base records against hand-made fixtures.
#include <gtest/gtest.h>

#include <vector>

#include "msgbase/records.h"

namespace tolvara {
namespace {

// The worked example of docs/message-base.md: public message 2 of MSG-ALLG,
// MsgId 4711@3 answering 4700@1 (message 1), from user 5, on day 17608 at 18:32,
// text at offset 300 with 120 bytes, subject "Hallo", group 4, distribution 2.
std::vector<std::uint8_t> ExamplePar() {
  // An 80-byte record, zero-filled; every number is stored low byte first.
  std::vector<std::uint8_t> b(80, 0);
  b[0] = 'A';
  b[1] = 0x02; b[2] = 0x00;               // MsgNr 2
  // The serial takes two bytes and the box one: 0x1267 = 4711, box 3.
  b[3] = 0x67; b[4] = 0x12; b[5] = 0x03;  // MsgId 4711@3
  b[6] = 0x5C; b[7] = 0x12; b[8] = 0x01;  // RID 4700@1
  b[9] = 0xAA; b[10] = 0xBB;              // the mailbox program's bytes
  b[11] = 0x05; b[12] = 0x00;             // sender 5
  // 0x44C8 = 17608.
  b[13] = 0xC8; b[14] = 0x44;             // day 17608
  // 0x0458 = 1112 minutes, and 18 × 60 + 32 = 1112.
  b[15] = 0x58; b[16] = 0x04;             // minute 1112 (18:32)
  b[17] = 0x2C; b[18] = 0x01;             // offset 300
  b[21] = 0x78; b[22] = 0x00;             // length 120
  // Bytes with no named field are set to marker values so the round trip can show they are kept.
  b[23] = 0xCC;
  b[25] = 0x01;                           // answers message 1
  b[35] = 0x00;
  b[36] = 0xDD;
  b[37] = 0x01;                           // reply flag
  // The subject is stored as a length byte followed by its text.
  b[38] = 5; b[39] = 'H'; b[40] = 'a'; b[41] = 'l'; b[42] = 'l'; b[43] = 'o';
  b[50] = 0xEE;                           // stale bytes behind the subject's end
  b[69] = 0x04; b[70] = 0x00;             // group 4
  b[71] = 0x02;                           // distribution: whole network
  b[76] = 0x01;                           // changed
  // Trailing bytes without a field; Encode must hand them back unchanged.
  b[77] = 0x11; b[78] = 0x22; b[79] = 0x33;
  return b;
}

TEST(ParRecordTest, DecodesEveryFieldOfTheExample) {
  ParRecord r;
  ASSERT_TRUE(ParRecord::Decode(ExamplePar(), &r));
  EXPECT_EQ(r.kind, 'A');
  EXPECT_EQ(r.msg_nr, 2);
  EXPECT_EQ(r.msg_id, (MsgId{4711, 3}));
  EXPECT_EQ(r.ref_id, (MsgId{4700, 1}));
  EXPECT_EQ(r.sender, 5);
  EXPECT_EQ(r.date, 17608);
  EXPECT_EQ(r.time, 1112);
  EXPECT_EQ(r.text_offset, 300u);
  EXPECT_EQ(r.text_length, 120);
  EXPECT_EQ(r.answered_nr, 1);
  EXPECT_EQ(r.reply_flag, 1);
  EXPECT_EQ(r.subject, "Hallo");
  EXPECT_EQ(r.group_or_recipient, 4);
  EXPECT_EQ(r.dist_or_status, 2);
  EXPECT_EQ(r.changed, 1);
  // MsgIdText writes the serial, then '@', then the box name it is given in place of the box
  // number.
  EXPECT_EQ(MsgIdText(r.msg_id, "AC"), "4711@AC");
}

TEST(ParRecordTest, EncodeKeepsUnnamedBytesAndChangesOnlyNamedFields) {
  const std::vector<std::uint8_t> in = ExamplePar();
  ParRecord r;
  ASSERT_TRUE(ParRecord::Decode(in, &r));
  auto same = r.Encode();
  // Encoding the decoded record gives back all 80 input bytes, including the marker bytes and the
  // stale byte behind the subject.
  EXPECT_EQ(std::vector<std::uint8_t>(same.begin(), same.end()), in);

  r.changed = 0;
  // Negative values are stored as two's complement: -2 is 0xFFFE, written as FE FF.
  r.sender = -2;
  r.group_or_recipient = -1000 - 7;
  auto out = r.Encode();
  std::vector<std::uint8_t> want = in;
  want[76] = 0;
  want[11] = 0xFE; want[12] = 0xFF;
  want[69] = 0x11; want[70] = 0xFC;  // -1007
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), want);
}

TEST(ParRecordTest, NewSubjectIsCutAndZeroFilled) {
  ParRecord r;
  r.subject = std::string(40, 'x');
  auto out = r.Encode();
  // A 40-character subject is cut to 30: the length byte is 30, the text fills bytes 39 to 68, and
  // byte 69 (the group) stays 0.
  EXPECT_EQ(out[38], 30);
  EXPECT_EQ(out[68], 'x');
  EXPECT_EQ(out[69], 0);
}

TEST(ParRecordTest, ShortInputIsRefused) {
  std::vector<std::uint8_t> b = ExamplePar();
  b.resize(79);
  ParRecord r;
  r.msg_nr = 99;
  // A 79-byte input is refused, and the output record is left untouched (msg_nr stays 99).
  EXPECT_FALSE(ParRecord::Decode(b, &r));
  EXPECT_EQ(r.msg_nr, 99);
}

TEST(UserRecordTest, RoundTripKeepsTheMailboxProgramsBytes) {
  // A 1024-byte user record with status at byte 0, the number at bytes 1 and 2, the surname as a
  // length byte at 3, and the first name as a length byte at 29.
  std::vector<std::uint8_t> b(1024, 0);
  b[0] = 'S';
  b[1] = 0x2A; b[2] = 0x00;  // user 42
  b[3] = 6; std::copy_n("Muster", 6, b.begin() + 4);
  b[29] = 4; std::copy_n("Hans", 4, b.begin() + 30);
  // Bytes 45 and 1023 belong to no named field and must come back unchanged from EncodeTo.
  b[45] = 0x99; b[1023] = 0x77;
  UserRecord u;
  ASSERT_TRUE(UserRecord::Decode(b, &u));
  EXPECT_EQ(u.status, 'S');
  EXPECT_EQ(u.number, 42);
  EXPECT_EQ(u.surname, "Muster");
  EXPECT_EQ(u.first_name, "Hans");
  std::vector<std::uint8_t> out(1024);
  u.EncodeTo(out.data());
  EXPECT_EQ(out, b);
  // One byte short of 1024 is refused.
  EXPECT_FALSE(UserRecord::Decode(std::span(b).first(1023), &u));

  UserIndexEntry e = UserIndexEntry::FromRecord(u);
  // The 43-byte index entry holds the status, the surname (length at 1, text from 2) and the first
  // name (length at 27, text from 28).
  std::uint8_t ie[43];
  e.EncodeTo(ie);
  EXPECT_EQ(ie[0], 'S');
  EXPECT_EQ(ie[1], 6);
  EXPECT_EQ(ie[2], 'M');
  EXPECT_EQ(ie[27], 4);
  EXPECT_EQ(ie[28], 'H');
  EXPECT_EQ(UserIndexEntry::DecodeFrom(ie), e);
}

}  // namespace
}  // namespace tolvara
