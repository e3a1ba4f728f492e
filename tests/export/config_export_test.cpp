// The export of configuration files: .CNF to .EXP, BOX-GRP records, TL-TIM.DAT
// to the uplink and NET-GRP.DAT records with the access value and the weekday.
#include <gtest/gtest.h>

#include "export_fixture.h"
#include "support/cp437.h"
#include "util/coding.h"

namespace tolvara::export_test {
namespace {

// Comments after ';' and trailing blanks are cut, empty, blank and comment-only lines are dropped,
// and each kept line ends with CR LF.
TEST(MakeExpTextTest, CommentsEmptyLinesAndMaskedGateways) {
  const std::string cnf =
      "; nur ein Kommentar\n"
      "Name := 'HB'   ; Kommentar\r\n"
      "\n"
      "   \n"
      "G:12 XNET ; Gateway\n"
      "g:7 FIDO\n"
      "G:13\n"
      "G:14   \n"
      "Tel := 0421   \n";
  std::vector<std::string> asked;
  // Called for each "G:" or "g:" line that names a gateway; returning true drops that line.
  auto masked = [&](std::string_view g) {
    asked.emplace_back(g);
    return g != "FIDO";  // MaskGateFIDO := FALSE
  };
  EXPECT_EQ(MakeExpText(cnf, masked),
            "Name := 'HB'\r\n"
            "g:7 FIDO\r\n"
            "G:13\r\n"
            "G:14\r\n"
            "Tel := 0421\r\n");
  // Lines like "G:13" without a name are kept without asking.
  EXPECT_EQ(asked, (std::vector<std::string>{"XNET", "FIDO"}));
  // A line is read up to 255 characters.
  const std::string long_line = std::string(300, 'x') + "\n";
  // 300 characters are cut to 255 before the CR LF is added.
  EXPECT_EQ(MakeExpText(long_line, masked), std::string(255, 'x') + "\r\n");
}

TEST(NetGrpAccessValueTest, OneValuePerBoxAndNeverTheDefault) {
  // 1 gives 1001 and 255 gives 1255; the loop checks that every box number 0..255 gives a nonzero
  // value.
  EXPECT_EQ(NetGrpAccessValue(1), 1001);
  EXPECT_EQ(NetGrpAccessValue(255), 1255);
  for (int b = 0; b < 256; ++b) EXPECT_NE(NetGrpAccessValue(static_cast<std::uint8_t>(b)), 0);
}

// Wires a ConfigExporter to the fixture's network, delivery and services; packets go to capture_,
// and the closures read booleans_ and timetable_ at call time, so tests can change them after
// construction.
class ConfigExportTest : public ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    delivery_->set_packets(capture_);
    ConfigExportContext c;
    c.net = &net_;
    c.delivery = delivery_.get();
    c.services = &services_;
    c.tolvara_path = box_dir_;
    c.box_conf_path = conf_dir_;
    // A 64-byte group record holding the box number in its last byte, with group 3 set.
    c.box_grp_read = [](int box) {
      BoxGrpBytes r{};
      r[63] = static_cast<std::uint8_t>(box);
      BoxGrpSet(&r, 3);
      return r;
    };
    // A file's packed DOS date-time, or 0 when it cannot be read.
    c.file_date_checked = [](const std::string& f, std::uint16_t) {
      std::uint32_t packed = 0;
      return FileDosDateTime(f, &packed) ? static_cast<std::int32_t>(packed) : 0;
    };
    c.read_boolean = [this](std::string_view key, bool def) {
      auto it = booleans_.find(std::string(key));
      return it == booleans_.end() ? def : it->second;
    };
    c.timetable = [this] { return timetable_; };
    cfg_ = std::make_unique<ConfigExporter>(c);
  }
  void TearDown() override {
    // The exporter is destroyed before the base fixture's teardown runs.
    cfg_.reset();
    ExportFixture::TearDown();
  }
  static std::int32_t Packed(int year, int month, int day, int hour, int minute) {
    DateTime t{year, month, day, hour, minute, 0, 0, 0};
    return static_cast<std::int32_t>(PackDosDateTime(t));
  }
  // mktime reads the fields as local time (tm_isdst -1 lets it decide on summer time); the file
  // clock may use a different epoch than system_clock, so the wanted time is applied as an offset
  // from "now" on each clock.
  static void SetTime(const std::string& path, int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    const auto now_sys = std::chrono::system_clock::now();
    const auto now_file = fs::file_time_type::clock::now();
    fs::last_write_time(path, now_file + (std::chrono::system_clock::from_time_t(when) - now_sys));
  }
  // A NET-GRP.DAT of `count` records; record n named "Gruppe<n>", changed on
  // day `day` at minute `minute`.
  void WriteNetGrp(int count, std::uint16_t day, std::uint16_t minute) {
    std::string data;
    for (int n = 0; n < count; ++n) {
      NetGrpRecord r;
      // Record 2 gets an empty name; the tests show such records are never sent.
      r.name = n == 2 ? "" : "Gruppe" + std::to_string(n);
      r.change_day = day;
      r.change_minute = minute;
      const NetGrpBytes b = EncodeNetGrpRecord(r);
      data.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    WriteFile(box_dir_ + "NET-GRP.DAT", data);
  }
  // The text of the last record of that name.
  std::string Last(std::string_view name) const {
    // Keeps the text of the last matching append; an empty string if there is none.
    std::string t;
    for (const auto& a : capture_.appended)
      if (a.record.subject == name) t = a.text;
    return t;
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& a : capture_.appended) {
      // One "subject>box" entry per append; consecutive duplicates collapse into one.
      const std::string s = a.record.subject + ">" + net_.boxes[a.to].name;
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  std::map<std::string, bool> booleans_;
  std::optional<TimetableRecord> timetable_;
  std::unique_ptr<ConfigExporter> cfg_;
};

TEST_F(ConfigExportTest, FileRecordsGoToEveryLinkButSwitchedOffAndNoExpTo) {
  const std::uint8_t data[] = {1, 2, 3};
  // The file goes to AC and K2 only: OFF is switched off and NOEXP is in NoExpTo; the record keeps
  // the given target 1 and the raw bytes as its text.
  cfg_->SendFile(data, "X.GRP", 1);
  ASSERT_EQ(capture_.appended.size(), 2u);
  EXPECT_EQ(capture_.Targets("X.GRP"), (std::vector<std::uint8_t>{kAC, kK2}));
  const NetParRecord& r = capture_.appended[0].record;
  EXPECT_EQ(r.kind, 'F');
  EXPECT_EQ(r.msg_id, (MsgId{kToday, kHB}));
  EXPECT_EQ(r.target, 1);
  EXPECT_EQ(r.text_length, 3);
  EXPECT_EQ(capture_.appended[0].text, std::string("\1\2\3"));
  capture_.appended.clear();
  // TL-TIM.DAT goes to the uplink AC alone.
  cfg_->SendFile(data, "TL-TIM.DAT", 0);
  EXPECT_EQ(capture_.Targets("TL-TIM.DAT"), (std::vector<std::uint8_t>{kAC}));
  EXPECT_EQ(capture_.appended[0].record.target, 0);
}

TEST_F(ConfigExportTest, BoxGroupRecordAlwaysExpWhenTheCnfChanged) {
  WriteFile(conf_dir_ + "HB.CNF", "Name := 'HB' ; x\nG:12 XNET\n");
  SetTime(conf_dir_ + "HB.CNF", 2018, 3, 14, 12);
  // The .CNF is dated 12:00; the last export is set one hour before or one hour after it.
  const std::int32_t before = Packed(2018, 3, 14, 11, 0);
  const std::int32_t after = Packed(2018, 3, 14, 13, 0);

  // The switched-off downlink OFF counts as part of this box: its record too.
  cfg_->ExportConfigFiles(after);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"HB.GRP>AC", "HB.GRP>K2", "OFF.GRP>AC", "OFF.GRP>K2"}));
  ASSERT_EQ(capture_.appended[0].text.size(), 64u);
  EXPECT_EQ(capture_.appended[0].text[63], static_cast<char>(kHB));
  EXPECT_FALSE(fs::exists(conf_dir_ + "HB.EXP"));
  EXPECT_TRUE(Logged(Cp("Export BOX-GRP für HB -> \n")));

  capture_.appended.clear();
  // With the last export before the .CNF, the .EXP is made from the stripped .CNF and sent after
  // HB.GRP.
  cfg_->ExportConfigFiles(before);
  EXPECT_TRUE(Logged(Cp(".EXP älter als .CNF, bzw. nicht da! .EXP wird angelegt.\n")));
  EXPECT_EQ(ReadFile(conf_dir_ + "HB.EXP"), "Name := 'HB'\r\n");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"HB.GRP>AC", "HB.GRP>K2", "HB.EXP>AC", "HB.EXP>K2",
                                              "OFF.GRP>AC", "OFF.GRP>K2"}));
  EXPECT_EQ(Last("HB.EXP"), "Name := 'HB'\r\n");
  EXPECT_TRUE(Logged("Net-Config " + conf_dir_ + "HB.EXP wird als Msg exportiert -> "));

  // A current .EXP is sent as it is, not made again.
  capture_.appended.clear();
  log_.clear();
  // A newly written .EXP is newer than the .CNF, so it is sent unchanged and not made again.
  WriteFile(conf_dir_ + "HB.EXP", "Eigenes\r\n");
  cfg_->ExportConfigFiles(before);
  EXPECT_FALSE(Logged(".EXP wird angelegt"));
  EXPECT_EQ(Last("HB.EXP"), "Eigenes\r\n");
}

