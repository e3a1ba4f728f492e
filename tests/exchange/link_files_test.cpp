// The per-link exchange files: names, the open-file limit, locks, erasing after a
// transfer, and the group field of packet records.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/link_files.h"
#include "platform/fake_clock.h"
#include "reports/sysop_report.h"
#include "transfer/zmodem_fixture.h"
#include "util/coding.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Names of at most four characters are padded with '-' to four, and longer names give way to the
// box number in four digits: box 7 "LANGNAME" becomes "0007". LinkFileBase joins the directory,
// the own code and the link's code: "/io/" + "AC--" + "HB--".
TEST(BoxCode4Test, NamesAreCutFilledOrReplacedByTheNumber) {
  struct Case {
    std::uint8_t box;
    const char* name;
    const char* code;
  } cases[] = {{1, "AC", "AC--"},      {2, "HB3", "HB3-"},  {3, "ABCD", "ABCD"},
               {7, "LANGNAME", "0007"}, {123, "ABCDE", "0123"}, {255, "BOXNAME", "0255"}};
  for (const Case& c : cases) EXPECT_EQ(BoxCode4(c.box, c.name), c.code) << c.name;
  EXPECT_EQ(LinkFileBase("/io/", 1, "AC", 2, "HB"), "/io/AC--HB--");
}

// Byte 37 of the record holds the group; 255 there points to a 16-bit word at offset 35. A 0 byte
// with a word set is an older record, which is mended in place and noted through the write
// callback.
TEST(GroupOfNetParTest, ByteWordAndTheMendOfOlderRecords) {
  std::string written;
  auto write = [&](std::string_view t) { written += t; };
  std::array<std::uint8_t, kNetParSize> r{};

  // A byte below 255 is the group itself, and the word is not read.
  r[37] = 12;
  EXPECT_EQ(GroupOfNetPar(r, write), 12);
  r[37] = 255;
  EncodeFixed16(r.data() + 35, 300);
  EXPECT_EQ(GroupOfNetPar(r, write), 300);
  EXPECT_EQ(written, "");

  // Byte 0 with word 17: the group moves into byte 37, the word is cleared, and the note names the
  // group.
  r[37] = 0;
  EncodeFixed16(r.data() + 35, 17);
  EXPECT_EQ(GroupOfNetPar(r, write), 17);
  EXPECT_EQ(written, " <NetGrpFix:17> ");
  EXPECT_EQ(r[37], 17);
  EXPECT_EQ(DecodeFixed16(r.data() + 35), 0);

  // A group above 254 of an older sender is kept, not cut to its low byte.
  r[37] = 0;
  // Word 300 does not fit a byte, so byte 37 becomes the 255 marker and 300 is still returned.
  EncodeFixed16(r.data() + 35, 300);
  EXPECT_EQ(GroupOfNetPar(r, write), 300);
  EXPECT_EQ(r[37], 255);
}

// Own box 1 "AC" with links HB, K2 and ZZ, reached as indexes 1 to 3 in table order. Log lines
// from both the report and the files go to log_, screen lines go to screen_, and I/O errors go to
// io_errors_ as "code file". K2's set flag is what the bell test relies on.
class LinkFilesTest : public ::testing::Test {
 protected:
  LinkFilesTest()
      : clock_(DateTime{2024, 3, 5, 22, 0, 0, 0, 0}),
        report_(clock_, [this](std::string_view l) { log_.emplace_back(l); }),
        files_(report_, [this](std::string_view l) { log_.emplace_back(l); },
               [this](std::string_view l) { screen_.emplace_back(l); },
               [this](int code, const std::string& f) {
                 io_errors_.push_back(std::to_string(code) + " " + f);
               }) {
    dir_ = ScratchDir("linkfiles");
    io_ = dir_.string() + "/";
    LinkTable t;
    t.own_box = 1;
    t.own_name = "AC";
    t.links = {{2, "HB", false}, {3, "K2", true}, {4, "ZZ", false}};
    files_.AssignLinkFiles(t, io_);
  }
  ~LinkFilesTest() override { fs::remove_all(dir_); }

