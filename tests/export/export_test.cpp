// The export of new local messages: baselines, the comparison pass, public and
// personal messages into the link files, status records, ExportMax and the
// resume, the read-status check.
#include <gtest/gtest.h>

#include "export_fixture.h"
#include "support/cp437.h"
#include "util/coding.h"

namespace tolvara::export_test {
namespace {

TEST(DistributionTest, LinesOfTheBody) {
  struct Case {
    const char* text;
    std::uint8_t dist;
  } cases[] = {
      {"VON: A\r\rHallo\r(net)\r", 3},           // last line, lower case, in parentheses
      {"VON: A\r\rLOKAL\rHallo\r", 1},           // first body line
      {"VON: A\r\r  Tolvara  \rHallo\r", 2},     // blanks around
      {"VON: A\r\rLOKAL\rText\rNET\r\r", 3},     // the last non-empty line overrides
      {"VON: A\r\rNET\rText\rGruss\r", 3},       // only the first decides
      {"VON: A\r\rHallo\rGruss\r", 0},           // neither
      {"VON: A\rNET\r", 0},                      // no body: header lines only
      {"VON: A\r\rHallo\rNET\r\x1a" "LOKAL\r", 3},  // the text ends at byte 26
      {"VON: A\r\r(NETZ)\r", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DistributionLineOf(c.text), c.dist) << c.text;
}

TEST(DistributionTest, WithoutALineTheAnsweredMessageAndTheGroupDecide) {
  ParRecord p;
  p.group_or_recipient = 2;
  const std::string plain = "VON: A\r\rHallo\r";
  EXPECT_EQ(DetermineDistribution(p, plain, std::nullopt), 3);
  p.group_or_recipient = 0;
  EXPECT_EQ(DetermineDistribution(p, plain, std::nullopt), 1);

  ParRecord d;
  d.dist_or_status = 2;
  EXPECT_EQ(DetermineDistribution(p, plain, d), 2);
  // An answered message without a distribution of its own: from the network or
  // with the reply flag it counts as 3.
  d.dist_or_status = 0;
  d.sender = -2;
  EXPECT_EQ(DetermineDistribution(p, plain, d), 3);
  d.sender = 4;
  d.reply_flag = 1;
  EXPECT_EQ(DetermineDistribution(p, plain, d), 3);
  // Still 0 with a reference: the answer stays local.
  d.reply_flag = 0;
  p.ref_id = {17, kAC};
  EXPECT_EQ(DetermineDistribution(p, plain, d), 0);
  // A line in the answer overrides everything.
  EXPECT_EQ(DetermineDistribution(p, "VON: A\r\rNET\r", d), 3);
}

using ExportTest = ExportFixture;

TEST_F(ExportTest, FirstExportCreatesTheBaselinesAndSendsNothing) {
  Post(kAreaAllg, 2, Text("Alle", "Hallo\r"));
  Post(kAreaPers, -2, Text("Karl @ FAR", "Hallo\r"));
  exporter_->ExportRun(0, 0);
  EXPECT_TRUE(Logged("MSG-ALLG.NET wird angelegt.\n"));
  EXPECT_TRUE(Logged("MSG-PERS.NET wird angelegt.\n"));
  std::size_t n = 0;
  for (std::size_t p = log_.find(Cp("Keine Veränderung")); p != std::string::npos;
       p = log_.find(Cp("Keine Veränderung"), p + 1))
    ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ReadFile(box_dir_ + "MSG-ALLG.NET"), ReadFile(box_dir_ + "MSG-ALLG.PAR"));
  EXPECT_EQ(ReadFile(box_dir_ + "MSG-PERS.NET"), ReadFile(box_dir_ + "MSG-PERS.PAR"));
  EXPECT_TRUE(Records(kAC).empty());
  EXPECT_EQ(profile_, "+Export-Export");
}

TEST_F(ExportTest, NewPublicMessagesGoToTheLinksThatCarryTheirGroup) {
  Post(kAreaAllg, 2, Text("Alle", "alt\r"));
  Baseline();
  AgeBaselines();
  const std::string t1 = Text("Alle", "Hallo Welt\r");
  const std::uint16_t n1 = Post(kAreaAllg, 2, t1, "Erste");   // net 3: AC, K2 (OFF is off)
  Post(kAreaAllg, 4, Text("Alle", "Nur oben\r"), "Zweite");   // net 4: AC
  Post(kAreaAllg, 9, Text("Alle", "Hier\r"), "Dritte");       // no net group
  Post(kAreaAllg, 6, Text("Alle", "Gross\r"), "Vierte");      // net 300: K2
  exporter_->ExportRun(0, 0);

  const std::vector<NetParRecord> ac = Records(kAC);
  ASSERT_EQ(ac.size(), 2u);
  const ParRecord h1 = Header(kAreaAllg, n1);
  EXPECT_EQ(ac[0].kind, 'A');
  EXPECT_EQ(ac[0].msg_id, h1.msg_id);
  EXPECT_EQ(ac[0].subject, "Erste");
  EXPECT_EQ(ac[0].target, 3);
  EXPECT_EQ(ac[0].distribution, 3);
  EXPECT_EQ(ac[0].text_offset, 0u);
  EXPECT_EQ(TextOf(kAC, ac[0]), t1);
  EXPECT_EQ(ac[1].subject, "Zweite");
  EXPECT_EQ(ac[1].text_offset, t1.size());
  const std::vector<NetParRecord> k2 = Records(kK2);
  ASSERT_EQ(k2.size(), 2u);
  EXPECT_EQ(k2[1].subject, "Vierte");
  EXPECT_EQ(k2[1].target, 255);  // group 300 in the word at offset 35
  EXPECT_EQ(k2[1].group_high, 300);
  EXPECT_TRUE(Records(kOFF).empty());
  EXPECT_EQ(group_bytes_[3], t1.size());

  // The distribution found is stored in the header; the copy follows the file.
  EXPECT_EQ(h1.dist_or_status, 3);
  EXPECT_EQ(ReadFile(box_dir_ + "MSG-ALLG.NET"), ReadFile(box_dir_ + "MSG-ALLG.PAR"));
  EXPECT_TRUE(Logged("COPY MSG-ALLG.PAR -> MSG-ALLG.NET\n"));
  EXPECT_TRUE(Logged("A" + std::to_string(h1.msg_id.serial) + "@HB Erste -> AC K2 \n"));
  EXPECT_EQ(exporter_->exported_public(), 3u);

  // Nothing is new the next time.
  log_.clear();
  AgeBaselines();
  exporter_->ExportRun(0, 0);
  EXPECT_EQ(Records(kAC).size(), 2u);
}

TEST_F(ExportTest, AMessageWrittenRightAfterAnExportIsNotMissed) {
  Baseline();
  // No ageing: the header file changes within the same two-second step as the
  // copy was made.
  Post(kAreaAllg, 2, Text("Alle", "schnell\r"), "Flink");
  exporter_->ExportRun(0, 0);
  ASSERT_EQ(Records(kAC).size(), 1u);
  EXPECT_EQ(Records(kAC)[0].subject, "Flink");
}

TEST_F(ExportTest, LocalMessagesStayButEnterTheCopy) {
  Baseline();
  AgeBaselines();
  const std::uint16_t n = Post(kAreaAllg, 2, Text("Alle", "Nur hier\r(Lokal)\r"));
  Post(kAreaAllg, 9, Text("Alle", "Keine Netzgruppe\r"));
  exporter_->ExportRun(0, 0);
  EXPECT_TRUE(Records(kAC).empty());
  EXPECT_TRUE(Logged("(lokal)\n"));
  EXPECT_EQ(Header(kAreaAllg, n).dist_or_status, 1);
  EXPECT_EQ(ReadFile(box_dir_ + "MSG-ALLG.NET"), ReadFile(box_dir_ + "MSG-ALLG.PAR"));
}

TEST_F(ExportTest, MessagesFromTheNetworkOrTheSystemAreNotExported) {
  Baseline();
  AgeBaselines();
  const std::uint16_t n = Post(kAreaAllg, 2, Text("Alle", "x\r"));
  Change(kAreaAllg, n, [](ParRecord& r) { r.sender = -1; });
  exporter_->ExportRun(0, 0);
  EXPECT_TRUE(Records(kAC).empty());
  EXPECT_TRUE(Logged("<SendNr:-1:" + std::to_string(Header(kAreaAllg, n).msg_id.serial) + "@HB>"));
}

TEST_F(ExportTest, ExportMaxStopsAndNamesWhereToResume) {
  Baseline();
  AgeBaselines();
  std::vector<std::uint16_t> nrs;
  for (int i = 0; i < 5; ++i) nrs.push_back(Post(kAreaAllg, 4, Text("Alle", "m\r"), "M" + std::to_string(i)));
  ExportSettings s;
  s.export_max = 2;
  exporter_->SetSettings(s);
  exporter_->ExportRun(0, 0);
  EXPECT_EQ(Records(kAC).size(), 3u);
  const std::uint16_t third = Header(kAreaAllg, nrs[2]).msg_id.serial;
  EXPECT_TRUE(Reported("Export abgebrochen: mehr als 2 Msgs!"));
  EXPECT_TRUE(Reported("  Bitte fortsetzen mit TOLVARA EXPORT?   ab AllgMsg: " +
                       std::to_string(third + 1) + "."));
  // The copy covers all five: the rest waits for the resume.
  EXPECT_EQ(ReadFile(box_dir_ + "MSG-ALLG.NET"), ReadFile(box_dir_ + "MSG-ALLG.PAR"));

  // EXPORT? from the fourth: JetztAlle, the fourth and fifth go out.
  exporter_->SetSettings(ExportSettings{});
  log_.clear();
  exporter_->ExportRun(static_cast<std::uint16_t>(third + 1), 0);
  EXPECT_TRUE(Logged(">>> JetztAlle\n"));
  const std::vector<NetParRecord> ac = Records(kAC);
  ASSERT_EQ(ac.size(), 5u);
  EXPECT_EQ(ac[3].subject, "M3");
  EXPECT_EQ(ac[4].subject, "M4");
}

TEST_F(ExportTest, ResumeIgnoresMessagesOlderThanAWeek) {
  const std::uint16_t n = Post(kAreaAllg, 4, Text("Alle", "alt\r"), "Alt", 0, kToday - 8);
  const std::uint16_t m = Post(kAreaAllg, 4, Text("Alle", "neu\r"), "Neu", 0, kToday - 7);
  Baseline();
  exporter_->ExportRun(Header(kAreaAllg, n).msg_id.serial, 0);
  EXPECT_FALSE(Logged("JetztAlle"));
  EXPECT_TRUE(Records(kAC).empty());
  exporter_->ExportRun(Header(kAreaAllg, m).msg_id.serial, 0);
  EXPECT_TRUE(Logged("JetztAlle"));
  ASSERT_EQ(Records(kAC).size(), 1u);
  EXPECT_EQ(Records(kAC)[0].subject, "Neu");
}

TEST_F(ExportTest, AnAnswerTakesTheDistributionOfTheAnsweredMessage) {
  const std::uint16_t d = Post(kAreaAllg, 4, Text("Alle", "Frage\r"), "Frage");
  Change(kAreaAllg, d, [](ParRecord& r) { r.dist_or_status = 2; });
  Baseline();
  AgeBaselines();
  Post(kAreaAllg, 4, Text("Alle", "Antwort\r"), "Antwort", d);
  Post(kAreaAllg, 4, Text("Alle", "Danach\r"), "Danach");
  exporter_->ExportRun(0, 0);
  const std::vector<NetParRecord> ac = Records(kAC);
  ASSERT_EQ(ac.size(), 2u) << log_;
  EXPECT_EQ(ac[0].subject, "Antwort");
  EXPECT_EQ(ac[0].distribution, 2);
  EXPECT_EQ(ac[0].ref_id, Header(kAreaAllg, d).msg_id);
  // Reading the answered message did not lose the place in the pass.
  EXPECT_EQ(ac[1].subject, "Danach");
}

TEST_F(ExportTest, PersonalMailGoesTowardsItsBoxAndIsMarkedSent) {
  Baseline();
  AgeBaselines();
  const std::string t = Text("Karl Weber @ FAR", "Hallo Karl\r");
  const std::uint16_t n = Post(kAreaPers, -2, t, "Privat");
  const std::uint16_t lost = Post(kAreaPers, -2, Text("Ida @ NIRGENDS", "x\r"));
  const std::uint16_t off = Post(kAreaPers, -2, Text("Ole @ OFF", "x\r"));
  exporter_->ExportRun(0, 0);

  const std::vector<NetParRecord> ac = Records(kAC);
  ASSERT_EQ(ac.size(), 1u);
  EXPECT_EQ(ac[0].kind, 'P');
  EXPECT_EQ(ac[0].target, kFAR);
  EXPECT_EQ(ac[0].subject, "Privat");
  EXPECT_EQ(TextOf(kAC, ac[0]), t);
  const ParRecord h = Header(kAreaPers, n);
  EXPECT_EQ(h.dist_or_status, 'M');
  EXPECT_EQ(h.status_day, kToday);
  EXPECT_EQ(h.status_time, kNow);
  EXPECT_TRUE(Logged("Von: Eva Kuhn an: Karl Weber @ FAR -> AC \n"));
  // Unroutable: reported, left unmarked.
  EXPECT_EQ(Header(kAreaPers, lost).dist_or_status, 'N');
  EXPECT_TRUE(Logged("keine Verbindung zu Adressat-Box!\n"));
  // Routed to a switched-off link: held in its export files until the link is
  // on again, marked sent like any other.
  const std::vector<NetParRecord> held = Records(kOFF);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].msg_id, Header(kAreaPers, off).msg_id);
  EXPECT_EQ(Header(kAreaPers, off).dist_or_status, 'M');
  // (Opening the switched-off link's files is announced on the way.)
  EXPECT_TRUE(Logged("Von: Eva Kuhn an: Ole @ OFF -> ")) << log_;
  EXPECT_TRUE(Logged("OFF (Link abgeschaltet, wartet)\n")) << log_;
  // Both are told to the sysop.
  EXPECT_EQ(sysop_,
            (std::vector<std::string>{"PM an Ida @ NIRGENDS: NICHT zustellbar!",
                                      "PM an Ole @ OFF: Link zu OFF abgeschaltet, Msg wartet dort."}));
  EXPECT_NE(std::find(counts_.begin(), counts_.end(), "P5>5:" + std::to_string(t.size())),
            counts_.end());
  EXPECT_NE(std::find(counts_.begin(), counts_.end(), "P5>1:" + std::to_string(t.size())),
            counts_.end());
}

