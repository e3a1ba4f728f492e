// The main run: the order of its steps per mode, the configuration stops, the
// report lines, and the end-of-run report per exit code.
#include <gtest/gtest.h>

#include <csignal>

#include "driver/main_run.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "util/end_hooks.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// Box 1 is the own box "OWN"; box 2, "AC", is the only uplink, so both "ac" and "/m" end up
// calling AC.
struct TwoBoxes : BoxDirectory {
  int BoxCount() const override { return 2; }
  std::string Name(int b) const override { return b == 1 ? "OWN" : "AC"; }
  bool IsUplink(int b) const override { return b == 2; }
  bool IsDownlink(int) const override { return false; }
  bool LinkOff(int) const override { return false; }
};

// Records every service called, in order, as one word each.
class MainRunTest : public ::testing::Test {
 protected:
  // The clock stands at 22:05:30, which gives the "22:05" stamps and a night-run start of 22 *
  // 3600 + 5 * 60 + 30 = 79530 seconds.
  MainRunTest()
      : clock_(DateTime{2026, 3, 10, 22, 5, 30}),
        report_(clock_, [this](std::string_view l) { log_.emplace_back(l); }) {
    // rec builds a service that only appends its own name to calls_. The name is a string literal,
    // so the captured pointer stays valid.
    auto rec = [this](const char* name) { return [this, name] { calls_.push_back(name); }; };
    s_.log = [this](std::string_view l) { log_.emplace_back(l); };
    s_.screen = [this](std::string_view l) { screen_.emplace_back(l); };
    s_.load_net_definition = rec("LoadNetDefinition");
    s_.boxes = [this] { return &boxes_; };
    s_.own_box = [this] { return own_; };
    s_.vusk_path = [] { return std::string("/box/VUSK/"); };
    s_.tolvara_path = [] { return std::string("/box/VUSK/NET/"); };
    s_.raise_file_limit = rec("FileLimit");
    s_.modem_count = [] { return 1; };
    s_.read_dial_settings = rec("ReadDialSettings");
    s_.check_time_table = rec("CheckTimeTable");
    s_.no_modem = [this] { return no_modem_; };
    s_.start_line = rec("StartLine");
    s_.load_indexes = rec("LoadIndexes");
    s_.clear_profile = rec("ClearProfile");
    s_.assign_link_files = rec("AssignLinkFiles");
    s_.start_message_stats = rec("StartMessageStats");
    s_.start_group_stats = rec("StartGroupStats");
    s_.installed_version = [this] { return installed_; };
    // Storing a version is recorded as "SaveVuskVar", so a test can tell whether a run wrote it.
    s_.store_installed_version = [this](const std::string& v) {
      installed_ = v;
      calls_.push_back("SaveVuskVar");
    };
    s_.import_leftovers = rec("ImportLeftovers");
    s_.start_night_stats = rec("StartNightStats");
    s_.export_run = [this](std::uint16_t, std::uint16_t) { calls_.push_back("ExportRun"); };
    s_.close_config = rec("CloseConfig");
    s_.open_report_files = rec("OpenReportFiles");
    s_.run_night_phases = rec("RunNightPhases");
    s_.call_boxes = [this](const BoxSet&, std::int16_t) { calls_.push_back("CallBoxes"); };
    s_.expect_calls = [this](const BoxSet&, std::int16_t) { calls_.push_back("ExpectCalls"); };
    s_.take_over_call = rec("TakeOverCall");
    s_.close_all_link_files = rec("CloseAllLinkFiles");
    s_.profile_report = rec("ProfileReport");
    s_.write_message_stats = rec("MessageStats");
    s_.write_group_stats = rec("GroupStats");
    // The report text is taken at the moment the message is written, and the sender and subject
    // are checked on every call.
    s_.write_sysop_message = [this](const std::string& from, const std::string& subject) {
      calls_.push_back("SysopMessage");
      message_ = report_.Take();
      EXPECT_EQ(from, "Tolvara");
      EXPECT_EQ(subject, "Tolvara-Report");
    };
    // Only the step numbers are kept; the last one shows where a run stopped.
    s_.trace = [this](int step, std::string_view) { steps_.push_back(step); };
  }