  FakeClock clock_;
  std::vector<std::string> log_, screen_, io_errors_;
  SysopReport report_;
  LinkFiles files_;
  fs::path dir_;
  std::string io_;
};

// Each file name is the directory plus own code, link code and extension. Index 3 is the third
// link, ZZ.
TEST_F(LinkFilesTest, FilesAreNamedAndCreatedOnFirstOpen) {
  EXPECT_EQ(files_.dat(1).name(), io_ + "AC--HB--.dat");
  EXPECT_EQ(files_.par(1).name(), io_ + "AC--HB--.par");
  EXPECT_EQ(files_.sta(3).name(), io_ + "AC--ZZ--.sta");
  files_.OpenExport(1);
  ASSERT_TRUE(files_.dat(1).Append("text"));
  EXPECT_EQ(files_.dat(1).Size(), 4);
  files_.OpenStatus(1);
  // Closing everything shuts both the export and the status files but leaves them on disk.
  files_.CloseAllLinkFiles();
  EXPECT_TRUE(fs::exists(io_ + "AC--HB--.dat"));
  EXPECT_TRUE(fs::exists(io_ + "AC--HB--.par"));
  EXPECT_TRUE(fs::exists(io_ + "AC--HB--.sta"));
  EXPECT_EQ(files_.open_export_count(), 0);
  EXPECT_FALSE(files_.status_open(1));
  // Reopened later, the text is still there.
  files_.OpenExport(1);
  EXPECT_EQ(files_.dat(1).Size(), 4);
}

// "old " goes straight to disk (4 bytes). With write-behind on, "one two " is only gathered, so
// Size says 12 while the disk holds 4. WriteAt flushes first and then overwrites "old" with "OLD".
// The 300 KiB append flushes by itself. "end" lands at close, and "!" and "?" land after
// reopening, giving 12 + big + 5.
TEST_F(LinkFilesTest, WriteBehindGathersAppendsAndWritesThemInOrder) {
  auto on_disk = [&](const std::string& name) {
    return fs::exists(io_ + name) ? fs::file_size(io_ + name) : 0u;
  };
  files_.OpenExport(1);
  ASSERT_TRUE(files_.dat(1).Append("old "));
  files_.SetExportWriteBehind(true);
  ASSERT_TRUE(files_.dat(1).Append("one "));
  ASSERT_TRUE(files_.dat(1).Append("two "));
  EXPECT_EQ(files_.dat(1).Size(), 12);  // the gathered bytes count
  EXPECT_EQ(on_disk("AC--HB--.dat"), 4u);
  // A write in place lets the gathered bytes land first.
  const std::string mark = "OLD";
  ASSERT_TRUE(files_.dat(1).WriteAt(
      0, std::span(reinterpret_cast<const std::uint8_t*>(mark.data()), mark.size())));
  EXPECT_EQ(on_disk("AC--HB--.dat"), 12u);
  // Enough gathered: written without being asked.
  const std::string big(300 * 1024, 'x');
  ASSERT_TRUE(files_.dat(1).Append(big));
  EXPECT_EQ(on_disk("AC--HB--.dat"), 12u + big.size());
  ASSERT_TRUE(files_.dat(1).Append("end"));
  // Closing (and switching write-behind off) writes the rest.
  files_.CloseExport(1);
  EXPECT_EQ(ReadFile(io_ + "AC--HB--.dat"), "OLD one two " + big + "end");
  files_.OpenExport(1);
  ASSERT_TRUE(files_.dat(1).Append("!"));
  files_.SetExportWriteBehind(false);
  ASSERT_TRUE(files_.dat(1).Append("?"));
  EXPECT_EQ(on_disk("AC--HB--.dat"), 12u + big.size() + 5);
}

// At most two exports are open. When link 2 opens, the open link with fewer counted uses is
// closed: link 3 has 1 use against 5 for link 1.
TEST_F(LinkFilesTest, ThirdLinkClosesTheLeastUsed) {
  files_.OpenExport(1);
  files_.OpenExport(3);
  for (int i = 0; i < 5; ++i) files_.CountUse(1);
  files_.CountUse(3);
  files_.OpenExport(2);
  EXPECT_TRUE(files_.export_open(1));
  EXPECT_FALSE(files_.export_open(3));
  EXPECT_TRUE(files_.export_open(2));
  EXPECT_EQ(files_.open_export_count(), 2);
}

