// Clock comparison and setting between two boxes whose clocks disagree, in
// virtual time. The clock is never set for real: SimClock records settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>

#include "common/param_name.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "wire/station.h"

namespace tolvara {
namespace {

// Every test time falls on 2026-05; only the day varies, and it defaults to the 4th.
DateTime At(int hour, int minute, int second, int day = 4) {
  return DateTime{2026, 5, day, hour, minute, second, 0, 0};
}

// 21:00:00 shifted by `seconds` (may be negative).
DateTime Shifted(int seconds) {
  // The value stays positive and below one day for the shifts used here (up to ±400 s). For
  // example, Shifted(-90) gives 75510 s, which is 20:58:30.
  int s = 21 * 3600 + seconds;
  return At(s / 3600, s / 60 % 60, s % 60);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Two Stations share one SimWorld and SimWire. Make builds them with test-specific start times,
// and Exchange drives one clock exchange on both sides through RunBoth. Only AC gets hooks, so the
// recorded hang-ups, night-time changes and stored settings are AC's alone.
class ClockSyncTest : public ::testing::Test {
 protected:
  // AC is the caller, HB the called side.
  void Make(DateTime ac_start, DateTime hb_start, bool ac_radio, bool hb_radio,
            ClockSyncSettings base = {}) {
    ac_ = std::make_unique<Station>(world_, wire_, 0, kAC, ac_start);
    hb_ = std::make_unique<Station>(world_, wire_, 1, kHB, hb_start);
    // Both sides get the test's base settings (set mode, record file, limit) and differ only in
    // funkuhr. The last two Start arguments are a stored setting's day and minute (see
    // StartTakesARecentSettingAsExact); 0, 0 lies far before the test date.
    ClockSyncSettings s = base;
    s.funkuhr = ac_radio;
    ac_->sync.Start(s, 0, 0);
    s.funkuhr = hb_radio;
    hb_->sync.Start(s, 0, 0);
    ClockSyncHooks hooks;
    hooks.hang_up = [this] { ++hang_ups_; };
    // The lambda reads night_run_ each time it is called, so a test can set the flag before
    // Exchange.
    hooks.night_run = [this] { return night_run_; };
    hooks.lower_night_times = [this](std::int32_t d) { lowered_.push_back(d); };
    hooks.store_clock_setting = [this](std::uint16_t day, std::uint16_t minute) {
      stored_.push_back({day, minute});
    };
    ac_->sync.SetHooks(hooks);
  }
  // One exchange; AC then applies the rules after `transfer_ms` of transfer.
  void Exchange(std::uint32_t transfer_ms = 0) {
    // Only AC applies the rules. It first waits transfer_ms on its own clock, so the peer time it
    // acts on is that much older; HB only takes part in the exchange.
    RunBoth(
        world_,
        [&] {
          ac_ok_ = ac_->sync.ExchangeClocks(kHB, Side::kCaller);
          ac_->clock.SleepMs(transfer_ms);
          ac_->sync.SetClockFromPeer();
        },
        [&] { hb_ok_ = hb_->sync.ExchangeClocks(kAC, Side::kCalled); });
  }
  std::int32_t Second(Station& s) { return SecondOfDay(s.clock); }

  // Declaration order matters here. The stations hold references to world_ and wire_, and members
  // are destroyed in reverse order, so the stations go first.
  SimWorld world_;
  SimWire wire_;
  // These are held by pointer because the fixture is constructed before a test knows its start
  // times.
  std::unique_ptr<Station> ac_, hb_;
  bool ac_ok_ = false, hb_ok_ = false;
  int hang_ups_ = 0;
  bool night_run_ = false;
  std::vector<std::int32_t> lowered_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> stored_;
};

TEST_F(ClockSyncTest, ClockBlockDayOfTheFixture) {
  // This makes 04.05.26, the date the stations run on, day 17656, the day the stored settings
  // below expect.
  EXPECT_EQ(DayNumberOf(2026, 5, 3), 17655);  // the control-block fixture's day
}

// ac_ahead is how many seconds AC runs ahead of HB; a negative value means behind. urgent says
// whether "Bitte UNBEDINGT überprüfen!" must appear in AC's report.
struct WarnCase {
  int ac_ahead;
  bool ac_radio, hb_radio;
  const char* expect;  // in AC's report; "" = no difference line at all
  bool urgent;
};

// "AC 121 s ahead, radio clock AC": the case in test names and failure messages.
std::string Describe(const WarnCase& c) {
  // The sign turns into a word. For example, {-121, false, false} gives "AC 121 s behind".
  std::string text = "AC " + std::to_string(c.ac_ahead < 0 ? -c.ac_ahead : c.ac_ahead) + " s " +
                     (c.ac_ahead < 0 ? "behind" : "ahead");
  if (c.ac_radio || c.hb_radio) {
    text += ", radio clock ";
    text += c.ac_radio && c.hb_radio ? "both" : c.ac_radio ? "AC" : "HB";
  }
  return text;
}

void PrintTo(const WarnCase& c, std::ostream* os) { *os << Describe(c); }

class ClockWarnings : public ClockSyncTest, public ::testing::WithParamInterface<WarnCase> {};

// No row has an inexact AC facing an exact HB, so SetClockFromPeer changes nothing here.
// ClockDifference is therefore the raw exchange result, with opposite signs on the two sides.
TEST_P(ClockWarnings, ReportsAsTheDifferenceCalls) {
  const WarnCase& c = GetParam();
  Make(Shifted(c.ac_ahead), Shifted(0), c.ac_radio, c.hb_radio);
  Exchange();
  ASSERT_TRUE(ac_ok_);
  ASSERT_TRUE(hb_ok_);
  const std::string& r = ac_->report.text();
  if (*c.expect) {
    EXPECT_TRUE(Has(r, c.expect)) << r;
  } else {
    EXPECT_FALSE(Has(r, "Unsere Uhr")) << r;
  }
  EXPECT_EQ(Has(r, Cp("Bitte UNBEDINGT überprüfen!")), c.urgent) << r;
  EXPECT_EQ(ac_->sync.ClockDifference, c.ac_ahead);
  EXPECT_EQ(hb_->sync.ClockDifference, -c.ac_ahead);
}

// Without radio clocks, 120 s stays silent and 121 s is reported. With radio clocks on both sides,
// 15 s is silent and 16 s is reported as "Funkuhr-Differenz!". With only AC's radio clock, 16 s is
// silent.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockWarnings,
    ::testing::Values(
        WarnCase{120, false, false, "", false},
        WarnCase{121, false, false, "Unsere Uhr geht im Vergleich zur VUSK HB 121 Sekunden vor.",
                 false},
        WarnCase{-121, false, false,
                 "Unsere Uhr geht im Vergleich zur VUSK HB 121 Sekunden nach.", false},
        WarnCase{16, true, true,
                 "Funkuhr-Differenz! Unsere Uhr geht im Vergleich zur VUSK HB 16 Sekunden vor!",
                 false},
        WarnCase{-16, true, true,
                 "Funkuhr-Differenz! Unsere Uhr geht im Vergleich zur VUSK HB 16 Sekunden nach!",
                 false},
        WarnCase{15, true, true, "", false},
        WarnCase{16, true, false, "", false}),
    [](const ::testing::TestParamInfo<WarnCase>& info) {
      return test_common::ParamName(Describe(info.param));
    });

// 121 s is reported but not urgent, while 181 s is urgent. HB reports the same gap from its own
// side as "nach".
TEST_F(ClockSyncTest, LargeDifferenceOfAnInexactClockIsUrgent) {
  Make(Shifted(181), Shifted(0), false, false);
  Exchange();
  EXPECT_TRUE(Has(ac_->report.text(), "181 Sekunden vor."));
  EXPECT_TRUE(Has(ac_->report.text(), Cp("Bitte UNBEDINGT überprüfen!")));
  EXPECT_TRUE(Has(hb_->report.text(), "181 Sekunden nach."));
}

// Each side logs its own time first. PeerRadioClock follows the other side's funkuhr, so AC sees
// HB's radio clock and HB sees none.
TEST_F(ClockSyncTest, BothTimesAreLogged) {
  Make(Shifted(90), Shifted(0), false, true);
  Exchange();
  EXPECT_TRUE(Has(ac_->text(), "Uhrzeit in AC: 21:01:30, in HB: 21:00:00\r\n")) << ac_->text();
  EXPECT_TRUE(Has(hb_->text(), "Uhrzeit in HB: 21:00:00, in AC: 21:01:30\r\n"));
  EXPECT_TRUE(ac_->sync.PeerRadioClock);
  EXPECT_FALSE(hb_->sync.PeerRadioClock);
}

// An inexact AC 90 s ahead of an exact HB hangs up once and is set back to whole seconds. Its new
// time is stored as day 17656, minute 1260 (21:00), and from then on it counts as exact itself.
// HB's clock is left untouched.
TEST_F(ClockSyncTest, ClockAheadOfAnExactPeerIsSetBack) {
  Make(Shifted(90), Shifted(0), false, true);
  Exchange(5000);
  EXPECT_EQ(hang_ups_, 1);
  ASSERT_EQ(ac_->clock.settings.size(), 1u);
  EXPECT_EQ(ac_->clock.settings[0].hundredth, 0);
  EXPECT_EQ(ac_->clock.settings[0].day, 4);
  // Even with 5000 ms between the exchange and the setting, AC ends within one second of HB.
  EXPECT_LE(std::abs(Second(*ac_) - Second(*hb_)), 1);
  EXPECT_TRUE(Has(ac_->report.text(), Cp("Uhr um 01:30 Minuten zurückgestellt")));
  EXPECT_TRUE(Has(ac_->text(), "Uhrzeit vorher : 21:01:"));
  EXPECT_TRUE(Has(ac_->text(), "Uhrzeit nachher: 21:00:"));
  EXPECT_TRUE(ac_->sync.OwnRadioClock);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].first, 17656);
  EXPECT_EQ(stored_[0].second, 21 * 60);
  // lower_night_times is called only when the night_run hook returns true.
  EXPECT_TRUE(lowered_.empty());  // not the night run
  EXPECT_TRUE(hb_->clock.settings.empty());
}

