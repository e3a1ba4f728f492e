// Routing of received personal mail at K2 (uplink HB, downlinks LEAF and the
// switched-off OFF), through Delivery and LocalEntry as the distribution calls it.
#include <gtest/gtest.h>

#include "routing/bounce.h"
#include "routing_fixture.h"

namespace tolvara::routing_test {
namespace {

// Each test gets a fresh RoutingBox for K2 in its own scratch directory, loaded with the fixture
// users and the group Technik, so entries, the log and the appended packets start empty every
// time.
class PersonalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("pers");
    box_ = std::make_unique<RoutingBox>(kK2, dir_, clock_, console_);
    box_->AddUsers(kUsers);
    box_->AddGroup("Technik", 6);
    box_->Load();
    // With both thresholds at zero the mass filter neither filters nor counts, so large test texts
    // travel normally; MassMailGoesToTheSysop switches it on again.
    box_->filter->SetSettings({0, 0});
  }
  void TearDown() override {
    box_.reset();
    fs::remove_all(dir_);
  }
  // A plain substring search over the whole log kept since SetUp, so a match may come from an
  // earlier Receive in the same test.
  bool LogHas(const std::string& s) const { return box_->log.find(s) != std::string::npos; }
  // Unlike LogHas, this needs one whole sysop line to match exactly.
  bool SysopHas(const std::string& s) const {
    for (const auto& l : box_->sysop)
      if (l == s) return true;
    return false;
  }

  // The bounce text further down shows this date as "Do, 15.03.18 18:32", and the expected day
  // number 14684 in later tests belongs to it.
  FakeClock clock_{DateTime{2018, 3, 15, 18, 32, 0, 0, 4}};
  FakeConsole console_;
  std::string dir_;
  std::unique_ptr<RoutingBox> box_;
};

// A PM from HB naming Karl Weber at K2 is entered here for user 1 with status 'N' and sender
// kUserNetwork, keeps the writer's MsgId and its text unchanged, and is not forwarded; the counts
// get one "P2>3:" entry carrying the text length.
TEST_F(PersonalFixture, EnteredForTheNamedUser) {
  const std::string text = PmText("Eva Kuhn @ ROOT", "Karl Weber @ K2");
  box_->Receive(kHB, PersonalRecord(77, kROOT, kK2), text);
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 1u);
  EXPECT_EQ(pers[0].kind, kKindPersonal);
  EXPECT_EQ(pers[0].group_or_recipient, 1);
  EXPECT_EQ(pers[0].dist_or_status, 'N');
  EXPECT_EQ(pers[0].sender, kUserNetwork);
  EXPECT_EQ(pers[0].msg_id, (MsgId{77, kROOT}));
  EXPECT_EQ(box_->TextOf(pers[0]), text);
  EXPECT_TRUE(box_->appender.appended.empty());
  EXPECT_TRUE(LogHas("Von: Eva Kuhn @ ROOT an: Karl Weber @ K2 -> (User#1) #1\n"));
  EXPECT_EQ(box_->counts, std::vector<std::string>{"P2>3:" + std::to_string(text.size())});

  // The same MsgId again: a duplicate.
  box_->Receive(kHB, PersonalRecord(77, kROOT, kK2), text);
  // A second receipt with the same MsgId adds no entry and is logged as already there.
  EXPECT_EQ(box_->Personal().size(), 1u);
  EXPECT_TRUE(LogHas("schon da."));
}

TEST_F(PersonalFixture, RouteSuffixOfTheOwnBoxIsBlanked) {
  const std::string text = PmText("Eva Kuhn @ ROOT", "Karl Weber @ K2.NET-K2");
  box_->Receive(kHB, PersonalRecord(78, kROOT, kK2), text);
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 1u);
  EXPECT_EQ(pers[0].group_or_recipient, 1);
  // The suffix "-K2" names this box and is overwritten with three blanks, not removed, so the
  // stored text keeps the length given in the record.
  EXPECT_EQ(box_->TextOf(pers[0]), PmText("Eva Kuhn @ ROOT", "Karl Weber @ K2.NET   "));
  EXPECT_TRUE(LogHas("<-K2 weggepatcht> "));
}

// The record's target is K2, so the mail is entered for Karl here even though the text addresses
// HB, and nothing goes out.
TEST_F(PersonalFixture, SenderTargetOwnBoxButAddressElsewhereStaysHere) {
  box_->Receive(kHB, PersonalRecord(79, kROOT, kK2), PmText("Eva @ ROOT", "Karl Weber @ HB"));
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 1u);
  EXPECT_EQ(pers[0].group_or_recipient, 1);
  EXPECT_TRUE(box_->appender.appended.empty());
}