TEST_F(ExportTest, OnlyMailWrittenHereForElsewhereLeaves) {
  Baseline();
  AgeBaselines();
  const std::string far = Text("Karl Weber @ FAR", "x\r");
  Post(kAreaPers, 4, far);                    // for a local user, whatever its "AN" line says
  Post(kAreaPers, -1, Text("Sysop", "x\r"));  // the sysop report
  const std::uint16_t received = Post(kAreaPers, -2, far);
  Change(kAreaPers, received, [](ParRecord& r) {
    r.sender = -2;
    r.msg_id = {4711, kFAR};  // came from FAR and stayed here
  });
  exporter_->ExportRun(0, 0);
  EXPECT_TRUE(Records(kAC).empty());
  EXPECT_EQ(log_.find("keine Verbindung"), std::string::npos) << log_;
  EXPECT_TRUE(sysop_.empty());
}

TEST_F(ExportTest, ReadStatusTravelsBackToTheWritersBox) {
  // A personal message that came from FAR, and one that arrives later.
  const std::uint16_t n = Post(kAreaPers, 3, Text("Eva", "x\r"));
  Change(kAreaPers, n, [](ParRecord& r) {
    r.sender = -2;
    r.msg_id = {4711, kFAR};
  });
  Baseline();
  AgeBaselines();
  Change(kAreaPers, n, [](ParRecord& r) {
    r.dist_or_status = 'G';
    r.status_day = kToday;
    r.status_time = 615;
  });
  const std::uint16_t m = Post(kAreaPers, 3, Text("Eva", "y\r"));
  Change(kAreaPers, m, [](ParRecord& r) {
    r.sender = -2;
    r.msg_id = {815, kFAR};
    r.status_day = kToday;
    r.status_time = 620;
  });
  exporter_->ExportRun(0, 0);

  const std::string sta = Packet(kAC, "sta");
  ASSERT_EQ(sta.size(), 32u);
  // 'P', MsgId 4711@12, destination 12, 'G', day 14684, minute 615, six zero bytes.
  const std::string expect1("P\x67\x12\x0c\x0cG\x5c\x39\x67\x02\0\0\0\0\0\0", 16);
  EXPECT_EQ(sta.substr(0, 16), expect1);
  StatusRecord second;
  ASSERT_TRUE(StatusRecord::Decode(
      std::span(reinterpret_cast<const std::uint8_t*>(sta.data()) + 16, 16), &second));
  EXPECT_EQ(second.msg_id, (MsgId{815, kFAR}));
  EXPECT_EQ(second.status, 'A');  // newly arrived: 'N' is sent as 'A'
  EXPECT_EQ(Header(kAreaPers, n).changed, 0);
  EXPECT_TRUE(Logged("S4711@FAR = G 15.03.18 10:15\n"));
}

