// The log device: stamps, the heading lines, daily files, FlushLog and the
// no-scroll lines, against a fake clock, a fake console and a scratch directory.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/datetime.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Builds a full local DateTime, with the weekday taken from WeekdayOf, so the clock and file times
// agree on the day; the seconds default to 0.
DateTime At(int y, int mo, int d, int h, int mi, int s = 0) {
  DateTime t;
  t.year = y; t.month = mo; t.day = d; t.hour = h; t.minute = mi; t.second = s;
  t.weekday = WeekdayOf(y, mo, d);
  return t;
}

// Each test gets a fresh scratch directory from mkdtemp, which TearDown removes with everything in
// it, plus a fake clock set to 10:00:00 and a fake console that records all screen text.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X characters in place, so the template must be a
    // writable array, not a string literal.
    char tmpl[] = "/tmp/tl_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The trailing slash lets both the tests and Log build paths by plain appending, as in dir_ +
    // "Tolvara.Log".
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads in binary mode so CR LF pairs come back byte for byte; a file that is missing gives an
  // empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Overwrites any existing file, in binary mode so the "\r\n" in the fixtures is stored exactly
  // as written.
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }
  // Sets a file's modification time to a local date and time.
  void SetMtime(const std::string& name, DateTime t) const {
    // tm_isdst = -1 lets mktime decide whether daylight saving applies, so the stored time is the
    // given local wall-clock time.
    std::tm tm{};
    tm.tm_year = t.year - 1900; tm.tm_mon = t.month - 1; tm.tm_mday = t.day;
    tm.tm_hour = t.hour; tm.tm_min = t.minute; tm.tm_sec = t.second; tm.tm_isdst = -1;
    // utimes takes the access time and then the modification time; both are set to the same
    // second, with zero microseconds.
    timeval tv[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimes((dir_ + name).c_str(), tv), 0);
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_ + name); }

  std::string dir_;
  // Tuesday 17 March 2026, 10:00:00.
  FakeClock clock_{At(2026, 3, 17, 10, 0, 0)};
  FakeConsole console_;
};

// Before Open, a line reaches only the screen. Open writes an empty line and then the heading,
// each stamped in the file but unstamped on the screen. Byte 0x81 passes through unchanged to
// both.
TEST_F(LogTest, FirstRunCreatesFileWithEmptyLineAndStampedHeading) {
  Log log(console_, clock_);
  log.Line("vorher");  // before opening: screen only
  EXPECT_FALSE(log.is_open());
  log.Open(LogSettings{}, dir_);
  EXPECT_TRUE(log.is_open());
  log.Line(std::string("Ende mit Umlaut \x81"));
  log.Close();
  EXPECT_EQ(Read("Tolvara.Log"),
            "\r\n"
            "10:00:00>Tolvara Log vom 17.03.26 10:00:00\r\n"
            "10:00:00>Ende mit Umlaut \x81\r\n");
  EXPECT_EQ(console_.text(),
            "vorher\r\n\r\nTolvara Log vom 17.03.26 10:00:00\r\nEnde mit Umlaut \x81\r\n");
  EXPECT_EQ(log.log_day(), DayNumberOf(2026, 3, 17));
}

// Pieces written over six seconds carry the single stamp 10:00:05, the time the first piece
// arrived, not the time the line was completed at 10:00:11.
TEST_F(LogTest, LineInPiecesCarriesOneStampOfItsBeginning) {
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  clock_.AdvanceMs(5000);
  log.Write("Len:");
  clock_.AdvanceMs(3000);
  log.Write("13");
  clock_.AdvanceMs(3000);
  log.Line();
  // By now the clock reads 10:00:11, so both lines of this one write get that stamp, and the lone
  // "\n" becomes CR LF in the file.
  log.Write("zwei\nZeilen\r\n");  // each line of one write gets its stamp and CR LF
  // After SetTimeStamps(false), lines go to the file without the hh:mm:ss> prefix.
  log.SetTimeStamps(false);
  log.Line("Bericht ohne Stempel");
  log.Close();
  std::string text = Read("Tolvara.Log");
  EXPECT_NE(text.find("\r\n10:00:05>Len:13\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("10:00:11>zwei\r\n10:00:11>Zeilen\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nBericht ohne Stempel\r\n"), std::string::npos) << text;
}

// A second run on the same day appends an empty line and a new heading after the first run's text,
// and neither the Tuesday nor the Monday day file is created.
TEST_F(LogTest, SecondRunSameDayAppends) {
  {
    Log log(console_, clock_);
    log.Open(LogSettings{}, dir_);
    log.Line("erster Lauf");
  }  // the destructor closes, as at the end of the program
  clock_.AdvanceMs(3600 * 1000);
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  log.Close();
  std::string text = Read("Tolvara.Log");
  // Offset 2 is just past the CR LF that opened the first run.
  EXPECT_EQ(text.find("10:00:00>Tolvara Log vom 17.03.26 10:00:00"), 2u) << text;
  EXPECT_NE(text.find("erster Lauf\r\n\r\n11:00:00>Tolvara Log vom 17.03.26 11:00:00\r\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(Exists("tlLog.Di"));
  EXPECT_FALSE(Exists("tlLog.Mo"));
}

// A file with today's modification time under an upper-case name is reused. The run appends its
// empty line to the old text rather than creating a second, mixed-case file.
TEST_F(LogTest, ExistingFileIsFoundWithoutRegardToCase) {
  WriteFile("TOLVARA.LOG", "alt\r\n");
  SetMtime("TOLVARA.LOG", At(2026, 3, 17, 8, 0));
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  log.Close();
  EXPECT_FALSE(Exists("Tolvara.Log"));
  EXPECT_EQ(Read("TOLVARA.LOG").substr(0, 7), "alt\r\n\r\n");
}

// The existing log dates from Monday, the day before the clock's Tuesday. Open moves it to
// tlLog.Mo, replacing last week's file, and starts a new log.
TEST_F(LogTest, NewDayFilesYesterdaysLogUnderItsDayName) {
  WriteFile("Tolvara.Log", "Montag\r\n");
  SetMtime("Tolvara.Log", At(2026, 3, 16, 23, 0));  // Monday
  WriteFile("tlLog.Mo", "vorige Woche\r\n");
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  log.Close();
  EXPECT_EQ(Read("tlLog.Mo"), "Montag\r\n");
  EXPECT_EQ(Read("Tolvara.Log").substr(0, 11), "\r\n10:00:00>");
}

// The old Sunday file under an upper-case name is matched regardless of case and removed. The log
// is then stored under the mixed-case name.
TEST_F(LogTest, OldRotatedFileIsReplacedWhateverItsCase) {
  WriteFile("Tolvara.Log", "Sonntag\r\n");
  SetMtime("Tolvara.Log", At(2026, 3, 15, 12, 0));  // Sunday
  WriteFile("TLLOG.SO", "vorige Woche\r\n");
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  log.Close();
  EXPECT_FALSE(Exists("TLLOG.SO"));
  EXPECT_EQ(Read("tlLog.So"), "Sonntag\r\n");
}

TEST_F(LogTest, FileThatCannotBeFiledAwayIsKeptAndAppended) {
  WriteFile("Tolvara.Log", "Montag\r\n");
  SetMtime("Tolvara.Log", At(2026, 3, 16, 23, 0));
  // A non-empty directory can be neither deleted nor replaced by rename, so the day file cannot be
  // written. The old log then stays in place and the run appends to it.
  fs::create_directories(dir_ + "tlLog.Mo/block");  // neither removable nor a rename target
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  log.Close();
  EXPECT_EQ(Read("Tolvara.Log").substr(0, 10), "Montag\r\n\r\n");
}

// The run starts at 23:50 on Tuesday and writes at 00:20. Close files the log under the start
// day's name, tlLog.Di, and leaves no Tolvara.Log behind.
TEST_F(LogTest, RunPastMidnightFilesItsLogUnderTheStartDay) {
  clock_.Set(At(2026, 3, 17, 23, 50));
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  clock_.AdvanceMs(30 * 60 * 1000);
  log.Line("nach Mitternacht");
  log.Close();
  EXPECT_FALSE(Exists("Tolvara.Log"));
  std::string text = Read("tlLog.Di");
  EXPECT_NE(text.find("00:20:00>nach Mitternacht\r\n"), std::string::npos) << text;

  // The next run of the new day starts a new file.
  Log next(console_, clock_);
  // The next run on Wednesday finds no current log, so it starts a fresh file stamped 00:20:00 and
  // leaves tlLog.Di byte for byte as it was.
  next.Open(LogSettings{}, dir_);
  next.Close();
  EXPECT_EQ(Read("Tolvara.Log").substr(0, 11), "\r\n00:20:00>");
  EXPECT_EQ(Read("tlLog.Di"), text);
}

// Runs the same steps with flush_log off and on. The half line is completed in the renamed file
// either way. Only without FlushLog does "danach" follow it there, and only with FlushLog does a
// new Tolvara.Log appear.
TEST_F(LogTest, FlushLogReopensTheFileByNameAfterEveryLine) {
  for (bool flush : {false, true}) {
    Log log(console_, clock_);
    LogSettings settings;
    settings.flush_log = flush;
    log.Open(settings, dir_);
    log.Write("halbe ");
    fs::rename(dir_ + "Tolvara.Log", dir_ + "weg.log");
    log.Line("Zeile");  // completes the line in the file that was open
    log.Line("danach");
    log.Close();
    std::string moved = Read("weg.log");
    EXPECT_NE(moved.find("halbe Zeile\r\n"), std::string::npos) << flush;
    // Without FlushLog the open file goes on; with it the next line goes to the name.
    EXPECT_EQ(moved.find("danach") != std::string::npos, !flush) << moved;
    EXPECT_EQ(Exists("Tolvara.Log"), flush);
    // Both names are removed so the second pass starts with neither file present.
    fs::remove(dir_ + "weg.log");
    fs::remove(dir_ + "Tolvara.Log");
  }
}

// With default settings, a no-scroll line ends on the screen with a bare CR, so the next line
// overwrites it. The file still gets a stamp and CR LF for every line.
TEST_F(LogTest, NoScrollLinesOverwriteOnScreenButFileHasAll) {
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  console_.ClearText();
  log.LineNoScroll("1 Msgs");
  log.LineNoScroll("2 Msgs");
  log.Line("fertig");
  EXPECT_EQ(console_.text(), "1 Msgs\r2 Msgs\rfertig\r\n");

  // SetDontScroll(false) makes no-scroll lines end with CR LF on the screen, so they scroll like
  // ordinary lines.
  log.SetDontScroll(false);
  console_.ClearText();
  log.LineNoScroll("3 Msgs");
  EXPECT_EQ(console_.text(), "3 Msgs\r\n");
  log.Close();
  std::string text = Read("Tolvara.Log");
  EXPECT_NE(text.find(">1 Msgs\r\n10:00:00>2 Msgs\r\n10:00:00>fertig\r\n10:00:00>3 Msgs\r\n"),
            std::string::npos)
      << text;
}

TEST_F(LogTest, BatchedProgressLinesOverwriteOnScreenButFileHasAll) {
  // The distribution hands its lines per message on in batches.
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  console_.ClearText();
  // The text is split at each CR LF. Each finished line ends with a bare CR on the screen, and the
  // unfinished "A3 -> " is completed by the next write before it gets its own CR.
  log.WriteNoScroll("A1 -> #1\r\nA2 -> #2\r\nA3 -> ");
  log.WriteNoScroll("#3\r\n");
  log.Line("fertig");
  EXPECT_EQ(console_.text(), "A1 -> #1\rA2 -> #2\rA3 -> #3\rfertig\r\n");

  log.SetDontScroll(false);
  console_.ClearText();
  log.WriteNoScroll("A4 -> #4\r\n");
  EXPECT_EQ(console_.text(), "A4 -> #4\r\n");
  log.Close();
  std::string text = Read("Tolvara.Log");
  EXPECT_NE(text.find(">A1 -> #1\r\n10:00:00>A2 -> #2\r\n10:00:00>A3 -> #3\r\n10:00:00>fertig\r\n"
                      "10:00:00>A4 -> #4\r\n"),
            std::string::npos)
      << text;
}

TEST_F(LogTest, NoScrollBeforeOpeningWorksOnScreen) {
  Log log(console_, clock_);
  // The bare-CR overwrite also works while no file is open.
  log.LineNoScroll("0 Msgs");
  log.Line("x");
  EXPECT_EQ(console_.text(), "0 Msgs\rx\r\n");
}

// Opening in a directory that does not exist throws FatalError with code 3 and leaves the log
// closed. Later lines still reach the screen.
TEST_F(LogTest, MissingDirectoryIsAFatalIoError) {
  Log log(console_, clock_);
  try {
    log.Open(LogSettings{}, dir_ + "fehlt/");
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_FALSE(log.is_open());
  log.Line("weiter auf dem Schirm");
  EXPECT_NE(console_.text().find("weiter auf dem Schirm\r\n"), std::string::npos);
}

// The file size limit is set 10 bytes above the current size, so a 100-byte line cannot be
// written. The test expects FatalError code 101, a closed log, and later lines on the screen only.
TEST_F(LogTest, FullDiskIsAFatalIoErrorAndLaterLinesReachTheScreen) {
  Log log(console_, clock_);
  log.Open(LogSettings{}, dir_);
  // A file size limit makes the next write fail as a full disk would.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write exceeds the limit. Ignoring it makes the
  // write fail with an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = fs::file_size(dir_ + "Tolvara.Log") + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  int code = 0;
  try {
    log.Line(std::string(100, 'x'));
  } catch (const FatalError& e) {
    code = e.code();
  }
  // The old limit and handler are restored before the checks, so gtest's own output and later
  // tests can write normally.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, 101);
  EXPECT_FALSE(log.is_open());
  console_.ClearText();
  log.Line("Fehlerbericht");
  EXPECT_EQ(console_.text(), "Fehlerbericht\r\n");
}

}  // namespace
}  // namespace tolvara
