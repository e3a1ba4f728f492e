// The group list loaded from MGRUPPEN.DAT images.
#include <gtest/gtest.h>

#include "support/cp437.h"
#include "util/grouplist.h"

namespace tolvara {
namespace {

// Builds an MGRUPPEN.DAT image by appending each pair's encoded GroupRecord in order, with the
// name converted by Cp; a record encodes to 512 bytes, so four groups give 2048 bytes.
std::vector<std::uint8_t> Groups(std::initializer_list<std::pair<const char*, std::int16_t>> g) {
  std::vector<std::uint8_t> file;
  for (const auto& [name, owner] : g) {
    GroupRecord r;
    r.name = Cp(name);
    r.owner = owner;
    auto bytes = r.Encode();
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  return file;
}

// The sink captures this, so the Collect must outlive the load; warnings land in lines in the
// order they are sent.
struct Collect {
  std::vector<std::string> lines;
  GroupList::LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The owner 7 is a 16-bit little-endian value at byte 11 (high byte 0 at 12), and the name starts
// at byte 464 as a length byte (8 for "Computer") followed by its characters.
TEST(GroupListTest, RecordLayout) {
  auto file = Groups({{"Computer", 7}});
  ASSERT_EQ(file.size(), 512u);
  EXPECT_EQ(file[11], 7);
  EXPECT_EQ(file[12], 0);
  EXPECT_EQ(file[464], 8);
  EXPECT_EQ(file[465], 'C');
}

// Without a file, group 0 still answers as ÖFFENTLICH with owner -1, while count stays 0; names
// past the list read as empty.
TEST(GroupListTest, WithoutFileOnlyThePublicGroupExists) {
  GroupList gl;
  Collect log;
  gl.LoadFromBytes(nullptr, log.sink());
  EXPECT_EQ(gl.Name(0), Cp("ÖFFENTLICH"));
  EXPECT_EQ(gl.Owner(0), -1);
  EXPECT_EQ(gl.count(), 0);
  EXPECT_EQ(gl.Find("Computer"), -1);
  EXPECT_EQ(gl.Find(Cp("öffentlich")), 0);
  EXPECT_EQ(gl.Name(1), "");
}

// Loaded records are numbered from 1, and "computer" clashes with "Computer" regardless of case.
// It is warned once but still loaded, yet Find returns record 1. "computer club" finds
// "Computer-Club" through its key COMPUTER.CLUB.
TEST(GroupListTest, DuplicatesAreWarnedButLoadedAndTheFirstIsFound) {
  GroupList gl;
  Collect log;
  auto file = Groups({{"Computer", 3}, {"EX-Computer", 4}, {"computer", 5}, {"Computer-Club", 6}});
  gl.LoadFromBytes(&file, log.sink());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Argh! Gruppenname doppelt: computer\a");
  EXPECT_EQ(gl.count(), 4);
  EXPECT_EQ(gl.Find("COMPUTER"), 1);
  EXPECT_EQ(gl.Owner(3), 5);
  EXPECT_EQ(gl.Find("computer club"), 4);
  EXPECT_EQ(gl.Key(4), "COMPUTER.CLUB");
}

// 600 records minus 100 bytes leaves 599 whole ones, but the loader keeps only 511, and Name(512)
// reads as empty.
TEST(GroupListTest, ManyRecordsAndATruncatedTailDoNotOverrun) {
  std::vector<std::uint8_t> file;
  for (int i = 1; i <= 600; ++i) {
    GroupRecord r;
    r.name = "G" + std::to_string(i);
    auto b = r.Encode();
    file.insert(file.end(), b.begin(), b.end());
  }
  file.resize(file.size() - 100);
  GroupList gl;
  Collect log;
  gl.LoadFromBytes(&file, log.sink());
  EXPECT_EQ(gl.count(), 511);
  EXPECT_EQ(gl.Name(511), "G511");
  EXPECT_EQ(gl.Name(512), "");
}

}  // namespace
}  // namespace tolvara
