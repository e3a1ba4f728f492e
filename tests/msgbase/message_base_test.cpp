// The message areas, the user file and the indexes on real files in a scratch
// directory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_message.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;
constexpr std::uint8_t kOwn = 5;

class MessageBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/msgbase-test-XXXXXX";
    dir_ = std::string(::mkdtemp(tmpl)) + "/";
    std::vector<std::string> created;
    std::string failed;
    ASSERT_EQ(CreateEmptyBox(BoxDirs::InDirectory(dir_), &created, &failed), 0) << failed;
    settings_ = MsgBaseSettings::InDirectory(dir_);
  }
  void TearDown() override {
    base_.reset();
    fs::remove_all(dir_);
  }
  MessageBase& Base() {
    if (!base_) {
      base_ = std::make_unique<MessageBase>(
          console_, clock_, [this](std::string_view l) { log_.emplace_back(l); }, settings_);
      base_->set_own_box(kOwn);
    }
    return *base_;
  }
  // Ends the program run of the current MessageBase and starts a fresh one.
  void Restart(int exit_code = 0) {
    if (base_) base_->End(exit_code);
    base_.reset();
    // Let the file times of the next run's writes differ from the .IDX files.
    console_.ClearText();
  }
  std::uint16_t Post(char area, MsgId id = {}, std::string text = "Hallo\r",
                     std::uint16_t date = 17600, std::uint16_t answered = 0) {
    ParRecord r;
    r.kind = area;
    r.msg_id = id;
    r.date = date;
    r.answered_nr = answered;
    return Base().MsgEintragen(area, r, text);
  }
  std::string Path(const std::string& name) const { return dir_ + name; }
  std::uintmax_t Size(const std::string& name) const { return fs::file_size(Path(name)); }
  bool Logged(const std::string& part) const {
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static void SetMtime(const std::string& path, int seconds_from_now) {
    const auto t = fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now);
    fs::last_write_time(path, t);
  }

  std::string dir_;
  MsgBaseSettings settings_;
  FakeConsole console_;
  FakeClock clock_{DateTime{2018, 3, 15, 10, 0, 0, 0, 0}};  // day 14684..
  std::vector<std::string> log_;
  std::unique_ptr<MessageBase> base_;
};

TEST_F(MessageBaseTest, PutDataIntoEmptyAreaIssuesMsgIdAndAppends) {
  EXPECT_EQ(Post('A'), 1);
  EXPECT_EQ(Post('A', {}, "Zweiter\r"), 2);
  auto r = Base().GetParByNr('A', 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_id, (MsgId{2, kOwn}));
  EXPECT_EQ(r->text_offset, 6u);
  EXPECT_EQ(r->text_length, 8);
  EXPECT_EQ(r->changed, 1);
  EXPECT_EQ(Base().GetData(*r), "Zweiter\r");
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 160u);
  EXPECT_EQ(Size("MSG-ALLG.DAT"), 14u);
  auto first = Base().GetParByNr('A', 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text_offset, 0u);

  Base().LoadIndexes();  // index of the existing two, LastOwnSerial 2
  Post('P', {65535, kOwn});
  EXPECT_EQ(Base().LastOwnSerial('P'), 65535);
  Post('P');
  EXPECT_EQ(Base().GetParByNr('P', 2)->msg_id, (MsgId{1, kOwn}));
}

TEST_F(MessageBaseTest, LastOwnSerialIsTakenFromTheNewestOwnMessage) {
  Post('A', {40, kOwn});
  Post('A', {41, kOwn});
  Post('A', {900, 3});
  Restart(1);
  Post('A');  // no index loaded: found by stepping back from the last record
  EXPECT_EQ(Base().GetParByNr('A', 4)->msg_id, (MsgId{42, kOwn}));
}

