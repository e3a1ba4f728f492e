// Counting, the end-of-run matrix, and appending to and shrinking the three
// statistics files in a scratch directory. The files are checked by decoding
// their bytes at the documented offsets, not through the module's own codecs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "log/statistics.h"
#include "netdef/net_all_file.h"
#include "platform/fault_point.h"
#include "support/cp437.h"
#include "util/coding.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The day number used as "today" in every test; the shrink cases count their ages back from it.
constexpr std::uint16_t kToday = 17500;
constexpr std::array<std::uint8_t, 2> kVersion = {2, 60};

// The fixture network, seen from box 1 "OWN": link 1 = box 2 "UP" (uplink),
// link 2 = box 3 "DN" (downlink), link 3 = box 4 "OFF" (switched-off downlink).
// Box 5 "LEAF" hangs below DN; box 6 "LOST" has no route.
NetAllFile FixtureNet() {
  // link_box maps each link index to a box, with index 0 being the own box. LEAF has only
  // route_box set, so it is reached through DN. LOST keeps the defaults and has no route.
  NetAllFile n;
  n.box_count = 6;
  n.own_box = 1;
  n.link_count = 3;
  n.link_box = {1, 2, 3, 4};
  const char* names[] = {"OWN", "UP", "DN", "OFF", "LEAF", "LOST"};
  // The names are set first; boxes 2 to 4 are then replaced by full entries that set their names
  // again.
  for (int b = 1; b <= 6; ++b) n.box(b).name = names[b - 1];
  n.box(2) = {"", "UP", "1", true, false, 1, 2, 1, false};
  n.box(3) = {"", "DN", "1", false, true, 3, 3, 2, false};
  n.box(4) = {"", "OFF", "1", false, true, 3, 4, 3, true};
  n.box(5).route_box = 3;
  return n;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated, so each case starts from exactly these bytes.
void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A TL-MSG.DAT entry of the current layout for `day`, its counters all zero.
Bytes MsgEntry(std::uint16_t day) {
  // 2 + 2759 = 2761 bytes, the size that each run's appended entry adds to TL-MSG.DAT.
  Bytes e(2 + 2759, 0);
  EncodeFixed16(e.data(), 2759);
  EncodeFixed16(e.data() + 2, day);
  return e;
}

// Only the box (byte 0), the day (bytes 2 to 3) and the run-start slot (bytes 7 to 10) are set, so
// other fields read as 0.
Bytes TimRecord(std::uint8_t box, std::uint16_t day, std::int32_t run_start = 0) {
  Bytes r(128, 0);
  r[0] = box;
  EncodeFixed16(r.data() + 2, day);
  EncodeFixed32(r.data() + 7, static_cast<std::uint32_t>(run_start));
  return r;
}

// Walks the length words by hand, without the module's reader, and collects the day that follows
// each one. It stops when fewer than 2 bytes remain.
std::vector<std::uint16_t> MsgDays(const Bytes& file) {
  std::vector<std::uint16_t> days;
  for (std::size_t p = 0; p + 2 <= file.size();) {
    std::uint16_t len = DecodeFixed16(file.data() + p);
    days.push_back(DecodeFixed16(file.data() + p + 2));
    p += 2 + len;
  }
  return days;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, which gives each test its own empty directory.
    char tmpl[] = "/tmp/tl-stats-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory is passed with a trailing slash. Errors are recorded in io_, which the I/O
    // error test reads after a fatal error.
    stats_ = std::make_unique<Statistics>(dir_.string() + "/", io_, Output());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each channel is stored in a member so that tests can check log lines, screen progress, report
  // lines and whether time stamps are switched off.
  StatsOutput Output() {
    StatsOutput out;
    out.log_line = [this](std::string_view t) { log_.emplace_back(t); };
    out.screen = [this](std::string_view t) { screen_ += t; };
    out.report_line = [this](std::string_view t) { report_.emplace_back(t); };
    out.log_time_stamps = [this](bool on) { stamps_ = on; };
    return out;
  }

  fs::path File(const char* name) const { return dir_ / name; }
  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  fs::path dir_;
  IoErrors io_;
  std::unique_ptr<Statistics> stats_;
  std::vector<std::string> log_;
  std::string screen_;
  std::vector<std::string> report_;
  bool stamps_ = true;
};

// ---- network view --------------------------------------------------------------

TEST(StatsNet, LinkOfBoxFollowsTheRouteAndHidesSwitchedOffDownlinks) {
  // Box 5 has no link of its own; its route_box 3 leads to link 2. Box 6 has no route and falls
  // back to link 0, like the own box. Only links 0 to 2 are shown. Link 3 (OFF, switched off) and
  // the unused slots 4 to 12 are not.
  StatsNet s = StatsNetOf(FixtureNet());
  EXPECT_EQ(s.LinkOfBox(1), 0);  // own box
  EXPECT_EQ(s.LinkOfBox(2), 1);
  EXPECT_EQ(s.LinkOfBox(5), 2);  // behind DN
  EXPECT_EQ(s.LinkOfBox(6), 0);  // no route
  EXPECT_EQ(s.link_shown, (std::array<bool, 13>{true, true, true, false}));
  EXPECT_EQ(s.box_name[0], "#0");

  NetAllFile bad = FixtureNet();
  // Link number 40 lies outside the 13 table entries, so LinkOfBox gives 0 and does not index with
  // it.
  bad.box(3).link_nr = 40;  // damaged definition: cannot index the tables
  EXPECT_EQ(StatsNetOf(bad).LinkOfBox(5), 0);
}

// ---- TL-MSG.DAT ----------------------------------------------------------------

TEST_F(StatsTest, NothingCountedWritesNothingAndPrintsNoMatrix) {
  // Only message kinds are counted. A file record leaves nothing_counted() true, so the report
  // writes no entry and prints no matrix.
  stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
  stats_->CountMessage('F', 2, 1, 500);  // file records are not counted
  EXPECT_TRUE(stats_->nothing_counted());
  stats_->MessageStatsReport(kToday);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(fs::exists(File("TL-MSG.DAT")));
}

TEST_F(StatsTest, PersonalMailFromBehindLink2CountsInRow2Column0) {
  stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
  // Box 5 lies behind link 2 and the target is the own box on link 0, so both calls land in
  // personal row 2, column 0: count 2 and 1234 + 66 = 1300 bytes.
  stats_->CountMessage('P', 5, 1, 1234);
  stats_->CountMessage('P', 5, 1, 66);
  stats_->MessageStatsReport(kToday);

  Bytes f = ReadFile(File("TL-MSG.DAT"));
  // 2761 = the length word plus one 2759-byte record; the file did not exist before.
  ASSERT_EQ(f.size(), 2761u);
  EXPECT_EQ(DecodeFixed16(f.data()), 2759);
  const std::uint8_t* rec = f.data() + 2;
  EXPECT_EQ(DecodeFixed16(rec), kToday);
  EXPECT_EQ(rec[2], 3);  // link count
  EXPECT_EQ(Bytes(rec + 3, rec + 19), (Bytes{1, '1', 0, 0, 1, '2', 0, 0, 1, '3', 0, 0, 1, '4', 0, 0}));
  // The cell is found as 55 header bytes, plus 1352 = 13 * 104 to skip the public block, plus row
  // 2 * 104, plus column 0 * 8.
  const std::size_t cell = 55 + 1352 + 2 * 104 + 0 * 8;
  EXPECT_EQ(DecodeFixed32(rec + cell), 2u);
  EXPECT_EQ(DecodeFixed32(rec + cell + 4), 1300u);
  std::uint64_t total = 0;
  // The sum of all cell bytes is 2 (the count) plus 20 and 5 (the two nonzero bytes of 1300),
  // which is 27. Any other nonzero counter would make it larger.
  for (std::size_t i = 55; i < 2759; ++i) total += rec[i];
  EXPECT_EQ(total, 2u + (1300 & 0xFF) + (1300 >> 8));  // nothing else counted
}

// Trace for public mail. Own to own goes to the diagonal column on the right. UP to DN and UP to
// LEAF both go to row UP, column DN, which gives 2. LEAF to UP goes to row DN, column UP. The 999
// bytes from the hidden link 3 appear nowhere. Box 6 has no route and counts as the own box, so
// the personal block gets own to own. The bottom line sums each column, for example 50 + 50 = 100
// bytes in column DN.
TEST_F(StatsTest, MatrixShowsShownLinksWithTheDiagonalApart) {
  stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
  stats_->CountMessage('A', 1, 1, 100);   // own -> own: diagonal
  stats_->CountMessage('A', 2, 3, 50);    // UP -> DN
  stats_->CountMessage('A', 2, 5, 50);    // UP -> LEAF (behind DN)
  stats_->CountMessage('A', 5, 2, 70);    // LEAF -> UP
  stats_->CountMessage('A', 4, 2, 999);   // from the hidden link
  stats_->CountMessage('P', 6, 1, 10);    // no route: counts as own box
  stats_->MessageStatsReport(kToday);

  // The report switches the log time stamps off; stamps_ started as true.
  EXPECT_FALSE(stamps_);
  // 3 heading lines plus 4 blocks of 10 lines each. All four blocks print here, since each area
  // and unit has counts.
  ASSERT_GE(log_.size(), 3u + 4 * 10);
  EXPECT_EQ(std::vector<std::string>(log_.begin(), log_.begin() + 3),
            (std::vector<std::string>{"", "Mitteilungs-Aufkommen:", ""}));
  const std::vector<std::string> public_count = {
      "Allgemeine Mitteilungen [Anzahl]",
      "   \\ an|",
      "von  \\ |    OWN     UP     DN |",
      "-------+----------------------+-------",
      "OWN    |      0      0      0 |      1",
      "UP     |      0      0      2 |      0",
      "DN     |      0      1      0 |      0",
      "-------+----------------------+-------",
      "       |      0      1      2 |      1",
      "",
  };
  EXPECT_EQ(std::vector<std::string>(log_.begin() + 3, log_.begin() + 13), public_count);
  EXPECT_EQ(log_[13], "Allgemeine Mitteilungen [Bytes]");
  // Index 21 is the sum line of the public bytes block, which starts at index 13.
  EXPECT_EQ(log_[21], "       |      0     70    100 |    100");
  EXPECT_EQ(log_[23], Cp("Persönliche Mitteilungen [Anzahl]"));
  EXPECT_EQ(log_[27], "OWN    |      0      0      0 |      1");
  EXPECT_EQ(log_[33], Cp("Persönliche Mitteilungen [Bytes]"));
  EXPECT_EQ(log_.size(), 43u);
}

// Once any value needs 8 digits, every number column of the block widens from 7 to 9 characters,
// including the diagonal column and the separator lines. The heading shows that `true` gives the
// [Bytes] block.
TEST(MatrixFormat, NumbersOfEightDigitsStaySeparate) {
  // 74948997 bytes from UP to DN and back: 7 columns would run them together
  // with their neighbours; the block's columns widen instead.
  MessageStatsRecord r;
  r.cell(kAreaPublic, 1, 2).bytes = 74948997;
  r.cell(kAreaPublic, 2, 1).bytes = 74948997;
  r.cell(kAreaPublic, 1, 1).bytes = 5;
  const std::vector<MatrixLink> links = {{1, "UP"}, {2, "DN"}};
  const std::vector<std::string> lines = FormatMatrixBlock(r, kAreaPublic, true, links);
  const std::vector<std::string> want = {
      "Allgemeine Mitteilungen [Bytes]",
      "   \\ an|",
      "von  \\ |       UP       DN |",
      "-------+-------------------+---------",
      "UP     |        0 74948997 |        5",
      "DN     | 74948997        0 |        0",
      "-------+-------------------+---------",
      "       | 74948997 74948997 |        5",
      "",
  };
  EXPECT_EQ(lines, want);
  // Small numbers keep the 7 columns.
  EXPECT_EQ(FormatMatrixBlock(r, kAreaPublic, false, links)[2], "von  \\ |     UP     DN |");
}

// Trace: the file is shrunk only when its first entry is more than 46 days old. Then the entries
// from today - 44 on are kept, so today - 45 is dropped. The new entry for today is then appended.
// An entry 46 days old leaves the whole file as it was.
TEST_F(StatsTest, MessageStatsShrinkKeepsMsgStatTageDays) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> days_before;
    std::vector<std::uint16_t> days_after;  // including the run's own entry
    bool rewritten;
  };
  const std::uint16_t t = kToday;
  const Case cases[] = {
      {"first entry 46 days old: left", {std::uint16_t(t - 46), std::uint16_t(t - 45)},
       {std::uint16_t(t - 46), std::uint16_t(t - 45), t}, false},
      {"first entry 47 days old: shrunk to today - 44 on",
       {std::uint16_t(t - 47), std::uint16_t(t - 45), std::uint16_t(t - 44), std::uint16_t(t - 3)},
       {std::uint16_t(t - 44), std::uint16_t(t - 3), t}, true},
      {"all old but the run's", {1000, 1001}, {t}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    Bytes file;
    for (std::uint16_t d : c.days_before) {
      Bytes e = MsgEntry(d);
      file.insert(file.end(), e.begin(), e.end());
    }
    WriteFile(File("TL-MSG.DAT"), file);
    stats_->StartMessageStats(StatsNetOf(FixtureNet()), t);
    stats_->CountMessage('A', 2, 3, 10);
    stats_->MessageStatsReport(t);
    EXPECT_EQ(MsgDays(ReadFile(File("TL-MSG.DAT"))), c.days_after);
    EXPECT_EQ(Logged("TL-MSG.DAT wird verkleinert."), c.rewritten);
    // The rewrite goes through TL-MSG.$$$, and that file must be gone after every run.
    EXPECT_FALSE(fs::exists(File("TL-MSG.$$$")));
    EXPECT_TRUE(report_.empty());
  }
}

