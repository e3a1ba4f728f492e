// The in-memory message and user indexes and their file images.
#include <gtest/gtest.h>

#include "msgbase/msg_index.h"

namespace tolvara {
namespace {

// The own box number given to Add and LoadFile; a record whose MsgId carries this box updates
// last_own_serial, as the checks for 77, 300 and 50 show.
constexpr std::uint8_t kOwn = 9;
// The day number Allocate takes as today; the day table is indexed by offsets from it.
constexpr std::uint16_t kToday = 17600;

// Builds a live record (kind 'A') with only the MsgId and date set; every other field keeps its
// default.
ParRecord Msg(std::uint16_t serial, std::uint8_t box, std::uint16_t date = kToday) {
  ParRecord r;
  r.kind = 'A';
  r.msg_id = {serial, box};
  r.date = date;
  return r;
}

// The next message of the area, as the index build enters it.
MsgIndex::AddResult Append(MsgIndex& idx, const ParRecord& r) {
  // Uses count() + 1 as the message number, so the records go in one after another with no gap,
  // the way a full build adds them.
  return idx.Add(static_cast<std::uint16_t>(idx.count() + 1), r, kOwn);
}

TEST(MsgIndexTest, FindsAcrossFormerChunkBoundariesAndPrefersTheNewest) {
  // Each size builds a fresh index and checks lookups at 21841, at 21842 when it exists, and at
  // the last serial.
  for (int n : {21841, 21842, 43683}) {
    MsgIndex idx;
    // With no fixed maximum, ComputeCapacity gives the message count plus the extra room: n + 10
    // here, so no run grows past its first allocation.
    idx.Allocate(MsgIndex::ComputeCapacity(n, 10, 0), kToday);
    for (int k = 1; k <= n; ++k) Append(idx, Msg(static_cast<std::uint16_t>(k), 1));
    EXPECT_EQ(idx.count(), n);
    EXPECT_EQ(idx.Find({21841, 1}), 21841);
    if (n >= 21842) { EXPECT_EQ(idx.Find({21842, 1}), 21842); }
    EXPECT_EQ(idx.Find({static_cast<std::uint16_t>(n), 1}), n);
    // Find answers 0 for a MsgId it does not hold, since message numbers start at 1.
    EXPECT_EQ(idx.Find({1, 2}), 0);
  }
  MsgIndex idx;
  idx.Allocate(10, kToday);
  EXPECT_EQ(idx.Find({5, 1}), 0);  // empty index
  Append(idx, Msg(5, 1));
  Append(idx, Msg(6, 1));
  // MsgId 5@1 is now held by both message 1 and message 3; Find returns the higher number, 3.
  Append(idx, Msg(5, 1));
  EXPECT_EQ(idx.Find({5, 1}), 3);
  ParRecord deleted = Msg(6, 1);
  deleted.kind = 'X';
  // A record of kind 'X' is stored as an empty MsgId, so Find skips message 4 and falls back to
  // message 2.
  Append(idx, deleted);
  EXPECT_EQ(idx.entry(4), MsgId{});
  EXPECT_EQ(idx.Find({6, 1}), 2);
}

TEST(MsgIndexTest, OverflowInvalidatesOnceAndLastOwnSerialStillFollows) {
  MsgIndex idx;
  // The third argument fixes the maximum, so the index never grows past two entries.
  idx.Allocate(2, kToday, 2);  // a fixed MsgIndexMax of 2
  EXPECT_EQ(Append(idx, Msg(1, kOwn)), MsgIndex::AddResult::kAdded);
  EXPECT_EQ(Append(idx, Msg(2, 1)), MsgIndex::AddResult::kAdded);
  // The first Add past the limit reports kOverflow and clears valid(); the index is not kept in
  // part.
  EXPECT_EQ(Append(idx, Msg(3, 1)), MsgIndex::AddResult::kOverflow);
  EXPECT_FALSE(idx.valid());
  // After the overflow each Add returns kInvalid, but last_own_serial still follows the own box,
  // here to 77.
  EXPECT_EQ(Append(idx, Msg(77, kOwn)), MsgIndex::AddResult::kInvalid);
  EXPECT_EQ(idx.last_own_serial(), 77);
  // An invalid index answers 0 to both lookups, so callers see it as empty.
  EXPECT_EQ(idx.Find({1, kOwn}), 0);
  EXPECT_EQ(idx.FirstMsgOfDay(kToday), 0);
}

TEST(MsgIndexTest, DayTableRecordsTheFirstMessageOfEachRecentDay) {
  MsgIndex idx;
  idx.Allocate(100, kToday);
  // 400 days back lies before the day table, which starts 365 days before today.
  Append(idx, Msg(1, 1, kToday - 400));  // too old: not recorded
  Append(idx, Msg(2, 1, kToday - 365));  // 2
  Append(idx, Msg(3, 1, kToday - 3));    // 3
  Append(idx, Msg(4, 1, kToday - 3));    // not the first of its day
  // A later date still fills no slot for day +1; that entry stays 0.
  Append(idx, Msg(5, 1, kToday + 1));    // tomorrow stays 0
  EXPECT_EQ(idx.day_entry(-365), 2);
  EXPECT_EQ(idx.day_entry(-3), 3);
  EXPECT_EQ(idx.day_entry(1), 0);
  // FirstMsgOfDay gives the first message of that day or of the next recorded day. Days with
  // nothing recorded up to tomorrow give 65535, and days outside -365..+1 give 0. For example,
  // -364 finds message 3 on day -3.
  struct Case { int day_offset; std::uint16_t want; } cases[] = {
      {-366, 0}, {-365, 2}, {-364, 3}, {-3, 3}, {-2, 65535}, {0, 65535}, {1, 65535}, {2, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(idx.FirstMsgOfDay(static_cast<std::uint16_t>(kToday + c.day_offset)), c.want)
        << c.day_offset;
}

TEST(MsgIndexTest, FileImageRoundTripsAndBadImagesAreRefused) {
  MsgIndex idx;
  idx.Allocate(10, kToday);
  Append(idx, Msg(0x1267, 3));
  Append(idx, Msg(300, kOwn, kToday));
  Append(idx, Msg(12, 1));
  std::vector<std::uint8_t> file = idx.EncodeFile();
  // The image is a 2-byte count, 3 bytes per entry and a 367-entry day table of 2 bytes each: 2 +
  // 9 + 734 = 745.
  ASSERT_EQ(file.size(), 736u + 9);
  // The count 3 is stored low byte first; each entry is then serial 0x1267 low byte first (0x67,
  // 0x12), followed by the box byte 3.
  EXPECT_EQ(file[0], 3);
  EXPECT_EQ(file[1], 0);
  EXPECT_EQ(file[2], 0x67);
  EXPECT_EQ(file[3], 0x12);
  EXPECT_EQ(file[4], 3);
  // DayTable offset 0 (today) is entry 365, at byte 2 + 9 + 730.
  EXPECT_EQ(file[2 + 9 + 730], 1);

  MsgIndex back;
  back.Allocate(10, kToday);
  // LoadFile rebuilds last_own_serial from the loaded entries, giving 300 from message 2 of box
  // kOwn.
  EXPECT_EQ(back.LoadFile(file, kOwn), MsgIndex::LoadResult::kLoaded);
  EXPECT_EQ(back.count(), 3);
  EXPECT_EQ(back.Find({12, 1}), 3);
  EXPECT_EQ(back.last_own_serial(), 300);
  // Messages 1 and 2 both fall on today, so the day table names message 1.
  EXPECT_EQ(back.FirstMsgOfDay(kToday), 1);

  std::vector<std::uint8_t> shorter(file.begin(), file.end() - 1);
  // Both a one-byte cut and a one-byte image are refused as damaged, not loaded in part.
  EXPECT_EQ(back.LoadFile(shorter, kOwn), MsgIndex::LoadResult::kDamaged);
  EXPECT_EQ(back.LoadFile(std::span(file).first(1), kOwn), MsgIndex::LoadResult::kDamaged);
  MsgIndex small;
  small.Allocate(2, kToday, 2);
  // Three entries do not fit a fixed maximum of 2, so LoadFile reports kTooMany.
  EXPECT_EQ(small.LoadFile(file, kOwn), MsgIndex::LoadResult::kTooMany);
}

TEST(MsgIndexTest, FirstAllocationAndLimit) {
  // With fixed 0 the capacity is count plus extra, capped at 65534; a nonzero fixed value is used
  // as given, with the same cap.
  EXPECT_EQ(MsgIndex::ComputeCapacity(100, 2000, 0), 2100);
  EXPECT_EQ(MsgIndex::ComputeCapacity(65000, 10000, 0), 65534);
  EXPECT_EQ(MsgIndex::ComputeCapacity(100, 2000, 500), 500);
  EXPECT_EQ(MsgIndex::ComputeCapacity(100, 2000, 65535), 65534);
  // Limit gives the same maximum on its own: 0 or anything above 65534 means 65534.
  EXPECT_EQ(MsgIndex::Limit(0), 65534);
  EXPECT_EQ(MsgIndex::Limit(500), 500);
  EXPECT_EQ(MsgIndex::Limit(65535), 65534);
}

TEST(MsgIndexTest, GrowsFromASmallFirstAllocationToAFullArea) {
  MsgIndex idx;
  // Starts with room for three entries, so every Add past the third must grow the index and still
  // return kAdded.
  idx.Allocate(3, kToday);
  for (int k = 1; k <= MsgIndex::kMaxCapacity; ++k)
    ASSERT_EQ(idx.Add(static_cast<std::uint16_t>(k), Msg(static_cast<std::uint16_t>(k), 1), kOwn),
              MsgIndex::AddResult::kAdded) << k;
  EXPECT_TRUE(idx.valid());
  EXPECT_EQ(idx.count(), 65534);
  for (std::uint16_t k : {1, 3, 4, 21842, 65523, 65524, 65534}) EXPECT_EQ(idx.Find({k, 1}), k);
  // Serial 65535 is never stored in this build, so the lookup must miss.
  EXPECT_EQ(idx.Find({65535, 1}), 0);
  // Full size: 736 fixed bytes plus 3 × 65534 entry bytes.
  EXPECT_EQ(idx.EncodeFile().size(), 736u + 3 * 65534);
  MsgIndex back;
  back.Allocate(10, kToday);
  EXPECT_EQ(back.LoadFile(idx.EncodeFile(), kOwn), MsgIndex::LoadResult::kLoaded);
  EXPECT_EQ(back.Find({65534, 1}), 65534);
}

TEST(MsgIndexTest, EntriesGoToTheRecordsOwnNumber) {
  MsgIndex idx;
  idx.Allocate(10, kToday);
  // Add places each record at the number it is given, not at count() + 1.
  idx.Add(1, Msg(10, 1), kOwn);
  idx.Add(2, Msg(20, 1), kOwn);
  idx.Add(3, Msg(10, 1), kOwn);
  EXPECT_EQ(idx.Find({10, 1}), 3);
  // Message 3 rewritten in place (now deleted): the older one is the newest.
  ParRecord gone = Msg(10, 1);
  gone.kind = 'X';
  // Rewriting message 3 replaces its entry in place; count() stays 3 and Find now falls back to
  // message 1.
  EXPECT_EQ(idx.Add(3, gone, kOwn), MsgIndex::AddResult::kAdded);
  EXPECT_EQ(idx.count(), 3);
  EXPECT_EQ(idx.Find({10, 1}), 1);
  // A message whose predecessors the index never saw cannot be placed.
  EXPECT_EQ(idx.Add(5, Msg(50, kOwn), kOwn), MsgIndex::AddResult::kGap);
  // A gap invalidates the index, but last_own_serial (50) and seen() (5) still record the message
  // that caused it.
  EXPECT_FALSE(idx.valid());
  EXPECT_EQ(idx.last_own_serial(), 50);
  EXPECT_EQ(idx.seen(), 5u);
}

TEST(UserIndexTest, EntriesOverflowAndFileImage) {
  UserIndex idx;
  // Room for three records.
  idx.Allocate(3);
  UserRecord u;
  u.number = 2;
  u.status = 'S';
  u.surname = "Muster";
  u.first_name = "Hans";
  EXPECT_EQ(idx.Add(u), UserIndex::AddResult::kAdded);
  // Adding user 2 makes count() 2: the entry goes to the user's own number, and number 1 is left
  // as an empty entry.
  EXPECT_EQ(idx.count(), 2);
  ASSERT_NE(idx.Get(2), nullptr);
  EXPECT_EQ(idx.Get(2)->surname, "Muster");
  EXPECT_EQ(idx.Get(1)->surname, "");
  // A number past count() gives nullptr.
  EXPECT_EQ(idx.Get(3), nullptr);

  std::vector<std::uint8_t> file = idx.EncodeFile();
  // A 2-byte count plus a 43-byte entry for each of the two numbers.
  EXPECT_EQ(file.size(), 2u + 2 * 43);
  UserIndex back;
  back.Allocate(3);
  EXPECT_EQ(back.LoadFile(file), UserIndex::LoadResult::kLoaded);
  EXPECT_EQ(*back.Get(2), *idx.Get(2));
  file.pop_back();
  // An image one byte short is refused as damaged.
  EXPECT_EQ(back.LoadFile(file), UserIndex::LoadResult::kDamaged);

  u.number = 4;
  // User 4 does not fit the three places, so Add overflows and the whole index becomes invalid.
  EXPECT_EQ(idx.Add(u), UserIndex::AddResult::kOverflow);
  EXPECT_FALSE(idx.valid());
  // An invalid index returns nullptr even for an entry it held before.
  EXPECT_EQ(idx.Get(2), nullptr);
}

}  // namespace
}  // namespace tolvara
