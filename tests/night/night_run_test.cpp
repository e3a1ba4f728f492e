// The night run on a scripted line: which boxes each phase waits for and calls,
// the growing-window call order, giving boxes up, the sysop lines, the phase
// ends on the timetable, /1 and /2, and the night statistics times.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "connection/connection_settings.h"
#include "connection/night_run.h"
#include "log/log.h"
#include "log/profiler.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

constexpr std::uint16_t HM(int h, int m) { return static_cast<std::uint16_t>(h * 60 + m); }

// HB (2) is this box: AC above it; HB3 (no number), OL, WHV, BN below.
constexpr const char* kNet =
    "box 1 AC  -  0241 x\n"
    "box 2 HB  AC 0421 x\n"
    "box 3 HB3 HB 0    x\n"
    "box 4 OL  HB 0441 x\n"
    "box 5 WHV HB 0442 x\n"
    "box 6 BN  HB 0228 x\n";
constexpr std::uint8_t kAC = 1, kHB3 = 3, kOL = 4, kWHV = 5, kBN = 6;

// A timetable of a few minutes from 03:00 on.
const TimeTable kTable{HM(3, 0), HM(3, 10), HM(3, 20), HM(3, 30), HM(3, 40)};

class NightRunTest : public ::testing::Test {
 protected:
  NightRunTest()
      : clock_(DateTime{2026, 12, 12, 3, 0, 0, 0, 0}),
        log_(console_, clock_),
        report_(clock_, [this](std::string_view l) { log_.Line(l); }),
        profiler_(clock_, [](std::string_view) {}),
        night_(run_, net_, calls_, settings_, log_, console_, clock_, report_, profiler_) {
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kNet, &errors);
    std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(2));
    net_.LoadImage(img, img.size(), "NET-ALL.DAT");
    Derive({});
    run_.mode = ConnectionMode::kNightRun;
    report_.Start();
    night_.SetTimeTable(kTable);

    NightServices s;
    // A call takes a minute; every box in `fail_` fails and costs 40 %.
    s.call_box = [this](std::uint8_t box) {
      calls_made_.push_back(box);
      clock_.AdvanceMs(60'000);
      if (fail_.contains(box)) {
        run_.error_cost[box] += 40;
        if (run_.error_cost[box] >= 100) run_.boxes_to_call.Remove(box);
        return 1;
      }
      run_.boxes_to_call.Remove(box);
      return 0;
    };
    // A wait: the next box of `callers_` calls at once, else the time passes.
    s.expect_call = [this](const BoxSet& boxes, int seconds) {
      waits_.push_back(seconds);
      if (boxes.Empty() || callers_.empty()) {
        clock_.AdvanceMs(static_cast<std::uint64_t>(seconds) * 1000);
        return false;
      }
      const std::uint8_t box = callers_.front();
      callers_.erase(callers_.begin());
      clock_.AdvanceMs(20'000);
      run_.expected_boxes.Remove(box);
      run_.last_call_end_second = SecondOfDay(clock_);
      return true;
    };
    s.pack_if_needed = [this](std::uint8_t box) {
      if (pack_fails_.contains(box)) run_.boxes_to_call.Remove(box);
    };
    s.read_status_check = [this] { events_.push_back("ReadStatusCheck"); };
    s.set_night_time = [this](NightEvent e, std::int32_t second) { times_[e] = second; };
    s.night_time = [this](NightEvent e) { return times_.contains(e) ? times_[e] : 0; };
    s.write_night_stats = [this] { events_.push_back("WriteNightStats"); };
    night_.SetServices(s);
  }

  void Derive(const CallSettingsInput& in) {
    calls_.Derive(in, net_, [](std::string_view) {});
  }
  void At(int h, int m) { clock_.Set(DateTime{2026, 12, 12, h, m, 0, 0, 0}); }
  // The screen without the CRs of the log's line ends.
  std::string Screen() const {
    std::string out;
    for (char c : console_.text())
      if (c != '\r') out += c;
    return out;
  }
  bool InLog(const std::string& text) const { return Screen().find(text) != std::string::npos; }

  FakeClock clock_;
  FakeConsole console_;
  Log log_;
  SysopReport report_;
  Profiler profiler_;
  NetDefinition net_{[](std::string_view) {}};
  CallSettings calls_;
  ConnectionSettings settings_;
  ConnectionRun run_;
  NightRun night_;

  std::set<std::uint8_t> fail_, pack_fails_;
  std::vector<std::uint8_t> callers_;
  std::vector<std::uint8_t> calls_made_;
  std::vector<int> waits_;
  std::vector<std::string> events_;
  std::map<NightEvent, std::int32_t> times_;
};

