// Address resolution and local users on the fixture network (seen from K2) and
// its user file.
#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace tolvara::routing_test {
namespace {

TEST(SplitAddressTest, Parts) {
  struct Case {
    const char* address;
    AddressParts want;
  } cases[] = {
      {"Karl Weber @ HB", {"KARL", "WEBER", "HB"}},
      {"  karl   weber  ", {"KARL", "WEBER", ""}},
      {"a@b @ HB", {"A@B", "", "HB"}},            // the last "@" counts
      {"Karl Weber % hb.net ", {"KARL", "WEBER", "HB.NET"}},
      {"HM @ K2", {"H.", "M.", "K2"}},             // two letters are initials
      {"Karl_Weber", {"KARL", "WEBER", ""}},
      {"K.Weber", {"K.", "WEBER", ""}},
      {"Sysop", {"SYSOP", "", ""}},
      {"Chef Computer Club", {"CHEF", "COMPUTER CLUB", ""}},
      {"müller", {Cp("MÜLLER"), "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitAddress(Cp(c.address)), c.want) << c.address;
}

TEST(NameMatchesTest, UmlautsAndAbbreviations) {
  struct Case {
    const char* stored;
    const char* given;
    bool match;
  } cases[] = {
      {"MUELLER", "MÜLLER", true},   // umlaut given, two letters stored
      {"MÜLLER", "MUELLER", true},   // and the reverse
      {"MÜLLER", "MÜLLER", true},
      {"STRAßE", "STRASSE", true},
      {"MÜLLER", "MULLER", false},
      {"MUSTERMANN", "MUST.", true},
      {"MUSTERMANN", "MUSTER", false},
      {"MUST", "MUST.", true},       // stored used up, "." left
      {"MUSTERMANN", "MUSX.", false},
      {"WEBER", "WEBERS", false},
      {"WEBER", ".", true},          // a surname alone: any first name
      {"Weber", "WEBER", false},     // stored names match in upper case only
  };
  for (const Case& c : cases)
    EXPECT_EQ(NameMatches(Cp(c.stored), Cp(c.given)), c.match) << c.stored << " / " << c.given;
}

TEST(AliasRecordTest, Bytes) {
  AliasRecord r{7, "HAMBURG.CITY"};
  const auto b = r.Encode();
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 12);
  EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 14), "HAMBURG.CITY");
  EXPECT_EQ(b[14], 0);
  AliasRecord back;
  ASSERT_TRUE(AliasRecord::Decode(b, &back));
  EXPECT_EQ(back, r);
  EXPECT_FALSE(AliasRecord::Decode(std::span(b).first(51), &back));
}

class AddressFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("addr");
    box_ = std::make_unique<RoutingBox>(kK2, dir_, clock_, console_);
    box_->AddUsers(kUsers);
    box_->AddGroup("Technik", 6);
    box_->AddGroup("Computer Club", 2);
    box_->Load();
    box_->addresses->SetAliases({{kHB, "HAMBURG.CITY"}});
  }
  void TearDown() override {
    box_.reset();
    fs::remove_all(dir_);
  }
  LocalUser Find(const char* address) {
    const AddressParts p = SplitAddress(Cp(address));
    return FindLocalUser(p.first_name, p.surname, *box_->base, box_->groups);
  }

  FakeClock clock_{DateTime{2018, 3, 15, 18, 32, 0, 0, 4}};
  FakeConsole console_;
  std::string dir_;
  std::unique_ptr<RoutingBox> box_;
};

TEST_F(AddressFixture, ResolveAddressTable) {
  struct Case {
    const char* address;
    int box;
    int code;
    const char* error;
  } cases[] = {
      {"Karl Weber", kK2, 0, ""},
      {"Karl Weber @ HB", kHB, 0, ""},
      {"karl weber @ hb", kHB, 0, ""},
      {"Karl Weber @ K2", kK2, 0, ""},
      {"SYSOP @ K2", kK2, 0, ""},
      {"x % HB", kHB, 0, ""},
      {"Anna @ Mün", kMUN, 0, ""},             // exact name
      {"Anna @ Muen", kMUN, 0, ""},            // umlaut written as two letters
      {"x @ HB.NET-K2", kHB, 0, ""},           // own route suffix dropped, .net stripped
      {"x @ HB.NET-LEAF", kLEAF, 0, ""},       // another box after the dash
      {"x @ HB.NET-NIX", 0, 0, "VUSK \"NIX\" nicht gefunden"},
      {"x @ HB-K2", 0, 0, "VUSK \"HB-K2\" nicht gefunden"},  // no ".": one box name
      {"x @ hb.vsk.de", kHB, 0, ""},           // inside the network's domain: stripped
      {"x @ foo.de", kK2, -5, ""},             // a gateway served here
      {"x @ a.fido.org", kGATE, 0, ""},        // longer pattern beats ".*"
      {"x @ a.b.example", kROOT, 0, ""},       // only ".*" fits
      {"x @ UUCP hb", kGATE, 0, ""},           // "@" + the word before the blank
      {"x @ FOO BAR", 0, 0, "Gateway \"@FOO\" nicht gefunden"},
      {"x @ box.intern", kK2, -1, ""},         // the sysop here
      {"x @ NIX", 0, 0, "VUSK \"NIX\" nicht gefunden"},
      {"x @ hamburg.city", kHB, 0, ""},        // an alias before the address table
      {"x @ hb.vsknet", 0, 0, "VUSK \"\" nicht gefunden"},  // -2 without "." leaves nothing
  };
  for (const Case& c : cases) {
    const Resolution r = box_->addresses->ResolveAddress(Cp(c.address));
    EXPECT_EQ(r.box, c.box) << c.address;
    EXPECT_EQ(r.code, c.code) << c.address;
    EXPECT_EQ(box_->addresses->error_text(), c.error) << c.address;
  }
  EXPECT_NE(box_->log.find("(VUSK \"NIX\" nicht gefunden)"), std::string::npos);
}

