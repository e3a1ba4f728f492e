// Packing for a link: when a packet is current, the estimate, the measured rate,
// the packer's failure, file dates in the future; and a real zip/unzip round trip.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/link_files.h"
#include "common/command_output.h"
#include "exchange/packing.h"
#include "exec/run_program.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "platform/fake_process.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "transfer/zmodem_fixture.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Fixed "now" for the fake clock: 12:00 on the test day.
constexpr DateTime kNow{2030, 6, 1, 12, 0, 0, 0, 6};

DateTime At(int hour, int minute) { return DateTime{2030, 6, 1, hour, minute, 0, 0, 6}; }

// The packer and unpacker as configured commands (Info-ZIP), not in the process.
PackSettings ExternalCommands() {
  PackSettings s;
  s.pack_command = "zip -j";
  s.unpack_command = "unzip -o -C -W";
  return s;
}

class PackingTest : public ::testing::Test {
 protected:
  // Commands run through a fake process runner. The packer's day callback returns the same date as
  // the clock. There is one link, HB, whose files share base_.
  PackingTest()
      : clock_(kNow),
        report_(clock_, [this](std::string_view l) { log_.emplace_back(l); }),
        files_(report_, [this](std::string_view l) { log_.emplace_back(l); }, nullptr, nullptr),
        exec_(fake_, console_, [this](std::string_view l) { log_.emplace_back(l); }, ""),
        packer_(files_, exec_, clock_, report_, [this](std::string_view l) { log_.emplace_back(l); },
                [] { return DayNumberOf(2030, 6, 1); }) {
    dir_ = ScratchDir("packing");
    io_ = dir_.string() + "/";
    LinkTable t;
    t.own_box = 1;
    t.own_name = "AC";
    t.links = {{2, "HB", false}};
    files_.AssignLinkFiles(t, io_);
    packer_.Start(ExternalCommands());
    base_ = io_ + "AC--HB--";
  }
  ~PackingTest() override { fs::remove_all(dir_); }

  // The export files with a .dat of `dat_bytes`, .par and .sta dated as given.
  void Export(std::size_t dat_bytes, DateTime par, DateTime sta) {
    // resize_file fills the .dat with zero bytes of the requested length.
    WriteFile(base_ + ".dat", "");
    fs::resize_file(base_ + ".dat", dat_bytes);
    WriteFile(base_ + ".par", std::string(48, 'p'));
    WriteFile(base_ + ".sta", "");
    SetFileTime(base_ + ".par", par);
    SetFileTime(base_ + ".sta", sta);
  }
  void Packet(DateTime when, std::size_t bytes = 100) {
    WriteFile(base_ + ".ZIP", std::string(bytes, 'z'));
    SetFileTime(base_ + ".ZIP", when);
  }
  // The fake packer: takes `seconds` and makes the packet unless told not to.
  void Zip(int seconds, bool makes = true) {
    // The fake packer advances the fake clock by the given time and writes a two-byte .ZIP, so the
    // run has a measurable duration and an output.
    fake_.SetChild([=, this](const ProcessRequest&) {
      clock_.AdvanceMs(seconds * 1000u);
      if (makes) WriteFile(base_ + ".ZIP", "PK");
      return ProcessResult{};
    });
  }
  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  FakeClock clock_;
  FakeConsole console_;
  FakeProcessRunner fake_;
  std::vector<std::string> log_;
  SysopReport report_;
  LinkFiles files_;
  ProgramRunner exec_;
  Packer packer_;
  fs::path dir_;
  std::string io_, base_, packet_;
};