// Killed before any change of the shrinking (as by a power cut), the run leaves
// the old file or the new one: never neither, never a part.
TEST_F(StatsTest, MessageStatsShrinkKilledAnywhereKeepsTheRecords) {
  // Each pass rewrites the file and then runs the report in a child with fault point n armed. A
  // child that reaches the n-th fault point ends by SIGKILL. n grows until the child exits
  // normally, which means no armed point was reached and every earlier point has been tried. The
  // file must then hold the old entries, the old entries plus today's, or the shrunk file.
  const std::uint16_t t = kToday;
  const std::vector<std::uint16_t> before = {std::uint16_t(t - 47), std::uint16_t(t - 3)};
  const std::vector<std::vector<std::uint16_t>> allowed = {
      before, {std::uint16_t(t - 47), std::uint16_t(t - 3), t}, {std::uint16_t(t - 3), t}};
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    Bytes file;
    for (std::uint16_t d : before) {
      Bytes e = MsgEntry(d);
      file.insert(file.end(), e.begin(), e.end());
    }
    WriteFile(File("TL-MSG.DAT"), file);
    // The fork keeps the kill inside the child, so the parent can check the file after each kill.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ArmFaultPoint(n);
      stats_->StartMessageStats(StatsNetOf(FixtureNet()), t);
      stats_->CountMessage('A', 2, 3, 10);
      stats_->MessageStatsReport(t);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(File("TL-MSG.DAT")));
    const std::vector<std::uint16_t> days = MsgDays(ReadFile(File("TL-MSG.DAT")));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), days), allowed.end());
    // A normal exit means the whole run finished, so the file must be the shrunk one and the loop
    // ends.
    if (WIFEXITED(status)) {
      EXPECT_EQ(days, allowed.back());
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

// "first length 2760" is damage found before any shrink, so no shrink is logged. "damage met while
// copying" has day 100 as its first entry, so the shrink starts, copies, and then meets the 0xFFFF
// length. In both cases the damage is reported once, and the file keeps its old bytes plus the
// appended entry.
TEST_F(StatsTest, DamagedMessageStatsIsReportedAndLeftAlone) {
  struct Case {
    const char* what;
    Bytes file;
    bool shrink_logged;
  };
  Bytes bad_first = MsgEntry(kToday);
  // 2760 is one more than the largest layout length, so it counts as damage.
  EncodeFixed16(bad_first.data(), 2760);
  Bytes bad_later = MsgEntry(100);  // old first entry, so the copy runs into the damage
  Bytes later = MsgEntry(kToday);
  EncodeFixed16(later.data(), 0xFFFF);
  bad_later.insert(bad_later.end(), later.begin(), later.end());
  const Case cases[] = {
      {"first length 2760", bad_first, false},
      {"damage met while copying", bad_later, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    report_.clear();
    WriteFile(File("TL-MSG.DAT"), c.file);
    stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
    stats_->CountMessage('A', 2, 3, 10);
    stats_->MessageStatsReport(kToday);
    Bytes after = ReadFile(File("TL-MSG.DAT"));
    // The run's entry was appended before the check; nothing else changed.
    ASSERT_EQ(after.size(), c.file.size() + 2761);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<long>(c.file.size())), c.file);
    EXPECT_EQ(report_, (std::vector<std::string>{Cp("TL-MSG.DAT defekt - bitte löschen")}));
    EXPECT_EQ(Logged("TL-MSG.DAT wird verkleinert."), c.shrink_logged);
    EXPECT_FALSE(fs::exists(File("TL-MSG.$$$")));
  }
}

