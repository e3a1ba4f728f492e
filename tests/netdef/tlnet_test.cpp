// The tlnet tool on the sample network: the files it writes are decoded here with
// offsets of their own (not the loader's), for the root, a middle and a leaf box.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Offsets of NET-ALL.DAT, written out from the file's table.
constexpr std::size_t kFileSize = 91069;
// Box n (counted from 1) starts at kBoxTable + (n - 1) * kBoxSize.
constexpr std::size_t kBoxTable = 16912, kBoxSize = 96;
// These offsets lie inside one box record. At kName sits a length byte, and the name's characters
// follow it.
constexpr std::size_t kName = 31, kIsUplink = 63, kIsDownlink = 64, kLevel = 65, kRoute = 66,
                      kLinkNr = 67, kLinkOff = 68;
// Net group g starts at kGroups + g * kGroupSize. Its bytes 1..12 hold the carry flag of links
// 1..12, and the local group is a little-endian word at kGroupLocal.
constexpr std::size_t kGroups = 16, kGroupSize = 33, kGroupLocal = 13;
// NetGroupOfLocal has two bytes for each local group, so the entry for local group L starts at
// kGroupOfLocal + 2 * L.
constexpr std::size_t kGroupOfLocal = 74032;
// The link list holds the own box first, then twelve link slots.
constexpr std::size_t kLinkList = 91056;

struct ToolRun {
  int status;
  std::string output;  // stdout and stderr
};

