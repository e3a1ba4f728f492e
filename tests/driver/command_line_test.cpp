// The command line: modes, options, box lists and every kind of parameter error.
#include <gtest/gtest.h>

#include <map>

#include "driver/command_line.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/cp437.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// A small net: AC (uplink), HB (downlink), K2 (downlink, link off), MS (no
// neighbour), and a second "MS" further down that is a downlink.
struct TestBoxes : BoxDirectory {
  // Box numbers run from 1 to BoxCount, because every accessor reads boxes[b - 1]. The two "MS"
  // entries are therefore boxes 4 and 5, and AC, HB and K2 are boxes 1 to 3.
  struct B { std::string name; bool up, down, off; };
  std::vector<B> boxes = {{"AC", true, false, false}, {"HB", false, true, false},
                          {"K2", false, true, true},  {"MS", false, false, false},
                          {"MS", false, true, false}};
  int BoxCount() const override { return static_cast<int>(boxes.size()); }
  std::string Name(int b) const override { return boxes[b - 1].name; }
  bool IsUplink(int b) const override { return boxes[b - 1].up; }
  bool IsDownlink(int b) const override { return boxes[b - 1].down; }
  bool LinkOff(int b) const override { return boxes[b - 1].off; }
};

class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : clock_(DateTime{2026, 3, 10, 20, 15, 0}) {}

  // Each call builds a fresh parser over the fixture's fake console, fake clock and boxes. Its log
  // sink captures this and appends to log_, so a parser must not outlive the fixture. The name
  // "OWN" turns up again in the export log line "Export Allg ab 12345@OWN".
  CommandLine Make() {
    return CommandLine(console_, clock_, [this](std::string_view l) { log_.emplace_back(l); },
                       boxes_, 2, "OWN");
  }
  // Parses and returns the exit code of an early end, or -1 when the parse went on.
  int Parse(std::vector<std::string> args) {
    // Parse writes into the shared opts_, so a test that parses twice resets opts_ to RunOptions{}
    // in between.
    CommandLine cl = Make();
    try {
      cl.Parse(args, &opts_);
    } catch (const ProgramExit& e) {
      return e.code();
    }
    return -1;
  }

  FakeConsole console_;
  FakeClock clock_;
  TestBoxes boxes_;
  RunOptions opts_;
  std::vector<std::string> log_;
};

TEST_F(CommandLineTest, ModesAndOptions) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    int night_part;
  };
  // No arguments gives a night run with part 0. Options may start with '/' or '-', and mode words
  // match in any case. "/x" and "/t+10" only set options, so the mode stays None.
  const Case cases[] = {
      {{}, RunMode::NightRun, 0},
      {{"/1"}, RunMode::NightRun, 1},
      {{"-2"}, RunMode::NightRun, 2},
      {{"/c"}, RunMode::TakeOver, 0},
      {{"import"}, RunMode::Import, 0},
      {{"Export"}, RunMode::Export, 0},
      {{"/x"}, RunMode::None, 0},
      {{"/t+10"}, RunMode::None, 0},
      {{"/EX"}, RunMode::ExpectCalls, 0},  // only the second character counts
  };
  // Reset for each case, so a mode or night part set by an earlier case cannot leak into the next.
  for (const auto& c : cases) {
    opts_ = RunOptions{};
    EXPECT_EQ(Parse(c.args), -1) << testing::PrintToString(c.args);
    EXPECT_EQ(opts_.run_mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(opts_.night_part, c.night_part);
  }
  // None of these valid arguments may write a log line.
  EXPECT_TRUE(log_.empty());
}