// The cut entry's length word says 2759, but only 498 bytes follow it. That tail is removed, and
// today's entry is written where the cut entry began, so the file holds two full entries and no
// report is made.
TEST_F(StatsTest, CutOffEntryAtTheEndIsDroppedBeforeAppending) {
  Bytes file = MsgEntry(kToday - 2);
  Bytes cut = MsgEntry(kToday - 1);
  file.insert(file.end(), cut.begin(), cut.begin() + 500);  // a write that never finished
  WriteFile(File("TL-MSG.DAT"), file);
  stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
  stats_->CountMessage('A', 2, 3, 10);
  stats_->MessageStatsReport(kToday);
  Bytes after = ReadFile(File("TL-MSG.DAT"));
  EXPECT_EQ(after.size(), 2 * 2761u);
  EXPECT_EQ(MsgDays(after), (std::vector<std::uint16_t>{std::uint16_t(kToday - 2), kToday}));
  EXPECT_TRUE(report_.empty());
}

// A second call to the report within the same run adds nothing: the file keeps a single entry.
TEST_F(StatsTest, ReportRunsOnceOnly) {
  stats_->StartMessageStats(StatsNetOf(FixtureNet()), kToday);
  stats_->CountMessage('A', 2, 3, 10);
  stats_->MessageStatsReport(kToday);
  stats_->MessageStatsReport(kToday);
  EXPECT_EQ(ReadFile(File("TL-MSG.DAT")).size(), 2761u);
}

