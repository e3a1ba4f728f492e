// Packets distributed straight from their archive, without an unpack command:
// archives as Info-ZIP writes them (stored, deflated, data descriptors, upper-case
// names) and as the program packs them; foreign, linked and damaged members.
#include <algorithm>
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
  // The packet with its texts in .dat in the reverse order of the records,
  // packed here; only the archive is left.
  void PackInReverse(std::vector<PacketItem>& items) {
    std::string dat;
    for (std::size_t i = items.size(); i-- > 0;) {
      items[i].keep_offsets = true;
      items[i].record.text_offset = static_cast<std::uint32_t>(dat.size());
      items[i].record.text_length = static_cast<std::uint16_t>(items[i].text.size());
      dat += items[i].text;
    }
    WritePacket(kAC, items);
    WriteFile(PacketBase(kAC) + ".dat", dat);
    std::vector<ZipWriteMember> members;
    for (const char* ext : {".dat", ".par", ".sta"})
      members.push_back({BaseNameOf(PacketBase(kAC)) + ext, PacketBase(kAC) + ext});
    std::string error;
    ASSERT_TRUE(WriteZipArchive(PacketBase(kAC) + ".ZIP", members, {}, &error)) << error;
    for (const char* ext : {".dat", ".par", ".sta"}) fs::remove(PacketBase(kAC) + ext);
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
  PackInReverse(items);
  DistributeArchive();
  for (std::uint16_t nr = 1; nr <= 3; ++nr)
    EXPECT_EQ(TextOf(kAreaAllg, nr), items[nr - 1].text) << nr;
}

TEST_F(ArchiveImportTest, StepsBackNeedRoomAndADamagedDatEndsThePacketOnce) {
  // Twenty texts in reverse order: every record after the first steps back.
  std::vector<PacketItem> items;
  for (std::uint16_t i = 1; i <= 20; ++i)
    items.push_back({Public(i, kFAR, 3, "Nr " + std::to_string(i)), Msg("Text " + std::to_string(i) + "\r")});
  std::size_t dat_size = 0;
  for (const PacketItem& item : items) dat_size += item.text.size();
  struct Case {
    const char* name;
    bool bad_crc;
    std::uint64_t free;
    std::string line;
    std::size_t entered;
  };
  for (const Case& c : {
           Case{"no room for the copy", false, 1u << 20,
                Cp("AC--HB--.DAT: Texte außer der Reihe brauchen eine Kopie von ") +
                    std::to_string(dat_size) +
                    " Bytes, frei sind 1048576 (mindestens 64 MB sollen frei bleiben); Paket "
                    "hier beendet, Archiv bleibt als AC--!!!!.ZIP.",
                1},
           Case{"wrong CRC", true, ~std::uint64_t{0},
                "AC--HB--.ZIP: AC--HB--.DAT CRC error; Paket hier beendet, Archiv bleibt als "
                "AC--!!!!.ZIP.",
                0},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(io_dir_ + "AC--!!!!.ZIP");
    const std::size_t before = Area(kAreaAllg).size();
    sysop_.clear();
    PackInReverse(items);
    if (c.bad_crc) {
      std::string zip = ReadFile(PacketBase(kAC) + ".ZIP");
      zip[14] = static_cast<char>(zip[14] ^ 1);  // the .dat comes first
      zip[zip.find("PK\x01\x02") + 16] = static_cast<char>(zip[zip.find("PK\x01\x02") + 16] ^ 1);
      WriteFile(PacketBase(kAC) + ".ZIP", zip);
    }
    import_->set_free_space([&c](const std::string&) { return c.free; });
    DistributeArchive();
    // One line, and no record read after it: a damaged member is never
    // inflated again for the next step back.
    EXPECT_EQ(std::count(sysop_.begin(), sysop_.end(), c.line), 1);
    EXPECT_FALSE(Reported("Lesefehler"));
    EXPECT_EQ(Area(kAreaAllg).size() - before, c.entered);
    EXPECT_TRUE(fs::exists(io_dir_ + "AC--!!!!.ZIP"));
    EXPECT_FALSE(fs::exists(PacketBase(kAC) + ".ZIP"));
  }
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