TEST_F(MessageBaseTest, SequentialAndDirectReadingAcrossTheBuffer) {
  for (int i = 1; i <= 130; ++i) Post('A', {static_cast<std::uint16_t>(i), 1});
  Restart(1);
  MessageBase& b = Base();
  b.ResPar('A');
  int n = 0;
  while (auto r = b.NextPar()) {
    ++n;
    ASSERT_EQ(r->msg_nr, n);
  }
  EXPECT_EQ(n, 130);
  EXPECT_FALSE(b.NextPar());

  ASSERT_TRUE(b.GetParDir('A', 'N', 66));
  auto p = b.PrevPar();  // 65 is not buffered: reads the block 65..128
  ASSERT_TRUE(p);
  EXPECT_EQ(p->msg_nr, 65);
  p = b.PrevPar();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->msg_nr, 64);

  Restart(1);
  EXPECT_FALSE(Base().GetParDir('A', 'N', 131));
  EXPECT_FALSE(Base().NextPar());
  EXPECT_FALSE(Base().GetParDir('A', 'N', 0));
  auto last = Base().LastPar('A');
  ASSERT_TRUE(last);
  EXPECT_EQ(last->msg_nr, 130);
  EXPECT_EQ(Base().PrevPar()->msg_nr, 129);
}

TEST_F(MessageBaseTest, DayDirectionUsesTheDayTableOrScans) {
  const std::uint16_t today = TodayDayNumber(clock_);
  Post('A', {1, 1}, "a\r", today - 10);
  Post('A', {2, 1}, "b\r", today - 2);
  Post('A', {3, 1}, "c\r", today);
  auto r = Base().GetParDir('A', 'D', today - 5);  // no index: scan
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_nr, 2);
  Restart(1);
  Base().LoadIndexes();
  r = Base().GetParDir('A', 'D', today - 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_nr, 2);
  EXPECT_FALSE(Base().GetParDir('A', 'D', today + 1));  // 65535: nothing from then on
}

TEST_F(MessageBaseTest, RepliesFormADoublyLinkedList) {
  Post('A', {10, 1});                        // 1: the answered message D
  ParRecord a1;
  a1.kind = 'A';
  a1.ref_id = {10, 1};                       // found through FindMsgId
  Base().MsgEintragen('A', a1, "a1\r");      // 2
  Post('A', {}, "a2\r", 17600, 1);           // 3, by MsgNr: RID copied from D
  Post('A', {}, "a3\r", 17600, 1);           // 4
  auto d = Base().GetParByNr('A', 1);
  EXPECT_EQ(d->first_answer, 2);
  EXPECT_EQ(d->last_answer, 4);
  EXPECT_EQ(d->answer_count, 3);
  EXPECT_EQ(d->changed, 1);  // left as written by PutData
  auto m2 = Base().GetParByNr('A', 2), m3 = Base().GetParByNr('A', 3),
       m4 = Base().GetParByNr('A', 4);
  EXPECT_EQ(m2->answered_nr, 1);
  EXPECT_EQ(m3->ref_id, (MsgId{10, 1}));
  EXPECT_EQ(m2->next_sibling, 3);
  EXPECT_EQ(m3->prev_sibling, 2);
  EXPECT_EQ(m3->next_sibling, 4);
  EXPECT_EQ(m4->prev_sibling, 3);
  EXPECT_EQ(m4->next_sibling, 0);
  // An answered number that does not exist: entered without links.
  Post('A', {}, "x\r", 17600, 99);
  EXPECT_EQ(Base().GetParByNr('A', 5)->prev_sibling, 0);
}

TEST_F(MessageBaseTest, LongTextIsCutAndEndMarked) {
  Post('P', {}, std::string(20000, 'x'));
  auto r = Base().GetParByNr('P', 1);
  EXPECT_EQ(r->text_length, 20000);
  std::string_view t = Base().GetData(*r);
  EXPECT_EQ(t.size(), 16383u);
  EXPECT_EQ(r->text_length, 16383);
  EXPECT_EQ(t.data()[16383], '\x1a');
}