TEST_F(ConfigExportTest, MissingCnfIsReportedAndTheGroupRecordStillSent) {
  // With no .CNF files both are reported as error #2, and the group records still go out.
  cfg_->ExportConfigFiles(0);
  EXPECT_TRUE(Reported("Fehler #2: " + conf_dir_ + "HB.CNF"));
  EXPECT_TRUE(Reported("Fehler #2: " + conf_dir_ + "OFF.CNF"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"HB.GRP>AC", "HB.GRP>K2", "OFF.GRP>AC", "OFF.GRP>K2"}));
}

TEST_F(ConfigExportTest, ExportFileSizeLimit) {
  // 16383 bytes are sent; 16384 are refused as too long; a missing file is reported as not found.
  WriteFile(conf_dir_ + "A.EXP", std::string(16383, 'a'));
  WriteFile(conf_dir_ + "B.EXP", std::string(16384, 'b'));
  cfg_->ExportFile(conf_dir_ + "A.EXP");
  EXPECT_EQ(capture_.Targets("A.EXP").size(), 2u);
  EXPECT_EQ(capture_.appended[0].record.text_length, 16383);
  cfg_->ExportFile(conf_dir_ + "B.EXP");
  EXPECT_TRUE(capture_.Targets("B.EXP").empty());
  EXPECT_TRUE(Reported("ExportFile " + conf_dir_ + "B.EXP zu lang."));
  cfg_->ExportFile(conf_dir_ + "C.EXP");
  EXPECT_TRUE(Reported("ExportFile " + conf_dir_ + "C.EXP nicht gefunden."));
}