// Anna Berg writes from LEAF's side. Each case checks the box the mail is sent to, that the source
// box, text, length and the sender's target are kept, and whether the sysop is told that it went
// back.
TEST_F(PersonalFixture, Forwarding) {
  struct Case {
    const char* to;
    std::uint8_t sender_target;
    std::uint8_t source;
    std::uint8_t route;
    bool routed_back;
  } cases[] = {
      {"Eva @ HB", 0, kLEAF, kHB, false},      // resolved here, up to HB
      {"Eva @ ROOT", 0, kHB, kHB, true},       // back to where it came from
      {"Eva @ HB", kLEAF, kHB, kLEAF, false},  // the sender's box number counts
      {"x @ a.fido.org", 0, kLEAF, kHB, false},
  };
  // Each case gets the next serial, starting at 101, so no MsgId repeats and the duplicate check
  // drops none of them.
  std::uint16_t serial = 100;
  for (const Case& c : cases) {
    // Cleared per case, so appended[0] is always the item from this case's Receive.
    box_->appender.appended.clear();
    box_->sysop.clear();
    const std::string text = PmText("Anna Berg @ K2", c.to);
    box_->Receive(c.source, PersonalRecord(++serial, kLEAF, c.sender_target), text);
    ASSERT_EQ(box_->appender.appended.size(), 1u) << c.to;
    const auto& item = box_->appender.appended[0];
    EXPECT_EQ(item.to, c.route) << c.to;
    EXPECT_EQ(item.from, c.source) << c.to;
    EXPECT_EQ(item.text, text);
    EXPECT_EQ(item.record.text_length, text.size());
    EXPECT_EQ(item.record.target, c.sender_target);
    // In the table the sysop line appears exactly in the case whose route is the box it came from:
    // ROOT is reached through HB, and the mail came from HB.
    EXPECT_EQ(SysopHas("PM an " + std::string(c.to) + Cp(": zurückgeroutet.")), c.routed_back)
        << c.to;
  }
  // None of the forwarded mails is also entered locally.
  EXPECT_TRUE(box_->Personal().empty());
}

// Target 0 with an unknown box name gives "NICHT zustellbar!", and the resolver's error text goes
// to the log along with " = #0".
TEST_F(PersonalFixture, UnroutableMailIsReported) {
  box_->Receive(kHB, PersonalRecord(5, kROOT, 0), PmText("Eva @ ROOT", "x @ NIX"));
  EXPECT_TRUE(SysopHas("PM an x @ NIX: NICHT zustellbar!"));
  EXPECT_TRUE(LogHas("(VUSK \"NIX\" nicht gefunden)"));
  EXPECT_TRUE(LogHas(" = #0\n"));

  // A box number the sender knew but this box has no route to.
  box_->Receive(kHB, PersonalRecord(6, kROOT, 200), PmText("Eva @ ROOT", "x @ FERN"));
  // Target 200 is a box number the sender supplied that this box has no route to; here the sysop
  // line says "keine Verbindung!".
  EXPECT_TRUE(SysopHas("PM an x @ FERN: keine Verbindung!"));
  EXPECT_TRUE(LogHas("Keine Verbindung zur Adressat-Box!\n"));

  // Neither failure forwards the mail or enters it.
  EXPECT_TRUE(box_->appender.appended.empty());
  EXPECT_TRUE(box_->Personal().empty());
}

// Mail for the switched-off downlink itself is held here as a personal entry whose recipient is
// -1000 minus that box's number, not passed to the appender.
TEST_F(PersonalFixture, SwitchedOffDownlinkKeepsItsMailHere) {
  box_->Receive(kHB, PersonalRecord(7, kROOT, 0), PmText("Eva @ ROOT", "Otto @ OFF"));
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 1u);
  EXPECT_EQ(pers[0].group_or_recipient, -1000 - kOFF);
  EXPECT_TRUE(box_->appender.appended.empty());
}