// Link 2 is the K2 link with the flag set. Its files still open, and each open is logged with a
// bell character.
TEST_F(LinkFilesTest, SwitchedOffLinkStillOpensWithABell) {
  files_.OpenExport(2);
  files_.OpenStatus(2);
  EXPECT_TRUE(files_.export_open(2));
  EXPECT_EQ(log_, (std::vector<std::string>{"Open Export 2\a", "Open Status 2\a"}));
}

// The cases fit a limit of max_files minus 23, kept within 2 to 17; for example 30 gives 7 and 50
// is capped at 17. Four of the six settings put a line on the screen, and the last one shows the
// cap.
TEST_F(LinkFilesTest, HandleCountOnlyComputesTheLimit) {
  struct Case {
    std::uint16_t max_files;
    int limit;
  } cases[] = {{0, 2}, {20, 2}, {21, 2}, {30, 7}, {50, 17}, {60, 17}};
  for (const Case& c : cases) {
    LinkFiles fresh(report_, nullptr, [this](std::string_view l) { screen_.emplace_back(l); },
                    nullptr);
    fresh.SetHandleCount(c.max_files);
    EXPECT_EQ(fresh.max_exports_open(), c.limit) << c.max_files;
  }
  EXPECT_EQ(screen_.back(), "Max. ExportFiles Open: 17");
  EXPECT_EQ(screen_.size(), 4u);
}

// A second handle holding the .dat locked makes OpenExport throw FatalError 162. The error
// callback receives that code and the full file name.
TEST_F(LinkFilesTest, FileLockedByAnotherProgramIsFatal) {
  ExchangeFile other;
  other.set_name(io_ + "AC--HB--.dat");
  ASSERT_EQ(other.Open(true), 0);
  try {
    files_.OpenExport(1);
    FAIL() << "no fatal end";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 162);
  }
  EXPECT_EQ(io_errors_, std::vector<std::string>{"162 " + io_ + "AC--HB--.dat"});
}

// An existing upper-case .DAT is opened as it is, so no lower-case .dat appears beside it.
TEST_F(LinkFilesTest, ExistingFileIsFoundWithoutRegardToCase) {
  WriteFile(io_ + "AC--HB--.DAT", "peer");
  files_.OpenExport(1);
  EXPECT_EQ(files_.dat(1).Size(), 4);
  files_.CloseAllLinkFiles();
  EXPECT_FALSE(fs::exists(io_ + "AC--HB--.dat"));
}

// Every file of the link's base is erased regardless of case, except the packet passed in. The
// peer's packet HB--AC--.ZIP has another base and stays. Only the extra files get a log line with
// their result, and the export ends up closed.
TEST_F(LinkFilesTest, EraseKeepsOnlyThePacket) {
  files_.OpenExport(1);
  files_.OpenStatus(1);
  for (const char* n : {"AC--HB--.ZIP", "AC--HB--.ARC", "ac--hb--.bak", "HB--AC--.ZIP"})
    WriteFile(io_ + n, "x");
  files_.EraseLinkFiles(1, io_ + "AC--HB--.ZIP");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AC--HB--.ZIP", "HB--AC--.ZIP"}));
  std::sort(log_.begin(), log_.end());
  EXPECT_EQ(log_, (std::vector<std::string>{"Erase AC--HB--.ARC: 0", "Erase ac--hb--.bak: 0"}));
  EXPECT_FALSE(files_.export_open(1));

  // Missing export files are only logged; the next open creates them anew.
  log_.clear();
  // The .dat and .par are already gone now, and each gets an error line. The .sta gets no line.
  files_.EraseLinkFiles(1, io_ + "AC--HB--.ZIP");
  EXPECT_EQ(log_, (std::vector<std::string>{"Erase DAT Error", "Erase PAR Error"}));
  files_.OpenExport(1);
  EXPECT_EQ(files_.dat(1).Size(), 0);
}

}  // namespace
}  // namespace tolvara