// A nonzero estimate on entry asks only for an estimate, so no command runs. 2,500,000 bytes give
// 76 seconds and 10 bytes give 1. An empty .dat returns false because there is nothing to send.
TEST_F(PackingTest, EstimateFromTextSize) {
  struct Case {
    std::size_t bytes;
    std::uint16_t seconds;
  } cases[] = {{2500000, 76}, {10, 1}, {0, 1}};
  for (const Case& c : cases) {
    Export(c.bytes, At(11, 0), At(11, 0));
    std::uint16_t estimate = 1;
    EXPECT_EQ(packer_.PackForLink(1, 'Z', &packet_, &estimate), c.bytes > 0);
    EXPECT_EQ(estimate, c.seconds) << c.bytes;
  }
  // For packer letter 'Z' the packet is base_ plus ".ZIP".
  EXPECT_EQ(packet_, base_ + ".ZIP");
  EXPECT_TRUE(fake_.requests().empty());
}

// The packet is newer than both the .par and the .sta, so it is not rebuilt, the estimate drops to
// 0, and the already-current line is logged.
TEST_F(PackingTest, CurrentPacketIsNotPackedAgain) {
  Export(0, At(11, 0), At(11, 0));
  Packet(At(11, 30));
  std::uint16_t estimate = 1;
  EXPECT_FALSE(packer_.PackForLink(1, 'Z', &packet_, &estimate));  // nothing to send
  EXPECT_EQ(estimate, 0);
  EXPECT_TRUE(Logged(Cp("ZIP für HB bereits aktuell.")));
  EXPECT_TRUE(fake_.requests().empty());
}

// The packet is rebuilt when it is older than the .par, or when it matches the .par but is older
// than the .sta. Either way a positive estimate comes back.
TEST_F(PackingTest, OlderPacketIsMadeAnew) {
  struct Case {
    DateTime par, sta;
  } cases[] = {{At(11, 40), At(11, 0)},   // older than the .par
               {At(11, 30), At(11, 40)}};  // as new as the .par, older than the .sta
  for (const Case& c : cases) {
    Export(10, c.par, c.sta);
    Packet(At(11, 30));
    std::uint16_t estimate = 1;
    packer_.PackForLink(1, 'Z', &packet_, &estimate);
    EXPECT_GT(estimate, 0);
  }
}

// An estimate of 0 means really pack. The other packer's .ARC is removed first. The run takes 5 s
// on the fake clock and yields the logged rate. The command is the pack command, the packet and
// base.*, run inside the exchange directory.
TEST_F(PackingTest, PackingRunMeasuresTheRate) {
  Export(200000, At(11, 0), At(11, 0));
  WriteFile(base_ + ".ARC", "old packet of the other packer");
  Zip(5);
  std::uint16_t estimate = 0;
  EXPECT_TRUE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_EQ(estimate, 0);
  EXPECT_FALSE(fs::exists(base_ + ".ARC"));
  EXPECT_TRUE(Logged(Cp("ZIP für HB wird angelegt.")));
  EXPECT_TRUE(Logged("PackZeitProMB := 25"));  // 91 ticks for 200,000 bytes
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].command_line, "zip -j " + base_ + ".ZIP " + base_ + ".*");
  EXPECT_EQ(fake_.requests()[0].working_dir, io_);
}

// 100 bytes of text are too few to log a rate. A zero-byte packet is reported and packed again
// even though it is newer than the export.
TEST_F(PackingTest, SmallTextGivesNoRateAndEmptyPacketIsRepacked) {
  Export(100, At(11, 0), At(11, 0));
  Packet(At(11, 30), 0);
  Zip(1);
  std::uint16_t estimate = 0;
  EXPECT_TRUE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_NE(report_.text().find(base_ + ".ZIP: 0 Bytes - wird neu gepackt"), std::string::npos);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.rfind("PackZeitProMB", 0) == 0; }),
            0);
}

// When the packer leaves no packet, the result is false with a bell line, and the export files are
// kept.
TEST_F(PackingTest, PackerThatMakesNothingIsReported) {
  Export(100, At(11, 0), At(11, 0));
  Zip(1, /*makes=*/false);
  std::uint16_t estimate = 0;
  EXPECT_FALSE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_TRUE(Logged("ZIP tut's nicht !\a\a\a"));
  EXPECT_TRUE(fs::exists(base_ + ".dat"));  // the export stays for the next attempt
}