  // Runs the whole program flow as main does: the run, then the hooks.
  int RunProgram(std::vector<std::string> args) {
    // The sequence mirrors main: run, catch ProgramExit for its code (0 when the run returns),
    // then run the end hooks that MainRun registered. night_run_start is read after the hooks have
    // run.
    MainRun run(s_, report_, hooks_, console_, clock_);
    int code = 0;
    try {
      run.Run(args);
    } catch (const ProgramExit& e) {
      code = e.code();
    }
    hooks_.RunAll(ProgramEnd{code, nullptr});
    night_start_ = run.night_run_start();
    return code;
  }

  // Removes the named services from calls_ and keeps the rest in their original order.
  std::vector<std::string> CallsWithout(std::initializer_list<const char*> skip) const {
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (std::find(skip.begin(), skip.end(), c) == skip.end()) out.push_back(c);
    return out;
  }

  FakeConsole console_;
  FakeClock clock_;
  SysopReport report_;
  EndHooks hooks_;
  TwoBoxes boxes_;
  RunServices s_;
  OwnBoxInfo own_{"Testbox Nord", "OWN", "0401234"};
  // With no modem, night runs stop early; tests that need the dialling modes set this to false.
  bool no_modem_ = true;
  std::string installed_ = "2.60";
  std::vector<std::string> calls_, log_, screen_;
  std::vector<int> steps_;
  std::string message_;
  std::int32_t night_start_ = -1;
};

TEST_F(MainRunTest, ImportWalksEveryStepInOrderAndEndsRegularly) {
  // Import passes through all 21 steps. CloseAllLinkFiles is called twice, once by the run and
  // once more by the end-of-run report. Between the start line and the end line of the message,
  // the two bare CRs are empty report lines.
  EXPECT_EQ(RunProgram({"IMPORT"}), 0);
  std::vector<int> all;
  for (int i = 1; i <= 21; ++i) all.push_back(i);
  EXPECT_EQ(steps_, all);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "LoadNetDefinition", "FileLimit", "ReadDialSettings", "LoadIndexes",
                        "ClearProfile", "AssignLinkFiles", "StartMessageStats", "StartGroupStats",
                        "ImportLeftovers", "CloseConfig", "OpenReportFiles", "CloseAllLinkFiles",
                        // the end-of-run report
                        "CloseAllLinkFiles", "ProfileReport", "MessageStats", "GroupStats",
                        "SysopMessage"}));
  ASSERT_GE(log_.size(), 9u);
  EXPECT_EQ(log_[2], "Version: 2.60 (VUSK-Units 7.95k)");
  EXPECT_EQ(log_[3], "VUSK   : Testbox Nord, OWN");
  EXPECT_EQ(log_[4], "Nummer : 0401234");
  EXPECT_EQ(log_[5], "VuskDir: /box/VUSK/");
  EXPECT_EQ(log_[6], "NetDir : /box/VUSK/NET/");
  EXPECT_EQ(log_.back(), Cp("Tolvara regulär beendet."));
  EXPECT_EQ(screen_[2], ">>> Tolvara (R) Version 2.60 vom 04.01.98 <<<");
  EXPECT_EQ(message_,
            "22:05  Tolvara Version 2.60 mit Parameter \"IMPORT\" gestartet\r\r\r"
            "22:05  Tolvara beendet\r");
}

TEST_F(MainRunTest, NightRunWithoutModemStopsAtStep18AfterImportAndExport) {
  // Without a modem the night run still imports and exports before stopping at step 18. Its last
  // log line is copied into the report, and the night start is recorded as 79530.
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(steps_.back(), 18);
  EXPECT_EQ(CallsWithout({"FileLimit", "ClearProfile", "AssignLinkFiles", "StartMessageStats",
                          "StartGroupStats", "ProfileReport", "MessageStats", "GroupStats"}),
            (std::vector<std::string>{"LoadNetDefinition", "ReadDialSettings", "CheckTimeTable",
                                      "LoadIndexes", "ImportLeftovers", "StartNightStats",
                                      "ExportRun", "CloseConfig", "CloseAllLinkFiles",
                                      "SysopMessage"}));
  EXPECT_EQ(log_.back(), "Kein Modem konfiguriert.");
  EXPECT_NE(message_.find("Tolvara Version 2.60 gestartet\r"), std::string::npos);
  EXPECT_NE(message_.find("Kein Modem konfiguriert.\r"), std::string::npos);
  EXPECT_EQ(night_start_, 22 * 3600 + 5 * 60 + 30);
}

