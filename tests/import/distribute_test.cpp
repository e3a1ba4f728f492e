// Distribution of received packets: local entry, duplicates, forwarding rules,
// file records and status records, on a real message base.
#include <algorithm>

#include "import_fixture.h"
#include "msgbase/base_file.h"
#include "support/cp437.h"

namespace tolvara::import_test {
namespace {

class DistributeTest : public ImportFixture {
 protected:
  void Distribute(std::uint8_t sender, const std::vector<PacketItem>& items,
                  const std::vector<StatusRecord>& status = {}) {
    WritePacket(sender, items, status);
    import_->set_packed(false);
    distributor_->Verteilen(sender);
    import_->set_packed(true);
  }
};

TEST_F(DistributeTest, PublicMessagesAreEnteredAndPassedToCarryingLinksOnly) {
  const std::string text = Msg("Erste Zeile\rZweite\r");
  Distribute(kAC, {{Public(1, kFAR, 3, "Technik"), text},
                   {Public(2, kFAR, 4), Msg()},
                   {Public(3, kFAR, 300), Msg()}});
  std::vector<ParRecord> area = Area(kAreaAllg);
  ASSERT_EQ(area.size(), 2u);
  EXPECT_EQ(area[0].msg_id, (MsgId{1, kFAR}));
  EXPECT_EQ(area[0].subject, "Technik");
  EXPECT_EQ(area[0].sender, kUserNetwork);
  EXPECT_EQ(area[0].group_or_recipient, 2);
  EXPECT_EQ(area[0].dist_or_status, kDistNetAndGateways);
  EXPECT_EQ(TextOf(kAreaAllg, 1), text);
  EXPECT_EQ(area[1].group_or_recipient, 5);  // group 300 through the word at 35

  // Never back to the sender AC; group 4 is not carried here, only by ZZ.
  EXPECT_EQ(appender_.Targets({1, kFAR}), (std::vector<std::uint8_t>{kK2}));
  EXPECT_EQ(appender_.Targets({2, kFAR}), (std::vector<std::uint8_t>{kZZ}));
  EXPECT_EQ(appender_.Targets({3, kFAR}), (std::vector<std::uint8_t>{kK2}));
  EXPECT_EQ(appender_.appended[0].from, kAC);
  EXPECT_EQ(appender_.appended[0].text, text);
  EXPECT_EQ(group_counts_[3], 1);
  // The packet is gone, the message base and link files closed.
  EXPECT_FALSE(fs::exists(PacketBase(kAC) + ".par"));
  EXPECT_FALSE(base_->keep_open());
  EXPECT_EQ(link_file_closes_, 1);
}

// Batches of three records: MsgSperreMaxMs 30 and a clock that moves 10 ms at
// every look (once per record, once at the start of each batch).
class BatchTest : public DistributeTest {
 protected:
  MsgBaseSettings BaseSettings() const override {
    MsgBaseSettings s = DistributeTest::BaseSettings();
    s.batch_ms = 30;
    return s;
  }
  void SetUp() override {
    DistributeTest::SetUp();
    distributor_->set_batch_clock([this] {
      if (on_look_) on_look_();
      return now_ms_ += 10;
    });
  }
  // What the mailbox program gets now: both locks of the public area.
  bool MailboxCanLock() {
    for (const char* name : {"MSG-ALLG.PAR", "MSG-ALLG.DAT"}) {
      BaseFile f;
      if (f.Open(FindFileNoCase(box_dir_ + name), BaseFile::Mode::kReadWrite) != 0) return false;
    }
    return true;
  }
  std::uintmax_t Entered() { return fs::file_size(FindFileNoCase(box_dir_ + "MSG-ALLG.PAR")) / 80; }