// Runs the tool through the shell with stderr merged into stdout, and reads the output until end
// of file. The status is the exit code, or -1 if popen failed or the tool did not exit normally.
ToolRun Tlnet(const std::string& args) {
  std::string cmd = std::string(TLNET_PATH) + " " + args + " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened gives an empty vector, so a size check then fails instead of
// crashing.
std::vector<std::uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Example() { return std::string(TOLVARA_SOURCE) + "/examples/network.tln"; }

class TlnetTest : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name, so separate test processes and
  // tests do not share files. Any leftover is removed, and the directory is not created here: the
  // tool or the test creates it.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tlnet_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// What one box's file must say about box n.
struct Expect {
  int box;
  const char* name;
  int level, up, down, link_nr, route;
};

// The sample has eight boxes, so BoxCount must be 8. Link slots past the link count must hold 0,
// and every box checked here must have link_off 0.
void CheckView(const std::vector<std::uint8_t>& f, int own, const std::vector<int>& links,
               const std::vector<Expect>& boxes) {
  ASSERT_EQ(f.size(), kFileSize);
  EXPECT_EQ(f[0], 8) << "BoxCount";
  EXPECT_EQ(f[1], own) << "OwnBox";
  EXPECT_EQ(f[2], links.size()) << "LinkCount";
  EXPECT_EQ(f[kLinkList], own);
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(f[kLinkList + 1 + i], i < links.size() ? links[i] : 0) << "link " << i + 1;
  for (const Expect& e : boxes) {
    const std::uint8_t* r = f.data() + kBoxTable + (e.box - 1) * kBoxSize;
    std::string name(reinterpret_cast<const char*>(r + kName + 1), r[kName]);
    SCOPED_TRACE("own box " + std::to_string(own) + ", box " + name);
    EXPECT_EQ(name, e.name);
    EXPECT_EQ(r[kLevel], e.level);
    EXPECT_EQ(r[kIsUplink] != 0, e.up != 0);
    EXPECT_EQ(r[kIsDownlink] != 0, e.down != 0);
    EXPECT_EQ(r[kLinkNr], e.link_nr);
    EXPECT_EQ(r[kRoute], e.route);
    EXPECT_EQ(r[kLinkOff], 0);
  }
}

// The third build names its box by number (8) rather than by name. In each view the own box has
// route 0 and link 0. A box further away is routed through the neighbour on its path, so WHV is
// reached from AC through HB (2) and from HB through OL (6).
TEST_F(TlnetTest, BuildsTheRootAMiddleAndALeafBox) {
  // The sample tree: AC(1) over HB(2), K2(3), MS(4); HB over HB3(5), OL(6);
  // K2 over BN(7); OL over WHV(8).
  ASSERT_EQ(Tlnet("build " + Example() + " AC " + (dir_ / "AC").string()).status, 0);
  ASSERT_EQ(Tlnet("build " + Example() + " HB " + (dir_ / "HB").string()).status, 0);
  ASSERT_EQ(Tlnet("build " + Example() + " 8 " + (dir_ / "WHV").string()).status, 0);

  //            box name   lvl up dn nr route
  CheckView(ReadAll(dir_ / "AC" / "NET-ALL.DAT"), 1, {2, 3, 4},
            {{1, "AC", 1, 0, 0, 0, 0},  {2, "HB", 2, 0, 1, 1, 2},  {3, "K2", 2, 0, 1, 2, 3},
             {4, "MS", 2, 0, 1, 3, 4},  {5, "HB3", 3, 0, 0, 0, 2}, {6, "OL", 3, 0, 0, 0, 2},
             {7, "BN", 3, 0, 0, 0, 3},  {8, "WHV", 4, 0, 0, 0, 2}});
  CheckView(ReadAll(dir_ / "HB" / "NET-ALL.DAT"), 2, {1, 5, 6},
            {{1, "AC", 1, 1, 0, 1, 1},  {2, "HB", 2, 0, 0, 0, 0},  {3, "K2", 2, 0, 0, 0, 1},
             {4, "MS", 2, 0, 0, 0, 1},  {5, "HB3", 3, 0, 1, 2, 5}, {6, "OL", 3, 0, 1, 3, 6},
             {7, "BN", 3, 0, 0, 0, 1},  {8, "WHV", 4, 0, 0, 0, 6}});
  CheckView(ReadAll(dir_ / "WHV" / "NET-ALL.DAT"), 8, {6},
            {{1, "AC", 1, 0, 0, 0, 6},  {2, "HB", 2, 0, 0, 0, 6},  {3, "K2", 2, 0, 0, 0, 6},
             {4, "MS", 2, 0, 0, 0, 6},  {5, "HB3", 3, 0, 0, 0, 6}, {6, "OL", 3, 1, 0, 1, 6},
             {7, "BN", 3, 0, 0, 0, 6},  {8, "WHV", 4, 0, 0, 0, 0}});

  // Net group 3 (BREMEN: HB 7, HB3 4, OL 3, WHV 2) at HB: local group 7, carried
  // to HB3 (link 2) and OL (link 3), not up to AC (link 1).
  std::vector<std::uint8_t> hb = ReadAll(dir_ / "HB" / "NET-ALL.DAT");
  // At HB, group 3 has local group 7 as a little-endian word. Link 1 (AC) must not carry it, while
  // links 2 and 3 must. The low byte of NetGroupOfLocal[7] points back to group 3.
  const std::uint8_t* g3 = hb.data() + kGroups + 3 * kGroupSize;
  EXPECT_EQ(g3[kGroupLocal] | (g3[kGroupLocal + 1] << 8), 7);
  EXPECT_EQ(g3[1], 0);
  EXPECT_NE(g3[2], 0);
  EXPECT_NE(g3[3], 0);
  EXPECT_EQ(hb[kGroupOfLocal + 2 * 7], 3);
  // Net group 4 (MARKT: MS, BN) does not touch HB.
  const std::uint8_t* g4 = hb.data() + kGroups + 4 * kGroupSize;
  EXPECT_EQ(g4[kGroupLocal] | (g4[kGroupLocal + 1] << 8), 511);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(g4[i], 0);

  // A first build writes all 512 NET-GRP records and a BOX-GRP.DAT of 16320 zero bytes.
  EXPECT_EQ(fs::file_size(dir_ / "HB" / "NET-GRP.DAT"), 131072u);
  EXPECT_EQ(ReadAll(dir_ / "HB" / "BOX-GRP.DAT"), std::vector<std::uint8_t>(16320, 0));
}

// A description error gives exit status 1 with a "file:line: error:" message, and so does an
// unknown own box. In neither case is the output directory created. Leaving out the box and
// directory arguments gives status 2.
TEST_F(TlnetTest, BadDescriptionWritesNothing) {
  fs::create_directories(dir_);
  fs::path bad = dir_ / "bad.tln";
  std::ofstream(bad) << "box 1 AC - 0 x\nbox 2 HB AC 0 x\nbox 3 K2 ZZ 0 x\n";
  ToolRun r = Tlnet("build " + bad.string() + " AC " + (dir_ / "out").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("bad.tln:3: error: unknown parent 'ZZ' of box K2"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  r = Tlnet("build " + Example() + " NOBOX " + (dir_ / "out").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_EQ(Tlnet("build " + Example()).status, 2);
}

// Setting byte 64 of BOX-GRP.DAT stands for a record received after the first build, and the
// rebuild must say "kept" and leave that byte as it is.
TEST_F(TlnetTest, RebuildKeepsReceivedBoxGroupsAndRespectsLocks) {
  const std::string out = (dir_ / "HB").string();
  ASSERT_EQ(Tlnet("build " + Example() + " HB " + out).status, 0);
  // A record received from the network since the first build.
  {
    std::fstream f(dir_ / "HB" / "BOX-GRP.DAT", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(64);
    f.put('\x08');
  }
  ToolRun r = Tlnet("build " + Example() + " HB " + out);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("BOX-GRP.DAT: kept"), std::string::npos);
  EXPECT_EQ(ReadAll(dir_ / "HB" / "BOX-GRP.DAT")[64], 0x08);

  // A running tolvara holds NET-ALL.DAT: nothing is replaced.
  int fd = ::open((dir_ / "HB" / "NET-ALL.DAT").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // While a shared flock is held on NET-ALL.DAT, the build must fail with "in use". The one-byte
  // NET-GRP.DAT shows that nothing was replaced, and no .tlnet-tmp file may be left behind.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  std::ofstream(dir_ / "HB" / "NET-GRP.DAT", std::ios::binary | std::ios::trunc) << "x";
  r = Tlnet("build " + Example() + " HB " + out);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("in use"), std::string::npos) << r.output;
  EXPECT_EQ(fs::file_size(dir_ / "HB" / "NET-GRP.DAT"), 1u);
  for (const auto& e : fs::directory_iterator(dir_ / "HB"))
    EXPECT_EQ(e.path().filename().string().find(".tlnet-tmp"), std::string::npos);
}

// build-all writes one directory per box name. Once NET-ALL.DAT is cut to 1000 bytes, show must
// exit with 1 and report the size it expected.
TEST_F(TlnetTest, BuildAllAndShow) {
  ASSERT_EQ(Tlnet("build-all " + Example() + " " + dir_.string()).status, 0);
  for (const char* name : {"AC", "HB", "K2", "MS", "HB3", "OL", "BN", "WHV"})
    EXPECT_EQ(fs::file_size(dir_ / name / "NET-ALL.DAT"), kFileSize) << name;
  ToolRun r = Tlnet("show " + (dir_ / "OL" / "NET-ALL.DAT").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("OwnBox    6 (OL), level 3"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Wilhelmshaven Jade"), std::string::npos);
  r = Tlnet("show " + (dir_ / "OL" / "NET-GRP.DAT").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Nur für Sysops"), std::string::npos) << r.output;
  // A truncated file is reported, not shown.
  fs::resize_file(dir_ / "OL" / "NET-ALL.DAT", 1000);
  r = Tlnet("show " + (dir_ / "OL" / "NET-ALL.DAT").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("1000 bytes long, 91069 were expected"), std::string::npos);
}

}  // namespace
}  // namespace tolvara
