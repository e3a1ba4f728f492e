// ZmodemTransfer with a fake transfer program: the command line, the marker file,
// the DSZ.LOG verdicts and the statistics.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "platform/fake_process.h"
#include "reports/sysop_report.h"
#include "transfer/zmodem.h"
#include "zmodem_fixture.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// A fixed start time, so file dates such as the 21:00 log in the stale-log test fall clearly
// before the transfer.
constexpr DateTime kStart{2024, 3, 5, 22, 10, 0, 0, 0};

class ZmodemTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so log_ exists before the three lambdas that
  // append to it. Start runs here, and dsz.out is written before it so the first test can see
  // Start remove it.
  ZmodemTest()
      : clock_(kStart),
        report_(clock_, [this](std::string_view l) { log_.emplace_back(l); }),
        exec_(fake_, console_, [this](std::string_view l) { log_.emplace_back(l); }, ""),
        zmodem_(exec_, line_, clock_, report_, [this](std::string_view l) { log_.emplace_back(l); }) {
    dir_ = ScratchDir("zmodem");
    fs::create_directories(dir_ / "IO");
    net_io_ = (dir_ / "IO").string() + "/";
    WriteFile(net_io_ + "dsz.out", "old screen output");
    ZmodemSettings s;
    s.tolvara_path = dir_.string() + "/";
    s.net_io_path = net_io_;
    s.dsz_log_file = net_io_ + "DSZ.LOG";
    zmodem_.Start(s);
    send_ = net_io_ + "AC--HB--.ZIP";
    receive_ = net_io_ + "HB--AC--.ZIP";
  }
  ~ZmodemTest() override { fs::remove_all(dir_); }

  // The fake transfer program: takes `seconds`, leaves the marker when asked,
  // "receives" `received` bytes and appends `dsz_lines` to DSZ.LOG, dated now.
  void Child(int seconds, bool marker, int received, std::vector<std::string> dsz_lines) {
    // The values are copied into the lambda and this is captured for clock_ and the paths. Each
    // call replaces the child of the previous call.
    fake_.SetChild([=, this](const ProcessRequest&) {
      // Moving the fake clock gives the transfer its duration, so 100000 bytes over 10 seconds
      // gives 10000 cps.
      clock_.AdvanceMs(seconds * 1000u);
      if (marker) WriteFile(net_io_ + "zmodem.ok", "");
      // -1 writes no received file and 0 writes an empty one, which the tests treat differently.
      if (received >= 0) WriteFile(receive_, std::string(received, 'r'));
      if (!dsz_lines.empty()) {
        std::string text = ReadFile(net_io_ + "DSZ.LOG");
        for (const auto& l : dsz_lines) text += l + "\r\n";
        WriteFile(net_io_ + "DSZ.LOG", text);
        // The log is dated by the fake clock, not the wall clock, so the transfer's freshness
        // check sees it as written during the transfer.
        SetFileTime(net_io_ + "DSZ.LOG", clock_.Now());
      }
      return ProcessResult{};
    });
  }
  // Splits into words with the status at index 0, the byte count at 1 and the name at 10, the
  // positions the transfer and the script tests read.
  static std::string Dsz(char status, int bytes, const std::string& name) {
    return std::string(1, status) + "  " + std::to_string(bytes) +
           " 14400 bps  1400 cps   0 errors     0  1024 " + name + " -1";
  }
  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  FakeClock clock_;
  FakeConsole console_;
  FakeProcessRunner fake_;
  // Descriptor 7 is the line's number, and the request expects to see it moved to 3.
  RecordingLine line_{7};
  std::vector<std::string> log_;
  SysopReport report_;
  ProgramRunner exec_;
  ZmodemTransfer zmodem_;
  fs::path dir_;
  std::string net_io_, send_, receive_;
  // Both flags start true, so each test can see Transfer clear the one it does not confirm.
  bool send_ok_ = true, receive_ok_ = true;
};

TEST_F(ZmodemTest, StartRemovesOldScreenOutput) {
  EXPECT_FALSE(fs::exists(net_io_ + "dsz.out"));
}

// The arguments are the port (2), the direction word, the base name of the file, dsz.out on a
// night run and con otherwise, the protocol letter and the baud rate (14400). Arguments with
// spaces or shell characters are single-quoted.
TEST_F(ZmodemTest, CommandLineHasTheSixArgumentsQuotedWhereNeeded) {
  const std::string bat = dir_.string() + "/ZMODEM.BAT";
  EXPECT_EQ(zmodem_.BuildCommandLine(TransferDirection::kSend, 'Z', net_io_ + "ABCDXYZW.ZIP", "",
                                     /*night_run=*/true),
            bat + " 2 sz ABCDXYZW.ZIP dsz.out Z 14400");
  EXPECT_EQ(zmodem_.BuildCommandLine(TransferDirection::kReceive, 'Z', "", receive_, false),
            bat + " 2 rz HB--AC--.ZIP con Z 14400");
  EXPECT_EQ(zmodem_.BuildCommandLine(TransferDirection::kBoth, 'Z', send_, receive_, false),
            bat + " 2 bi AC--HB--.ZIP con Z 14400");
  // A letter from the peer or a name with shell characters cannot add a command.
  EXPECT_EQ(zmodem_.BuildCommandLine(TransferDirection::kSend, ';', net_io_ + "A B;x.ZIP", "",
                                     false),
            bat + " 2 sz 'A B;x.ZIP' con ';' 14400");
}

TEST_F(ZmodemTest, SendConfirmedByDszLog) {
  WriteFile(send_, std::string(100000, 's'));
  // The log names the file with a DOS path in lower case and still confirms AC--HB--.ZIP, so only
  // the base name is compared, without regard to case.
  Child(10, true, -1, {Dsz('Z', 100000, "C:\\NET\\IO\\ac--hb--.zip")});
  int result = zmodem_.Transfer(TransferDirection::kSend, 'Z', send_, "", false, &send_ok_,
                                &receive_ok_);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(send_ok_);
  EXPECT_FALSE(receive_ok_);
  EXPECT_EQ(zmodem_.stats().bytes_out, 100000);
  EXPECT_EQ(zmodem_.stats().cps_out, 10000);
  // 100064 / 128 gives 781 blocks.
  EXPECT_EQ(zmodem_.stats().blocks_out, (100000 + 64) / 128);
  EXPECT_TRUE(Logged("<DSZ.LOG:AC--HB--.ZIP:100000:TRUE>"));
  EXPECT_TRUE(Logged("DSZLOG> SendOk? TRUE := TRUE"));
  EXPECT_TRUE(Logged("DSZLOG> SendOk: TRUE RcvOk: FALSE>"));
  // 100000 / 1024 = 97.66, shown as 97.7 KB.
  EXPECT_TRUE(Logged("OUT:      97.7 KB, 10000 cps -> Ok"));
  EXPECT_EQ(log_.back(), "Error: 0");

  // The script ran in the exchange directory with the line lent to it.
  ASSERT_EQ(fake_.requests().size(), 1u);
  const ProcessRequest& r = fake_.requests()[0];
  EXPECT_EQ(r.working_dir, net_io_);
  // The fake runner records descriptor 7 moved to 3, and the script learns the 3 from
  // TOLVARA_LINE_FD.
  EXPECT_EQ(r.moved_fds, (std::vector<std::pair<int, int>>{{7, 3}}));
  EXPECT_NE(std::find(r.environment.begin(), r.environment.end(),
                      std::make_pair(std::string("TOLVARA_LINE_FD"), std::string("3"))),
            r.environment.end());
  EXPECT_NE(std::find(r.environment.begin(), r.environment.end(),
                      std::make_pair(std::string("DSZLOG"), net_io_ + "DSZ.LOG")),
            r.environment.end());
  // Each transfer purges, releases and reclaims the line exactly once.
  EXPECT_EQ(line_.purges, 1);
  EXPECT_EQ(line_.releases, 1);
  EXPECT_EQ(line_.reclaims, 1);
  EXPECT_TRUE(Logged("<" + zmodem_.BuildCommandLine(TransferDirection::kSend, 'Z', send_, "",
                                                    false) + ">"));
}

TEST_F(ZmodemTest, ReceiveVerdictsFromTheStatusLetter) {
  // Only 'R' confirms a receive; 'E', 'e' and 'L' all give -5. The marker is written only in the
  // good case.
  struct Case {
    char status;
    bool ok;
    int result;
  } cases[] = {{'R', true, 0}, {'E', false, -5}, {'e', false, -5}, {'L', false, -5}};
  for (const Case& c : cases) {
    fs::remove(net_io_ + "DSZ.LOG");
    Child(2, c.ok, 3000, {Dsz(c.status, 3000, "HB--AC--.ZIP")});
    int result = zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, true,
                                  &send_ok_, &receive_ok_);
    EXPECT_EQ(receive_ok_, c.ok) << c.status;
    EXPECT_EQ(result, c.result) << c.status;
    // The byte count is taken even from a failed line, but its rate and blocks stay 0. 3000 bytes
    // in 2 seconds give 1500 cps and 3064 / 128 gives 23 blocks.
    EXPECT_EQ(zmodem_.stats().bytes_in, 3000);
    EXPECT_EQ(zmodem_.stats().cps_in, c.ok ? 1500 : 0);
    EXPECT_EQ(zmodem_.stats().blocks_in, c.ok ? (3000 + 64) / 128 : 0);
  }
}

TEST_F(ZmodemTest, BothWaysReadsTheLastTwoLinesInEitherOrder) {
  WriteFile(send_, std::string(2000, 's'));
  for (bool send_first : {true, false}) {
    fs::remove(net_io_ + "DSZ.LOG");
    std::vector<std::string> lines = {Dsz('Z', 2000, "AC--HB--.ZIP"),
                                      Dsz('R', 6000, "HB--AC--.ZIP")};
    // The second pass writes the receive line first, so the transfer has to match the last two
    // lines by file name, not by their order.
    if (!send_first) std::swap(lines[0], lines[1]);
    Child(4, true, 6000, lines);
    log_.clear();
    EXPECT_EQ(zmodem_.Transfer(TransferDirection::kBoth, 'Z', send_, receive_, false, &send_ok_,
                               &receive_ok_),
              0);
    EXPECT_TRUE(send_ok_);
    EXPECT_TRUE(receive_ok_);
    // Both directions show the faster rate; the sum is reported once.
    EXPECT_EQ(zmodem_.stats().cps_out, 1500);
    EXPECT_EQ(zmodem_.stats().cps_in, 1500);
    EXPECT_EQ(zmodem_.stats().bytes_both, 8000);
    // 8063 / 128 gives 62 blocks.
    EXPECT_EQ(zmodem_.stats().blocks_both, (8000 + 63) / 128);
    // 8000 bytes in 4 s give 2000 cps, and 8000 / 1024 is shown as 7.8 KB.
    EXPECT_EQ(zmodem_.stats().cps_both, 2000);
    EXPECT_TRUE(Logged("OUT&IN:    7.8 KB, 2000 cps"));
  }

  // The last line names neither file: the one before is not read.
  fs::remove(net_io_ + "DSZ.LOG");
  // Only the last line is checked for a name; with OTHER.ZIP there, the Z line before it is
  // ignored and the send gets no verdict.
  Child(4, true, 6000, {Dsz('Z', 2000, "AC--HB--.ZIP"), Dsz('R', 9, "OTHER.ZIP")});
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kBoth, 'Z', send_, receive_, false, &send_ok_,
                             &receive_ok_),
            -5);
  EXPECT_FALSE(send_ok_);
  EXPECT_TRUE(receive_ok_);  // from the received file itself
}

TEST_F(ZmodemTest, MissingOrStaleDszLogFallsBackToTheReceivedFile) {
  Child(1, true, 500, {});
  zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, false, &send_ok_, &receive_ok_);
  EXPECT_TRUE(receive_ok_);
  // With no log at all, the 500-byte received file decides, and the report names the log's path.
  EXPECT_TRUE(Logged("DSZLOG> nicht gefunden"));
  EXPECT_NE(report_.text().find(net_io_ + "DSZ.LOG nicht ok"), std::string::npos);

  // A log from before the transfer's minute, and an empty received file.
  WriteFile(net_io_ + "DSZ.LOG", Dsz('R', 500, "HB--AC--.ZIP") + "\r\n");
  // 21:00 is before the 22:10 start, so this log counts as stale. With the empty received file,
  // the receive fails.
  SetFileTime(net_io_ + "DSZ.LOG", DateTime{2024, 3, 5, 21, 0, 0, 0, 0});
  Child(1, true, 0, {});
  zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, false, &send_ok_, &receive_ok_);
  EXPECT_FALSE(receive_ok_);
  EXPECT_TRUE(Logged("DSZLOG> nicht aktuell"));
}

TEST_F(ZmodemTest, DszLogWrittenAfterMidnightIsCurrent) {
  clock_.Set(DateTime{2024, 3, 5, 23, 59, 30, 0, 0});
  WriteFile(send_, "x");
  // 23:59:30 plus 60 s ends at 00:00:30 the next day. The log's time of day is earlier than the
  // start, yet it still counts as current.
  Child(60, true, -1, {Dsz('Z', 1, "AC--HB--.ZIP")});  // the log is dated 00:00:30
  zmodem_.Transfer(TransferDirection::kSend, 'Z', send_, "", true, &send_ok_, &receive_ok_);
  EXPECT_TRUE(send_ok_);
}

TEST_F(ZmodemTest, LineWithoutByteCountGivesNoVerdict) {
  WriteFile(send_, "x");
  // "many" in place of the byte count makes the line unreadable, so Transfer returns -5 and the
  // report notes the format.
  Child(1, true, -1, {"Z  many 14400 bps 1 cps 0 errors 0 1024 AC--HB--.ZIP -1"});
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kSend, 'Z', send_, "", false, &send_ok_,
                             &receive_ok_),
            -5);
  EXPECT_FALSE(send_ok_);
  EXPECT_NE(report_.text().find("DSZ.LOG: Format inkompatibel"), std::string::npos);
}

// Start is run again with no log file, so only the marker and the received file decide.
TEST_F(ZmodemTest, WithoutDszLogTheMarkerAndTheFileDecide) {
  ZmodemSettings s = zmodem_.settings();
  s.dsz_log_file.clear();
  zmodem_.Start(s);

  // For a receive, the file existing is enough, even when it is empty and no marker was left.
  Child(1, false, 0, {});  // an empty file, no marker: still good
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, false, &send_ok_,
                             &receive_ok_),
            0);
  EXPECT_TRUE(receive_ok_);

  fs::remove(receive_);
  // No received file with a marker present gives -7.
  Child(1, true, -1, {});
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, false, &send_ok_,
                             &receive_ok_),
            -7);
  EXPECT_FALSE(receive_ok_);

  WriteFile(send_, "x");
  // A send without the marker gives -3.
  Child(1, false, -1, {});
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kSend, 'Z', send_, "", false, &send_ok_,
                             &receive_ok_),
            -3);
  EXPECT_FALSE(send_ok_);

  // Both ways: a received file does not make a send without the marker good.
  Child(1, false, 100, {});
  zmodem_.Transfer(TransferDirection::kBoth, 'Z', send_, receive_, false, &send_ok_,
                   &receive_ok_);
  EXPECT_FALSE(send_ok_);
  EXPECT_TRUE(receive_ok_);
}

// A missing send file returns 2 before any process starts, and the only log line is the error.
TEST_F(ZmodemTest, MissingSendFileRunsNothing) {
  EXPECT_EQ(zmodem_.Transfer(TransferDirection::kSend, 'Z', net_io_ + "NONE.ZIP", "", false,
                             &send_ok_, &receive_ok_),
            2);
  EXPECT_FALSE(send_ok_);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(log_, std::vector<std::string>{"Error: 2"});
}