// In the second part AC is never Started and gets no hooks. Its 40 s lead is still corrected, but
// unlike 90 s it produces no "Uhr um" report line.
TEST_F(ClockSyncTest, ClockBehindIsSetForwardAndSmallDifferencesAreNotReported) {
  Make(Shifted(-90), Shifted(0), false, true);
  Exchange();
  ASSERT_EQ(ac_->clock.settings.size(), 1u);
  EXPECT_TRUE(Has(ac_->report.text(), "Uhr um 01:30 Minuten vorgestellt"));

  SimWorld world;
  SimWire wire;
  Station ac(world, wire, 0, kAC, Shifted(40));
  Station hb(world, wire, 1, kHB, Shifted(0));
  ClockSyncSettings radio;
  radio.funkuhr = true;
  hb.sync.Start(radio, 0, 0);
  RunBoth(
      world,
      [&] {
        ac.sync.ExchangeClocks(kHB, Side::kCaller);
        ac.sync.SetClockFromPeer();
      },
      [&] { hb.sync.ExchangeClocks(kAC, Side::kCalled); });
  EXPECT_EQ(ac.clock.settings.size(), 1u);
  EXPECT_FALSE(Has(ac.report.text(), "Uhr um"));
}

// A gap of 300 s (05:00) is not corrected; it is only reported, and AC stays inexact.
TEST_F(ClockSyncTest, DifferenceAtTheLimitIsOnlyReported) {
  Make(Shifted(300), Shifted(0), false, true);
  Exchange();
  EXPECT_TRUE(ac_->clock.settings.empty());
  EXPECT_TRUE(Has(ac_->report.text(), "Uhr nicht gestellt. Abweichung um 05:00 Minuten."));
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
  EXPECT_TRUE(stored_.empty());
}