// ---- TL-GRU.DAT ----------------------------------------------------------------

TEST_F(StatsTest, TwoRunsOnOneDayLeaveOneGroupRecordWithTheSum) {
  // Each run uses a fresh Statistics on the same directory and day, so the second run adds into
  // the record that is already there. Group 7 gets count 2 + 2 = 4 and bytes 120 + 120 = 240.
  // Group 511 is counted only in run 1. Groups 512 and -1 are outside 0 to 511 and are ignored.
  for (int run = 0; run < 2; ++run) {
    Statistics s(dir_.string() + "/", io_, Output());
    s.StartGroupStats(kToday);
    s.CountGroup(7, 100);
    s.CountGroup(7, 20);
    if (run == 1) s.CountGroup(511, 5);
    s.CountGroup(512, 1);  // no such net group
    s.CountGroup(-1, 1);
    s.WriteGroupStats();
  }
  Bytes f = ReadFile(File("TL-GRU.DAT"));
  ASSERT_EQ(f.size(), 3074u);
  EXPECT_EQ(DecodeFixed16(f.data()), kToday);
  // The cell of group g starts at 2 + 6 * g: a 2-byte count, then the 4-byte byte total.
  EXPECT_EQ(DecodeFixed16(f.data() + 2 + 6 * 7), 4);
  EXPECT_EQ(DecodeFixed32(f.data() + 2 + 6 * 7 + 2), 240u);
  EXPECT_EQ(DecodeFixed16(f.data() + 2 + 6 * 511), 1);
  EXPECT_EQ(DecodeFixed32(f.data() + 2 + 6 * 511 + 2), 5u);

  // The next day appends; a second write of the same run adds nothing.
  Statistics s(dir_.string() + "/", io_, Output());
  // A new day appends a second record at offset 3074. Its group 0 count of 1, and not 2, shows
  // that the repeated write did not add again.
  s.StartGroupStats(kToday + 1);
  s.CountGroup(0, 9);
  s.WriteGroupStats();
  s.WriteGroupStats();
  f = ReadFile(File("TL-GRU.DAT"));
  ASSERT_EQ(f.size(), 2 * 3074u);
  EXPECT_EQ(DecodeFixed16(f.data() + 3074), kToday + 1);
  EXPECT_EQ(DecodeFixed16(f.data() + 3074 + 2), 1);
}