TEST_F(CommandLineTest, ParameterErrorsLogTheNormalisedArgumentAndEndWithZero) {
  // Each pair holds the arguments and the text the error message must name. That text is
  // uppercased, and when an argument clashes with an earlier one it is the later argument that is
  // named ("/2", "-e" shown as "/E", "AC", the second "EXPORT"). "/t:9:00" fails while "/t:09:00"
  // passes elsewhere, and "/p:2" passes while 0, 3 and 12 fail. For "ms,x" the whole list is
  // named, not just the unknown X.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/t:9:00"}, "/T:9:00"},
      {{"/1", "/2"}, "/2"},
      {{"/e", "-e"}, "/E"},
      {{"export", "ac"}, "AC"},
      {{"EXPORT", "export"}, "EXPORT"},
      {{"/q"}, "/Q"},
      {{"/xx"}, "/XX"},
      {{"/"}, "/"},
      {{"/p:3"}, "/P:3"},
      {{"/p:0"}, "/P:0"},
      {{"/p:12"}, "/P:12"},
      {{"/t+"}, "/T+"},
      {{"/t+a"}, "/T+A"},
      {{"/t:ab:cd"}, "/T:AB:CD"},
      {{"/t"}, "/T"},
      {{"ms,x"}, "MS,X"},
  };
  for (const auto& c : cases) {
    log_.clear();
    opts_ = RunOptions{};
    // A parameter error ends the program through ProgramExit with code 0, not with a failure code.
    EXPECT_EQ(Parse(c.first), 0) << c.second;
    ASSERT_FALSE(log_.empty()) << c.second;
    // The last log line is checked because some errors log another line first, as K2 does below.
    EXPECT_EQ(log_.back(), "Falscher Parameter \"" + c.second + "\" - Abbruch!");
  }
}

TEST_F(CommandLineTest, ArgumentIsCutTo40Characters) {
  // The argument is 51 characters long ("/" plus 50 'q'). The message keeps only the first 40 of
  // them, uppercased: "/" followed by 39 'Q'.
  std::string arg = "/" + std::string(50, 'q');
  EXPECT_EQ(Parse({arg}), 0);
  EXPECT_EQ(log_.back(), "Falscher Parameter \"/" + std::string(39, 'Q') + "\" - Abbruch!");
}

TEST_F(CommandLineTest, BoxListsFindOnlyCallableNeighbours) {
  // "ac,hb," selects boxes 1 and 2 and puts the parse in CallBoxes mode; the empty name after the
  // trailing comma adds nothing.
  EXPECT_EQ(Parse({"ac,hb,"}), -1);  // a trailing comma ends the list
  EXPECT_EQ(opts_.run_mode, RunMode::CallBoxes);
  EXPECT_TRUE(opts_.command_boxes.Contains(1));
  EXPECT_TRUE(opts_.command_boxes.Contains(2));
  EXPECT_EQ(opts_.command_boxes.Count(), 2u);

  // MS: box 4 is no neighbour, which does not stop the walk; box 5 is.
  opts_ = RunOptions{};
  // The lookup goes on past the first "MS". Box 4 is neither uplink nor downlink, so it is passed
  // over, and box 5, a downlink, is the only box taken.
  EXPECT_EQ(Parse({"ms"}), -1);
  EXPECT_TRUE(opts_.command_boxes.Contains(5));
  EXPECT_EQ(opts_.command_boxes.Count(), 1u);

  // K2's link is switched off.
  opts_ = RunOptions{};
  log_.clear();
  // K2 is a downlink with its link off, so it is not taken. Two lines are logged: first the
  // notice, converted through Cp and ending in the bell character \x07, then the parameter error.
  // The exit code is 0.
  EXPECT_EQ(Parse({"k2"}), 0);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], Cp("VUSK K2: keine Verbindung möglich !\x07"));

  // A leading comma fails on the empty first name.
  opts_ = RunOptions{};
  EXPECT_EQ(Parse({",ac"}), 0);
}

TEST_F(CommandLineTest, ExpectCallsWithAndWithoutList) {
  // "-e:hb" limits expected calls to box 2, while "/e:" with an empty list leaves command_boxes
  // empty.
  EXPECT_EQ(Parse({"-e:hb"}), -1);
  EXPECT_EQ(opts_.run_mode, RunMode::ExpectCalls);
  EXPECT_TRUE(opts_.command_boxes.Contains(2));
  opts_ = RunOptions{};
  EXPECT_EQ(Parse({"/e:"}), -1);  // empty list: any neighbour
  EXPECT_TRUE(opts_.command_boxes.Empty());
}

