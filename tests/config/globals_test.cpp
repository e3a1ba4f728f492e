// Paths, the start-up trace and VUSKVAR.DAT.
#include "config/globals.h"

#include <array>
#include <memory>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/file_io.h"
#include "config/temp_dir.h"
#include "log/log.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/datetime.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

class GlobalsTest : public TempDirTest {
 protected:
  // With an empty cfg no tolvara.cfg is written, so Config runs on defaults alone.
  void StartWith(const std::string& cfg) {
    if (!cfg.empty()) Put("tolvara.cfg", cfg);
    config_ = std::make_unique<Config>(console_, clock_, "/nonexistent/tolvara");
    config_->Open();
    // Start reads the settings through the config that Open has just opened, so Open has to come
    // first.
    globals_.Start(*config_, io_, log_.sink(), trace_);
  }

  FakeConsole console_;
  FakeClock clock_{DateTime{2026, 3, 14, 10, 0, 0, 0, 0}};
  Log log_{console_, clock_};
  IoErrors io_;
  std::unique_ptr<Config> config_;
  // trace_ comes after log_, whose sink it takes at construction.
  StartupTrace trace_{clock_, log_.sink()};
  Globals globals_;
};

TEST_F(GlobalsTest, DefaultsLiveUnderVuskInTheCurrentDirectory) {
  StartWith("");
  const Paths& p = globals_.paths();
  std::string vusk = dir_ + "VUSK/";
  // Without settings, each of these paths is the VUSK/ directory under the temp directory, ending
  // in "/".
  for (const std::string* path : {&p.vusk, &p.mitt_allg, &p.mitt_pers, &p.n_mitt_allg,
                                  &p.n_mitt_pers, &p.user, &p.info, &p.batch_exec})
    EXPECT_EQ(*path, vusk);
  EXPECT_EQ(p.tolvara, vusk + "NET/");
  EXPECT_EQ(p.log, vusk + "NET/");
  // Start also creates the NET directory, not just computes its name.
  EXPECT_TRUE(Exists("VUSK/NET"));
  EXPECT_FALSE(globals_.modul_debug());
  EXPECT_FALSE(globals_.check_break());
  EXPECT_FALSE(globals_.vusk_var_loaded());
  EXPECT_TRUE(config_->ok());
}

TEST_F(GlobalsTest, EveryPathFollowsVuskPath) {
  // Relative values are made absolute under the current directory, a backslash turns into "/" and
  // a trailing "/" is added, so 'box\vusk' becomes dir_ + "box/vusk/".
  StartWith("VuskPath := 'box\\vusk'\nMittAllgPath := 'allg'\nCheckBreak := TRUE\n");
  const Paths& p = globals_.paths();
  EXPECT_EQ(p.vusk, dir_ + "box/vusk/");
  EXPECT_EQ(p.mitt_allg, dir_ + "allg/");
  EXPECT_EQ(p.n_mitt_allg, dir_ + "allg/");   // follows MittAllgPath
  // n_mitt_pers was not set, so it follows VuskPath, just as tolvara and log below do.
  EXPECT_EQ(p.n_mitt_pers, dir_ + "box/vusk/");
  EXPECT_EQ(p.tolvara, dir_ + "box/vusk/NET/");
  EXPECT_EQ(p.log, dir_ + "box/vusk/NET/");
  EXPECT_TRUE(globals_.check_break());
}

TEST_F(GlobalsTest, RequestFileSection) {
  StartWith("VuskPath := 'v'\n");
  // The request file is written by Close, so it can only be read after that call.
  config_->Close();
  std::vector<std::string> req = Lines("TOLVARA.Req");
  // Unset keys are written commented out, with their default in brackets. A set key is written
  // live with its resolved value, and MittAllgPath shows as its default the VuskPath that was set.
  std::vector<std::string> expect = {
      "; -------------------------------------",
      "; ModulDebug := ; [FALSE]",
      ";",
      ";" + std::string(27, '-') + "VUSK-Pfade-",
      "VuskPath := '" + dir_ + "v/'; ['VUSK/']",
      "; MittAllgPath := ; ['" + dir_ + "v/']",
  };
  ASSERT_GE(req.size(), 10u);
  // The six lines from index 4 onward cover the ModulDebug key and the start of the path section.
  EXPECT_EQ(std::vector<std::string>(req.begin() + 4, req.begin() + 10), expect);
  EXPECT_EQ(req.back(), "; CheckBreak := ; [FALSE]");
}