TEST_F(NightRunTest, FailingBoxesAreVisitedInAGrowingWindowUntilGivenUp) {
  // OL, WHV, BN all fail: OL, WHV, OL, WHV, BN, OL, WHV, BN, ... each followed by
  // the CallDelay wait; at 120 % a box is out.
  CallSettingsInput in;
  in.call_order = "OL,WHV,BN";
  Derive(in);
  fail_ = {kOL, kWHV, kBN};
  settings_.call_delay = 15;
  At(3, 30);
  night_.CallPhase(4);
  EXPECT_EQ(calls_made_, (std::vector<std::uint8_t>{kOL, kWHV, kOL, kWHV, kBN, kOL, kWHV, kBN, kBN}));
  for (int w : waits_) EXPECT_EQ(w, 15);
  EXPECT_EQ(waits_.size(), calls_made_.size());
  // Given-up boxes were reported by the call itself; the phase ends quietly.
  EXPECT_EQ(report_.text().find("Keine Verbindung"), std::string::npos);
}

TEST_F(NightRunTest, CallOrderComesFirstAndThePhaseEndsOnItsTime) {
  CallSettingsInput in;
  in.call_order = "BN";
  Derive(in);
  // Calls that fail at no cost: nobody is given up before 03:40.
  settings_.call_delay = 0;
  night_.SetServices([&] {
    NightServices s;
    s.call_box = [this](std::uint8_t box) {
      calls_made_.push_back(box);
      clock_.AdvanceMs(60'000);
      return 1;
    };
    s.expect_call = [this](const BoxSet&, int seconds) {
      clock_.AdvanceMs(static_cast<std::uint64_t>(seconds) * 1000);
      return false;
    };
    return s;
  }());
  At(3, 30);
  night_.CallPhase(4);
  // A minute a call from 03:30 to 03:40. The window runs over the whole call
  // order (BN, then AC, HB3, OL, WHV by number); boxes not to be called in this
  // phase take their places in it but are skipped.
  ASSERT_EQ(calls_made_.size(), 11u);
  EXPECT_EQ(std::vector<std::uint8_t>(calls_made_.begin(), calls_made_.begin() + 7),
            (std::vector<std::uint8_t>{kBN, kBN, kBN, kOL, kBN, kOL, kWHV}));
  EXPECT_EQ(MinuteOfDay(clock_), HM(3, 41));
  EXPECT_NE(report_.text().find("Keine Verbindung zu VUSK OL, WHV, BN bekommen!"),
            std::string::npos)
      << report_.text();
}

TEST_F(NightRunTest, CallPhaseLeavesOutBoxesWithoutNumberDontCallAndFailedPacking) {
  CallSettingsInput in;
  in.dont_call = "WHV";
  Derive(in);
  pack_fails_ = {kBN};
  At(3, 30);
  night_.CallPhase(4);
  // HB3 has phone 0; BN's packing failed, which the packing reports itself.
  EXPECT_EQ(calls_made_, (std::vector<std::uint8_t>{kOL}));
  EXPECT_EQ(report_.text(), "\r");
}

TEST_F(NightRunTest, CallPhaseWaitsForAnfangSendenWhileTakingCalls) {
  night_.SetTimeTable({HM(3, 5), HM(3, 10), HM(3, 20), HM(3, 30), HM(3, 40)});
  At(3, 3);
  night_.CallPhase(2);
  EXPECT_TRUE(InLog("Zeit-Limit:  - 03:20. Es ist 03:03:00\ndarf noch nicht senden,"))
      << console_.text();
  EXPECT_TRUE(InLog("03:04:30,darf senden (!),"));
  EXPECT_EQ(calls_made_, (std::vector<std::uint8_t>{kAC}));
  EXPECT_EQ(times_[NightEvent::kFirstCallUp], 3 * 3600 + 5 * 60);
  ASSERT_GE(waits_.size(), 4u);
  EXPECT_EQ(waits_[0], NightRun::kWaitSeconds);
}

TEST_F(NightRunTest, WaitPhaseReportsTheBoxesThatDidNotCall) {
  callers_ = {kOL};
  At(3, 2);
  night_.WaitPhase(1);
  // OL called 20 s into the wait; the others were waited for until 03:10 passed,
  // nine minutes since OL's call.
  EXPECT_GT(MinuteOfDay(clock_), HM(3, 10));
  EXPECT_NE(report_.text().find("09:00 Minuten gewartet. Kein Anruf von VUSK HB3, WHV, BN "
                                "erhalten!\r\r"),
            std::string::npos)
      << report_.text();
}

TEST_F(NightRunTest, WaitPhaseDoesNotWaitForDontWaitForButAcceptsIt) {
  CallSettingsInput in;
  in.dont_wait_for = "WHV,BN";
  Derive(in);
  callers_ = {kBN, kHB3, kOL};
  At(3, 2);
  night_.WaitPhase(1);
  // BN called (accepted); after HB3 and OL nothing more is awaited.
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_TRUE(run_.expected_boxes.Contains(kWHV));
  EXPECT_FALSE(run_.expected_boxes.Contains(kBN));
  EXPECT_EQ(report_.text(), "");
}

TEST_F(NightRunTest, AClosedPhaseOnlyLogsItsLimit) {
  At(3, 25);
  night_.WaitPhase(1);
  night_.CallPhase(2);
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(calls_made_.empty());
  EXPECT_TRUE(InLog("Zeit-Limit:  - 03:10. Es ist 03:25:00\n"));
  EXPECT_TRUE(InLog("Zeit-Limit:  - 03:20. Es ist 03:25:00\n"));
  // The time since the last call is capped at an hour; no empty line after it.
  EXPECT_NE(report_.text().find("Kein Anruf von VUSK HB3, OL, WHV, BN erhalten!\r"),
            std::string::npos);
  EXPECT_NE(report_.text().find("Keine Verbindung zu VUSK AC bekommen!\r\r"), std::string::npos);
}

TEST_F(NightRunTest, AWholeNightRunsTheFourPhasesAndNotesTheirTimes) {
  callers_ = {kOL, kWHV, kBN, kHB3, kAC};
  At(2, 58);
  night_.RunNightPhases(0);
  EXPECT_EQ(calls_made_, (std::vector<std::uint8_t>{kAC, kOL, kWHV, kBN}));
  EXPECT_FALSE(run_.both_ways);
  EXPECT_EQ(events_, (std::vector<std::string>{"ReadStatusCheck", "WriteNightStats"}));
  const std::string log = Screen();
  const auto p1 = log.find("Phase 1: Anrufe von unten\n");
  const auto p2 = log.find("\nPhase 2: Anrufe nach oben\n");
  const auto p3 = log.find("Phase 3: Anrufe von oben\n");
  const auto p4 = log.find("\nPhase 4: Anrufe nach unten\n");
  ASSERT_NE(p4, std::string::npos) << log;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  for (NightEvent e : {NightEvent::kPhase1Start, NightEvent::kPhase1End, NightEvent::kFirstCallUp,
                       NightEvent::kPhase2End, NightEvent::kPhase3End, NightEvent::kPhase4End})
    EXPECT_GT(times_[e], 0) << static_cast<int>(e);
  EXPECT_LE(times_[NightEvent::kPhase1Start], times_[NightEvent::kPhase1End]);
  EXPECT_LE(times_[NightEvent::kPhase3End], times_[NightEvent::kPhase4End]);
  EXPECT_EQ(report_.text().find("Kein Anruf"), std::string::npos) << report_.text();
  // The phase marks of the profile.
  std::vector<std::string> marks;
  for (const auto& e : profiler_.entries()) marks.push_back(e.name);
  EXPECT_EQ(marks, (std::vector<std::string>{"Phase 1-2", "HoleAlleAn", "MacheAnruf", "Phase 3-4",
                                             "HoleAlleAn", "MacheAnruf"}));
}

TEST_F(NightRunTest, FirstAndSecondPartRunTheirHalvesOnly) {
  At(2, 58);
  night_.RunNightPhases(1);
  EXPECT_TRUE(InLog("Phase 2: Anrufe nach oben"));
  EXPECT_FALSE(InLog("Phase 3"));
  EXPECT_EQ(events_, (std::vector<std::string>{"WriteNightStats"}));
  EXPECT_TRUE(times_.contains(NightEvent::kPhase1Start));

  console_.ClearText();
  events_.clear();
  times_.clear();
  At(3, 21);
  night_.RunNightPhases(2);
  EXPECT_FALSE(InLog("Phase 1"));
  EXPECT_TRUE(InLog("Phase 3: Anrufe von oben"));
  EXPECT_EQ(events_, (std::vector<std::string>{"ReadStatusCheck", "WriteNightStats"}));
  EXPECT_FALSE(times_.contains(NightEvent::kPhase1Start));
  EXPECT_TRUE(times_.contains(NightEvent::kPhase4End));
}

TEST_F(NightRunTest, NothingHappensAfterTheNight) {
  At(3, 41);
  night_.RunNightPhases(0);
  EXPECT_EQ(Screen(), "");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(times_.empty());
}

}  // namespace
}  // namespace tolvara