TEST_F(ExportTest, ReadStatusForASwitchedOffLinkWaitsInItsStatusFile) {
  const std::uint16_t n = Post(kAreaPers, 3, Text("Eva", "x\r"));
  Change(kAreaPers, n, [](ParRecord& r) {
    r.sender = -2;
    r.msg_id = {4711, kOFF};
  });
  Baseline();
  AgeBaselines();
  Change(kAreaPers, n, [](ParRecord& r) {
    r.dist_or_status = 'G';
    r.changed = 1;
  });
  exporter_->ExportRun(0, 0);
  StatusRecord held;
  const std::string sta = Packet(kOFF, "sta");
  ASSERT_EQ(sta.size(), 16u);
  ASSERT_TRUE(StatusRecord::Decode(std::span(reinterpret_cast<const std::uint8_t*>(sta.data()), 16),
                                   &held));
  EXPECT_EQ(held.msg_id, (MsgId{4711, kOFF}));
  EXPECT_EQ(held.status, 'G');
  EXPECT_EQ(Header(kAreaPers, n).changed, 0);
}

TEST_F(ExportTest, AppendingToPacketsSetsOffsetsAndHoldsForSwitchedOffLinks) {
  NetParRecord r;
  r.kind = 'F';
  r.subject = "X.GRP";
  exporter_->AppendToPacket(kAC, kK2, r, "abc");
  exporter_->AppendToPacket(kAC, kK2, r, "defg");
  exporter_->AppendToPacket(kAC, kOFF, r, "zzz");
  files_->CloseAllLinkFiles();
  const std::vector<NetParRecord> k2 = Records(kK2);
  ASSERT_EQ(k2.size(), 2u);
  EXPECT_EQ(k2[1].text_offset, 3u);
  EXPECT_EQ(k2[1].text_length, 4);
  EXPECT_EQ(Packet(kK2, "dat"), "abcdefg");
  // A switched-off link's files keep what is routed to it.
  EXPECT_EQ(Packet(kOFF, "dat"), "zzz");
  EXPECT_TRUE(counts_.empty()) << "file records are not counted";
  EXPECT_EQ(files_->use_count(2), 2);
}