// A date up to a minute ahead (12:01 against 12:00) is returned unchanged. A later date is
// reported; with a nonzero second argument it is clamped to now plus one minute, and with 0 it
// returns 0. A missing file gives 0.
TEST_F(PackingTest, FileDatedInTheFuture) {
  WriteFile(base_ + ".par", "");
  SetFileTime(base_ + ".par", At(12, 1));  // within a minute: fine
  EXPECT_EQ(packer_.FileDateChecked(base_ + ".par", 1), static_cast<std::int32_t>(PackDosDateTime(At(12, 1))));
  EXPECT_TRUE(report_.text().empty());

  SetFileTime(base_ + ".par", At(15, 0));
  DateTime limit = kNow;
  limit.minute = 1;
  EXPECT_EQ(packer_.FileDateChecked(base_ + ".par", 1), static_cast<std::int32_t>(PackDosDateTime(limit)));
  EXPECT_EQ(packer_.FileDateChecked(base_ + ".par", 0), 0);
  EXPECT_NE(report_.text().find(base_ + ".par: Datum in der Zukunft."), std::string::npos);
  EXPECT_EQ(packer_.FileDateChecked(base_ + ".none", 1), 0);
}

// Packet names starting with '-' get a "./" prefix, or "../" from a subdirectory. In the quoted
// member pattern, '-' and '*' are bracketed so unzip matches them literally.
TEST_F(PackingTest, CommandsQuoteNamesAndMatchOnlyThePacketMembers) {
  EXPECT_EQ(packer_.UnpackCommandLine("/io/HB--AC--.ZIP", "/io/"),
            "unzip -o -C -W HB--AC--.ZIP 'HB--AC--.*'");
  EXPECT_EQ(packer_.UnpackCommandLine("/io/-X;*.ZIP", "/io/"),
            "unzip -o -C -W './-X;*.ZIP' '[-]X;[*].*'");
  // Into a private directory inside the exchange directory.
  EXPECT_EQ(packer_.UnpackCommandLine("/io/-X;*.ZIP", "/io/Entpack-abc/"),
            "unzip -o -C -W '../-X;*.ZIP' '[-]X;[*].*'");
  // Names with spaces are quoted, and ".*" stays outside the quotes so the shell expands it.
  EXPECT_EQ(packer_.PackCommandLine("/i o/A.ZIP", "/i o/A"), "zip -j '/i o/A.ZIP' '/i o/A'.*");
}

// In the process: no command runs, the packet holds the three export files and
// passes Info-ZIP's test; the estimate follows what packing here took.
TEST_F(PackingTest, InProcessPackingMakesAPlainZipFile) {
  // Settings without commands switch the packer to packing in the process.
  packer_.Start(PackSettings{});
  Export(0, At(11, 0), At(11, 0));
  std::string text;
  // Varied numbered lines, each ending in CR, up to at least 300,000 bytes.
  for (int i = 0; text.size() < 300000; ++i) text += "Zeile " + std::to_string(i * 7919 % 1000) + "\r";
  WriteFile(base_ + ".dat", text);
  WriteFile(base_ + ".sta", std::string(16, '\x02'));
  std::uint16_t estimate = 1;
  EXPECT_TRUE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_EQ(estimate, 1);  // 25 ms per 1,000,000 bytes until measured
  estimate = 0;
  ASSERT_TRUE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(Logged(Cp("ZIP für HB wird angelegt.")));
  EXPECT_EQ(std::system(("unzip -tq " + packet_ + " >/dev/null").c_str()), 0);
  EXPECT_EQ(CommandOutput("unzip -Z1 " + packet_), "AC--HB--.dat\nAC--HB--.par\nAC--HB--.sta\n");
  EXPECT_EQ(CommandOutput("unzip -p " + packet_ + " AC--HB--.dat"), text);
  EXPECT_FALSE(packer_.Unpack(packet_, io_));  // read in the process: nothing extracted
}

