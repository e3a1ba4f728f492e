// The statistics records against hand-made byte fixtures of their layouts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "log/statistics_records.h"

namespace tolvara {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An entry of TL-MSG.DAT: length word, then `body` (padded with zeros to `len`).
Bytes Entry(std::uint16_t len, Bytes body = {}) {
  // The length word is written low byte first, like the 16-bit fields of the records.
  Bytes e = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
  // The resize pads the body with zeros, or cuts it, to exactly `len` bytes. So Entry(0) has no
  // body, and Entry(1, {9}) keeps one byte.
  body.resize(len, 0);
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The worked example of docs/statistics.md, plus a corner cell.
TEST(MessageStatsRecord, EncodesTheDocumentedLayout) {
  // The offsets below describe the layout. A 55-byte header holds the day, the link count and 13
  // link slots of 4 bytes each (3 + 13 * 4 = 55). After it come two area blocks. Each block has 13
  // rows of 104 bytes, and each row has 13 cells of 8 bytes.
  MessageStatsRecord r;
  r.day = 17605;  // 14.03.26
  r.link_count = 2;
  r.link_boxes[0] = "7";
  r.link_boxes[1] = "3";
  r.link_boxes[2] = "12";
  r.cell(kAreaPersonal, 2, 0) = {1, 1300};
  // Cell [12][12] is the last cell of the public block. Its count uses all 32 bits, which shows
  // the full width of the field is kept.
  r.cell(kAreaPublic, 12, 12) = {0xAABBCCDD, 5};

  auto b = EncodeMessageStats(r);
  // The size is 55 + 2 areas * 13 rows * 13 cells * 8 bytes = 55 + 2704 = 2759, the same value as
  // the length word of a current entry.
  ASSERT_EQ(b.size(), 2759u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 15),
            (Bytes{0xC5, 0x44, 2, 1, '7', 0, 0, 1, '3', 0, 0, 2, '1', '2', 0}));
  EXPECT_EQ(Bytes(b.begin() + 15, b.begin() + 55), Bytes(40, 0));  // links 3..12 empty
  // personal, from link 2, to link 0: 55 + 1352 + 2 * 104
  EXPECT_EQ(Bytes(b.begin() + 1615, b.begin() + 1623), (Bytes{1, 0, 0, 0, 0x14, 0x05, 0, 0}));
  // public, from 12 to 12: 55 + 12 * 104 + 12 * 8
  EXPECT_EQ(Bytes(b.begin() + 1399, b.begin() + 1407),
            (Bytes{0xDD, 0xCC, 0xBB, 0xAA, 5, 0, 0, 0}));
  // Decoding must give back every field that was set, including the link slots beyond link_count.
  EXPECT_EQ(DecodeMessageStats(b), r);
}

TEST(MessageStatsRecord, ShorterRecordOfAnEarlierLayoutFillsWhatItHolds) {
  MessageStatsRecord r;
  r.day = 900;
  r.link_count = 1;
  r.link_boxes[0] = "5";
  r.link_boxes[1] = "9";
  r.cell(kAreaPublic, 0, 0) = {1, 2};
  r.cell(kAreaPublic, 0, 1) = {7, 8};
  auto full = EncodeMessageStats(r);
  // 70 bytes: up to and including cell [0][0][0] (55..62), half of [0][0][1].
  MessageStatsRecord got = DecodeMessageStats(std::span(full).first(70));
  EXPECT_EQ(got.day, 900);
  EXPECT_EQ(got.link_boxes[1], "9");
  EXPECT_EQ(got.cell(kAreaPublic, 0, 0), (StatCell{1, 2}));
  // A cell that is only partly present is not half-filled: it stays {0, 0}. An empty input gives a
  // default record, whose day is 0.
  EXPECT_EQ(got.cell(kAreaPublic, 0, 1), (StatCell{0, 0}));
  EXPECT_EQ(DecodeMessageStats(Bytes{}).day, 0);
}

// Each case gives the number of entries Next returns and the final state. For kDamaged it also
// gives the offset of the bad entry and whether the entry only runs past the end of the file. An
// out-of-range length (2760, 0xFFFF) counts as damage that is not a truncation, even when the file
// also ends early. An entry whose length runs past the end, or a lone last byte, counts as a
// truncation. 2761 = 2 + 2759 is where the second entry starts.
TEST(MessageStatsReader, WalksEntriesAndStopsAtDamage) {
  struct Case {
    const char* what;
    Bytes file;
    int entries;
    MessageStatsReader::State end;
    std::size_t damage_at;
    bool truncated;
  };
  // A current-layout entry whose first two body bytes are the day; the end of the test reads that
  // day back as 10000.
  const Bytes good = Entry(2759, {0x10, 0x27});
  const Case cases[] = {
      {"empty file", {}, 0, MessageStatsReader::State::kEnd, 0, false},
      {"two records", Cat({good, good}), 2, MessageStatsReader::State::kEnd, 0, false},
      {"earlier short layout", Cat({Entry(10, {1, 2}), good}), 2, MessageStatsReader::State::kEnd, 0,
       false},
      {"zero-length entry", Entry(0), 1, MessageStatsReader::State::kEnd, 0, false},
      {"length 2760 first", Entry(2760), 0, MessageStatsReader::State::kDamaged, 0, false},
      {"length 0xFFFF later", Cat({good, Bytes{0xFF, 0xFF, 1, 2}}), 1,
       MessageStatsReader::State::kDamaged, 2761, false},
      {"entry cut off", Cat({good, Bytes(good.begin(), good.begin() + 100)}), 1,
       MessageStatsReader::State::kDamaged, 2761, true},
      {"stray byte at the end", Cat({good, Bytes{7}}), 1, MessageStatsReader::State::kDamaged, 2761,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageStatsReader reader(c.file);
    MessageStatsEntry e;
    int n = 0;
    while (reader.Next(&e)) {
      ++n;
      // Each entry returned, with its length word and its body, lies fully inside the file.
      EXPECT_LE(e.offset + 2 + e.length, c.file.size());
    }
    EXPECT_EQ(n, c.entries);
    EXPECT_EQ(reader.state(), c.end);
    if (c.end == MessageStatsReader::State::kDamaged) {
      EXPECT_EQ(reader.damage_offset(), c.damage_at);
      EXPECT_EQ(reader.damage_is_truncation(), c.truncated);
    }
    // After kEnd or kDamaged the reader stays stopped, and later calls to Next return false.
    EXPECT_FALSE(reader.Next(&e));  // stays stopped
  }
  const Bytes two = Cat({Entry(2759, {0x10, 0x27}), Entry(1, {9})});
  MessageStatsReader r(two);
  MessageStatsEntry e;
  ASSERT_TRUE(r.Next(&e));
  EXPECT_EQ(e.day(), 10000);
  ASSERT_TRUE(r.Next(&e));
  // A one-byte body cannot hold the 2-byte day, so day() gives 0 and does not read past it.
  EXPECT_EQ(e.day(), 0);  // too short to hold a day
}

// A group record is a 2-byte day followed by 512 cells of 6 bytes, each a 2-byte count and a
// 4-byte byte total: 2 + 6 * 512 = 3074. Group 12 starts at 2 + 72 = 74, and group 511 starts at
// 3068.
TEST(GroupStatsRecord, EncodesTheDocumentedLayout) {
  GroupStatsRecord r;
  r.day = 17605;
  r.groups[0] = {5, 0x11223344};
  r.groups[12] = {3, 4500};  // the worked example
  r.groups[511] = {0xBEEF, 1};
  auto b = EncodeGroupStats(r);
  ASSERT_EQ(b.size(), 3074u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0xC5, 0x44, 5, 0, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(b.begin() + 74, b.begin() + 80), (Bytes{3, 0, 0x94, 0x11, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 3068, b.end()), (Bytes{0xEF, 0xBE, 1, 0, 0, 0}));  // 2 + 6 * 511
  EXPECT_EQ(DecodeGroupStats(b), r);
  // Unlike message records, a group record one byte short is rejected as a whole, with no partial
  // decode.
  EXPECT_FALSE(DecodeGroupStats(std::span(b).first(3073)).has_value());
}

// Add saturates each field on its own. 65000 + 1000 goes past the 16-bit count, so the count stays
// at 65535. 0xFFFFFF00 + 0x200 goes past 32 bits, so the byte total stays at 0xFFFFFFFF. A cell
// that is set only in `b` is taken over as it is.
TEST(GroupStatsRecord, AddingStopsAtTheFieldLimit) {
  GroupStatsRecord a, b;
  a.groups[3] = {65000, 0xFFFFFF00u};
  b.groups[3] = {1000, 0x200};
  b.groups[4] = {2, 20};
  a.Add(b);
  EXPECT_EQ(a.groups[3], (GroupStatCell{65535, 0xFFFFFFFFu}));
  EXPECT_EQ(a.groups[4], (GroupStatCell{2, 20}));
}

// The night record has 128 bytes: box, uplink box, day, version (bytes 4 to 6), then 4-byte signed
// time slots from byte 7. The run start is at 7, the end of phase 1 at 15, the end of the uplink
// connect at 31 and the end of phase 4 at 43. The uplink blocks and cps follow at 47 and 49, and
// the last 77 bytes are zero. The time -5 shows the slots are signed.
TEST(NightStatsRecord, EncodesTheDocumentedLayout) {
  NightStatsRecord r;
  r.box = 7;
  r.uplink_box = 3;
  r.day = 17605;
  r.version = std::string("\x02\x3C", 2);
  r.set_time(NightEvent::kRunStart, 11100);   // 03:05:00
  r.set_time(NightEvent::kPhase1End, 11700);  // 03:15:00
  r.set_time(NightEvent::kUplinkConnectEnd, -5);
  r.set_time(NightEvent::kPhase4End, 0x00010203);
  r.uplink_blocks = 400;
  r.uplink_cps = 2400;
  auto b = EncodeNightStats(r);
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 19),
            (Bytes{7, 3, 0xC5, 0x44, 2, 2, 60, 0x5C, 0x2B, 0, 0, 0, 0, 0, 0, 0xB4, 0x2D, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 31, b.begin() + 35), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(b.begin() + 43, b.begin() + 51), (Bytes{3, 2, 1, 0, 0x90, 0x01, 0x60, 0x09}));
  EXPECT_EQ(Bytes(b.begin() + 51, b.end()), Bytes(77, 0));
  EXPECT_EQ(DecodeNightStats(b), r);
  // As with the group record, 127 bytes are not enough and give no record.
  EXPECT_FALSE(DecodeNightStats(std::span(b).first(127)).has_value());
}

}  // namespace
}  // namespace tolvara
