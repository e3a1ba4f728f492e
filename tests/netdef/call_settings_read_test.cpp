// The settings read through the configuration: the per-box key names, the
// directories of the module's start-up, and passwords kept out of the request file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/config.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary directory made the current one, since the request file is
// written relative to it.
class CallSettingsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
    char tmpl[] = "/tmp/tl_netdef_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored before the temporary one is removed.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  fs::path old_;
  FakeConsole console_;
  FakeClock clock_{DateTime{2026, 3, 14, 10, 0, 0, 0, 0}};
};

TEST_F(CallSettingsReadTest, ReadsTheKeysOfEachLink) {
  // The password is longer than eight characters so the cut shows, and NetIOPath is relative, so
  // it resolves against the current directory.
  std::ofstream(dir_ + "tolvara.cfg")
      << "CallOrder := 'K2'\n"
         "DontCall := 'AC'\n"
         "Protokoll.HB := 'H'\n"
         "Protokoll.Bidirect := 'HX'\n"
         "PasswordHB := 'streng-geheim'\n"
         "MinBaudK2 := 9600\n"
         "MinBaudAC := 0\n"
         "NetIOPath := 'exchange'\n";
  Config config(console_, clock_, "/nonexistent/tolvara");
  config.Open();
  config.SetModule("tlDef");
  std::vector<std::string> lines;
  NetDefinition net([&](std::string_view l) { lines.emplace_back(l); });
  // Start places the Conf directory below the given box directory, resolves NetIOPath against the
  // current directory, and creates the Conf directory.
  net.Start(config, dir_ + "NET/");
  EXPECT_EQ(net.box_conf_path(), dir_ + "NET/Conf/");
  EXPECT_EQ(net.net_io_path(), dir_ + "exchange/");
  EXPECT_TRUE(fs::is_directory(dir_ + "NET/Conf"));

  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(
      "box 1 AC - 0 x\nbox 2 X AC 0 x\nbox 3 HB X 0 x\nbox 4 K2 X 0 x\n", &errors);
  ASSERT_TRUE(d);
  std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(2));  // links AC, HB, K2
  ASSERT_TRUE(net.LoadImage(img, img.size(), "NET-ALL.DAT"));

  CallSettings s;
  std::vector<std::string> screen;
  s.Read(config, net, [&](std::string_view l) { screen.emplace_back(l); });
  config.Close();
  EXPECT_TRUE(config.ok());
  // The configured K2 comes first; the others follow by box number: AC (1), then HB (3).
  EXPECT_EQ(s.call_order(), (std::vector<std::uint8_t>{4, 1, 3}));
  EXPECT_TRUE(s.dont_call().Contains(1));
  EXPECT_EQ(s.link_protocol(2), 'H');
  // K2 has no Protokoll key and gets 'Z'.
  EXPECT_EQ(s.link_protocol(3), 'Z');
  EXPECT_EQ(s.bidirect_protocols(), "HX");
  // The password is cut to eight characters.
  EXPECT_EQ(s.link_password(2), "streng-g");
  EXPECT_EQ(s.link_password(1), "");
  EXPECT_EQ(s.min_baud(3), 9600);
  // A MinBaud key set to 0 is shown as well; one left out is not.
  EXPECT_EQ(screen, (std::vector<std::string>{"CallOrder := 'K2, AC, HB'", "DontCall := 'AC'",
                                              "MinBaudAC := 0", "MinBaudK2 := 9600"}));
  // The request file lists the key names read, including Protokoll.K2, which the config does not
  // set; the password key appears there, but its value never does.
  std::string req = Read("TOLVARA.Req");
  EXPECT_NE(req.find("PasswordHB"), std::string::npos);
  EXPECT_EQ(req.find("streng"), std::string::npos) << req;
  EXPECT_NE(req.find("Protokoll.K2"), std::string::npos);
  EXPECT_NE(req.find("MinBaudAC"), std::string::npos);
}

}  // namespace
}  // namespace tolvara
