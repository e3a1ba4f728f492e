// Packets distributed straight from their archive, without an unpack command:
// archives as Info-ZIP writes them (stored, deflated, data descriptors, upper-case
// names) and as the program packs them; foreign, linked and damaged members.
#include <cstdlib>

#include "config/dir_util.h"
#include "exchange/zip_packet.h"
#include "import_fixture.h"
#include "support/cp437.h"
#include "support/strings.h"

namespace tolvara::import_test {
namespace {

class ArchiveImportTest : public ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // No unpack command: the members are read from the archive.
    distributor_.reset();
    import_ = std::make_unique<PacketImport>(net_, services_, io_, nullptr, io_dir_);
    distributor_ = std::make_unique<PacketDistributor>(
        *import_, *delivery_, *base_, net_, services_,
        [this](std::uint8_t to, const StatusRecord& r) { statuses_.push_back({to, r}); },
        [this] { ++link_file_closes_; });
  }

  // The packet's files packed by `zip_command` (run in the exchange directory with
  // the member names appended), then removed: only the archive is left.
  void PackWithInfoZip(const std::string& zip_command, bool upper_case) {
    std::string names;
    for (const char* ext : {".par", ".dat", ".sta"}) {
      std::string name = BaseNameOf(PacketBase(kAC)) + ext;
      if (upper_case) {
        const std::string upper = UpCase(name);
        fs::rename(io_dir_ + name, io_dir_ + upper);
        name = upper;
      }
      names += " " + name;
    }
    ASSERT_EQ(std::system(("cd " + io_dir_ + " && " + zip_command + names + " | cat > AC--HB--.ZIP")
                              .c_str()),
              0);
    for (const char* ext : {".par", ".dat", ".sta", ".PAR", ".DAT", ".STA"})
      fs::remove(PacketBase(kAC) + ext);
  }
  void DistributeArchive() {
    import_->set_packed(true);
    import_->set_received_archive(PacketBase(kAC) + ".ZIP");
    distributor_->Verteilen(kAC);
  }
  std::vector<PacketItem> ThreeMessages() {
    return {{Public(1, kFAR, 3, "Erste"), Msg("eins\r")},
            {Public(2, kFAR, 3, "Zweite"), Msg("zwei\r")},
            {Public(3, kFAR, 3, "Dritte"), Msg("drei\r")}};
  }
};

TEST_F(ArchiveImportTest, ArchivesOfEveryKindAreDistributedFromTheArchive) {
  struct Case {
    const char* what;
    const char* command;  // writes to standard output, so `cat` makes the file
    bool upper_case;
  } cases[] = {{"stored", "zip -q -0 -", false},
               {"deflated, data descriptors", "zip -q -", false},
               {"upper-case names", "zip -q -9 -", true}};
  std::uint16_t serial = 0;
  for (const Case& c : cases) {
    std::vector<PacketItem> items;
    for (int i = 0; i < 3; ++i) {
      ++serial;
      items.push_back({Public(serial, kFAR, 3, c.what), Msg(std::to_string(serial) + "\r")});
    }
    WritePacket(kAC, items);
    PackWithInfoZip(c.command, c.upper_case);
    DistributeArchive();
    EXPECT_FALSE(fs::exists(PacketBase(kAC) + ".ZIP")) << c.what;
    EXPECT_TRUE(fs::exists(io_dir_ + "AC--$$$$.ZIP")) << c.what;
  }
  std::vector<ParRecord> area = Area(kAreaAllg);
  ASSERT_EQ(area.size(), 9u);
  for (std::uint16_t nr = 1; nr <= 9; ++nr) {
    EXPECT_EQ(area[nr - 1].msg_id, (MsgId{nr, kFAR}));
    EXPECT_EQ(TextOf(kAreaAllg, nr), Msg(std::to_string(nr) + "\r"));
  }
  EXPECT_TRUE(unpacked_.empty());
}

TEST_F(ArchiveImportTest, PackedHereAndReadOutOfOrder) {
  // Texts in .dat in the reverse order of their records: the member is read back
  // from the start once, and every text still lands on its message.
  std::vector<PacketItem> items = ThreeMessages();
  std::string dat;
  for (int i = 2; i >= 0; --i) {
    items[static_cast<std::size_t>(i)].keep_offsets = true;
    items[static_cast<std::size_t>(i)].record.text_offset = static_cast<std::uint32_t>(dat.size());
    items[static_cast<std::size_t>(i)].record.text_length =
        static_cast<std::uint16_t>(items[static_cast<std::size_t>(i)].text.size());
    dat += items[static_cast<std::size_t>(i)].text;
  }
  WritePacket(kAC, items);
  WriteFile(PacketBase(kAC) + ".dat", dat);
  std::vector<ZipWriteMember> members;
  for (const char* ext : {".dat", ".par", ".sta"})
    members.push_back({BaseNameOf(PacketBase(kAC)) + ext, PacketBase(kAC) + ext});
  std::string error;
  ASSERT_TRUE(WriteZipArchive(PacketBase(kAC) + ".ZIP", members, {}, &error)) << error;
  for (const char* ext : {".dat", ".par", ".sta"}) fs::remove(PacketBase(kAC) + ext);
  DistributeArchive();
  for (std::uint16_t nr = 1; nr <= 3; ++nr)
    EXPECT_EQ(TextOf(kAreaAllg, nr), items[nr - 1].text) << nr;
}

TEST_F(ArchiveImportTest, OnlyThePacketsOwnPlainMembersAreRead) {
  WritePacket(kAC, ThreeMessages());
  fs::create_directories(io_dir_ + "x");
  fs::rename(PacketBase(kAC) + ".dat", io_dir_ + "x/AC--HB--.dat");  // a member with a path
  fs::remove(PacketBase(kAC) + ".sta");
  fs::create_symlink("/etc/passwd", PacketBase(kAC) + ".sta");  // a link
  WriteFile(io_dir_ + "K2--HB--.par", "another box's packet");
  ASSERT_EQ(std::system(("cd " + io_dir_ +
                         " && zip -q -y AC--HB--.ZIP AC--HB--.par x/AC--HB--.dat AC--HB--.sta "
                         "K2--HB--.par && rm -r x AC--HB--.par AC--HB--.sta K2--HB--.par")
                            .c_str()),
            0);
  DistributeArchive();
  EXPECT_TRUE(Reported("x/AC--HB--.dat: kein normales File, ignoriert."));
  EXPECT_TRUE(Reported("AC--HB--.sta: kein normales File, ignoriert."));
  EXPECT_TRUE(Logged("AC--HB--.DAT nicht da."));
  EXPECT_TRUE(Area(kAreaAllg).empty());  // no texts: every record is a read error
  for (const char* name : {"AC--HB--.dat", "AC--HB--.sta", "K2--HB--.par", "x"})
    EXPECT_FALSE(fs::exists(io_dir_ + name)) << name;
}

TEST_F(ArchiveImportTest, DamagedArchiveIsKeptAndReported) {
  WriteFile(PacketBase(kAC) + ".ZIP", "PK\x03\x04 cut off");
  DistributeArchive();
  EXPECT_TRUE(Logged("Keine Mitteilungen empfangen."));
  EXPECT_TRUE(Reported("AC--HB--.PAR nicht da."));
  EXPECT_EQ(ReadFile(PacketBase(kAC) + ".ZIP"), "PK\x03\x04 cut off");
}

}  // namespace
}  // namespace tolvara::import_test