TEST_F(MessageBaseTest, IndexFilesAreWrittenAtTheRightExitCodesAndReadBack) {
  Post('A', {7, 1});
  Post('A', {7, 1});
  Post('P', {300, kOwn});
  int user_nr = 0;
  ASSERT_EQ(AppendUser(dir_, "Muster", "Hans", ' ', &user_nr), 0);
  Restart(1);
  Base().LoadIndexes();
  EXPECT_NE(console_.text().find("Msg-Index[A]:"), std::string::npos);
  EXPECT_EQ(Base().FindMsgId('A', {7, 1}), 2);  // the newest
  Restart(1);
  EXPECT_FALSE(fs::exists(Path("MSG-ALLG.IDX")));

  Base().LoadIndexes();
  Restart(0);
  EXPECT_EQ(Size("MSG-ALLG.IDX"), 736u + 6);
  EXPECT_EQ(Size("MSG-PERS.IDX"), 736u + 3);
  EXPECT_EQ(Size("MUSER.IDX"), 2u + 43);

  Base().LoadIndexes();
  EXPECT_NE(console_.text().find("wird eingelesen"), std::string::npos);
  EXPECT_EQ(Base().FindMsgId('A', {7, 1}), 2);
  EXPECT_EQ(Base().LastOwnSerial('P'), 300);
  EXPECT_EQ(Base().GetUserEntry(1)->surname, "Muster");
  EXPECT_FALSE(Base().GetUserEntry(2));
  Restart(70);
  EXPECT_TRUE(fs::exists(Path("MSG-ALLG.IDX")));
}

TEST_F(MessageBaseTest, StaleOrDamagedIndexFilesAreRebuilt) {
  Post('A', {1, 1});
  Post('A', {2, 1});
  Base().LoadIndexes();
  Restart(0);
  // A message added by the mailbox program afterwards: the .IDX is one short.
  Post('A', {3, 1});
  Restart(1);
  SetMtime(Path("MSG-ALLG.IDX"), 10);
  Base().LoadIndexes();
  EXPECT_EQ(Base().FindMsgId('A', {3, 1}), 3);
  EXPECT_FALSE(Logged("beschädigt"));
  Restart(0);

  // A damaged file: its size does not fit its own entry count.
  std::ofstream(Path("MSG-ALLG.IDX"), std::ios::binary | std::ios::app) << "xx";
  SetMtime(Path("MSG-ALLG.IDX"), 10);
  Base().LoadIndexes();
  EXPECT_TRUE(Logged(Cp("MSG-ALLG.IDX ist beschädigt")));
  EXPECT_EQ(Base().FindMsgId('A', {2, 1}), 2);
}

TEST_F(MessageBaseTest, IndexFileLargerThanTheCapacityIsFatal92) {
  for (int i = 1; i <= 5; ++i) Post('A', {static_cast<std::uint16_t>(i), 1});
  Base().LoadIndexes();
  Restart(0);
  settings_.max_entries[1] = 3;
  try {
    Base().LoadIndexes();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 92);
  }
  EXPECT_FALSE(fs::exists(Path("MSG-ALLG.IDX")));
  EXPECT_FALSE(fs::exists(Path("MSG-PERS.IDX")));
}

TEST_F(MessageBaseTest, OverflowFallsBackToScanningAndWritesNoIndexFile) {
  settings_.max_entries[1] = 2;
  Base().LoadIndexes();
  Post('A', {7, 1});
  Post('A', {7, 1});
  Post('A', {8, 1});
  Post('A', {9, 1});
  int overflow_lines = 0;
  for (const auto& l : log_) overflow_lines += l == Cp("MsgIdx-Buffer übergelaufen.");
  EXPECT_EQ(overflow_lines, 1);
  EXPECT_EQ(Base().FindMsgId('A', {7, 1}), 1);  // scanning: the oldest
  EXPECT_EQ(Base().FindMsgId('A', {9, 1}), 4);
  Restart(0);
  EXPECT_FALSE(fs::exists(Path("MSG-ALLG.IDX")));
  EXPECT_TRUE(fs::exists(Path("MSG-PERS.IDX")));
}

