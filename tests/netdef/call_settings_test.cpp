// The per-box call settings and the sets derived from the box table.
#include <gtest/gtest.h>

#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"

namespace tolvara {
namespace {

// X (box 2) has the uplink AC and the downlinks HB, K2 and D; its link to D is
// switched off. Z is no neighbour of X.
constexpr const char* kNet =
    "box 1 AC - 0241-1 x\n"
    "box 2 X AC 0211-2 x\n"
    "box 3 HB X 0421-3 x\n"
    "box 4 K2 X 0221-4 x\n"
    "box 5 D X 0211-5 x\n"
    "box 6 Z AC 0211-6 x\n"
    "linkoff X D\n";

// Loads a net image built from kNet for a chosen own box and records every line Derive shows.
class CallSettingsTest : public ::testing::Test {
 protected:
  // The image is built in memory and loaded directly, so no NET-ALL.DAT file is needed.
  void Load(std::uint8_t own) {
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kNet, &errors);
    ASSERT_TRUE(d);
    std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(own));
    ASSERT_TRUE(net_.LoadImage(img, img.size(), "NET-ALL.DAT"));
  }
  void Derive(const CallSettingsInput& in) {
    screen_.clear();
    s_.Derive(in, net_, [this](std::string_view l) { screen_.emplace_back(l); });
  }

  // This definition's log lines are dropped.
  NetDefinition net_{[](std::string_view) {}};
  CallSettings s_;
  std::vector<std::string> screen_;
};

TEST_F(CallSettingsTest, CallOrderConfiguredFirstThenTheRestByNumber) {
  Load(2);
  CallSettingsInput in;
  // Names are trimmed of spaces and tabs; the neighbours not named (K2) follow by box number.
  in.call_order = " HB ,\tAC";
  Derive(in);
  EXPECT_EQ(s_.call_order(), (std::vector<std::uint8_t>{3, 1, 4}));
  ASSERT_FALSE(screen_.empty());
  EXPECT_EQ(screen_[0], "CallOrder := 'HB, AC, K2'");
}

TEST_F(CallSettingsTest, CallOrderLeavesOutNonNeighboursAndSwitchedOffLinks) {
  Load(2);
  CallSettingsInput in;
  // Dropped: Z (no neighbour), D (link switched off), the second K2, the unknown nix and the empty
  // item. HB is then added after the named ones.
  in.call_order = "Z,D,K2,K2,nix,,hb";  // hb: names are exact
  Derive(in);
  EXPECT_EQ(s_.call_order(), (std::vector<std::uint8_t>{4, 1, 3}));
  EXPECT_EQ(screen_[0], "CallOrder := 'K2, AC, HB'");
  EXPECT_EQ(screen_.size(), 1u);  // no box sets, no MinBaud
}

TEST_F(CallSettingsTest, BoxSetsIgnoreUnknownNamesAndShowTheirLine) {
  Load(2);
  CallSettingsInput in;
  in.dont_call = "K2, nix";
  in.dont_wait_for = "nix";
  // NoExpTo takes Z although Z is not a neighbour; each set's line lists names by box number, and
  // an empty set shows no line.
  in.no_exp_to = "Z,AC";
  Derive(in);
  EXPECT_TRUE(s_.dont_call().Contains(4));
  EXPECT_EQ(s_.dont_call().Count(), 1u);
  EXPECT_TRUE(s_.dont_wait_for().Empty());
  EXPECT_EQ(s_.no_exp_to().Count(), 2u);
  EXPECT_EQ(screen_, (std::vector<std::string>{"CallOrder := 'AC, HB, K2'",
                                               "DontCall := 'K2'", "NoExpTo := 'AC, Z'"}));
}

TEST_F(CallSettingsTest, PasswordsProtocolsAndMinBaudPerLink) {
  Load(2);  // links: 1 AC, 2 HB, 3 K2, 4 D
  CallSettingsInput in;
  // The index is the link number, not the box number.
  in.password[1] = "geheimnisvoll";
  in.password[2] = "abc";
  in.protocol[2] = 'H';
  in.bidirect = "HJKLMNOPQRS";
  in.min_baud[3] = 9600;
  in.min_baud[4] = 0;  // present with 0: still shown
  Derive(in);
  EXPECT_EQ(s_.link_password(1), "geheimni");
  // Short passwords are padded with spaces to eight characters; a link without one reads as empty.
  EXPECT_EQ(s_.link_password(2), "abc     ");
  EXPECT_EQ(s_.link_password(3), "");
  EXPECT_EQ(s_.link_protocol(1), 'Z');
  EXPECT_EQ(s_.link_protocol(2), 'H');
  // The bidirect protocol list is cut to ten characters.
  EXPECT_EQ(s_.bidirect_protocols(), "HJKLMNOPQR");
  EXPECT_EQ(s_.min_baud(3), 9600);
  // A link with no MinBaud entry reads 0 and shows no line, unlike D, whose entry is present with
  // 0.
  EXPECT_EQ(s_.min_baud(1), 0);
  ASSERT_EQ(screen_.size(), 3u);
  EXPECT_EQ(screen_[1], "MinBaudK2 := 9600");
  EXPECT_EQ(screen_[2], "MinBaudD := 0");
}

TEST_F(CallSettingsTest, DerivedSetsOfASwitchedOffDownlink) {
  Load(2);
  Derive(CallSettingsInput());
  EXPECT_TRUE(s_.local_box_set().Contains(2));
  // The local set holds the own box and its downlinks, including the switched-off D; D is left out
  // of the neighbour set.
  EXPECT_TRUE(s_.local_box_set().Contains(5));  // D: switched-off downlink
  EXPECT_EQ(s_.local_box_set().Count(), 2u);
  EXPECT_FALSE(s_.neighbour_boxes().Contains(5));
  EXPECT_TRUE(s_.neighbour_boxes().Contains(1));
  EXPECT_TRUE(s_.neighbour_boxes().Contains(3));
  EXPECT_TRUE(s_.neighbour_boxes().Contains(4));
  EXPECT_EQ(s_.neighbour_boxes().Count(), 3u);
  EXPECT_EQ(s_.uplink_box(), 1);
  EXPECT_TRUE(s_.link_shown(0));
  EXPECT_TRUE(s_.link_shown(1));
  EXPECT_FALSE(s_.link_shown(4));  // D's statistics column is hidden
  // The suffix is built from the own box name.
  EXPECT_EQ(s_.own_address_suffix(), " @ X");
}

TEST_F(CallSettingsTest, TheRootHasNoUplink) {
  Load(1);
  Derive(CallSettingsInput());
  EXPECT_EQ(s_.uplink_box(), 0);
  // The root has no uplink, so its call order is just its downlinks by number.
  EXPECT_EQ(s_.call_order(), (std::vector<std::uint8_t>{2, 6}));
}

TEST_F(CallSettingsTest, AnUplinkSwitchedOffIsNoUplinkAndStaysShown) {
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(std::string(kNet) + "linkoff X AC\n", &errors);
  ASSERT_TRUE(d);
  std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(2));
  ASSERT_TRUE(net_.LoadImage(img, img.size(), "NET-ALL.DAT"));
  Derive(CallSettingsInput());
  // A switched-off uplink counts as no uplink but keeps its statistics column.
  EXPECT_EQ(s_.uplink_box(), 0);
  EXPECT_TRUE(s_.link_shown(1));
  EXPECT_FALSE(s_.local_box_set().Contains(1));  // only downlinks count as local
  // The switched-off AC is left out of the call order.
  EXPECT_EQ(screen_[0], "CallOrder := 'HB, K2'");
}

}  // namespace
}  // namespace tolvara
