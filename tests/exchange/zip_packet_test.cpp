// ZIP archives packed and read in the process, checked against Info-ZIP both ways:
// archives written here pass `unzip -t` and unpack to the same bytes; archives
// written by zip (stored, deflated, with data descriptors, upper-case names) are
// read here; members that are no plain file or carry a path are refused.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/command_output.h"
#include "exchange/zip_packet.h"
#include "transfer/zmodem_fixture.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Text-like bytes with some noise, so deflate has work of both kinds.
std::string Sample(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < bytes) {
    if (rng() % 8 == 0) {
      for (int i = 0; i < 40; ++i) s += static_cast<char>(rng() & 0xFF);
    } else {
      s += "Eine Zeile Text aus dem Netz, Nummer " + std::to_string(rng() % 5000) + ".\r";
    }
  }
  s.resize(bytes);
  return s;
}

std::string ReadMember(const ZipReader& zip, const std::string& name) {
  std::string error;
  std::optional<ZipMemberInfo> m = zip.Find(name);
  if (!m) return "<missing>";
  std::unique_ptr<ZipMemberStream> s = zip.OpenStream(*m, &error);
  if (!s) return "<" + error + ">";
  std::string out;
  std::vector<std::uint8_t> block(10007);
  std::size_t got = 0;
  while (s->Read(block.data(), block.size(), &got) && got > 0)
    out.append(reinterpret_cast<const char*>(block.data()), got);
  if (!s->error().empty()) return "<" + s->error() + ">";
  return out;
}

class ZipPacketTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ScratchDir("zip-packet").string() + "/"; }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ZipPacketTest, WrittenInChunksOnThreadsAndReadByUnzip) {
  // Sizes around the chunk size: one piece, several, an exact multiple, empty.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"AC--HB--.dat", Sample(1000003, 1)},
      {"AC--HB--.par", Sample(3 * 65536, 2)},
      {"AC--HB--.sta", ""},
      {"small", Sample(100, 3)}};
  std::vector<ZipWriteMember> members;
  for (const auto& [name, bytes] : files) {
    WriteFile(dir_ + name, bytes);
    members.push_back({name, dir_ + name});
  }
  ZipWriteOptions options;
  options.threads = 2;
  options.chunk_bytes = 65536;
  std::string error;
  ASSERT_TRUE(WriteZipArchive(dir_ + "P.ZIP", members, options, &error)) << error;

  EXPECT_EQ(std::system(("unzip -tq " + dir_ + "P.ZIP >/dev/null").c_str()), 0);
  ZipReader zip;
  ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error)) << error;
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(CommandOutput("unzip -p " + dir_ + "P.ZIP " + name) == bytes) << name;
    EXPECT_TRUE(ReadMember(zip, name) == bytes) << name;
  }
  // Zip's own packing of the same files is no smaller by more than a few percent.
  ASSERT_EQ(std::system(("cd " + dir_ + " && zip -q -j Z.ZIP AC--HB--.dat AC--HB--.par").c_str()), 0);
  EXPECT_LT(fs::file_size(dir_ + "P.ZIP"), fs::file_size(dir_ + "Z.ZIP") * 105 / 100);
}

TEST_F(ZipPacketTest, ChunksOfEveryBlockKindAndLevelAreJoined) {
  // Stored blocks (noise), fixed and dynamic codes (zeros, text), and switches
  // between them inside a chunk: each chunk's stream must be continued right.
  std::mt19937 rng(9);
  std::string noise(200000, '\0'), mixed;
  for (char& c : noise) c = static_cast<char>(rng() & 0xFF);
  for (int i = 0; i < 12; ++i)
    mixed += i % 3 == 0 ? noise.substr(i * 7000, 9000) : i % 3 == 1 ? std::string(5000, 'z')
                                                                   : Sample(11000, i);
  const std::vector<std::pair<const char*, std::string>> kinds = {
      {"noise", noise}, {"zeros", std::string(200000, '\0')}, {"text", Sample(200000, 5)},
      {"mixed", mixed}};
  for (int level : {1, 6, 9, 12}) {
    for (const auto& [kind, bytes] : kinds) {
      const std::string name = std::string(kind) + std::to_string(level);
      WriteFile(dir_ + name, bytes);
      ZipWriteOptions options;
      options.level = level;
      options.chunk_bytes = 65536;
      std::string error;
      ASSERT_TRUE(WriteZipArchive(dir_ + name + ".ZIP", {{name, dir_ + name}}, options, &error))
          << name << ": " << error;
      EXPECT_EQ(std::system(("unzip -tq " + dir_ + name + ".ZIP >/dev/null").c_str()), 0)
          << name;
      ZipReader zip;
      ASSERT_TRUE(zip.Open(dir_ + name + ".ZIP", &error)) << error;
      EXPECT_TRUE(ReadMember(zip, name) == bytes) << name;
    }
  }
}

