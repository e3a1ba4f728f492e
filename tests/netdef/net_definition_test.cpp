// The loader of NET-ALL.DAT and the lookups every other part uses; BOX-GRP.DAT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_console.h"
#include "util/fatal.h"
#include "util/fatal_handler.h"

namespace tolvara {
namespace {

// Box 4 is undefined, so the table holds an empty slot; net group 5 maps to local group 12.
constexpr const char* kNet =
    "box 1 AC - 0241-1 \"Aachen\"\n"
    "box 2 HB AC 0421-2 \"Bremen\"\n"
    "box 3 K2 AC 0 \"Koeln\"\n"
    "box 5 HB3 HB 0421-3 \"Bremen 3\"\n"  // box 4 is unused
    "netgroup 5 G HB:12\n";

class NetDefinitionTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from the process id and the test name, so tests never
  // share files.
  void SetUp() override {
    std::vector<DescriptionError> errors;
    desc_ = *NetworkDescription::Parse(kNet, &errors);
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("netdef_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Sets the base, Conf and IO directories directly, without going through Start.
    net_.SetPaths(Dir(), Dir() + "Conf/", Dir() + "IO/");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Dir() const { return dir_.string() + "/"; }
  std::vector<std::uint8_t> Image(std::uint8_t own) {
    return EncodeNetAll(desc_.BuildNetAll(own));
  }
  void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(Dir() + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Runs `f` and returns the code of the fatal end it raised (0 if none).
  template <typename F>
  int FatalCode(F f) {
    try {
      f();
    } catch (const FatalError& e) {
      // FatalError carries the code of the fatal end.
      return e.code();
    }
    return 0;
  }

  NetworkDescription desc_;
  std::filesystem::path dir_;
  std::vector<std::string> log_;
  // Declared after log_, and members initialise in order, so log_ exists before the lambda can log
  // into it.
  NetDefinition net_{[this](std::string_view l) { log_.emplace_back(l); }};
};

TEST_F(NetDefinitionTest, LoadsTheFileAndAnswersLookups) {
  WriteFile("NET-ALL.DAT", Image(2));
  ASSERT_TRUE(net_.Load());
  // The count includes the unused box 4.
  EXPECT_EQ(net_.BoxCount(), 5);
  EXPECT_EQ(net_.OwnBox(), 2);
  EXPECT_EQ(net_.LinkCount(), 2);
  // Link 0 is the own box HB, link 1 is the uplink AC and link 2 is the downlink HB3.
  EXPECT_EQ(net_.LinkBox(0), 2);
  EXPECT_EQ(net_.LinkBox(1), 1);
  EXPECT_EQ(net_.LinkBox(2), 5);
  EXPECT_EQ(net_.OwnLevel(), 2);
  EXPECT_EQ(net_.BoxTable(5).link_nr, 2);
  // K2 is not a link of HB, so it is reached through AC.
  EXPECT_EQ(net_.BoxTable(3).route_box, 1);
  EXPECT_EQ(net_.BoxTable(3).phone, "0");
  EXPECT_EQ(net_.NetGroupTable(5).local_group, 12);
  EXPECT_EQ(net_.NetGroupOfLocal(12), 5);
  // A local group with no net group gives 511.
  EXPECT_EQ(net_.NetGroupOfLocal(600), 511);
  EXPECT_EQ(net_.AddressTable(1).code, 0);
  // Box 0 has no table name and is shown as "#0"; an undefined box gives an empty name.
  EXPECT_EQ(net_.BoxName(0), "#0");
  EXPECT_EQ(net_.BoxName(5), "HB3");
  EXPECT_EQ(net_.BoxName(4), "");
  EXPECT_EQ(net_.BoxConfName(1), Dir() + "Conf/AC");
  EXPECT_EQ(net_.FindBox("HB3"), 5);
  EXPECT_EQ(net_.FindBox("hb3"), 0);  // exact comparison
  // An empty name is not matched to the unused box; FindBox gives 0.
  EXPECT_EQ(net_.FindBox(""), 0);     // the unused box 4 has an empty name
  BoxSet s;
  s.Add(5);
  s.Add(1);
  // The list is ordered by box number, whatever order the boxes were added in.
  EXPECT_EQ(net_.BoxListText(s), "AC, HB3");
  EXPECT_TRUE(log_.empty());
}

TEST_F(NetDefinitionTest, ExchangeDirectoriesBelowALongBoxDirectory) {
  // A box directory far longer than the old DOS limit of 79 characters.
  std::string deep = Dir() + std::string(120, 'b') + "/" + std::string(60, 'n') + "/";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);  // the request file goes there
  FakeConsole console;
  Config config(console, "/nonexistent/tolvara");
  config.Open();
  net_.Start(config, deep);
  std::filesystem::current_path(cwd);
  // A path this long must neither fail the configuration nor be cut.
  EXPECT_TRUE(config.ok());
  EXPECT_EQ(net_.box_conf_path(), deep + "Conf/");
  EXPECT_EQ(net_.net_io_path(), deep + "IO/");
  // Start creates the IO directory below the long path.
  EXPECT_TRUE(std::filesystem::is_directory(deep + "IO"));
}

TEST_F(NetDefinitionTest, NamesBeforeLoadingAreError95) {
  // Name lookups before any load end fatally with kNoBoxTableError, while OwnBox just returns 0.
  EXPECT_EQ(FatalCode([&] { net_.BoxName(1); }), kNoBoxTableError);
  EXPECT_EQ(FatalCode([&] { net_.FindBox("AC"); }), kNoBoxTableError);
  EXPECT_EQ(net_.OwnBox(), 0);
}

TEST_F(NetDefinitionTest, OwnLevelIsCappedAtFive) {
  NetAllFile f = desc_.BuildNetAll(2);
  f.box(2).level = 7;
  std::vector<std::uint8_t> img = EncodeNetAll(f);
  ASSERT_TRUE(net_.LoadImage(img, img.size(), "NET-ALL.DAT"));
  // A level above 5 is read as 5.
  EXPECT_EQ(net_.OwnLevel(), 5);
  f.own_box = 0;  // no own box: no level
  img = EncodeNetAll(f);
  ASSERT_TRUE(net_.LoadImage(img, img.size(), "NET-ALL.DAT"));
  // With no own box, the own level is 0.
  EXPECT_EQ(net_.OwnLevel(), 0);
}

TEST_F(NetDefinitionTest, MissingFileIsIoError2WithReportLine) {
  EXPECT_EQ(FatalCode([&] { net_.Load(); }), 2);
  ASSERT_EQ(log_.size(), 1u);
  // The report line starts with "I/O Error 2 [" and ends with the full path of the file.
  EXPECT_EQ(log_[0].rfind("I/O Error 2 [", 0), 0u) << log_[0];
  EXPECT_EQ(log_[0].substr(log_[0].find("] File=")), "] File=" + Dir() + "NET-ALL.DAT");
}

TEST_F(NetDefinitionTest, ShortFileIsReadError100ThatSaysTheSize) {
  // One byte short and empty both end with read error 100; the log line names the size found and
  // the expected 91069.
  for (std::size_t size : {std::size_t{91068}, std::size_t{0}}) {
    log_.clear();
    std::vector<std::uint8_t> img = Image(2);
    img.resize(size);
    WriteFile("net-all.dat", img);  // found without regard to case
    EXPECT_EQ(FatalCode([&] { net_.Load(); }), 100);
    EXPECT_EQ(log_, std::vector<std::string>{"NET-ALL.DAT: " + std::to_string(size) +
                                             " Bytes, erwartet 91069"});
    // A failed load leaves nothing loaded.
    EXPECT_FALSE(net_.loaded());
  }
}

TEST_F(NetDefinitionTest, LongerFileLoadsWithAWarning) {
  std::vector<std::uint8_t> img = Image(2);
  img.push_back(0);
  WriteFile("NET-ALL.DAT", img);
  ASSERT_TRUE(net_.Load());
  ASSERT_EQ(log_.size(), 1u);
  // An extra byte only earns a warning that names both sizes.
  EXPECT_NE(log_[0].find("91070 Bytes statt 91069"), std::string::npos);
}

TEST_F(NetDefinitionTest, OutOfRangeNumbersAreRangeErrors) {
  NetAllFile f = desc_.BuildNetAll(2);
  f.link_count = 13;
  // Two bad values: link_count 13 is above 12, and route_box 9 is above the box count of 5.
  f.box(3).route_box = 9;
  std::vector<std::uint8_t> img = EncodeNetAll(f);
  try {
    net_.LoadImage(img, img.size(), "NET-ALL.DAT");
    FAIL() << "no fatal end";
  } catch (const RangeCheckError& e) {
    // The error carries the first bad value and its upper bound.
    EXPECT_EQ(e.code(), 201);
    EXPECT_EQ(e.value(), 13);
    EXPECT_EQ(e.high(), 12);
  }
  // Both problems are logged, each ending in a bell character, before the load ends.
  ASSERT_EQ(log_.size(), 2u);  // every problem is logged before the end
  EXPECT_EQ(log_[0], "NET-ALL.DAT: LinkCount = 13 nicht in 0..12\a");
  EXPECT_EQ(log_[1], "NET-ALL.DAT: RouteBox von Box 3 = 9 nicht in 0..5\a");
  EXPECT_FALSE(net_.loaded());
}

TEST_F(NetDefinitionTest, LockedFileIsSharingViolation) {
  WriteFile("NET-ALL.DAT", Image(2));
  int fd = ::open((Dir() + "NET-ALL.DAT").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An exclusive flock on the file makes Load end with code 162.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as a writer holds it
  EXPECT_EQ(FatalCode([&] { net_.Load(); }), 162);
  ::close(fd);
  // Once the lock is released, the same file loads.
  EXPECT_TRUE(net_.Load());
}

TEST_F(NetDefinitionTest, BoxGrpWriteCreatesAMissingFileAndReadsBack) {
  WriteFile("NET-ALL.DAT", Image(2));
  ASSERT_TRUE(net_.Load());
  BoxGrpBytes rec{};
  BoxGrpSet(&rec, 511);
  net_.BoxGrpWrite(255, rec);
  ASSERT_EQ(log_.size(), 1u);
  // A missing BOX-GRP.DAT is reported once and created empty.
  EXPECT_EQ(log_[0], "BoxGrpFile fehlt - wird neu [leer] angelegt");
  // Records are 64 bytes and numbered from 1, so writing record 255 makes the file 255 × 64 bytes.
  EXPECT_EQ(std::filesystem::file_size(Dir() + "BOX-GRP.DAT"), 255u * 64u);
  EXPECT_EQ(net_.BoxGrpRead(255), rec);
  // An untouched record reads back as all zeros.
  EXPECT_EQ(net_.BoxGrpRead(1), BoxGrpBytes{});
  BoxGrpBytes other{};
  BoxGrpSet(&other, 3);
  net_.BoxGrpWrite(1, other);  // the file is there now: no second message
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(net_.BoxGrpRead(1), other);
  EXPECT_EQ(net_.BoxGrpRead(255), rec);
}

TEST_F(NetDefinitionTest, BoxGrpReadErrorsAreFatal) {
  // Reading with no file ends with 2, reading record 2 of a one-record file ends with 100, and
  // record 0 ends with range error 201.
  EXPECT_EQ(FatalCode([&] { net_.BoxGrpRead(1); }), 2);  // no file
  WriteFile("BOX-GRP.DAT", std::vector<std::uint8_t>(64, 0));  // one record only
  EXPECT_EQ(FatalCode([&] { net_.BoxGrpRead(2); }), 100);
  EXPECT_EQ(FatalCode([&] { net_.BoxGrpRead(0); }), 201);
}

}  // namespace
}  // namespace tolvara
