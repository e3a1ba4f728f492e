// The readable printouts of the statistics files, including damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log/statistics.h"
#include "log/statistics_print.h"
#include "log/statistics_records.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "util/coding.h"

namespace tolvara {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// True when any line of the printout equals `line` exactly, wherever it stands, so the checks do
// not depend on line order or on the count of lines.
bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The kind comes from the file name alone: any directory part before '/' or '\\' is ignored and
// the case of the letters does not matter, but the name must end in the .DAT name itself, so a
// suffix after it gives kUnknown. In the version text the second byte is printed with two digits,
// so 5 becomes "05".
TEST(StatsPrint, KindFollowsTheFileName) {
  EXPECT_EQ(StatsFileKindOf("TL-MSG.DAT"), StatsFileKind::kMessages);
  EXPECT_EQ(StatsFileKindOf("/box/net/tl-gru.dat"), StatsFileKind::kGroups);
  EXPECT_EQ(StatsFileKindOf("NET\\Tl-Tim.Dat"), StatsFileKind::kNight);
  EXPECT_EQ(StatsFileKindOf("TL-MSG.DAT.bak"), StatsFileKind::kUnknown);
  EXPECT_EQ(VersionBytesText(std::string("\x02\x3C", 2)), "2.60");
  EXPECT_EQ(VersionBytesText(std::string("\x02\x05", 2)), "2.05");
}

// Trace: the file holds a length word, one record of the current 2759-byte layout, and then a
// length word of 2776 with only two bytes after it. That second entry starts at 2 + 2759 = 2761,
// so the damage is reported there. Printing stops at the damage and the count is 1. A length of
// 2760 or more is taken as damage, since 2759 is the largest layout.
TEST(StatsPrint, MessageFileShowsEachEntryAndStopsAtDamage) {
  const std::uint16_t day = DayNumberOf(2026, 3, 14);
  MessageStatsRecord r;
  r.day = day;
  r.link_count = 1;
  r.link_boxes[0] = "7";
  r.link_boxes[1] = "3";
  r.cell(kAreaPersonal, 1, 0) = {2, 300};
  auto rec = EncodeMessageStats(r);
  Bytes file = {0xC7, 0x0A};  // 2759
  file.insert(file.end(), rec.begin(), rec.end());
  file.insert(file.end(), {0xD8, 0x0A, 0, 0});  // 2776: damaged
  // The name lookup gives "" for every box but 3, so only the slot holding "3" gets "(HB)" added.
  Lines out = PrintMessageStatsFile(file, [](std::uint8_t b) { return b == 3 ? "HB" : ""; });
  EXPECT_TRUE(Has(out, "Eintrag 1: 14.03.26 (Tag " + std::to_string(day) + "), 1 Links"));
  EXPECT_TRUE(Has(out, "  Boxen: 0=7 1=3(HB)"));
  EXPECT_TRUE(Has(out, "  " + Cp("Persönliche Mitteilungen [Bytes]")));
  EXPECT_TRUE(Has(out, "  HB     |    300      0 |      0"));  // 300 bytes went to link 0
  EXPECT_TRUE(Has(out, "  -------+---------------+-------"));
  EXPECT_FALSE(Has(out, "  Allgemeine Mitteilungen [Anzahl]"));  // empty block left out
  EXPECT_TRUE(Has(out, Cp("TL-MSG.DAT defekt ab Byte 2761: Länge 2760 oder mehr")));
  EXPECT_EQ(out.back(), Cp("1 Einträge"));
}

// A group file is a sequence of fixed-size records. The one extra zero byte is too short to be a
// record, so it is reported as a cut-off tail and not as a record. In the night record the run
// start is 3 * 3600 + 15 * 60 + 7 = 11707 seconds, printed as 03:15:07. Events that were never set
// print "-".
TEST(StatsPrint, GroupAndNightFilesShowTheirRecords) {
  const std::uint16_t day = DayNumberOf(2026, 1, 2);
  GroupStatsRecord g;
  g.day = day;
  g.groups[12] = {3, 4500};
  auto gb = EncodeGroupStats(g);
  Bytes gfile(gb.begin(), gb.end());
  gfile.push_back(0);  // a cut-off tail
  Lines gout = PrintGroupStatsFile(gfile);
  EXPECT_TRUE(Has(gout, "02.01.26 (Tag " + std::to_string(day) + "): 3 Mitteilungen, 4500 Bytes"));
  EXPECT_TRUE(Has(gout, "  Netzgruppe  12:      3 Mitteilungen,       4500 Bytes"));
  EXPECT_TRUE(Has(gout, "1 Bytes Rest am Ende (abgeschnittener Satz)"));

  NightStatsRecord n;
  n.box = 5;
  n.uplink_box = 3;
  n.day = day;
  n.version = std::string("\x02\x3C", 2);
  n.set_time(NightEvent::kRunStart, 3 * 3600 + 15 * 60 + 7);
  n.uplink_blocks = 12;
  n.uplink_cps = 2400;
  auto nb = EncodeNightStats(n);
  Lines nout = PrintNightStatsFile(Bytes(nb.begin(), nb.end()),
                                   [](std::uint8_t b) { return b == 5 ? "AC" : ""; });
  EXPECT_TRUE(Has(nout, "Box 5 (AC), 02.01.26 (Tag " + std::to_string(day) +
                            "), Uplink 3, Version 2.60"));
  EXPECT_TRUE(Has(nout, "  Start Nachtlauf          03:15:07"));
  EXPECT_TRUE(Has(nout, "  Ende Phase 4             -"));
  EXPECT_TRUE(Has(nout, "  Vom Uplink empfangen     12 Blocks, 2400 cps"));
  EXPECT_EQ(nout.back(), Cp("1 Sätze"));
}

// Random bytes, with length words planted near the limits, through every reader:
// nothing may read past the data (run under the sanitizers to see it).
TEST(StatsPrint, ArbitraryBytesNeverReadPastTheData) {
  // The seed is fixed, so a round that fails runs the same way every time.
  std::mt19937 rng(4711);
  for (int round = 0; round < 300; ++round) {
    Bytes data(rng() % 9000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Length words are written at random positions 1 to 3000 bytes apart. Their values sit at the
    // extremes (0, 0xFFFF), around the 2759-byte layout (2758 to 2760) and at 55, where the cells
    // of a message record begin.
    for (std::size_t p = 0; p + 1 < data.size(); p += 1 + rng() % 3000) {
      static const std::uint16_t lens[] = {0, 1, 2, 55, 2758, 2759, 2760, 0xFFFF};
      EncodeFixed16(data.data() + p, lens[rng() % 8]);
    }
    for (StatsFileKind k : {StatsFileKind::kMessages, StatsFileKind::kGroups, StatsFileKind::kNight})
      EXPECT_FALSE(PrintStatsFile(k, data).empty());
    // Only the bounds are checked here: the plan may drop bytes but never grow the data. Its
    // content is not checked.
    MessageShrinkPlan plan = PlanMessageShrink(data, 17000, 45);
    EXPECT_LE(plan.new_content.size(), data.size());
    // The result is not used. The call only has to finish without reading outside `data`.
    PlanNightShrink(data, 17000, 90);
  }
}

}  // namespace
}  // namespace tolvara