TEST_F(GlobalsTest, PathThatCannotBeCreatedIsFatal) {
  Put("blocker", "a file where a directory should be");
  // A file named blocker stands where the log directory would go, so the path cannot be created.
  StartWith("LogPath := 'blocker/log'\n");
  EXPECT_FALSE(config_->ok());
  EXPECT_NE(console_.text().find("<LogPath>: Illegaler Pfad."), std::string::npos);
  // Once the config is marked not ok, Close ends the program by throwing ProgramExit.
  EXPECT_THROW(config_->Close(), ProgramExit);
}

TEST_F(GlobalsTest, ModuleStartTrace) {
  StartWith("ModulDebug := TRUE\n");
  // The output of Start is discarded, so only the two trace lines are compared.
  console_.ClearText();
  std::uint32_t t0 = TickCount(clock_);
  trace_.ModuleStart("vktime");
  clock_.AdvanceMs(1000);
  std::uint32_t t1 = TickCount(clock_);
  trace_.ModuleStart("vkvideo");
  // The first module line shows the absolute tick count; each later line shows the ticks since the
  // line before.
  EXPECT_EQ(console_.text(), "Init module vktime at " + std::to_string(t0) +
                                 "\r\nInit module vkvideo at " + std::to_string(t1 - t0) +
                                 "\r\n");
  // The 1000 ms advance comes out as 18 or 19 ticks, which is why both bounds are checked.
  EXPECT_GE(t1 - t0, 18u);
  EXPECT_LE(t1 - t0, 19u);
}

TEST_F(GlobalsTest, ModuleStartAcrossMidnightAndSilentWithoutDebug) {
  FakeClock late{DateTime{2026, 3, 14, 23, 59, 59, 50, 0}};
  // This trace gets no config and starts with debug off, so its first ModuleStart prints nothing.
  StartupTrace trace(late, log_.sink());
  std::uint32_t before = TickCount(late);
  trace.ModuleStart("a");
  EXPECT_EQ(console_.text(), "");
  trace.SetDebug(true);
  // The clock starts close enough to midnight that 1000 ms later the tick count has wrapped below
  // its earlier value, which the ASSERT_LT confirms.
  late.AdvanceMs(1000);  // into the next day
  std::uint32_t after = TickCount(late);
  ASSERT_LT(after, before);
  trace.ModuleStart("b");
  // The interval wraps at kTicksPerDay: for example, before = kTicksPerDay - 5 and after = 13
  // print 18.
  EXPECT_EQ(console_.text(), "Init module b at " + std::to_string(kTicksPerDay - before + after) +
                                 "\r\n");
  EXPECT_LE(kTicksPerDay - before + after, 19u);
}

TEST_F(GlobalsTest, ModuleStartNamesTheModuleForTheRequestFile) {
  StartWith("");
  // Given the config, ModuleStart writes a separator into the request file ahead of the keys read
  // after it.
  StartupTrace trace(clock_, log_.sink(), config_.get());
  trace.ModuleStart("tlDef");
  config_->ReadInteger("Irgendwas", 1);
  config_->Close();
  std::vector<std::string> req = Lines("TOLVARA.Req");
  // The separator lands just above the last line, which holds the "Irgendwas" key read after
  // ModuleStart.
  EXPECT_EQ(req[req.size() - 2], "; -------------------------------------");
}