// 1000 bytes of 0xEE follow one full record and are less than a record. The new record is written
// at 3074 in their place. From byte 14 of it on (past the cells of groups 0 and 1) everything is
// zero, so none of the tail is left.
TEST_F(StatsTest, GroupRecordReplacesACutOffTail) {
  Bytes file(3074, 0);
  EncodeFixed16(file.data(), kToday - 1);
  file.resize(3074 + 1000, 0xEE);  // cut-off record
  WriteFile(File("TL-GRU.DAT"), file);
  stats_->StartGroupStats(kToday);
  stats_->CountGroup(1, 1);
  stats_->WriteGroupStats();
  Bytes f = ReadFile(File("TL-GRU.DAT"));
  ASSERT_EQ(f.size(), 2 * 3074u);
  EXPECT_EQ(DecodeFixed16(f.data() + 3074), kToday);
  EXPECT_EQ(Bytes(f.begin() + 3074 + 14, f.end()), Bytes(3074 - 14, 0));
}

// ---- TL-TIM.DAT ----------------------------------------------------------------

TEST_F(StatsTest, NightRecordIsWrittenWithTheNotedTimes) {
  // Times noted before StartNightStats are ignored: the run start below comes only from the later
  // call.
  stats_->SetNightTime(NightEvent::kRunStart, 1);  // before the start: ignored
  stats_->StartNightStats(1, 2, kToday, kVersion);
  stats_->SetNightTime(NightEvent::kRunStart, 3 * 3600);
  stats_->SetNightTime(NightEvent::kPhase1End, 3 * 3600 + 22 * 60);
  stats_->SetNightTime(NightEvent::kUplinkConnectStart, 3 * 3600 + 30 * 60);
  // 100000 blocks do not fit the 16-bit field and are written as 65535.
  stats_->SetUplinkTransfer(100000, 1800);
  // Only times noted so far move back by 30 s. The phase 1 start was never noted and stays 0, and
  // the phase 4 end, set afterwards, is not changed.
  stats_->LowerNightTimes(30);  // clock set 30 s back: only noted times move
  stats_->SetNightTime(NightEvent::kPhase4End, 4 * 3600 + 18 * 60);
  stats_->WriteNightStats(kToday);

  Bytes f = ReadFile(File("TL-TIM.DAT"));
  ASSERT_EQ(f.size(), 128u);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[1], 2);
  EXPECT_EQ(DecodeFixed16(f.data() + 2), kToday);
  EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 7), (Bytes{2, 2, 60}));
  // Time slots are 4 bytes wide from byte 7: run start 7, phase 1 start 11, phase 1 end 15, uplink
  // connect start 27, phase 4 end 43.
  EXPECT_EQ(DecodeSigned32(f.data() + 7), 3 * 3600 - 30);
  EXPECT_EQ(DecodeSigned32(f.data() + 11), 0);  // phase 1 start never noted
  EXPECT_EQ(DecodeSigned32(f.data() + 15), 3 * 3600 + 22 * 60 - 30);
  EXPECT_EQ(DecodeSigned32(f.data() + 27), 3 * 3600 + 30 * 60 - 30);
  EXPECT_EQ(DecodeSigned32(f.data() + 43), 4 * 3600 + 18 * 60);
  EXPECT_EQ(DecodeFixed16(f.data() + 47), 65535);
  EXPECT_EQ(DecodeFixed16(f.data() + 49), 1800);
  EXPECT_EQ(Bytes(f.begin() + 51, f.end()), Bytes(77, 0));
}