TEST_F(MessageBaseTest, DamagedDataIsReportedAndNeverWrittenPast) {
  Post('A', {1, 1}, "abc\r");
  Post('A', {2, 1}, "def\r");
  Restart(1);
  // A torn header at the end and a text offset past the end of .DAT.
  fs::resize_file(Path("MSG-ALLG.PAR"), 80 + 50);
  Base().ResPar('A');
  EXPECT_TRUE(Logged("50 Bytes"));
  EXPECT_EQ(Base().RecordCount(), 1);
  auto r = Base().GetParByNr('A', 1);
  r->text_offset = 1000;
  EXPECT_EQ(Base().GetData(*r), "");
  EXPECT_TRUE(Logged("Offset 1000"));
  r->text_offset = 6;
  r->text_length = 4;
  EXPECT_EQ(Base().GetData(*r), "f\r");  // only what is there
  EXPECT_EQ(Post('A', {3, 1}), 2);            // overwrites the torn record
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 160u);
  ParRecord far;
  far.msg_nr = 9;
  EXPECT_THROW(Base().PutPar(far, 0), FatalError);
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 160u);

  fs::resize_file(Path("MUSER.DAT"), 1000);
  Base().ResUL();
  EXPECT_TRUE(Logged("1000 Bytes"));
  EXPECT_FALSE(Base().NextUserRecord());
}

TEST_F(MessageBaseTest, TooManyMessagesIsFatal94BeforeWriting) {
  fs::resize_file(Path("MSG-PERS.PAR"), 65534u * 80);
  try {
    Post('P');
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 94);
  }
  EXPECT_EQ(Size("MSG-PERS.PAR"), 65534u * 80);
  EXPECT_EQ(Size("MSG-PERS.DAT"), 0u);
}

TEST_F(MessageBaseTest, UserLookupsWithAndWithoutIndex) {
  int nr = 0;
  ASSERT_EQ(AppendUser(dir_, "Muster", "Hans", ' ', &nr), 0);
  EXPECT_EQ(nr, 1);
  ASSERT_EQ(AppendUser(dir_, std::string(30, 'L'), "Eva", 'S', &nr), 0);
  EXPECT_EQ(nr, 2);
  auto e = Base().GetUserEntry(2);  // no index: read from MUSER.DAT
  ASSERT_TRUE(e);
  EXPECT_EQ(e->surname, std::string(25, 'L'));
  EXPECT_EQ(e->status, 'S');
  EXPECT_FALSE(Base().GetUserEntry(3));
  EXPECT_THROW(Base().GetUserEntry(0), FatalError);
  Base().LoadIndexes();
  EXPECT_EQ(Base().user_index().capacity(), 27);
  EXPECT_EQ(Base().GetUserEntry(1)->first_name, "Hans");
}