// A hand-made VUSKVAR.DAT: every byte i holds i * 7 except the fields used here.
std::string VuskVarFixture() {
  std::string b(100, '\0');
  for (int i = 0; i < 100; ++i) b[i] = static_cast<char>(i * 7);
  // The version is a length byte followed by ten characters, eleven bytes from offset 33.
  const char version[] = {4, '2', '.', '5', '0', 0, 0, 0, 0, 0, 0};
  // The version field spans offsets 33 to 43 and overwrites the i * 7 pattern there.
  for (int i = 0; i < 11; ++i) b[33 + i] = version[i];
  // Two-byte values are stored low byte first.
  b[46] = 0x34;  // day 0x1234
  b[47] = 0x12;
  b[48] = 0x58;  // minute 600 = 0x0258
  b[49] = 0x02;
  b[58] = 2;     // hand-over port
  return b;
}

TEST_F(GlobalsTest, VuskVarFieldsAndWriteBack) {
  Put("VUSK/VUSKVAR.DAT", VuskVarFixture());
  StartWith("");
  ASSERT_TRUE(globals_.vusk_var_loaded());
  VuskVar& v = globals_.vusk_var();
  EXPECT_EQ(v.version(), "2.50");
  EXPECT_EQ(v.clock_set_day(), 0x1234);
  EXPECT_EQ(v.clock_set_minute(), 600);
  EXPECT_EQ(v.take_over_port(), 2);

  v.set_version("2.60");
  v.set_clock_set_day(0x0A0B);
  v.set_clock_set_minute(61);
  // Save writes back the whole 100-byte record. Bytes outside the changed fields keep their i * 7
  // pattern, so only these five offsets may differ.
  globals_.SaveVuskVar(io_);
  std::string expect = VuskVarFixture();
  // Offset 33 holds the length, and 34 to 36 hold "2.5", so the changed digit sits at 36.
  expect[36] = '6';  // "2.50" -> "2.60"
  expect[46] = 0x0B;
  expect[47] = 0x0A;
  // 61 fits in the low byte, so the high byte at 49 becomes 0.
  expect[48] = 61;
  expect[49] = 0;
  EXPECT_EQ(Get("VUSK/VUSKVAR.DAT"), expect);
}

TEST_F(GlobalsTest, VuskVarSizes) {
  IoErrors io;
  VuskVar v;
  std::filesystem::create_directories(dir_ + "v");
  // A missing file loads nothing and reports no error, and the record stays all zero.
  EXPECT_FALSE(v.Load(io, dir_ + "v/"));  // missing: no error, record zero
  EXPECT_EQ(v.bytes(), (std::array<std::uint8_t, 100>{}));

  // The 50 bytes fill offsets 0 to 49, and the rest stays zero; the lower-case file name is still
  // found.
  Put("v/vuskvar.dat", std::string(50, '\x01'));  // short, any case
  EXPECT_TRUE(v.Load(io, dir_ + "v/"));
  EXPECT_EQ(v.bytes()[49], 1);
  EXPECT_EQ(v.bytes()[50], 0);

  std::string longer = VuskVarFixture() + "TAIL";
  Put("v/vuskvar.dat", longer);
  // A file over 100 bytes still fills the record, since the version reads "2.50", but Load returns
  // false. Save then leaves the file as it was, the tail included.
  EXPECT_FALSE(v.Load(io, dir_ + "v/"));  // more than 100 bytes: not loaded...
  EXPECT_EQ(v.version(), "2.50");
  v.Save(io, dir_ + "v/");
  EXPECT_EQ(Get("v/vuskvar.dat"), longer);  // ...but nothing of it is lost
}

TEST_F(GlobalsTest, VuskVarVersionIsCutToTenCharacters) {
  VuskVar v;
  v.bytes().fill(0xFF);
  // The version is cut to its first ten characters, and the length byte at offset 33 becomes 10.
  v.set_version("1234567890XYZ");
  EXPECT_EQ(v.version(), "1234567890");
  EXPECT_EQ(v.bytes()[33], 10);
  EXPECT_EQ(v.bytes()[43], '0');
  // Bytes 32 and 44, on either side of the field, keep their 0xFF fill, so the write stayed inside
  // offsets 33 to 43.
  EXPECT_EQ(v.bytes()[44], 0xFF);  // the field ends before offset 44
  EXPECT_EQ(v.bytes()[32], 0xFF);
}

}  // namespace
}  // namespace tolvara