TEST_F(ZipPacketTest, StreamSeeksForwardAndBack) {
  const std::string bytes = Sample(700000, 4);
  WriteFile(dir_ + "A.dat", bytes);
  std::string error;
  ASSERT_TRUE(WriteZipArchive(dir_ + "P.ZIP", {{"A.dat", dir_ + "A.dat"}}, {}, &error));
  ZipReader zip;
  ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error));
  std::unique_ptr<ZipMemberStream> s = zip.OpenStream(*zip.Find("a.DAT"), &error);
  ASSERT_TRUE(s);
  std::uint8_t b[16];
  std::size_t got = 0;
  for (std::uint64_t at : {500000u, 20u, 699990u, 300000u}) {
    ASSERT_TRUE(s->Seek(at)) << at;
    ASSERT_TRUE(s->Read(b, sizeof b, &got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), got), bytes.substr(at, 16)) << at;
  }
  EXPECT_FALSE(s->Seek(800000));  // past the end
}

// Archives as other packers write them: every one is read the same.
TEST_F(ZipPacketTest, InfoZipArchivesAreRead) {
  const std::string par = Sample(5000, 5), dat = Sample(200000, 6);
  WriteFile(dir_ + "AC--HB--.PAR", par);
  WriteFile(dir_ + "AC--HB--.DAT", dat);
  struct Case {
    const char* what;
    const char* command;
  } cases[] = {
      {"stored", "zip -q -0 -j P.ZIP AC--HB--.PAR AC--HB--.DAT"},
      {"deflated", "zip -q -9 -j P.ZIP AC--HB--.PAR AC--HB--.DAT"},
      // Written to a pipe, zip cannot seek back: sizes follow in data descriptors.
      {"data descriptors", "zip -q -j - AC--HB--.PAR AC--HB--.DAT | cat > P.ZIP"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "P.ZIP");
    ASSERT_EQ(std::system(("cd " + dir_ + " && " + c.command).c_str()), 0) << c.what;
    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error)) << c.what << ": " << error;
    EXPECT_TRUE(ReadMember(zip, "ac--hb--.par") == par) << c.what;
    EXPECT_TRUE(ReadMember(zip, "AC--HB--.dat") == dat) << c.what;
    EXPECT_EQ(ReadMember(zip, "AC--HB--.sta"), "<missing>") << c.what;
  }
}

TEST_F(ZipPacketTest, MembersThatAreNoPlainFilesAreRefused) {
  fs::create_directories(dir_ + "sub");
  WriteFile(dir_ + "sub/AC--HB--.par", "in a directory");
  WriteFile(dir_ + "AC--HB--.dat", "plain");
  fs::create_symlink("/etc/passwd", dir_ + "AC--HB--.sta");
  ASSERT_EQ(std::system(("cd " + dir_ +
                         " && zip -q -y P.ZIP sub/AC--HB--.par AC--HB--.dat AC--HB--.sta sub")
                            .c_str()),
            0);
  ZipReader zip;
  std::string error;
  ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error)) << error;
  std::vector<std::string> refused;
  std::vector<ZipMemberInfo> members = zip.Members(&refused);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "AC--HB--.dat");
  EXPECT_EQ(refused, (std::vector<std::string>{"sub/AC--HB--.par", "AC--HB--.sta", "sub/"}));
  EXPECT_FALSE(zip.Find("AC--HB--.sta"));
  EXPECT_FALSE(zip.Find("AC--HB--.par"));
}