// A user record with a number below 1 (a damaged file) used to end every run with a
// range-check error while the user index was built, before any packet was read.
TEST_F(MessageBaseTest, DamagedUserRecordIsLoggedAndTreatedAsAbsent) {
  int nr = 0;
  for (const char* name : {"Muster", "Kaputt", "Dritte"})
    ASSERT_EQ(AppendUser(dir_, name, "Hans", ' ', &nr), 0);
  {
    std::fstream f(Path("MUSER.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024 + UserRecord::kOffNumber);
    const char zero[2] = {0, 0};  // record 2 says it is user 0
    f.write(zero, 2);
  }
  Base().LoadIndexes();
  EXPECT_TRUE(Logged(Cp("MUSER.DAT: Satz 2: Usernummer 0 ungültig, der Satz wird übergangen.")));
  EXPECT_EQ(Base().GetUserEntry(1)->surname, "Muster");
  auto damaged = Base().GetUserEntry(2);  // a gap in the index: no name to be found under
  EXPECT_TRUE(!damaged || damaged->surname.empty());
  EXPECT_EQ(Base().GetUserEntry(3)->surname, "Dritte");
}

TEST_F(MessageBaseTest, ALockAnotherProgramKeepsIsWaitedForThenASharingViolation) {
  Post('A', {1, 1});
  BaseFile holder;
  ASSERT_EQ(holder.Open(Path("msg-allg.par"), BaseFile::Mode::kReadWrite), 0);  // any case
  const DateTime before = clock_.Now();
  try {
    Base().GetParByNr('A', 1);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 162);
  }
  EXPECT_TRUE(Logged("I/O Error 162"));
  const DateTime after = clock_.Now();
  EXPECT_EQ((after.minute - before.minute) * 60 + after.second - before.second, 30);
}

// The mailbox program works on the base while a run goes on: tolvara holds no
// lock between its operations (between its batches during a distribution), and
// what the other program entered is found.
class SharedBaseTest : public MessageBaseTest {
 protected:
  // A second program on the same files (the mailbox program), with its own base.
  std::unique_ptr<MessageBase> Other() {
    auto b = std::make_unique<MessageBase>(
        console_, clock_, [this](std::string_view l) { log_.emplace_back(l); }, settings_);
    b->set_own_box(kOwn);
    b->set_keep_open(true);
    return b;
  }
  std::uint16_t PostWith(MessageBase& b, char area, MsgId id, std::string text,
                         MsgId ref = {}) {
    ParRecord r;
    r.kind = area;
    r.msg_id = id;
    r.ref_id = ref;
    r.date = 17600;
    return b.MsgEintragen(area, r, text);
  }
  bool OthersCanWrite() {
    for (const char* name : {"MSG-PERS.PAR", "MSG-PERS.DAT", "MSG-ALLG.PAR", "MSG-ALLG.DAT",
                             "MUSER.DAT"}) {
      BaseFile f;
      if (f.Open(Path(name), BaseFile::Mode::kReadWrite) != 0) return false;
    }
    return true;
  }
};

TEST_F(SharedBaseTest, AFileSizeIsFollowedUnderTheLockAndAskedAgainAfterIt) {
  ASSERT_EQ(WriteWholeFile(Path("X.DAT"), "123", 3), 0);
  BaseFile mine, other;
  ASSERT_EQ(mine.Open(Path("X.DAT"), BaseFile::Mode::kShared), 0);
  ASSERT_EQ(other.Open(Path("X.DAT"), BaseFile::Mode::kShared), 0);
  std::uint64_t size = 0;
  ASSERT_EQ(mine.Lock(BaseFile::LockKind::kExclusive), 0);
  struct Step {
    std::uint64_t at;
    std::string bytes;  // empty: cut the file at `at`
    std::uint64_t size;
  };
  for (const Step& s : {Step{3, "abcd", 7}, Step{0, "z", 7}, Step{5, "", 5}, Step{6, "!", 7}}) {
    ASSERT_EQ(s.bytes.empty() ? mine.Truncate(s.at)
                              : mine.WriteAt(s.at, s.bytes.data(), s.bytes.size()),
              0);
    ASSERT_EQ(mine.Size(&size), 0);
    EXPECT_EQ(size, s.size) << s.at;
    EXPECT_EQ(size, Size("X.DAT")) << s.at;
  }
  ASSERT_EQ(mine.Lock(BaseFile::LockKind::kNone), 0);
  // The other program writes while this one holds no lock.
  ASSERT_EQ(other.Lock(BaseFile::LockKind::kExclusive), 0);
  ASSERT_EQ(other.WriteAt(7, "12345", 5), 0);
  ASSERT_EQ(other.Lock(BaseFile::LockKind::kNone), 0);
  ASSERT_EQ(mine.Lock(BaseFile::LockKind::kShared), 0);
  ASSERT_EQ(mine.Size(&size), 0);
  EXPECT_EQ(size, 12u);
}

TEST_F(SharedBaseTest, AChangeReadsTheHeaderAfreshAndKeepsTheOtherProgramsChange) {
  const std::uint16_t nr = Post('P', {1, 3});
  const std::uint16_t gone = Post('P', {2, 3});
  Base().set_keep_open(true);
  ASSERT_TRUE(Base().GetParByNr('P', nr));  // read before the other program's change
  Base().CommitBatch();  // the batch ends: the other program's turn
  auto other = Other();
  std::optional<ParRecord> read = other->GetParByNr('P', nr);
  ASSERT_TRUE(read);
  read->dist_or_status = static_cast<std::uint8_t>(kStatusRead);
  other->PutPar(*read, 1);
  std::optional<ParRecord> del = other->GetParByNr('P', gone);
  ASSERT_TRUE(del);
  del->kind = kKindDeleted;
  other->PutPar(*del, 0);
  other->CloseArea();

  const std::optional<ParRecord> changed = Base().ChangePar('P', nr, 2, [](ParRecord& r) {
    r.status_time = 99;
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dist_or_status, kStatusRead);  // kept
  EXPECT_EQ(changed->status_time, 99);
  EXPECT_EQ(changed->changed, 0);
  // A message deleted meanwhile stays deleted; a change that declines writes nothing.
  EXPECT_FALSE(Base().ChangePar('P', gone, 1, [](ParRecord&) { return true; }));
  EXPECT_TRUE(Base().ChangePar('P', nr, 1, [](ParRecord& r) {
    r.status_time = 7;
    return false;
  }));
  Base().CloseArea();
  const std::optional<ParRecord> now = other->GetParByNr('P', nr);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->dist_or_status, kStatusRead);
  EXPECT_EQ(now->status_time, 99);
  EXPECT_FALSE(other->GetParByNr('P', gone));
}

TEST_F(SharedBaseTest, LocksAreHeldForOneOperationOrForOneBatch) {
  int nr = 0;
  ASSERT_EQ(AppendUser(dir_, "Muster", "Hans", ' ', &nr), 0);
  Post('P', {1, 3});
  Post('A', {2, 3});
  Base().LoadIndexes();
  EXPECT_TRUE(OthersCanWrite());
  // During a distribution the locks stay from one operation to the next, the
  // other area's given up when it is left, until the batch ends.
  Base().set_keep_open(true);
  Post('A', {3, 3});
  Post('P', {}, "Antwort\r", 17600, 1);
  ASSERT_TRUE(Base().GetParByNr('P', 1));
  ASSERT_TRUE(Base().GetUserEntry(1));
  EXPECT_TRUE(Base().batch_locked());
  EXPECT_FALSE(OthersCanWrite());
  Base().CommitBatch();
  EXPECT_TRUE(OthersCanWrite());
  Post('P', {4, 3});
  EXPECT_FALSE(OthersCanWrite());
  Base().set_keep_open(false);
  EXPECT_FALSE(Base().batch_locked());
  EXPECT_TRUE(OthersCanWrite());
  // A header changed within a batch is read back as written, reply links too.
  Base().set_keep_open(true);
  Post('P', {}, "Zweite Antwort\r", 17600, 1);
  const std::optional<ParRecord> d = Base().GetParByNr('P', 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->answer_count, 2);
  EXPECT_EQ(d->last_answer, 4);
  EXPECT_EQ(Base().GetParByNr('P', 2)->next_sibling, 4);
  EXPECT_EQ(Base().GetParByNr('P', 4)->prev_sibling, 2);
  Base().set_keep_open(false);
}

TEST_F(SharedBaseTest, ABatchWritesItsMessagesBeforeItsLocksGoOrAnOlderHeaderPointsAtThem) {
  Post('A', {1, 3});
  Base().set_keep_open(true);
  Post('A', {2, 3}, "Zweite\r");
  Post('A', {3, 3}, "Dritte\r");
  // Gathered: the files still end after message 1.
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 80u);
  EXPECT_EQ(Size("MSG-ALLG.DAT"), 6u);
  EXPECT_EQ(Base().FindMsgId('A', {3, 3}), 3);
  // An answer to message 1 rewrites its header: what it may point at goes first.
  Post('A', {4, 3}, "Antwort\r", 17600, 1);
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 4 * 80u);
  EXPECT_EQ(Base().GetParByNr('A', 1)->first_answer, 4);
  Post('A', {5, 3}, "Fuenfte\r");
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 4 * 80u);
  Base().CommitBatch();
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 5 * 80u);
  EXPECT_EQ(Size("MSG-ALLG.DAT"), 6u + 7 + 7 + 8 + 8);
  Base().set_keep_open(false);
  Restart();
  // Texts and headers as if written one by one.
  for (std::uint16_t nr = 1; nr <= 5; ++nr) {
    std::optional<ParRecord> r = Base().GetParByNr('A', nr);
    ASSERT_TRUE(r) << nr;
    EXPECT_EQ(r->msg_id, (MsgId{nr, 3}));
    const std::string text(Base().GetData(*r));
    EXPECT_EQ(text, std::vector<std::string>({"Hallo\r", "Zweite\r", "Dritte\r", "Antwort\r",
                                              "Fuenfte\r"})[nr - 1]);
  }
}