// Unlike mail for OFF itself, mail for DEEP behind OFF is appended to OFF's packet, and so is the
// bounce for a writer at DEEP; the log and the sysop both say the message waits there.
TEST_F(PersonalFixture, MailBehindASwitchedOffLinkWaitsInItsPacket) {
  // For a box behind the switched-off link, and a bounce toward a writer there.
  const std::string text = PmText("Eva @ ROOT", "Otto @ DEEP");
  box_->Receive(kHB, PersonalRecord(7, kROOT, 0), text);
  box_->Receive(kHB, PersonalRecord(8, kDEEP, kK2), PmText("Otto @ DEEP", "Nobody Here @ K2"));
  ASSERT_EQ(box_->appender.appended.size(), 2u);
  EXPECT_EQ(box_->appender.appended[0].to, kOFF);
  EXPECT_EQ(box_->appender.appended[0].text, text);
  EXPECT_EQ(box_->appender.appended[1].to, kOFF);
  // The second item is the bounce: its ref_id is the unknown-recipient message, serial 8 from
  // DEEP.
  EXPECT_EQ(box_->appender.appended[1].record.ref_id, (MsgId{8, kDEEP}));
  EXPECT_TRUE(LogHas("Otto @ DEEP -> (Link abgeschaltet, wartet)\n")) << box_->log;
  EXPECT_TRUE(LogHas("Bounce -> (Link abgeschaltet, wartet) ")) << box_->log;
  EXPECT_TRUE(SysopHas("PM an Otto @ DEEP: Link zu OFF abgeschaltet, Msg wartet dort."));
  EXPECT_TRUE(SysopHas("Bounce an Otto @ DEEP: Link zu OFF abgeschaltet, Msg wartet dort."));
  EXPECT_TRUE(box_->Personal().empty());
}

// An unknown recipient at K2 enters nothing and sends a bounce toward the writer's box ROOT by way
// of HB, with subject and ref_id taken from the original and target 0.
TEST_F(PersonalFixture, BounceGoesTowardTheWritersBox) {
  const std::string text = PmText("Eva Kuhn @ ROOT", "Nobody Here @ K2");
  box_->Receive(kHB, PersonalRecord(77, kROOT, kK2, "Frage"), text);
  EXPECT_TRUE(box_->Personal().empty());
  ASSERT_EQ(box_->appender.appended.size(), 1u);
  const auto& b = box_->appender.appended[0];
  EXPECT_EQ(b.to, kHB);  // the route to ROOT
  EXPECT_EQ(b.record.kind, kNetKindPersonal);
  // The bounce serial is built from the day number: 14684 % 100 = 84, times 100 gives 8400, plus 1
  // for the first bounce gives 8401.
  EXPECT_EQ(b.record.msg_id, (MsgId{static_cast<std::uint16_t>(14684 % 100 * 100 + 1), kK2}));
  EXPECT_EQ(b.record.ref_id, (MsgId{77, kROOT}));
  EXPECT_EQ(b.record.subject, "Frage");
  EXPECT_EQ(b.record.target, 0);
  EXPECT_EQ(b.record.text_length, b.text.size());
  EXPECT_EQ(b.text, Cp("Von: Tolvara @ K2 (Do, 15.03.18 18:32)\r"
                       "An : Eva Kuhn @ ROOT\r"
                       "\r"
                       "Empfänger Nobody Here @ K2 unbekannt!\r"
                       "User Nobody Here @ K2 unknown!\r"));
  EXPECT_TRUE(LogHas("(User#0)  Bounce -> "));

  // The next bounce takes the next serial.
  const std::uint16_t first_serial = b.record.msg_id.serial;
  // An unknown group ("Chef Nix") also bounces; the serial continues from the first bounce (8402),
  // and the text carries the group line.
  box_->Receive(kHB, PersonalRecord(78, kROOT, kK2), PmText("Eva @ ROOT", "Chef Nix"));
  ASSERT_EQ(box_->appender.appended.size(), 2u);
  EXPECT_EQ(box_->appender.appended[1].record.msg_id.serial, first_serial + 1);
  EXPECT_NE(box_->appender.appended[1].text.find("Gruppe NIX unbekannt!\r"), std::string::npos);
}

// The writer's box 200 has no route, so the bounce is dropped and only the sysop is told.
TEST_F(PersonalFixture, BounceWithoutRouteIsDropped) {
  box_->Receive(kHB, PersonalRecord(9, 200, kK2), PmText("Eva @ FERN", "Nobody Here"));
  EXPECT_TRUE(box_->appender.appended.empty());
  EXPECT_TRUE(SysopHas(Cp("Bounce an Eva @ FERN nicht möglich!")));
}