// First, AC has its own radio clock. Second, HB is never Started, so AC has no exact peer to
// follow. Neither case sets the clock.
TEST_F(ClockSyncTest, NothingIsSetWhenOursIsExactOrTheirsIsNot) {
  Make(Shifted(90), Shifted(0), true, true);
  Exchange();
  EXPECT_TRUE(ac_->clock.settings.empty());
  ac_.reset();
  hb_.reset();
  SimWorld world;
  SimWire wire;
  Station ac(world, wire, 0, kAC, Shifted(90));
  Station hb(world, wire, 1, kHB, Shifted(0));
  RunBoth(
      world,
      [&] {
        ac.sync.ExchangeClocks(kHB, Side::kCaller);
        ac.sync.SetClockFromPeer();
      },
      [&] { hb.sync.ExchangeClocks(kAC, Side::kCalled); });
  EXPECT_TRUE(ac.clock.settings.empty());
}

// The clocks are only 30 s apart, but the dates differ (day 5 against day 4). That is reported,
// HB's radio clock is not trusted, and nothing is set.
TEST_F(ClockSyncTest, DifferentDatesAreReportedAndNeverSet) {
  Make(At(0, 0, 20, 5), At(23, 59, 50, 4), false, true);
  Exchange();
  EXPECT_TRUE(Has(ac_->report.text(), "Datum verschieden!!"));
  EXPECT_FALSE(ac_->sync.PeerRadioClock);
  EXPECT_TRUE(ac_->clock.settings.empty());
}