TEST_F(ConfigExportTest, TimetableGoesToTheUplinkInTheNightRunOnly) {
  TimetableRecord t;
  t.box = kHB;
  t.day = kToday;
  t.bytes[0] = kHB;
  timetable_ = t;
  // Outside the night run the timetable is not sent; once it is set, it goes only to AC and is
  // logged with today's date.
  cfg_->ExportConfigFiles(0);
  EXPECT_TRUE(capture_.Targets("TL-TIM.DAT").empty());
  cfg_->set_night_run(true);
  cfg_->ExportConfigFiles(0);
  EXPECT_EQ(capture_.Targets("TL-TIM.DAT"), (std::vector<std::uint8_t>{kAC}));
  EXPECT_TRUE(Logged("Export TL-TIM.DAT 15.03.18\n"));
  // A record of another box (not tonight's own) is not sent.
  capture_.appended.clear();
  timetable_->box = kK2;
  cfg_->ExportConfigFiles(0);
  EXPECT_TRUE(capture_.Targets("TL-TIM.DAT").empty());
}

TEST_F(ConfigExportTest, NetGroupRecordsOnlyWithTheAccessValue) {
  // Last export 14.03.18 12:00 (day 14683, minute 720).
  const std::int32_t last = Packed(2018, 3, 14, 12, 0);
  WriteNetGrp(10, 14683, 720);  // unchanged since
  auto groups = [this] {
    std::vector<std::string> out;
    for (const std::string& s : Sent())
      if (s.starts_with("NETGRP.") && s.ends_with(">AC")) out.push_back(s.substr(0, s.size() - 3));
    return out;
  };

  ConfigExportSettings s;
  s.net_grp_export = 1;  // not this box's value
  cfg_->SetSettings(s);
  // Minute 721 is after the last export, yet nothing goes out because the setting is not HB's
  // access value.
  WriteNetGrp(10, 14683, 721);
  cfg_->ExportConfigFiles(last);
  EXPECT_TRUE(groups().empty());

  // The maintaining box: every record changed after the last export.
  s.net_grp_export = NetGrpAccessValue(kHB);
  cfg_->SetSettings(s);
  capture_.appended.clear();
  // Every changed record goes to AC except record 2, whose name is empty.
  cfg_->ExportConfigFiles(last);
  EXPECT_EQ(groups(), (std::vector<std::string>{"NETGRP.0", "NETGRP.1", "NETGRP.3", "NETGRP.4",
                                                "NETGRP.5", "NETGRP.6", "NETGRP.7", "NETGRP.8",
                                                "NETGRP.9"}));
  EXPECT_TRUE(Logged("Export   0 Gruppe0 -> \n"));
  // The encoded record is 256 bytes, with the name at offset 183.
  EXPECT_EQ(Last("NETGRP.0").size(), 256u);
  EXPECT_EQ(Last("NETGRP.0").substr(183, 7), "Gruppe0");

  // Unchanged records: none by day, and in the night run those of today's slot
  // (day 14684 mod 7 = 5: records 5 and 12 would be due; the file has 0..9).
  WriteNetGrp(10, 14683, 720);
  capture_.appended.clear();
  cfg_->ExportConfigFiles(last);
  EXPECT_TRUE(groups().empty());
  s.night_run = true;
  cfg_->SetSettings(s);
  cfg_->ExportConfigFiles(last);
  EXPECT_EQ(groups(), (std::vector<std::string>{"NETGRP.5"}));

  // A record changed on a later day goes out whatever its minute.
  WriteNetGrp(4, 14684, 0);
  capture_.appended.clear();
  s.night_run = false;
  cfg_->SetSettings(s);
  cfg_->ExportConfigFiles(last);
  // Day 14684 is after the last export's day, so minute 0 counts as changed; of records 0 to 3,
  // record 2 is skipped for its empty name.
  EXPECT_EQ(groups(), (std::vector<std::string>{"NETGRP.0", "NETGRP.1", "NETGRP.3"}));
}

}  // namespace
}  // namespace tolvara::export_test