// Status 2 produces the "not unique" wording in German and English. The time is given in minutes:
// 18 * 60 + 32 = 1112 shows as 18:32. The unknown-group status has a German line only.
TEST(BounceTextTest, Statuses) {
  BounceInput in{"K2", 14684, 18 * 60 + 32, "Eva @ ROOT", "K. Weber", "TECHNIK", 2};
  EXPECT_EQ(BounceText(in), Cp("Von: Tolvara @ K2 (Do, 15.03.18 18:32)\rAn : Eva @ ROOT\r\r"
                               "Empfänger K. Weber nicht eindeutig!\r"
                               "User K. Weber not unique!\r"));
  in.status = kGroupUnknown;
  EXPECT_EQ(BounceText(in), "Von: Tolvara @ K2 (Do, 15.03.18 18:32)\rAn : Eva @ ROOT\r\r"
                            "Gruppe TECHNIK unbekannt!\r");
}

// A reply whose ref_id equals an entered message's MsgId marks that message answered, stamps it
// with today's day 14684, sets changed to 1, and stores 1 as the reply's answered_nr.
TEST_F(PersonalFixture, AnswerMarksTheAnsweredMessage) {
  // A message Karl wrote here to Eva at ROOT, already sent.
  ParRecord mine;
  mine.kind = kKindPersonal;
  mine.sender = 1;
  mine.group_or_recipient = kUserNetwork;
  mine.dist_or_status = kStatusSent;
  mine.subject = "Frage";
  box_->base->MsgEintragen(kAreaPers, mine, PmText("Karl Weber @ K2", "Eva @ ROOT"));
  // The MsgId is assigned when the message is entered, so it is read back rather than built by
  // hand.
  const MsgId mine_id = box_->Personal()[0].msg_id;

  NetParRecord answer = PersonalRecord(300, kROOT, kK2, "Re: Frage");
  answer.ref_id = mine_id;
  box_->Receive(kHB, answer, PmText("Eva @ ROOT", "Karl Weber @ K2"));
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 2u);
  EXPECT_EQ(pers[0].dist_or_status, kStatusAnswered);
  EXPECT_EQ(pers[0].status_day, 14684);
  EXPECT_EQ(pers[0].changed, 1);
  EXPECT_EQ(pers[1].answered_nr, 1);
  EXPECT_TRUE(LogHas("<Beantwortet:1>"));
}

// The threshold is 1 KB and each text is longer than 600 bytes. Only the first mail is forwarded;
// from the second one on, the run's total exceeds 1024, so the second and third are entered for
// kUserSystem as read, with changed 0.
TEST_F(PersonalFixture, MassMailGoesToTheSysop) {
  box_->filter->SetSettings({1, 0});  // 1 KB
  const std::string body(600, 'x');
  for (std::uint16_t i = 1; i <= 3; ++i)
    box_->Receive(kLEAF, PersonalRecord(i, kLEAF, 0), PmText("Bot @ LEAF", "Eva @ HB", body));
  // The first two travel on (1200 bytes after the second exceed 1 KB: filtered).
  ASSERT_EQ(box_->appender.appended.size(), 1u);
  const auto pers = box_->Personal();
  ASSERT_EQ(pers.size(), 2u);
  for (const ParRecord& p : pers) {
    EXPECT_EQ(p.group_or_recipient, kUserSystem);
    EXPECT_EQ(p.dist_or_status, kStatusRead);
    EXPECT_EQ(p.changed, 0) << "no read status is to go back to the writer";
  }
  // Report writes out the run; the total covers all three whole texts, headers included, the
  // forwarded one as well as the filtered ones.
  box_->filter->Report();
  const std::size_t total = 3 * PmText("Bot @ LEAF", "Eva @ HB", body).size();
  EXPECT_TRUE(SysopHas("PM-Massen: 3 Msgs mit " + std::to_string(total) + " Bytes gefiltert"));
  EXPECT_TRUE(SysopHas("   von: Bot @ LEAF an: Eva @ HB"));
}

// With the threshold at 10 bytes, any normal text is long enough for its byte count to show in the
// log line.
TEST_F(PersonalFixture, LongMessagesShowTheirLength) {
  box_->personal->SetSettings({10});
  const std::string text = PmText("Eva @ ROOT", "Karl Weber");
  box_->Receive(kHB, PersonalRecord(1, kROOT, 0), text);
  EXPECT_TRUE(LogHas(" ->  [" + std::to_string(text.size()) + " Bytes] (User#1)"));
}

}  // namespace
}  // namespace tolvara::routing_test