// The file holds the own box's record from yesterday and box 9's record from today. The first run
// finds no own record for today, so it appends one at 256. The received record for box 5 follows
// at 384, and a 127-byte record is refused. A second Statistics on the same day finds its record
// at 256, reads back run start 1000, and rewrites it in place, so the file stays at four records.
TEST_F(StatsTest, NightRunStartedTwiceOnOneDayContinuesItsRecord) {
  Bytes file = TimRecord(1, kToday - 1, 111);  // own box, yesterday
  Bytes other = TimRecord(9, kToday, 222);
  file.insert(file.end(), other.begin(), other.end());
  WriteFile(File("TL-TIM.DAT"), file);

  stats_->StartNightStats(1, 2, kToday, kVersion);
  stats_->SetNightTime(NightEvent::kRunStart, 1000);
  stats_->WriteNightStats(kToday);
  ASSERT_TRUE(stats_->AppendReceivedNightRecord(TimRecord(5, kToday, 333)));
  EXPECT_FALSE(stats_->AppendReceivedNightRecord(Bytes(127, 0)));

  Statistics again(dir_.string() + "/", io_, Output());
  again.StartNightStats(1, 2, kToday, kVersion);
  EXPECT_EQ(again.NightTime(NightEvent::kRunStart), 1000);  // continued
  again.SetNightTime(NightEvent::kPhase3End, 2000);
  again.WriteNightStats(kToday);

  Bytes f = ReadFile(File("TL-TIM.DAT"));
  ASSERT_EQ(f.size(), 4 * 128u);
  EXPECT_EQ(DecodeSigned32(f.data() + 7), 111);             // yesterday untouched
  EXPECT_EQ(f[256], 1);                                     // own record, in place
  EXPECT_EQ(DecodeSigned32(f.data() + 256 + 7), 1000);
  // The phase 3 end slot is at byte 39.
  EXPECT_EQ(DecodeSigned32(f.data() + 256 + 39), 2000);
  EXPECT_EQ(f[384], 5);                                     // received, after it

  // Yesterday's own record is not continued.
  Statistics next_day(dir_.string() + "/", io_, Output());
  next_day.StartNightStats(1, 2, kToday + 1, kVersion);
  // No own record exists for the new day, so nothing is carried over and the run start reads 0.
  EXPECT_EQ(next_day.NightTime(NightEvent::kRunStart), 0);
}