TEST_F(ExportTest, ReadStatusCheckReportsBetweenTheBounds) {
  struct Case {
    int hours_ago;
    bool reported;
  } cases[] = {{80, true}, {72, false}, {120, false}, {73, true}, {119, true}, {10, false}};
  for (const Case& c : cases) {
    const std::uint16_t n = Post(kAreaPers, -2, Text("Karl @ FAR", "x\r"));
    // hours = (today - day) * 24 + (now - time) div 60
    int day = kToday - c.hours_ago / 24;
    int time = kNow - (c.hours_ago % 24) * 60;
    if (time < 0) {
      day -= 1;
      time += 24 * 60;
    }
    Change(kAreaPers, n, [&](ParRecord& r) {
      r.dist_or_status = 'M';
      r.status_day = static_cast<std::uint16_t>(day);
      r.status_time = static_cast<std::uint16_t>(time);
    });
  }
  exporter_->ReadStatusCheck();
  EXPECT_TRUE(Logged(Cp("Lesestatus-Check für persönliche Mitteilungen")));
  ASSERT_EQ(sysop_.size(), 3u);
  EXPECT_EQ(sysop_[0], "P1@HB -> FAR nicht angekommen(?) seit 80 Stunden.");
  EXPECT_EQ(sysop_[1], "P4@HB -> FAR nicht angekommen(?) seit 73 Stunden.");
  EXPECT_EQ(sysop_[2], "P5@HB -> FAR nicht angekommen(?) seit 119 Stunden.");
}

}  // namespace
}  // namespace tolvara::export_test