TEST_F(SharedBaseTest, TheIndexFollowsMessagesAnotherProgramEntered) {
  Post('P', {1, 3});
  Post('P', {7, kOwn});
  Base().LoadIndexes();
  // The mailbox program enters a message of its own, then one from the network.
  {
    auto other = Other();
    EXPECT_EQ(PostWith(*other, 'P', {}, "Von einem User\r"), 3);  // issues 8@own
    EXPECT_EQ(PostWith(*other, 'P', {40, 3}, "Aus dem Netz\r"), 4);
  }
  EXPECT_EQ(Base().FindMsgId('P', {8, kOwn}), 3);
  // A reply and a new own message land behind them, with their own numbers and
  // a MsgId the mailbox program did not issue already.
  EXPECT_EQ(PostWith(Base(), 'P', {50, 3}, "Antwort\r", {8, kOwn}), 5);
  EXPECT_EQ(PostWith(Base(), 'P', {}, "Eigene\r"), 6);
  EXPECT_EQ(Base().GetParByNr('P', 6)->msg_id, (MsgId{9, kOwn}));
  EXPECT_EQ(Base().FindMsgId('P', {40, 3}), 4);
  EXPECT_EQ(Base().FindMsgId('P', {50, 3}), 5);
  EXPECT_EQ(Base().FindMsgId('P', {9, kOwn}), 6);
  auto answered = Base().GetParByNr('P', 3);
  EXPECT_EQ(answered->first_answer, 5);
  EXPECT_EQ(Base().GetParByNr('P', 5)->answered_nr, 3);
  // Entered without a query in between: the index still gets every message at
  // its place, and the .IDX written at the end is the area's.
  { auto other = Other(); PostWith(*other, 'P', {60, 3}, "x\r"); }
  PostWith(Base(), 'P', {61, 3}, "y\r");
  EXPECT_EQ(Base().FindMsgId('P', {60, 3}), 7);
  EXPECT_EQ(Base().FindMsgId('P', {61, 3}), 8);
  Restart(0);
  EXPECT_EQ(Size("MSG-PERS.IDX"), 736u + 3 * 8);
  Base().LoadIndexes();
  EXPECT_NE(console_.text().find("wird eingelesen"), std::string::npos);
  EXPECT_EQ(Base().FindMsgId('P', {60, 3}), 7);
}