// Trace: a shrink starts only when the first record is more than 92 days old. It then keeps
// records from today - 89 on. Here 1 old record, 10 at today - 90 and 9 at today - 89, plus the
// own record, make 21. The shrink keeps 9 + 1 = 10.
TEST_F(StatsTest, NightStatsShrinkKeepsTimStatTageDays) {
  const std::uint16_t t = kToday;
  struct Case {
    const char* what;
    std::uint16_t first_day;
    bool shrunk;
  };
  const Case cases[] = {
      {"first record 92 days old: left", std::uint16_t(t - 92), false},
      {"first record 93 days old: shrunk", std::uint16_t(t - 93), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    screen_.clear();
    Bytes file = TimRecord(9, c.first_day);
    for (int i = 0; i < 19; ++i) {
      std::uint16_t day = static_cast<std::uint16_t>(i < 10 ? t - 90 : t - 89);  // 10 drop, 9 stay
      Bytes r = TimRecord(static_cast<std::uint8_t>(10 + i), day);
      file.insert(file.end(), r.begin(), r.end());
    }
    WriteFile(File("TL-TIM.DAT"), file);
    Statistics s(dir_.string() + "/", io_, Output());
    s.StartNightStats(1, 2, t, kVersion);
    s.WriteNightStats(t);  // 21 records with the own one
    Bytes f = ReadFile(File("TL-TIM.DAT"));
    if (!c.shrunk) {
      EXPECT_EQ(f.size(), 21 * 128u);
      EXPECT_TRUE(log_.empty());
      continue;
    }
    ASSERT_EQ(f.size(), 10 * 128u);
    // The first kept record belongs to box 10 + 10 = 20, the first one dated today - 89.
    EXPECT_EQ(f[0], 20);                 // first kept: day t - 89
    EXPECT_EQ(f[9 * 128], 1);            // the own record
    EXPECT_EQ(log_, (std::vector<std::string>{"TL-TIM.DAT wird verkleinert.", "21 Recs -> 10 Recs."}));
    EXPECT_EQ(screen_, "      / 21 Recs\r   16\r");
    EXPECT_FALSE(fs::exists(File("TL-TIM.$$$")));
    // The position follows the record: a second write replaces it.
    s.SetNightTime(NightEvent::kPhase4End, 5);
    s.WriteNightStats(t);
    EXPECT_EQ(ReadFile(File("TL-TIM.DAT")).size(), 10 * 128u);
  }
}

// ---- I/O errors ----------------------------------------------------------------

TEST_F(StatsTest, FileErrorsTakeTheIoErrorPath) {
  // Both cases must end in FatalError with the expected code, and the error recorded in io_ must
  // name the file. Case 1 meets TL-GRU.DAT while the test holds an exclusive flock on it; case 2
  // uses a directory that does not exist.
  struct Case {
    const char* what;
    std::function<void(Statistics&)> run;
    int code;
    const char* file;
  };
  const Case cases[] = {
      {"TL-GRU.DAT held by another writer",
       [](Statistics& s) {
         s.StartGroupStats(kToday);
         s.WriteGroupStats();
       },
       162, "TL-GRU.DAT"},
      {"directory missing",
       [](Statistics& s) { s.StartNightStats(1, 2, kToday, kVersion); }, 3, "TL-TIM.DAT"},
  };
  // The lock is held for the whole loop. The missing-directory case never reaches this file.
  int fd = ::open(File("TL-GRU.DAT").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The errors are cleared so that last() shows only this case's error.
    io_.Clear();
    std::string dir = dir_.string() + (c.code == 3 ? "/missing/" : "/");
    Statistics s(dir, io_, Output());
    try {
      c.run(s);
      // Reaching this line means the run returned normally.
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(fs::path(io_.last().file).filename(), c.file);
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace tolvara