  std::int64_t now_ms_ = 0;
  std::function<void()> on_look_;
};

TEST_F(BatchTest, TheMailboxProgramGetsTheLocksAtTheEndOfEveryBatch) {
  std::vector<PacketItem> items;
  for (std::uint16_t i = 1; i <= 8; ++i) items.push_back({Public(i, kFAR, 3), Msg()});
  // Between two records of a batch the locks are kept; at its end they are free
  // and the batch's messages are in the files.
  std::vector<std::size_t> held_at, free_at;
  on_look_ = [&] {
    if (appender_.appended.empty()) return;  // the packet's start: nothing taken yet
    (MailboxCanLock() ? free_at : held_at).push_back(appender_.appended.size());
  };
  std::vector<std::pair<std::size_t, std::uintmax_t>> commits;
  distributor_->set_batch_commit([&] {
    EXPECT_TRUE(MailboxCanLock());
    commits.push_back({appender_.appended.size(), Entered()});
  });
  Distribute(kAC, items);
  EXPECT_EQ(commits, (std::vector<std::pair<std::size_t, std::uintmax_t>>{{3, 3}, {6, 6}}));
  EXPECT_EQ(held_at, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The looks after a commit start the next batch, before its first record.
  EXPECT_EQ(free_at, (std::vector<std::size_t>{3, 6}));
  EXPECT_EQ(Entered(), 8u);
  EXPECT_TRUE(MailboxCanLock());
}

TEST_F(BatchTest, WhatTheMailboxProgramChangedBetweenBatchesIsSeen) {
  // Message 1 is found again in the first batch; the mailbox program deletes it
  // between the batches, so its next copy is entered anew.
  const auto first = PacketItem{Public(1, kFAR, 3, "Technik"), Msg()};
  bool deleted = false;
  distributor_->set_batch_commit([&] {
    if (deleted) return;
    deleted = true;
    MessageBase other(console_, clock_, [](std::string_view) {}, BaseSettings());
    std::optional<ParRecord> r = other.GetParByNr(kAreaAllg, 1);
    ASSERT_TRUE(r);
    r->kind = kKindDeleted;
    other.PutPar(*r, 0);
  });
  Distribute(kAC, {first, first, {Public(2, kFAR, 3), Msg()}, first});
  const std::vector<ParRecord> area = Area(kAreaAllg);
  ASSERT_EQ(area.size(), 3u);
  EXPECT_EQ(area[0].kind, kKindDeleted);
  EXPECT_EQ(area[2].msg_id, (MsgId{1, kFAR}));
  EXPECT_EQ(appender_.Targets({1, kFAR}), (std::vector<std::uint8_t>{kK2, kK2}));
}

TEST_F(DistributeTest, SecondCopyIsSchonDaAndNotPassedOn) {
  Distribute(kAC, {{Public(1, kFAR, 3), Msg()}});
  appender_.appended.clear();
  log_.clear();
  Distribute(kK2, {{Public(1, kFAR, 3), Msg()}});
  EXPECT_EQ(Area(kAreaAllg).size(), 1u);
  EXPECT_TRUE(Logged("schon da."));
  EXPECT_TRUE(appender_.appended.empty());
}

TEST_F(DistributeTest, MessageHeldAlreadyIsDecidedFromItsRecordAlone) {
  // Its text is not read: even a damaged one gives "schon da." and is counted
  // with the record's length, while a new message's damaged text is refused.
  Distribute(kAC, {{Public(1, kFAR, 3), Msg()}});
  appender_.appended.clear();
  log_.clear();
  counts_.clear();
  Distribute(kK2, {{Public(1, kFAR, 3), "#junk"}, {Public(2, kFAR, 3), "#junk"}});
  EXPECT_EQ(Area(kAreaAllg).size(), 1u);
  EXPECT_TRUE(appender_.appended.empty());
  EXPECT_EQ(log_.find("schon da."), log_.rfind("schon da."));
  EXPECT_NE(log_.find("schon da."), std::string::npos);
  EXPECT_TRUE(Logged(Cp("Mülldaten: #junk")));
  EXPECT_TRUE(Reported(Cp("Mülldaten A     2@FAR     ")));
  EXPECT_FALSE(Reported(Cp("Mülldaten A     1@FAR     ")));
  EXPECT_EQ(counts_, (std::vector<std::string>{"A7>7:5"}));
}

// Passes records on into `into` until the `stop_at`th, which ends the run the
// way a kill would (an exception out of the distribution, nothing after it done).
class StoppingAppender : public PacketAppender {
 public:
  struct Stopped {};
  StoppingAppender(CaptureAppender& into, int stop_at) : into_(into), stop_at_(stop_at) {}
  void AppendToPacket(std::uint8_t from, std::uint8_t to, const NetParRecord& r,
                      std::string_view text) override {
    if (++calls_ == stop_at_) throw Stopped{};
    into_.AppendToPacket(from, to, r, text);
  }

 private:
  CaptureAppender& into_;
  int stop_at_;
  int calls_ = 0;
};

TEST_F(DistributeTest, RunStoppedWhilePassingOnPassesTheMessageOnWhenImportedAgain) {
  // Group 3 is kept here and carried by AC and K2: from ZZ it goes to both.
  const std::string text = Msg("Nur einmal\r");
  for (int stop_at : {1, 2}) {
    SCOPED_TRACE(stop_at);
    const MsgId id{static_cast<std::uint16_t>(stop_at), kFAR};
    WritePacket(kZZ, {{Public(id.serial, kFAR, 3), text}});
    StoppingAppender stopping(appender_, stop_at);
    delivery_->set_packets(stopping);
    import_->set_packed(false);
    EXPECT_THROW(distributor_->Verteilen(kZZ), StoppingAppender::Stopped);
    base_->set_keep_open(false);
    base_->CloseArea();

    // The packet is still there; the leftover import distributes it again.
    delivery_->set_packets(appender_);
    distributor_->Verteilen(kZZ);
    std::vector<ParRecord> area = Area(kAreaAllg);
    ASSERT_EQ(area.size(), static_cast<std::size_t>(stop_at));
    EXPECT_EQ(area.back().msg_id, id);
    EXPECT_EQ(TextOf(kAreaAllg, area.back().msg_nr), text);
    const std::vector<std::uint8_t> to = appender_.Targets(id);
    EXPECT_EQ(std::count(to.begin(), to.end(), kAC), stop_at == 1 ? 1 : 2);
    EXPECT_EQ(std::count(to.begin(), to.end(), kK2), 1);
  }
}

TEST_F(DistributeTest, OwnMessageComingBackIsVonHierAndStops) {
  Distribute(kK2, {{Public(9, kHB, 3), Msg()}});
  EXPECT_TRUE(Area(kAreaAllg).empty());
  EXPECT_TRUE(Logged("von hier!"));
  EXPECT_TRUE(appender_.appended.empty());
}

TEST_F(DistributeTest, SameMsgIdWithAnotherSubjectIsEnteredAndNoted) {
  Distribute(kAC, {{Public(1, kFAR, 3, "Eins"), Msg()}});
  Distribute(kAC, {{Public(1, kFAR, 3, "Zwei"), Msg()}});
  EXPECT_EQ(Area(kAreaAllg).size(), 2u);
  EXPECT_TRUE(Logged("<MsgId-Dupe>"));
  EXPECT_FALSE(Reported("MsgId-Dupe"));  // only box number 2 reports it
}

TEST_F(DistributeTest, MessageOfANeighbourIsNeverPassedBackToIt) {
  Distribute(kAC, {{Public(1, kK2, 3), Msg()}});
  EXPECT_TRUE(appender_.Targets({1, kK2}).empty());
  EXPECT_TRUE(Logged("A1@K2 Betreff -> #1 \n"));
}

TEST_F(DistributeTest, GroupNobodyElseCarriesIsNichtEingetragen) {
  Distribute(kZZ, {{Public(1, kFAR, 4), Msg()}});
  EXPECT_TRUE(Logged("NICHT eingetragen (Netzgruppe #4)"));
  EXPECT_TRUE(Area(kAreaAllg).empty());
}

TEST_F(DistributeTest, OlderSendersGroupWordIsMended) {
  PacketItem old{Public(1, kFAR, 3), Msg()};
  old.record.target = 0;
  old.record.group_high = 3;
  Distribute(kAC, {old});
  EXPECT_TRUE(Logged(" <NetGrpFix:3> "));
  EXPECT_EQ(Area(kAreaAllg).size(), 1u);
  ASSERT_EQ(appender_.appended.size(), 1u);
  EXPECT_EQ(appender_.appended[0].record.target, 3);
}

TEST_F(DistributeTest, FileRecordsGoUpOrToEveryLinkButNoExpTo) {
  NetParRecord up = Public(14684, kK2, 0, "TL-TIM.DAT");
  up.kind = kNetKindFile;
  up.target = 0;  // for the box above
  NetParRecord all = Public(14684, kK2, 0, "NETGRP");
  all.kind = kNetKindFile;
  all.target = 1;  // for every link
  net_.no_exp_to.Add(kZZ);
  net_.groups[1].carry[3] = 0;
  Distribute(kK2, {{up, "data"}, {all, "data"}});
  EXPECT_EQ(appender_.appended.size(), 2u);
  EXPECT_EQ(appender_.appended[0].to, kAC);  // up
  EXPECT_EQ(appender_.appended[1].to, kAC);  // all: not K2 (source and writer), not ZZ
  EXPECT_TRUE(Logged("Datei TL-TIM.DAT"));
  EXPECT_TRUE(Logged("Datei NETGRP"));
  EXPECT_TRUE(counts_.empty());  // file records are not counted
}

TEST_F(DistributeTest, PersonalMailIsEnteredForItsUserOrRoutedOn) {
  NetParRecord here;
  here.kind = kNetKindPersonal;
  here.msg_id = {40, kAC};
  here.subject = "Hallo Sysop";
  here.target = kHB;
  NetParRecord on = here;
  on.msg_id = {41, kAC};
  on.target = kK2;
  const std::string text = "VON: Eva Kuhn @ AC\rAN: Sysop @ HB\r\rHi\r";
  Distribute(kAC, {{here, text}, {on, "VON: Eva Kuhn @ AC\rAN: Max @ K2\r\rHi\r"}});
  std::vector<ParRecord> pers = Area(kAreaPers);
  ASSERT_EQ(pers.size(), 1u);
  EXPECT_EQ(pers[0].group_or_recipient, kUserSystem);
  EXPECT_EQ(pers[0].dist_or_status, 'N');
  EXPECT_EQ(TextOf(kAreaPers, 1), text);
  EXPECT_EQ(appender_.Targets({41, kAC}), (std::vector<std::uint8_t>{kK2}));
  // A second copy is not entered again.
  Distribute(kAC, {{here, text}});
  EXPECT_EQ(Area(kAreaPers).size(), 1u);
}

TEST_F(DistributeTest, StatusRecordsUpdateLocalMailOrTravelOn) {
  NetParRecord p;
  p.kind = kNetKindPersonal;
  p.msg_id = {40, kAC};
  p.subject = "x";
  p.target = kHB;
  Distribute(kAC, {{p, "VON: a @ AC\rAN: Sysop\r\rHi\r"}});
  // The reader's box sends 'G' for a message written here, and one for FAR.
  base_->ResPar(kAreaPers);
  ParRecord mine;
  mine.kind = kKindPersonal;
  mine.sender = 1;
  mine.group_or_recipient = kUserNetwork;
  mine.dist_or_status = 'M';
  base_->MsgEintragen(kAreaPers, mine, "VON: x\rAN: y @ K2\r\rHi\r");
  base_->CloseArea();
  const StatusRecord read{'P', mine.msg_id, kHB, 'G', 14685, 605};
  const StatusRecord far{'P', {77, kFAR}, kFAR, 'B', 14685, 606};
  const StatusRecord unknown{'P', {99, kHB}, kHB, 'G', 14685, 607};
  StatusRecord odd = read;
  odd.kind = 'X';
  Distribute(kK2, {}, {read, far, unknown, odd});
  std::vector<ParRecord> pers = Area(kAreaPers);
  ASSERT_EQ(pers.size(), 2u);
  EXPECT_EQ(pers[1].dist_or_status, 'G');
  EXPECT_EQ(pers[1].status_day, 14685);
  EXPECT_EQ(pers[1].status_time, 605);
  EXPECT_EQ(pers[1].changed, 1);
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(statuses_[0].first, kAC);
  EXPECT_EQ(statuses_[0].second, far);
  EXPECT_TRUE(Logged("S77@FAR B 16.03.18 10:06 -> FAR via AC"));
  EXPECT_TRUE(Logged("nicht gefunden."));
  EXPECT_TRUE(Logged(Cp("Status-Änderung X?")));
}

TEST_F(DistributeTest, NoPacketIsReportedAndNothingIsDeleted) {
  WriteFile(PacketBase(kAC) + ".dat", "keep");
  import_->set_packed(true);
  import_->set_received_archive(PacketBase(kAC) + ".ZIP");
  distributor_->Verteilen(kAC);
  EXPECT_EQ(unpacked_, (std::vector<std::string>{PacketBase(kAC) + ".ZIP"}));
  EXPECT_TRUE(Logged("Keine Mitteilungen empfangen."));
  EXPECT_TRUE(fs::exists(PacketBase(kAC) + ".dat"));
}

TEST_F(DistributeTest, DamagedRecordsDoNotStopTheRestOfThePacket) {
  NetParRecord q = Public(2, kFAR, 3);
  q.kind = 'Q';
  PacketItem past{Public(3, kFAR, 3), ""};
  past.keep_offsets = true;
  past.record.text_offset = 99999;
  past.record.text_length = 5;
  Distribute(kAC, {{Public(1, kFAR, 3), Msg()}, {q, Msg()}, past,
                   {Public(4, kFAR, 3), "#junk"}, {Public(5, kFAR, 3), Msg()}});
  std::vector<ParRecord> area = Area(kAreaAllg);
  ASSERT_EQ(area.size(), 2u);
  EXPECT_EQ(area[1].msg_id, (MsgId{5, kFAR}));
  EXPECT_EQ(appender_.appended.size(), 2u);
}

}  // namespace
}  // namespace tolvara::import_test

namespace tolvara::import_test {
namespace {

TEST_F(DistributeTest, MsgIdDupeIsReportedOnBoxNumberTwo) {
  delivery_->set_own_box(2);
  Distribute(kAC, {{Public(1, kFAR, 3, "Eins"), Msg()}});
  Distribute(kAC, {{Public(1, kFAR, 3, "Zwei"), Msg()}});
  EXPECT_TRUE(Reported("MsgId-Dupe     1@FAR     "));
}

// An index with room for two entries overflows on the third.
class OverflowTest : public DistributeTest {
 protected:
  MsgBaseSettings BaseSettings() const override {
    MsgBaseSettings s = MsgBaseSettings::InDirectory(box_dir_);
    s.max_entries[1] = 2;
    return s;
  }
};

TEST_F(OverflowTest, DuplicateCheckStillWorksByScanning) {
  std::vector<PacketItem> items;
  for (std::uint16_t i = 1; i <= 4; ++i) items.push_back({Public(i, kFAR, 3), Msg()});
  Distribute(kAC, items);
  ASSERT_FALSE(base_->msg_index(kAreaAllg).valid());
  log_.clear();
  Distribute(kK2, items);
  EXPECT_EQ(Area(kAreaAllg).size(), 4u);
  std::size_t n = 0;
  for (std::size_t p = log_.find("schon da."); p != std::string::npos; p = log_.find("schon da.", p + 1)) ++n;
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace tolvara::import_test