TEST_F(SharedBaseTest, WithoutAnIndexNewMsgIdsStillFollowTheOtherProgram) {
  Post('A', {5, kOwn});
  Post('A');  // 6@own, found by stepping back
  { auto other = Other(); PostWith(*other, 'A', {}, "x\r"); }  // 7@own
  Post('A');
  EXPECT_EQ(Base().GetParByNr('A', 4)->msg_id, (MsgId{8, kOwn}));
}

TEST_F(SharedBaseTest, UsersAddedDuringTheRunAreFound) {
  int nr = 0;
  ASSERT_EQ(AppendUser(dir_, "Muster", "Hans", ' ', &nr), 0);
  Base().LoadIndexes();
  ASSERT_EQ(AppendUser(dir_, "Neu", "Nina", ' ', &nr), 0);
  EXPECT_EQ(Base().UserRecordCount(), 2);
  auto e = Base().GetUserEntry(2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->surname, "Neu");
  EXPECT_FALSE(Base().GetUserEntry(3));
}

TEST_F(MessageBaseTest, ATextThatCannotBeWrittenLeavesNoHeader) {
  Post('A', {1, 1}, std::string(1000, 'x'));
  // Files may not grow past 500 bytes: the header (at 80) could be written, the
  // text (at 1000) cannot.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 500;
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int code = 0;
  try {
    Post('A', {2, 1}, "zwei\r");
  } catch (const FatalError& e) {
    code = e.code();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(code, 0);
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 80u);
  EXPECT_EQ(Size("MSG-ALLG.DAT"), 1000u);
}