TEST_F(AddressFixture, GatewayServedHereStopsUnlessInsideNetworkDomain) {
  box_->addresses->SetSettings({false, ""});
  const Resolution r = box_->addresses->ResolveAddress("x @ hb.vsk.de");
  EXPECT_EQ(r.box, kK2);
  EXPECT_EQ(r.code, -5);
}

TEST_F(AddressFixture, FindLocalUserTable) {
  struct Case {
    const char* address;
    int user;
    int status;
  } cases[] = {
      {"Karl Weber @ K2", 1, kUserFound},
      {"KARL_WEBER", 1, kUserFound},
      {"Karl.Weber", 1, kUserFound},         // "KARL." abbreviates only KARL
      {"Karl Web.", 1, kUserFound},
      {"K. Weber", 0, kUserNotUnique},       // KARL and KURT, none preferred
      {"Weber", 0, kUserNotUnique},
      {"An. Berg", 7, kUserFound},           // ANNA preferred over ANJA
      {"Berg", 7, kUserFound},
      {"Anja Berg", 8, kUserFound},
      {"Hans Mueller", 3, kUserFound},       // MÜLLER stored
      {"Anna Müller", 4, kUserFound},        // MUELLER stored
      {"Petra Schmidt", 0, kUserUnknown},    // deleted
      {"Paul Schmidt", 6, kUserFound},
      {"Nobody Here", 0, kUserUnknown},
      {"HM", 3, kUserFound},                 // initials "H. M.": HANS MÜLLER
      {"XY", 0, kUserUnknown},
      {"K", 0, kUserUnknown},                // too short to look up
      {"Sysop", -1, kUserFound},
      {"Postmaster @ K2", -1, kUserFound},
      {"usenet", -1, kUserFound},
      {"Sysop Meier", -1, kUserFound},
      {"Chef Technik", 6, kUserFound},
      {"Chef Computer-Club", 2, kUserFound}, // same name after normalising
      {"Chef Nix", 0, kGroupUnknown},
  };
  for (const Case& c : cases) {
    const LocalUser u = Find(c.address);
    EXPECT_EQ(u.status, c.status) << c.address;
    if (c.status == kUserFound) {
      EXPECT_EQ(u.user, c.user) << c.address;
    }
  }
}

TEST_F(AddressFixture, AliasFile) {
  const std::string path = box_->dirs.net + kAliasFileName;
  IoErrors io;
  box_->addresses->SetSettings({true, ""});

  // Two records and a cut third one.
  std::string bytes;
  for (const AliasRecord& r : {AliasRecord{kHB, "HAMBURG.CITY"}, AliasRecord{kLEAF, "BLATT.NET"}}) {
    const auto b = r.Encode();
    bytes.append(b.begin(), b.end());
  }
  bytes += "\x07\x03XYZ";
  std::ofstream(path, std::ios::binary) << bytes;
  box_->addresses->LoadAliases(io, box_->dirs.net);
  ASSERT_EQ(box_->addresses->aliases().size(), 2u);
  EXPECT_EQ(box_->addresses->ResolveAddress("x @ blatt.net").box, kLEAF);

  // Off: nothing is read.
  box_->addresses->SetSettings({false, ""});
  box_->addresses->LoadAliases(io, box_->dirs.net);
  EXPECT_TRUE(box_->addresses->aliases().empty());

  // A file without one whole record is defective and deleted.
  box_->addresses->SetSettings({true, ""});
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
  box_->addresses->LoadAliases(io, box_->dirs.net);
  EXPECT_TRUE(box_->addresses->aliases().empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(box_->log.find("TL-ALIAS.DAT ist defekt!\a\n"), std::string::npos);

  // Missing: no aliases, no complaint.
  box_->log.clear();
  box_->addresses->LoadAliases(io, box_->dirs.net);
  EXPECT_TRUE(box_->log.empty());
}

}  // namespace
}  // namespace tolvara::routing_test