TEST_F(ZipPacketTest, DamagedArchivesAreReportedNotRead) {
  const std::string dat = Sample(300000, 7);
  WriteFile(dir_ + "A.dat", dat);
  std::string error;
  ASSERT_TRUE(WriteZipArchive(dir_ + "P.ZIP", {{"A.dat", dir_ + "A.dat"}}, {}, &error));
  std::string bytes = ReadFile(dir_ + "P.ZIP");

  WriteFile(dir_ + "cut.ZIP", bytes.substr(0, bytes.size() / 2));
  WriteFile(dir_ + "junk.ZIP", "PK\x03\x04 not really an archive");
  for (const char* name : {"cut.ZIP", "junk.ZIP"}) {
    ZipReader zip;
    EXPECT_FALSE(zip.Open(dir_ + name, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  // A flipped byte inside the deflated data, and intact data under a CRC or a
  // size that the directory and the local header state otherwise: never read
  // as good.
  const std::size_t local_crc = 14, local_size = 22;
  const std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  struct Damage {
    const char* name;
    std::vector<std::size_t> at;
  };
  for (const Damage& d : {Damage{"flip.ZIP", {bytes.size() / 2}},
                          Damage{"crc.ZIP", {local_crc, central + 16}},
                          Damage{"size.ZIP", {local_size, central + 24}}}) {
    std::string damaged = bytes;
    for (std::size_t at : d.at) damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    WriteFile(dir_ + d.name, damaged);
    ZipReader zip;
    ASSERT_TRUE(zip.Open(dir_ + d.name, &error)) << d.name << ": " << error;
    EXPECT_EQ(ReadMember(zip, "A.dat").front(), '<') << d.name;
  }
}

TEST_F(ZipPacketTest, NoMoreThanTheDeclaredSizeIsDelivered) {
  // 300,000 bytes under a directory and a local header that declare 16: the
  // stream gives at most 16 and then fails, it does not inflate on.
  WriteFile(dir_ + "A.dat", Sample(300000, 3));
  std::string error;
  ASSERT_TRUE(WriteZipArchive(dir_ + "P.ZIP", {{"A.dat", dir_ + "A.dat"}}, {}, &error));
  std::string bytes = ReadFile(dir_ + "P.ZIP");
  const std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  for (std::size_t at : {std::size_t{22}, central + 24}) {
    bytes[at] = 16;
    bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
  }
  WriteFile(dir_ + "P.ZIP", bytes);
  ZipReader zip;
  ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error)) << error;
  std::unique_ptr<ZipMemberStream> s = zip.OpenStream(*zip.Find("A.dat"), &error);
  ASSERT_NE(s, nullptr);
  std::vector<std::uint8_t> block(1 << 20);
  std::size_t got = 0, total = 0;
  while (s->Read(block.data(), block.size(), &got) && got > 0) total += got;
  total += got;
  EXPECT_LE(total, 16u);
  EXPECT_EQ(s->error(), "Zip archive inconsistent");
}

TEST_F(ZipPacketTest, MembersNamedTwiceAreFound) {
  WriteFile(dir_ + "x", "x");
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> twice;
  };
  for (const Case& c : {Case{{"A.par", "A.dat", "A.sta"}, std::nullopt},
                        Case{{"A.par", "A.dat", "A.par"}, "A.par"},
                        Case{{"A.par", "A.dat", "a.PAR"}, "a.PAR"},
                        Case{{"a.DAT", "A.par", "A.dat"}, "A.dat"}}) {
    std::vector<ZipWriteMember> members;
    for (const std::string& n : c.names) members.push_back({n, dir_ + "x"});
    std::string error;
    ASSERT_TRUE(WriteZipArchive(dir_ + "P.ZIP", members, {}, &error));
    ZipReader zip;
    ASSERT_TRUE(zip.Open(dir_ + "P.ZIP", &error)) << error;
    EXPECT_EQ(zip.DuplicateName(), c.twice) << c.names.back();
  }
}

}  // namespace
}  // namespace tolvara