TEST_F(PackingTest, InProcessFailureIsReported) {
  packer_.Start(PackSettings{});
  Export(100, At(11, 0), At(11, 0));
  // A directory at the packet's path makes the write fail. The logged line carries the packet name
  // and the system's error text.
  fs::create_directories(base_ + ".ZIP");  // the packet cannot be written
  std::uint16_t estimate = 0;
  EXPECT_FALSE(packer_.PackForLink(1, 'Z', &packet_, &estimate));
  EXPECT_TRUE(Logged("AC--HB--.ZIP: " + base_ + ".ZIP: Is a directory"));
  EXPECT_TRUE(Logged("ZIP tut's nicht !\a\a\a"));
}

// Real Info-ZIP: AC packs its export for HB, HB unpacks it and gets exactly the
// three files; members named otherwise stay in the archive.
TEST(PackingRoundTripTest, ZipAndUnzipCarryTheThreeFiles) {
  fs::path root = ScratchDir("roundtrip");
  fs::create_directories(root / "AC");
  fs::create_directories(root / "HB");
  const std::string ac = (root / "AC").string() + "/", hb = (root / "HB").string() + "/";
  FakeClock clock(DateTime{2020, 1, 1, 12, 0, 0, 0, 3});
  FakeConsole console;
  // Real processes run here, so this test needs zip and unzip installed.
  SystemProcessRunner runner;
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };
  SysopReport report(clock, sink);
  ProgramRunner exec(runner, console, sink, "");

  LinkFiles ac_files(report, sink, nullptr, nullptr);
  ac_files.AssignLinkFiles(LinkTable{1, "AC", {{2, "HB", false}}}, ac);
  Packer ac_packer(ac_files, exec, clock, report, sink, [] { return DayNumberOf(2020, 1, 1); });
  ac_packer.Start(ExternalCommands());
  ac_files.OpenExport(1);
  // 17 bytes including three above 127, which must arrive at HB unchanged.
  ac_files.dat(1).Append(std::string("Von : X\r\ntext \x84\x94\x81", 17));
  ac_files.par(1).Append(std::string(48, '\x01'));
  ac_files.CloseExport(1);
  ac_files.OpenStatus(1);
  ac_files.sta(1).Append(std::string(16, '\x02'));
  ac_files.CloseStatus(1);

  std::string packet;
  std::uint16_t estimate = 0;
  ASSERT_TRUE(ac_packer.PackForLink(1, 'Z', &packet, &estimate));
  ASSERT_TRUE(fs::exists(packet));
  // A member with another box's name must not come out at HB.
  WriteFile(ac + "XX--HB--.par", "intruder");
  ASSERT_EQ(std::system(("cd " + ac + " && zip -q -j AC--HB--.ZIP XX--HB--.par").c_str()), 0);

  fs::copy_file(packet, hb + "AC--HB--.ZIP");
  // A stale .par at HB must be overwritten by the unpack.
  WriteFile(hb + "AC--HB--.par", "older leftover");
  LinkFiles hb_files(report, sink, nullptr, nullptr);
  hb_files.AssignLinkFiles(LinkTable{2, "HB", {{1, "AC", false}}}, hb);
  Packer hb_packer(hb_files, exec, clock, report, sink, [] { return DayNumberOf(2020, 1, 1); });
  hb_packer.Start(ExternalCommands());
  EXPECT_TRUE(hb_packer.Unpack(hb + "AC--HB--.ZIP", hb));

  for (const char* ext : {".dat", ".par", ".sta"})
    EXPECT_EQ(ReadFile(hb + "AC--HB--" + ext), ReadFile(ac + "AC--HB--" + ext)) << ext;
  // The unpack pattern covers only AC--HB--.*, so the foreign member stays in the archive.
  EXPECT_FALSE(fs::exists(hb + "XX--HB--.par"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvara
