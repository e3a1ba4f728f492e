// The fatal report: classes, reasons, the range-check capture and the traceback.
#include <gtest/gtest.h>

#include "support/cp437.h"
#include "util/end_hooks.h"
#include "util/fatal_handler.h"

namespace tolvara {
namespace {

// Code ranges map to labels: 2 and 150 are DOS errors, 80 and 83 modem errors, 92 a VUSK error,
// 101 and 216 run-time errors, and 60 and 250 "Error in Error". Codes 0 and 255 give an empty
// label. The modem number is added only in the case whose second argument is 2.
TEST(FatalHandler, ClassLabels) {
  struct Case { int code, modems; const char* text; };
  const Case cases[] = {{2, 1, "DOS-Fehler #2"},          {150, 1, "DOS-Fehler #150"},
                        {80, 1, "Modem-Fehler #80"},      {83, 2, "Modem-Fehler #83 an Modem 2"},
                        {92, 1, "VUSK-Fehler #92"},       {101, 1, "Laufzeit-Fehler #101"},
                        {216, 1, "Laufzeit-Fehler #216"}, {60, 1, "Error in Error: 60"},
                        {250, 1, "Error in Error: 250"},  {0, 1, ""},
                        {255, 1, ""}};
  for (const auto& c : cases) EXPECT_EQ(ErrorClassText(c.code, c.modems, 2), c.text) << c.code;
}

TEST(FatalHandler, RangeCheckRecordsValueAndBounds) {
  // With no bounds given, the limits are those of the target type, 0..255 for uint8_t. The thrown
  // FatalError carries code 201 and a reason naming the value and the bounds, and its place names
  // the calling source file.
  try {
    (void)CheckedRange<std::uint8_t>(300);
    FAIL() << "no range error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 201);
    EXPECT_EQ(ReasonText(e), " - Range check: 300 <> 0..255");
    EXPECT_NE(e.place().find("fatal_handler_test.cpp:"), std::string::npos);
  }
  // With explicit bounds an in-range value is returned unchanged, and a value outside them throws
  // RangeCheckError.
  EXPECT_EQ(CheckedRange<std::int16_t>(-5, -10, 10), -5);
  EXPECT_THROW((void)CheckedRange<int>(11, 1, 10), RangeCheckError);
}

TEST(FatalHandler, ReportLayoutWithIoErrorLine) {
  // The error line joins the class label, the place, the reason for code 2 and the I/O text from
  // the info. The traceback frames are joined by spaces, and a DOS-class error ends them with "*
  // DOS *".
  FatalError e(2, "netdef.cpp:41", {"0001:2a4c", "0001:1f08"});
  FatalReportInfo info{"Tolvara (R) 2.60 vom 04.01.98", 1, 1,
                       "I/O Error 2 [2 8 3 2] File=/box/NET-ALL.DAT"};
  EXPECT_EQ(FatalReportLines(e, info),
            (std::vector<std::string>{
                "", "** Grober Schnitzer - Tolvara (R) 2.60 vom 04.01.98 **", "", "",
                "DOS-Fehler #2 bei netdef.cpp:41 - File nicht gefunden - I/O Error 2 [2 8 3 2] "
                "File=/box/NET-ALL.DAT",
                "", "Traceback:", "0001:2a4c 0001:1f08 * DOS *", "", "Programm beendet!", ""}));
}

TEST(FatalHandler, DeepTracebackEndsWithDots) {
  // Of the 25 frames, only the first 20 are printed, followed by "...".
  std::vector<std::string> frames(25, "0000:0010");
  FatalError e(216, "0000:0001", frames);
  auto lines = FatalReportLines(e, FatalReportInfo{"id", 1, 1, ""});
  EXPECT_EQ(lines[4], "Laufzeit-Fehler #216 bei 0000:0001 - kaputter Pointer");
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "0000:0010 ";
  EXPECT_EQ(lines[7], expected + "...");
}

TEST(FatalHandler, RegularEndPrintsNothing) {
  // Code 255 without an error object writes nothing. A FatalError with code 94 produces a full
  // report whose fifth line is the error line.
  FatalErrorHandler h;
  std::vector<std::string> out;
  h.Handle(ProgramEnd{255, nullptr}, FatalReportInfo{}, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(out.empty());
  FatalError e(94, "msgbase.cpp:7", {});
  h.Handle(ProgramEnd{94, &e}, FatalReportInfo{}, [&](std::string_view l) { out.emplace_back(l); });
  ASSERT_GT(out.size(), 4u);
  EXPECT_EQ(out[4], Cp("VUSK-Fehler #94 bei msgbase.cpp:7 - mehr als 64K Mitteilungen"));
}

}  // namespace
}  // namespace tolvara

#include <csignal>

#include "driver/signals.h"
#include "platform/fake_clock.h"

namespace tolvara {
namespace {

TEST(BreakCheck, PendingBreakEndsTheNextWaitWith255) {
  FakeClock inner(DateTime{2026, 1, 2, 3, 4, 5});
  // Break checks are tied to waits: SleepMs on the wrapping clock is where a pending break turns
  // into ProgramExit 255. Throwing also clears the break flag.
  BreakCheckingClock clock(inner);
  clock.SleepMs(250);  // no break: just waits
  SetBreakRequested(true);
  try {
    clock.SleepMs(1000);
    FAIL() << "no end";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code(), 255);
  }
  EXPECT_FALSE(BreakRequested());
  SetBreakRequested(true);
  // When the clock is unarmed, a pending break no longer ends a wait. The flag is global, so it is
  // cleared again at the end.
  clock.set_armed(false);  // the end-of-program hooks may still wait
  clock.SleepMs(100);
  SetBreakRequested(false);
}

TEST(BreakCheck, TerminationSignalsEndTheRunWhateverCheckBreakSays) {
  FakeClock inner(DateTime{2026, 1, 2, 3, 4, 5});
  BreakCheckingClock clock(inner);
  // Passing false installs handlers that ignore SIGINT, while SIGTERM and SIGHUP still set the
  // break and are recorded in BreakSignal.
  InstallBreakHandlers(false);
  std::raise(SIGINT);  // Ctrl-C without CheckBreak: ignored
  EXPECT_FALSE(BreakRequested());
  for (int sig : {SIGTERM, SIGHUP}) {
    std::raise(sig);
    EXPECT_TRUE(BreakRequested()) << sig;
    try {
      clock.SleepMs(1000);
      ADD_FAILURE() << "no end after signal " << sig;
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.code(), 255);
    }
    EXPECT_EQ(BreakSignal(), sig);
  }
  // Passing true makes SIGINT set the break as well. The default handlers are restored afterwards,
  // so later tests in the same process are not affected.
  InstallBreakHandlers(true);
  std::raise(SIGINT);
  EXPECT_TRUE(BreakRequested());
  SetBreakRequested(false);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace tolvara

#include <csignal>
#include <cstdio>

namespace tolvara {
namespace {

// The report goes to stderr, which is the stream that EXPECT_EXIT matches its pattern against.
void PrintCrashReport(const FatalError& error) {
  for (const auto& line : FatalReportLines(error, FatalReportInfo{"id", 1, 1, ""}))
    std::fprintf(stderr, "%s\n", line.c_str());
}

TEST(CrashDeathTest, SegmentationFaultIsRunTimeError216) {
  // The statement runs in a child process. The crash handler turns SIGSEGV into a run-time error
  // 216 report, with an address of two groups of four hex digits, and the child exits with code
  // 216.
  EXPECT_EXIT(
      {
        InstallCrashHandler(&PrintCrashReport);
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(216), "Laufzeit-Fehler #216 bei [0-9a-f]{4}:[0-9a-f]{4} - kaputter Pointer");
}

}  // namespace
}  // namespace tolvara
