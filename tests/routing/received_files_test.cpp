// File records received at K2: NET-GRP.DAT updates with their notes,
// TL-TIM.DAT, BOX-GRP.DAT and configuration files, and names a peer may not use.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "log/statistics.h"
#include "routing/received_files.h"
#include "routing_fixture.h"
#include "util/coding.h"

namespace tolvara::routing_test {
namespace {

// The file is read in binary, so CR/LF pairs compare exactly; a missing file yields an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The NetDefinition is built for K2 in a scratch directory with a Conf/ subdirectory. The services
// send log output to log_ and sysop reports to report_; report_line feeds both.
class ReceivedFilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("files");
    fs::create_directories(dir_ + "Conf/");
    net_ = MakeNet(kK2, dir_);
    services_.log_write = [this](std::string_view t) { log_ += t; };
    services_.log_line = [this](std::string_view t) { log_ += std::string(t) + "\n"; };
    services_.sysop_report = [this](std::string_view t) { report_.emplace_back(t); };
    services_.report_line = [this](std::string_view t) {
      report_.emplace_back(t);
      log_ += std::string(t) + "\n";
    };
    stats_ = std::make_unique<Statistics>(dir_, io_, StatsOutput{});
    files_ = std::make_unique<ReceivedFiles>(*net_, io_, *stats_, services_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sends a file record as from HB with the file name as subject. The length is cast to 16 bits,
  // so test contents stay below 65536 bytes.
  void Receive(const std::string& name, const std::string& bytes) {
    NetParRecord r;
    r.kind = kNetKindFile;
    r.msg_id = {14684, kHB};
    r.subject = name;
    r.target = 1;
    r.text_length = static_cast<std::uint16_t>(bytes.size());
    files_->ReceiveFile(r, bytes);
  }
  // Encodes one group record as the bytes expected in a NET-GRP.DAT slot.
  static std::string NetGrp(const char* name, const char* text, const char* text2,
                            std::initializer_list<std::uint8_t> boxes) {
    NetGrpRecord rec;
    rec.name = name;
    rec.text = text;
    rec.text2 = text2;
    for (std::uint8_t b : boxes) rec.boxes.Add(b);
    const NetGrpBytes b = EncodeNetGrpRecord(rec);
    return std::string(b.begin(), b.end());
  }
  // Record n occupies the 256 bytes starting at n * 256; for example, n = 511 needs a file of
  // 131072 bytes. A shorter file gives an empty string.
  std::string NetGrpRecordAt(int n) {
    const std::string all = ReadAll(dir_ + "NET-GRP.DAT");
    return all.size() < static_cast<std::size_t>(n + 1) * 256 ? "" : all.substr(n * 256, 256);
  }
  // Every regular file below the scratch directory, relative to it.
  std::vector<std::string> FilesWritten() {
    std::vector<std::string> out;
    // Used to show that a rejected name leaves no file anywhere below the scratch directory.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::unique_ptr<NetDefinition> net_;
  IoErrors io_;
  DeliveryServices services_;
  std::string log_;
  std::vector<std::string> report_;
  std::unique_ptr<Statistics> stats_;
  std::unique_ptr<ReceivedFiles> files_;
};

// Slot 511 is accepted and grows the file to 512 records. Number 512, a non-numeric, missing or
// empty extension, and the leading zeros of "0007" are rejected, and the file size stays at 131072
// bytes.
TEST_F(ReceivedFilesFixture, NetGrpNumbers) {
  const std::string rec = NetGrp("LETZTE", "Die letzte", "", {kHB});
  Receive("NETGRP.511", rec);
  EXPECT_EQ(NetGrpRecordAt(511), rec);
  EXPECT_EQ(ReadAll(dir_ + "NET-GRP.DAT").size(), 512u * 256);
  EXPECT_NE(log_.find("NET-GRP.DAT: Update 511 LETZTE "), std::string::npos);
  EXPECT_TRUE(report_.empty());  // K2 is not in the set

  for (const char* bad : {"NETGRP.512", "NETGRP.X", "NETGRP", "NETGRP.", "NETGRP.0007"}) {
    log_.clear();
    Receive(bad, rec);
    EXPECT_NE(log_.find("NICHT eingetragen "), std::string::npos) << bad;
  }
  EXPECT_EQ(ReadAll(dir_ + "NET-GRP.DAT").size(), 512u * 256);
}

// Notes go to the sysop only for groups whose box set includes K2. A new group reports "(NEU)" and
// its text, and an identical resend reports nothing.
TEST_F(ReceivedFilesFixture, NetGrpNotesForThisBox) {
  Receive("NETGRP.7", NetGrp("TECHNIK", "Rechner und Modems", "", {kK2}));
  EXPECT_EQ(report_, (std::vector<std::string>{"  7 TECHNIK:", "    (NEU)",
                                               "    Rechner und Modems"}));
  report_.clear();
  Receive("NETGRP.7", NetGrp("TECHNIK", "Rechner und Modems", "", {kK2}));
  EXPECT_TRUE(report_.empty());  // nothing changed

  // Group 8 first lacks K2 and reports nothing; the renamed resend with K2 added reports the name
  // change, both texts and that it can now be configured here.
  Receive("NETGRP.8", NetGrp("MARKT", "Biete", "", {kHB}));
  Receive("NETGRP.8", NetGrp("BOERSE", "Suche", "Tausche", {kHB, kK2}));
  EXPECT_EQ(report_, (std::vector<std::string>{"  8 BOERSE:", Cp("    Name geändert"),
                                               "    Suche", "    Tausche",
                                               "    Jetzt auch hier konfigurierbar"}));
  // The group number in the log is right-aligned in three columns.
  EXPECT_NE(log_.find("Update   8 BOERSE"), std::string::npos);
}

// A 128-byte record with the box number in byte 0 and the day number little-endian in bytes 2 and
// 3. Each receipt is appended, so two receipts give the record twice, and the log shows the box
// name with the date.
TEST_F(ReceivedFilesFixture, NightRecordIsAppended) {
  std::string rec(128, '\0');
  rec[0] = static_cast<char>(kLEAF);
  rec[2] = static_cast<char>(14684 & 0xff);
  rec[3] = static_cast<char>(14684 >> 8);
  Receive("TL-TIM.DAT", rec);
  Receive("TL-TIM.DAT", rec);
  EXPECT_EQ(ReadAll(dir_ + "TL-TIM.DAT"), rec + rec);
  EXPECT_NE(log_.find("LEAF 15.03.18"), std::string::npos);
}

// A box's 64-byte record lands at slot box number - 1 in a file of 255 slots, or 16320 bytes. An
// unknown box name writes nothing.
TEST_F(ReceivedFilesFixture, BoxGrpRecord) {
  std::string rec(64, '\0');
  rec[0] = 0x0e;
  Receive("LEAF.GRP", rec);
  const std::string all = ReadAll(dir_ + "BOX-GRP.DAT");
  ASSERT_EQ(all.size(), 255u * 64);
  EXPECT_EQ(all.substr((kLEAF - 1) * 64, 64), rec);
  EXPECT_NE(log_.find("K2 "), std::string::npos);

  log_.clear();
  Receive("NIX.GRP", rec);
  EXPECT_EQ(log_, "NICHT eingetragen ");
}

// .EXP files named after a box replace the copy in Conf/, while TL- names and other files go to
// the program directory.
TEST_F(ReceivedFilesFixture, ConfigurationFiles) {
  // An .EXP of a box goes to BoxConfPath and replaces the old one.
  std::ofstream(dir_ + "Conf/HB.EXP") << "alt";
  Receive("HB.EXP", "G:12\r\nneu\r\n");
  EXPECT_EQ(ReadAll(dir_ + "Conf/HB.EXP"), "G:12\r\nneu\r\n");
  // TL- names and other files go to the program directory.
  Receive("TL-INFO.EXP", "x");
  EXPECT_EQ(ReadAll(dir_ + "TL-INFO.EXP"), "x");
  Receive("NEWS.TXT", "neu");
  EXPECT_EQ(ReadAll(dir_ + "NEWS.TXT"), "neu");
  // An existing file other than .EXP and .INF is never replaced.
  log_.clear();
  // A second NEWS.TXT, in either letter case, is refused and the first content stays. BOX.INF
  // replaces its old content.
  Receive("NEWS.TXT", "anders");
  EXPECT_EQ(ReadAll(dir_ + "NEWS.TXT"), "neu");
  EXPECT_EQ(log_, "NICHT eingetragen ");
  Receive("news.txt", "anders");  // names are found without regard to case
  EXPECT_EQ(ReadAll(dir_ + "NEWS.TXT"), "neu");
  std::ofstream(dir_ + "BOX.INF") << "alt";
  Receive("BOX.INF", "neu");
  EXPECT_EQ(ReadAll(dir_ + "BOX.INF"), "neu");
}

TEST_F(ReceivedFilesFixture, NamesAPeerMayNotUseWriteNothing) {
  const std::vector<std::string> before = FilesWritten();
  for (const char* bad : {"../x", "../../etc/x.EXP", "/etc/x.EXP", "..\\x.EXP", "Conf/HB.EXP",
                          "C:HB.EXP", ".profile", "..", ".", "CON", "nul.txt", "COM1.EXP",
                          "HB.EXP.", "", "a\x01.EXP", "NETGRP/../x", "../NETGRP.5",
                          "..\\TL-TIM.DAT"}) {
    log_.clear();
    Receive(bad, "boese");
    EXPECT_EQ(log_, Cp("NICHT eingetragen <unzulässiger Dateiname> ")) << bad;
  }
  EXPECT_EQ(FilesWritten(), before);
  EXPECT_FALSE(fs::exists("/tmp/x.EXP"));
}

// The protected list mixes full paths and bare program names. Each is refused by its file name in
// any letter case, as are the box's own data files and batch, shell and executable names, with one
// sysop report naming the file and all existing content left unchanged.
TEST_F(ReceivedFilesFixture, NoProgramOrSettingsFileIsPlantedOrReplaced) {
  // What this box runs or reads: an include and the packer's program as the
  // program names them, the rest fixed.
  files_->set_protected_names(
      {dir_ + "tolvara.cfg", "/etc/tolvara/site.inf", "zip", "C:\\TOOLS\\PACKER"});
  std::ofstream(dir_ + "ZMODEM.BAT") << "sz $3";
  std::ofstream(dir_ + "site.inf") << "Modem1.Init := 'ATZ'";
  const std::vector<std::string> before = FilesWritten();
  for (const char* name :
       {"ZMODEM.BAT", "zmodem.bat", "tolvara.cfg", "TOLVARA.CFG", "SITE.INF", "ZIP", "packer",
        "NET-ALL.DAT", "NET-GRP.DAT", "BOX-GRP.DAT", "TL-ALIAS.DAT", "DSZ.LOG", "zmodem.ok",
        "run.sh", "RUN.SH", "x.CMD", "x.com", "tool.EXE", "HB.BAT"}) {
    log_.clear();
    report_.clear();
    Receive(name, "#!/bin/sh\nrm -rf /\n");
    EXPECT_EQ(log_, Cp("NICHT eingetragen <geschützte Datei> ")) << name;
    ASSERT_EQ(report_.size(), 1u) << name;
    EXPECT_NE(report_[0].find(name), std::string::npos) << report_[0];
  }
  EXPECT_EQ(FilesWritten(), before);
  EXPECT_EQ(ReadAll(dir_ + "ZMODEM.BAT"), "sz $3");
  EXPECT_EQ(ReadAll(dir_ + "site.inf"), "Modem1.Init := 'ATZ'");
}

// Written files end up without any execute bit, even when the file they replace had one.
TEST_F(ReceivedFilesFixture, WrittenFilesCannotBeRunAndLinksAreNotFollowed) {
  std::ofstream(dir_ + "Conf/HB.EXP") << "alt";
  fs::permissions(dir_ + "Conf/HB.EXP", fs::perms::owner_all | fs::perms::group_exec);
  Receive("HB.EXP", "neu");
  Receive("NEWS.TXT", "neu");
  for (const char* written : {"Conf/HB.EXP", "NEWS.TXT"}) {
    EXPECT_EQ(ReadAll(dir_ + written), "neu");
    const fs::perms p = fs::status(dir_ + written).permissions();
    EXPECT_EQ(p & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none)
        << written;
  }
  // A link in the configuration directory would carry the write elsewhere.
  std::ofstream(dir_ + "outside") << "bleibt";
  // Because Conf/K2.EXP is a symlink, the write is refused as not a normal file and the link
  // target keeps its content.
  fs::create_symlink(dir_ + "outside", dir_ + "Conf/K2.EXP");
  log_.clear();
  Receive("K2.EXP", "boese");
  EXPECT_EQ(log_, "NICHT eingetragen <kein normales File> ");
  EXPECT_EQ(ReadAll(dir_ + "outside"), "bleibt");
}

// Letters, digits, dots, dashes and underscores pass, while a name of 31 characters is rejected.
TEST(PlainFileNameTest, Accepted) {
  for (const char* ok : {"HB.EXP", "TL-TIM.DAT", "NETGRP.12", "K2.GRP", "README", "A-B_C.INF"})
    EXPECT_TRUE(ReceivedFiles::IsPlainFileName(ok)) << ok;
  EXPECT_FALSE(ReceivedFiles::IsPlainFileName(std::string(31, 'A')));
}

}  // namespace
}  // namespace tolvara::routing_test