// A transfer program that trickles, outlasts the deadline or runs when the
// program is asked to stop is ended; what it left (a received file, a DSZ.LOG
// line) does not count.
TEST_F(ZmodemTest, TransferEndsAtTheDeadlineOrBelowTheMinimumRate) {
  // Each case simulates up to 300 seconds at one second a step and records in seconds when the
  // transfer stopped the child.
  struct Case {
    const char* what;
    int bytes_per_second;  // on the line; -1: the line keeps no count
    int deadline_seconds;  // 0: none
    int break_seconds;     // a stop signal after so many seconds; 0: none
    int stops_after;       // seconds; 0: runs its 300 seconds to the end
    const char* reason;
  } cases[] = {
      {"deadline", 5000, 30, 0, 30, "Transfer abgebrochen: Zeit-Limit erreicht"},
      {"trickle", 60, 0, 0, 60, "Transfer abgebrochen: weniger als 100 cps in 60 Sekunden"},
      {"slow but above the minimum", 150, 0, 0, 0, nullptr},
      {"no count on the line", -1, 0, 0, 0, nullptr},
      {"stop signal", 5000, 0, 7, 7, "Transfer abgebrochen: Programm wird beendet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    fs::remove(net_io_ + "DSZ.LOG");
    // The deadline hook measures from this moment in local seconds.
    const double start = static_cast<double>(LocalSecondsOf(clock_.Now()));
    // carried is cleared so a count from the last case cannot carry over. The -1 case never sets
    // it, so no rate check can end that transfer.
    line_.carried.reset();
    zmodem_.set_time_up([&] {
      return c.deadline_seconds > 0 &&
             LocalSecondsOf(clock_.Now()) - start >= c.deadline_seconds;
    });
    int seconds = 0;
    // seconds is shared by reference with the child's loop, so the stop request comes after the
    // given number of simulated seconds.
    zmodem_.set_break_requested([&] { return c.break_seconds > 0 && seconds >= c.break_seconds; });
    fake_.SetChild([&](const ProcessRequest& r) {
      ProcessResult result;
      for (; seconds < 300; ++seconds) {
        if (c.bytes_per_second >= 0)
          line_.carried = std::uint64_t(seconds) * static_cast<std::uint64_t>(c.bytes_per_second);
        // keep_running is the hook the transfer gives the runner. Polling it every simulated
        // second is how the child is stopped, and stopped tells the transfer it was ended.
        if (r.keep_running && !r.keep_running()) {
          result.stopped = true;
          result.exit_code = (1 << 8) | 15;
          break;
        }
        clock_.AdvanceMs(1000);
      }
      // Even when stopped, the child leaves a received file, the marker and a fresh 'R' line, so
      // the cases show that none of these counts after a stop.
      WriteFile(receive_, std::string(3000, 'r'));
      WriteFile(net_io_ + "zmodem.ok", "");
      WriteFile(net_io_ + "DSZ.LOG", Dsz('R', 3000, "HB--AC--.ZIP") + "\r\n");
      SetFileTime(net_io_ + "DSZ.LOG", clock_.Now());
      return result;
    });
    const int result = zmodem_.Transfer(TransferDirection::kReceive, 'Z', "", receive_, true,
                                        &send_ok_, &receive_ok_);
    if (c.reason) {
      EXPECT_EQ(seconds, c.stops_after);
      EXPECT_EQ(result, kTransferStopped);
      EXPECT_FALSE(receive_ok_);
      EXPECT_TRUE(Logged(c.reason));
      EXPECT_NE(report_.text().find(c.reason), std::string::npos);
      // A stopped receive reports zero bytes and "Nicht Ok" whatever the log says, and the result
      // is logged as -9.
      EXPECT_TRUE(Logged("IN:        0.0 KB,     0 cps -> Nicht Ok"));
      EXPECT_TRUE(Logged("Error: -9"));
    } else {
      EXPECT_EQ(seconds, 300);
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(receive_ok_);
    }
  }
}

TEST(DszLogWindowTest, LinesFromTheEndWithTheirLineEnds) {
  // The first line starts mid-line, as in a window cut from a longer file. PreviousLine walks back
  // from the end and keeps each line's "\r\n", then returns "" once it reaches the start.
  DszLogWindow w("rt of a cut line\r\nZ 1 a\r\nR 2 b\r\n");
  EXPECT_EQ(w.PreviousLine(), "R 2 b\r\n");
  EXPECT_EQ(w.PreviousLine(), "Z 1 a\r\n");
  EXPECT_EQ(w.PreviousLine(), "rt of a cut line\r\n");
  EXPECT_EQ(w.PreviousLine(), "");
  // Runs of spaces and tabs separate words, and the line end is dropped.
  EXPECT_EQ(DszLogWords("Z  12   x\tname\r\n"),
            (std::vector<std::string>{"Z", "12", "x", "name"}));
}

}  // namespace
}  // namespace tolvara