TEST_F(ClockSyncTest, NotSetAcrossMidnight) {
  // Same date at the exchange, but the transfer runs past midnight.
  Make(At(23, 59, 40), At(23, 59, 20), false, true);
  // At the exchange AC is 20 s ahead, but after the 30 s transfer its clock reads 00:00:10 on the
  // next day, so no setting is made.
  Exchange(30000);
  EXPECT_EQ(ac_->sync.ClockDifference, 20);
  EXPECT_TRUE(ac_->clock.settings.empty());
  EXPECT_TRUE(stored_.empty());
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
}

// In the night run, lower_night_times receives the 90 s difference, once.
TEST_F(ClockSyncTest, NightTimesFollowOnlyAClockThatWasSet) {
  night_run_ = true;
  Make(Shifted(90), Shifted(0), false, true);
  Exchange();
  ASSERT_EQ(lowered_.size(), 1u);
  EXPECT_EQ(lowered_[0], 90);
}

// When the clock refuses the setting, the error text goes into the report. None of the effects of
// a successful setting follow: no exact status, no stored setting, no night-time change, no "Uhr
// um" line.
TEST_F(ClockSyncTest, RefusedSettingIsReportedAndChangesNothing) {
  night_run_ = true;
  Make(Shifted(90), Shifted(0), false, true);
  ac_->clock.allow_set = false;
  Exchange();
  EXPECT_TRUE(Has(ac_->report.text(), "Uhr nicht gestellt: Operation not permitted"));
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
  EXPECT_TRUE(stored_.empty());
  EXPECT_TRUE(lowered_.empty());
  EXPECT_FALSE(Has(ac_->report.text(), "Uhr um"));
}

TEST_F(ClockSyncTest, LeaveModeComparesButDoesNotSet) {
  ClockSyncSettings s;
  s.set_mode = ClockSetMode::kLeave;
  Make(Shifted(90), Shifted(0), false, true, s);
  Exchange();
  EXPECT_TRUE(ac_->clock.settings.empty());
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
  EXPECT_TRUE(stored_.empty());
  EXPECT_TRUE(Has(ac_->text(), Cp("Uhr bleibt unverändert (UhrStellen NEIN)")));
}

// Make runs on every pass and replaces the stations, but stored_ belongs to the fixture, so it
// must be cleared on each pass.
TEST_F(ClockSyncTest, ASynchronisedClockIsComparedButNotSet) {
  struct Case {
    bool synchronised;
    int difference;
    bool set;
  };
  for (const Case c : {Case{true, 90, false}, Case{true, 400, false}, Case{false, 90, true}}) {
    Make(Shifted(c.difference), Shifted(0), false, true);
    ac_->clock.synchronised = c.synchronised;
    stored_.clear();
    Exchange();
    EXPECT_EQ(ac_->clock.settings.size(), c.set ? 1u : 0u) << c.difference;
    EXPECT_EQ(ac_->sync.OwnRadioClock, c.set);
    EXPECT_EQ(stored_.size(), c.set ? 1u : 0u);
    // The comparison is reported either way.
    EXPECT_TRUE(Has(ac_->text(), "Uhrzeit in AC: "));
    // A synchronised clock is logged as kept only below 300 s. The 400 s case gets the over-limit
    // report (06:40) instead.
    const bool kept_by_daemon = c.synchronised && c.difference < 300;
    EXPECT_EQ(Has(ac_->text(), Cp("Uhr bleibt unverändert (Systemuhr synchronisiert, NTP), "
                                  "Abweichung ") + std::to_string(c.difference) + " Sekunden"),
              kept_by_daemon);
    EXPECT_EQ(Has(ac_->report.text(), "Uhr nicht gestellt. Abweichung um 06:40 Minuten."),
              c.difference == 400);
  }
}