TEST_F(MessageBaseTest, AHeaderWithoutItsTextIsDroppedAtTheNextStart) {
  Post('A', {1, 1}, "eins\r");
  Post('A', {2, 1}, "zwei\r");
  Base().LoadIndexes();
  Restart(0);
  // A run ended after writing the header of 3@1 and before its text.
  ParRecord torn;
  torn.kind = 'A';
  torn.msg_nr = 3;
  torn.msg_id = {3, 1};
  torn.text_offset = 10;
  torn.text_length = 5;
  const auto bytes = torn.Encode();
  std::ofstream(Path("MSG-ALLG.PAR"), std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  Base().LoadIndexes();
  EXPECT_TRUE(Logged("MSG-ALLG.PAR: Msg 3 (Offset 10, 5 Bytes) hat keinen Text"));
  EXPECT_EQ(Size("MSG-ALLG.PAR"), 160u);
  EXPECT_EQ(Base().FindMsgId('A', {3, 1}), 0);  // so its packet enters it again
  EXPECT_EQ(Post('A', {3, 1}, "drei\r"), 3);
  auto r = Base().GetParByNr('A', 3);
  EXPECT_EQ(Base().GetData(*r), "drei\r");
  EXPECT_EQ(Base().FindMsgId('A', {3, 1}), 3);

  // A text written without its header leaves only unused bytes behind.
  Restart(0);
  std::ofstream(Path("MSG-ALLG.DAT"), std::ios::binary | std::ios::app) << "vier\r";
  log_.clear();
  EXPECT_EQ(Post('A', {4, 1}, "vier!\r"), 4);
  EXPECT_FALSE(Logged("keinen Text"));
  r = Base().GetParByNr('A', 4);
  EXPECT_EQ(Base().GetData(*r), "vier!\r");
}

TEST_F(MessageBaseTest, SysopReportArrivesAsPersonalMessage) {
  SysopReport report(clock_, [](std::string_view) {});
  report.Start();
  report.SetOwnBox("AC");
  EXPECT_EQ(WriteSysopReport(report, Base(), clock_, "Tolvara", "Tolvara-Report"), 0);
  EXPECT_EQ(Size("MSG-PERS.PAR"), 0u);
  report.Report("Anruf bei HB: besetzt");
  report.Report("");
  EXPECT_EQ(WriteSysopReport(report, Base(), clock_, "Tolvara", "Tolvara-Report"), 1);
  auto r = Base().GetParByNr('P', 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sender, -1);
  EXPECT_EQ(r->group_or_recipient, -1);
  EXPECT_EQ(r->subject, "Tolvara-Report");
  EXPECT_EQ(r->dist_or_status, 'N');
  EXPECT_EQ(r->msg_id.box, kOwn);
  EXPECT_EQ(Base().GetData(*r),
            "Von : Tolvara @ AC (Do, 15.03.18 10:00)\rAn  : Sysop @ AC\r\r"
            "10:00  Anruf bei HB: besetzt\r\r");
}

}  // namespace
}  // namespace tolvara
