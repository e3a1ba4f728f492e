// Personal mail across three boxes, leaf LEAF -> middle MID -> root ROOT: each
// box runs its own message base and routing; what one box appends for a
// neighbour is handed to that neighbour's delivery as its distribution would.
#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace tolvara::routing_test {
namespace {

constexpr std::uint8_t kR = 1, kM = 2, kL = 3;

const char* kThree = R"(
box 1 ROOT -    0 "Wurzel"
box 2 MID  ROOT 0 "Mitte"
box 3 LEAF MID  0 "Blatt"
)";

class ThreeBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_dir_ = ScratchDir("three");
    for (std::uint8_t b : {kR, kM, kL}) {
      boxes_[b] = std::make_unique<RoutingBox>(b, root_dir_ + std::to_string(b) + "/", clock_,
                                               console_, kThree);
      boxes_[b]->filter->SetSettings({0, 0});
    }
    boxes_[kR]->AddUsers({{"KARL", "WEBER", 'N'}});
    boxes_[kL]->AddUsers({{"ANNA", "BERG", 'N'}});
    for (auto& [b, box] : boxes_) box->Load();
  }
  void TearDown() override {
    boxes_.clear();
    fs::remove_all(root_dir_);
  }

  // Anna at LEAF writes to `to`: entered in LEAF's base, then exported as the
  // export does (destination box resolved at LEAF, appended toward its route).
  MsgId Write(const std::string& to) {
    RoutingBox& leaf = *boxes_[kL];
    const std::string text = PmText("Anna Berg @ LEAF", to);
    ParRecord p;
    p.kind = kKindPersonal;
    p.sender = 1;
    p.group_or_recipient = kUserNetwork;
    p.subject = "Gruss";
    leaf.base->MsgEintragen(kAreaPers, p, text);
    const ParRecord stored = leaf.Personal().back();
    NetParRecord r = PersonalRecord(stored.msg_id.serial, kL, leaf.addresses->ResolveAddress(to).box,
                                    "Gruss");
    r.text_length = static_cast<std::uint16_t>(text.size());
    leaf.delivery->set_source_box(kL);
    leaf.delivery->Deliver(kM, r, text);
    return stored.msg_id;
  }

  // Hands every appended record to its neighbour until nothing moves.
  void Exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& [b, box] : boxes_) {
        auto items = std::move(box->appender.appended);
        box->appender.appended.clear();
        for (auto& it : items) {
          moved = true;
          boxes_[it.to]->Receive(b, it.record, it.text);
        }
      }
    }
  }

  FakeClock clock_{DateTime{2018, 3, 15, 18, 32, 0, 0, 4}};
  FakeConsole console_;
  std::string root_dir_;
  std::map<std::uint8_t, std::unique_ptr<RoutingBox>> boxes_;
};

TEST_F(ThreeBoxes, MailFromLeafArrivesForTheUserAtRoot) {
  const MsgId id = Write("Karl Weber @ ROOT");
  Exchange();
  const auto at_root = boxes_[kR]->Personal();
  ASSERT_EQ(at_root.size(), 1u);
  EXPECT_EQ(at_root[0].msg_id, id);
  EXPECT_EQ(at_root[0].group_or_recipient, 1);
  EXPECT_EQ(boxes_[kR]->TextOf(at_root[0]), PmText("Anna Berg @ LEAF", "Karl Weber @ ROOT"));
  EXPECT_TRUE(boxes_[kM]->Personal().empty());  // only passed through
}

TEST_F(ThreeBoxes, UnknownUserAtRootBouncesToTheWriter) {
  const MsgId id = Write("Otto Nemo @ ROOT");
  Exchange();
  EXPECT_TRUE(boxes_[kR]->Personal().empty());
  const auto at_leaf = boxes_[kL]->Personal();
  ASSERT_EQ(at_leaf.size(), 2u);  // Anna's message and the bounce
  const ParRecord& bounce = at_leaf[1];
  EXPECT_EQ(bounce.msg_id.box, kR);
  EXPECT_EQ(bounce.ref_id, id);
  EXPECT_EQ(bounce.group_or_recipient, 1);  // Anna
  EXPECT_EQ(boxes_[kL]->TextOf(bounce),
            Cp("Von: Tolvara @ ROOT (Do, 15.03.18 18:32)\r"
               "An : Anna Berg @ LEAF\r"
               "\r"
               "Empfänger Otto Nemo @ ROOT unbekannt!\r"
               "User Otto Nemo @ ROOT unknown!\r"));
  EXPECT_EQ(at_leaf[0].dist_or_status, kStatusAnswered);  // the bounce answers it
}

TEST_F(ThreeBoxes, UnknownBoxIsUndeliverable) {
  // A sender that left the destination unresolved: the middle box decides.
  RoutingBox& leaf = *boxes_[kL];
  const std::string text = PmText("Anna Berg @ LEAF", "x @ NIRGENDS");
  leaf.delivery->set_source_box(kL);
  leaf.delivery->Deliver(kM, PersonalRecord(900, kL, 0), text);
  Exchange();
  const auto& report = boxes_[kM]->sysop;
  EXPECT_NE(std::find(report.begin(), report.end(), "PM an x @ NIRGENDS: NICHT zustellbar!"),
            report.end());
  EXPECT_TRUE(boxes_[kR]->Personal().empty());
}

}  // namespace
}  // namespace tolvara::routing_test
