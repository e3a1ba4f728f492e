// The log's and the screen's settings read from a configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/screen.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Each test works in a scratch directory that becomes the current directory. TearDown returns to
// the old directory before removing the scratch one.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tl_logcfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  fs::path old_cwd_;
  FakeConsole console_;
  // The clock's start time is built by an immediately called lambda; fields not set keep
  // DateTime's defaults.
  FakeClock clock_{[] {
    DateTime t;
    t.year = 2026; t.month = 3; t.day = 17; t.hour = 10;
    return t;
  }()};
};

// The config file gives DontScroll first, yet TOLVARA.Req lists FlushLog before DontScroll. So the
// Req order follows when each key was read: FlushLog during Open, before the file, and DontScroll
// after.
TEST_F(SettingsTest, LogReadsFlushLogBeforeAndDontScrollAfterOpening) {
  std::ofstream(dir_ + "tolvara.cfg") << "DontScroll := FALSE\r\nFlushLog := TRUE\r\n";
  Config config(console_, clock_, dir_ + "tolvara");
  config.Open();
  Log log(console_, clock_);
  log.Open(config, dir_);
  console_.ClearText();
  log.LineNoScroll("1 Msgs");
  EXPECT_EQ(console_.text(), "1 Msgs\r\n");  // DontScroll FALSE: the line scrolls
  log.Close();
  EXPECT_TRUE(config.ok());
  std::string req = Read("TOLVARA.Req");
  std::size_t flush = req.find("FlushLog");
  std::size_t dont = req.find("DontScroll");
  ASSERT_NE(flush, std::string::npos) << req;
  ASSERT_NE(dont, std::string::npos) << req;
  EXPECT_LT(flush, dont);
}

// A config with only a comment line leaves the defaults, so a no-scroll line ends with a bare CR.
TEST_F(SettingsTest, LogDefaultsKeepNoScrollLinesOnOneScreenLine) {
  std::ofstream(dir_ + "tolvara.cfg") << "; nichts\r\n";
  Config config(console_, clock_, dir_ + "tolvara");
  config.Open();
  Log log(console_, clock_);
  log.Open(config, dir_);
  console_.ClearText();
  log.LineNoScroll("1 Msgs");
  EXPECT_EQ(console_.text(), "1 Msgs\r");
}

// Two keys are set and the other two keep their defaults. The screen reserves one console line,
// and all four keys appear in TOLVARA.Req.
TEST_F(SettingsTest, ScreenReadsItsFourKeys) {
  std::ofstream(dir_ + "tolvara.cfg") << "CheckSnow := TRUE\r\nUhrAnzeigen := FALSE\r\n";
  Config config(console_, clock_, dir_ + "tolvara");
  config.Open();
  Screen screen(console_);
  screen.Start(config);
  EXPECT_TRUE(screen.settings().check_snow);
  EXPECT_FALSE(screen.settings().uhr_anzeigen);
  EXPECT_FALSE(screen.settings().check_free_list);
  EXPECT_TRUE(screen.settings().status_zeile_mit_flimmern);
  EXPECT_EQ(console_.ReservedLines(), 1);
  std::string req = Read("TOLVARA.Req");
  std::size_t at = 0;
  for (const char* key : {"CheckFreeList", "StatusZeileMitFlimmern", "CheckSnow", "UhrAnzeigen"}) {
    // Each search starts at the previous match, so the loop checks that the keys appear in exactly
    // this order.
    std::size_t pos = req.find(key, at);
    ASSERT_NE(pos, std::string::npos) << key << "\n" << req;
    at = pos;
  }
}

}  // namespace
}  // namespace tolvara