// Every dialling mode starts the line first. "/1" has no log line of its own to check.
TEST_F(MainRunTest, ModesDispatchWithTheirLogLines) {
  no_modem_ = false;
  struct Case {
    std::vector<std::string> args;
    const char* call;
    std::string log;
  };
  const Case cases[] = {
      {{"ac"}, "CallBoxes", "Mache Anruf(e) nach AC"},
      {{"/m"}, "CallBoxes", "Mache Anruf(e) nach AC"},
      {{"/e"}, "ExpectCalls", "Erwarte einen/mehrere Anruf(e)"},
      {{"/c"}, "TakeOverCall", Cp("Übernehme einzelnen Anruf")},
      {{"/1"}, "RunNightPhases", ""},
  };
  for (const auto& c : cases) {
    calls_.clear();
    log_.clear();
    EXPECT_EQ(RunProgram(c.args), 0);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::string(c.call)), calls_.end());
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::string("StartLine")), calls_.end());
    if (!c.log.empty()) {
      EXPECT_NE(std::find(log_.begin(), log_.end(), c.log), log_.end()) << c.log;
    }
  }
}

TEST_F(MainRunTest, TakeOverSkipsIndexesImportAndExport) {
  no_modem_ = false;
  EXPECT_EQ(RunProgram({"/c"}), 0);
  for (const char* skipped : {"LoadIndexes", "ImportLeftovers", "ExportRun"})
    EXPECT_EQ(std::find(calls_.begin(), calls_.end(), std::string(skipped)), calls_.end())
        << skipped;
}

// The second night part neither exports nor records a night start, so night_run_start stays at -1.
TEST_F(MainRunTest, SecondNightPartSkipsPhaseZeroAndStartRecord) {
  no_modem_ = false;
  EXPECT_EQ(RunProgram({"/2"}), 0);
  EXPECT_EQ(std::find(calls_.begin(), calls_.end(), std::string("ExportRun")), calls_.end());
  EXPECT_EQ(night_start_, -1);
}

// The parse fails at step 5, before the report is opened, so no sysop message is written.
TEST_F(MainRunTest, ParameterErrorEndsBeforeTheReportIsOpened) {
  EXPECT_EQ(RunProgram({"/t:9:00"}), 0);
  EXPECT_EQ(steps_.back(), 5);
  EXPECT_EQ(log_.back(), "Falscher Parameter \"/T:9:00\" - Abbruch!");
  EXPECT_EQ(std::find(calls_.begin(), calls_.end(), std::string("SysopMessage")), calls_.end());
}

TEST_F(MainRunTest, OwnBoxWithoutPhoneStopsAtStep10) {
  // A phone number of "0" counts as none given, and the run stops at step 10.
  own_.phone = "0";
  EXPECT_EQ(RunProgram({"import"}), 0);
  EXPECT_EQ(steps_.back(), 10);
  EXPECT_EQ(log_.back(), "Keine eigene Tel-Nr in TL-nn.CNF angegeben.");
}

// The first run finds 2.50, stores 2.60 and reports the new installation; the arguments appear as
// given, joined by a space. The second run already finds 2.60 and stores nothing.
TEST_F(MainRunTest, NewVersionIsReportedOnce) {
  installed_ = "2.50";
  EXPECT_EQ(RunProgram({"import", "/x"}), 0);
  EXPECT_EQ(installed_, "2.60");
  EXPECT_NE(message_.find("mit Parameter \"import /x\" gestartet"), std::string::npos);
  EXPECT_NE(message_.find("Tolvara (R) Version 2.60 neu installiert.\r"), std::string::npos);
  calls_.clear();
  EXPECT_EQ(RunProgram({"import"}), 0);
  EXPECT_EQ(std::find(calls_.begin(), calls_.end(), std::string("SaveVuskVar")), calls_.end());
}