TEST_F(ClockSyncTest, RecordModeWritesTheNewTimeInsteadOfSettingIt) {
  // The process id keeps parallel test runs from sharing the file. The file is removed both before
  // and after the test.
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("tlwire_clock_" + std::to_string(::getpid()) + ".txt"))
                               .string();
  std::filesystem::remove(file);
  ClockSyncSettings s;
  s.set_mode = ClockSetMode::kRecord;
  s.record_file = file;
  Make(Shifted(90), Shifted(0), false, true, s);
  Exchange();
  EXPECT_TRUE(ac_->clock.settings.empty());
  std::ifstream in(file, std::ios::binary);
  // The file is read in binary so the CRLF line end survives for the check below.
  std::string line((std::istreambuf_iterator<char>(in)), {});
  // The new time goes into the file as "dd.mm.yy hh:mm:ss", and the clock itself is not set. Apart
  // from that, it counts as a setting: AC becomes exact and the usual report line appears.
  EXPECT_EQ(line.substr(0, 15), "04.05.26 21:00:") << line;
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_TRUE(ac_->sync.OwnRadioClock);
  EXPECT_TRUE(Has(ac_->report.text(), Cp("Uhr um 01:30 Minuten zurückgestellt")));
  std::filesystem::remove(file);
}

// After the first exchange AC has been set, so it counts as exact. In the second exchange HB sees
// AC as a radio clock, while AC no longer sees HB as one.
TEST_F(ClockSyncTest, AClockSetFromAPeerPassesItsTimeOnAsExact) {
  Make(Shifted(90), Shifted(0), false, true);
  Exchange();
  ASSERT_TRUE(ac_->sync.OwnRadioClock);
  hb_->sync.OwnRadioClock = false;  // as if HB were an inexact box below AC
  Exchange();
  EXPECT_TRUE(hb_->sync.PeerRadioClock);
  EXPECT_FALSE(ac_->sync.PeerRadioClock);
}

// The clock reads 21:00 on day 17656. A stored setting at 20:00 that day still counts as exact;
// one at 19:59, or at the same minute a day earlier, does not. funkuhr makes the clock exact
// without any stored setting.
TEST_F(ClockSyncTest, StartTakesARecentSettingAsExact) {
  Make(Shifted(0), Shifted(0), false, false);
  ClockSyncSettings s;
  ac_->sync.Start(s, 17656, 21 * 60 - 60);
  EXPECT_TRUE(ac_->sync.OwnRadioClock);
  EXPECT_TRUE(Has(ac_->text(), Cp("Funkuhr-Zeit noch gültig.\r\n")));
  ac_->sync.Start(s, 17656, 21 * 60 - 61);
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
  ac_->sync.Start(s, 17655, 21 * 60);
  EXPECT_FALSE(ac_->sync.OwnRadioClock);
  s.funkuhr = true;
  ac_->sync.Start(s, 0, 0);
  EXPECT_TRUE(ac_->sync.OwnRadioClock);
}

// A cut wire makes the clock block fail on both sides, and AC logs the failed SendBlock.
TEST_F(ClockSyncTest, FailedClockBlockFailsTheExchange) {
  Make(Shifted(0), Shifted(0), false, false);
  wire_.Cut();
  Exchange();
  EXPECT_FALSE(ac_ok_);
  EXPECT_FALSE(hb_ok_);
  EXPECT_TRUE(Has(ac_->text(), "SendBlock: "));
  EXPECT_TRUE(Has(ac_->text(), "FALSE\r\n"));
}

}  // namespace
}  // namespace tolvara