TEST_F(CommandLineTest, UpwardCallTakesEveryUplink) {
  // "/m" collects the uplinks, and here that is box 1 alone. Once its uplink flag is cleared, "/m"
  // finds nothing and becomes a parameter error.
  EXPECT_EQ(Parse({"/m"}), -1);
  EXPECT_EQ(opts_.run_mode, RunMode::CallBoxes);
  EXPECT_TRUE(opts_.command_boxes.Contains(1));
  EXPECT_EQ(opts_.command_boxes.Count(), 1u);
  boxes_.boxes[0].up = false;
  opts_ = RunOptions{};
  EXPECT_EQ(Parse({"/m"}), 0);
  EXPECT_EQ(log_.back(), "Falscher Parameter \"/M\" - Abbruch!");
}

TEST_F(CommandLineTest, DeadlinesModemChoiceAndExportSwitch) {
  // "/t:09:00" gives a deadline in minutes after midnight: 9 * 60 = 540. "/p:2" sets the modem
  // choice, and "/x" clears export_local_messages.
  EXPECT_EQ(Parse({"/t:09:00", "/p:2", "/x"}), -1);
  EXPECT_EQ(opts_.run_deadline, 540);
  EXPECT_EQ(opts_.modem_choice, 2);
  EXPECT_FALSE(opts_.export_local_messages);
  opts_ = RunOptions{};
  // "/t+N" counts from the fake clock's 20:15, which is 1215 minutes. N = 300 gives 1515, past the
  // 1440 minutes of a day, and the value is not wrapped.
  EXPECT_EQ(Parse({"/t+0"}), -1);
  EXPECT_EQ(opts_.run_deadline, 20 * 60 + 15);
  opts_ = RunOptions{};
  EXPECT_EQ(Parse({"/t+300"}), -1);
  EXPECT_EQ(opts_.run_deadline, 20 * 60 + 15 + 300);  // past midnight is allowed
}

TEST_F(CommandLineTest, HelpPrintsTheTextAndEndsWithZero) {
  // Help writes each HelpLines entry followed by "\n" to the console and then ends with code 0.
  EXPECT_EQ(Parse({"/?"}), 0);
  std::string expected;
  for (const auto& l : HelpLines()) expected += l + "\n";
  EXPECT_EQ(console_.text(), expected);
  EXPECT_EQ(HelpLines().size(), 24u);
  EXPECT_EQ(HelpLines()[1], "Tolvara-Aufrufparameter:");
  EXPECT_EQ(HelpLines()[16], Cp("Zusätzliche Parameter:"));
  EXPECT_EQ(HelpLines()[23], "Beispiel: Tolvara AC3 /x /t:20:20");
  // The console text is cleared, so the comparison below sees only what "-h" printed.
  console_.ClearText();
  EXPECT_EQ(Parse({"-h"}), 0);
  EXPECT_EQ(console_.text(), expected);
}

TEST_F(CommandLineTest, ExportDialogueReadsStartNumbers) {
  // Three answers are queued for the dialogue that "export?" opens. "abc" is refused and read
  // again, 12345 becomes the Allg start, and the empty line gives a Pers start of 0. Only the
  // non-zero start is logged.
  console_.PushLine("abc");    // no number: read again, no new prompt
  console_.PushLine("12345");
  console_.PushLine("");       // empty: 0, no log line
  EXPECT_EQ(Parse({"export?"}), -1);
  EXPECT_EQ(opts_.run_mode, RunMode::Export);
  EXPECT_EQ(opts_.export_allg_from, 12345);
  EXPECT_EQ(opts_.export_pers_from, 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Export Allg ab 12345@OWN");
  const std::string& screen = console_.text();
  EXPECT_NE(screen.find("Export lokaler Msgs ab bestimmter Nummer (MsgId)\n\n"), std::string::npos);
  EXPECT_NE(screen.find("Allg-Msgs ab: Pers-Msgs ab: \n"), std::string::npos);
  // The fake clock started at second 0, so its reading of second 1 shows that the dialogue's pause
  // advanced it by exactly one second.
  EXPECT_EQ(clock_.Now().second, 1);  // the pause of one second
}

}  // namespace
}  // namespace tolvara