// A code of 255 takes its text from the signal, with SIGINT reported as Ctrl-Break. Code 0 stays
// "beendet" even with a signal set. Codes 2, 79, 92 and 201 produce neither statistics nor a
// message, but the link files are still closed.
TEST_F(MainRunTest, EndOfRunReportPerExitCode) {
  struct Case {
    int code;
    int signal;             // the signal whose break ended the run
    const char* last_line;  // nullptr: no statistics, no message
  };
  const Case cases[] = {{0, 0, "Tolvara beendet"},
                        {80, 0, "Tolvara durch Modemfehler beendet"},
                        {89, 0, "Tolvara durch Modemfehler beendet"},
                        {255, SIGINT, "Tolvara durch Ctrl-Break beendet"},
                        {255, SIGTERM, "Tolvara durch SIGTERM beendet"},
                        {255, SIGHUP, "Tolvara durch SIGHUP beendet"},
                        {0, SIGTERM, "Tolvara beendet"},
                        {2, 0, nullptr},
                        {79, 0, nullptr},
                        {92, 0, nullptr},
                        {201, 0, nullptr}};
  for (const auto& c : cases) {
    // Each case builds its run without calling Run. Start and StartRunRecords are called directly,
    // so only the end-of-run hooks are exercised.
    MainRun run(s_, report_, hooks_, console_, clock_);
    // The lambda captures c by reference, which holds only within this iteration.
    s_.break_signal = [&c] { return c.signal; };
    report_.Start();
    calls_.clear();
    message_.clear();
    log_.clear();
    run.StartRunRecords();
    hooks_.RunAll(ProgramEnd{c.code, nullptr});
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::string("CloseAllLinkFiles")),
              calls_.end());
    if (c.last_line) {
      // The message begins with a bare CR, an empty report line, before the stamped last line.
      EXPECT_EQ(message_, std::string("\r22:05  ") + c.last_line + "\r") << c.code;
      // A stop from outside is in the log too; the others only in the report.
      bool logged = std::find(log_.begin(), log_.end(), c.last_line) != log_.end();
      // The last line reaches the log only for code 255 with a signal other than SIGINT.
      EXPECT_EQ(logged, c.code == 255 && c.signal != SIGINT) << c.last_line;
    } else {
      EXPECT_EQ(std::find(calls_.begin(), calls_.end(), std::string("MessageStats")),
                calls_.end()) << c.code;
      EXPECT_TRUE(message_.empty()) << c.code;
    }
  }
}

TEST(EndHooks, RunInReverseOrderOnceEvenWhenOneFails) {
  // Hooks run in reverse order of registration. A throwing hook does not stop the ones after it,
  // and after RunAll the list is empty, so a second RunAll runs nothing.
  EndHooks hooks;
  std::vector<std::string> ran;
  hooks.Register("log", [&](const ProgramEnd&) { ran.push_back("log"); });
  hooks.Register("fatal", [&](const ProgramEnd& e) {
    ran.push_back("fatal" + std::to_string(e.code));
    throw std::runtime_error("hook failed");
  });
  hooks.Register("report", [&](const ProgramEnd&) { ran.push_back("report"); });
  hooks.RunAll(ProgramEnd{92, nullptr});
  hooks.RunAll(ProgramEnd{0, nullptr});  // nothing left to run
  EXPECT_EQ(ran, (std::vector<std::string>{"report", "fatal92", "log"}));
  EXPECT_TRUE(hooks.empty());
}

// The failure handler receives each FatalError in run order, 5 then 101. An end code of 0 takes
// the code of the first failed step, while non-zero end codes are kept; with no failures, 0 stays
// 0.
TEST(EndHooks, AFailedEndStepIsReportedAndMakesARegularEndFail) {
  struct Case {
    int end_code;
    int want_code;  // a regular end takes the failed step's code
  };
  for (const Case c : {Case{0, 5}, Case{255, 255}, Case{94, 94}}) {
    EndHooks hooks;
    std::vector<std::string> ran;
    std::vector<int> reported;
    hooks.SetFailureHandler([&](const FatalError& e) { reported.push_back(e.code()); });
    hooks.Register("log", [&](const ProgramEnd&) { ran.push_back("log"); });
    hooks.Register("index", [&](const ProgramEnd&) {
      ran.push_back("index");
      throw FatalError(101, "index.cpp:1", {});
    });
    hooks.Register("report", [&](const ProgramEnd&) {
      ran.push_back("report");
      throw FatalError(5, "report.cpp:1", {});
    });
    EXPECT_EQ(hooks.RunAll(ProgramEnd{c.end_code, nullptr}), c.want_code) << c.end_code;
    EXPECT_EQ(ran, (std::vector<std::string>{"report", "index", "log"}));
    EXPECT_EQ(reported, (std::vector<int>{5, 101}));
  }
  EndHooks quiet;
  quiet.Register("ok", [](const ProgramEnd&) {});
  EXPECT_EQ(quiet.RunAll(ProgramEnd{0, nullptr}), 0);
}

}  // namespace
}  // namespace tolvara
