// The night read back from the log: calls with their results, phases, and the
// choice of the run.
#include <gtest/gtest.h>

#include "connection/connection_reports.h"
#include "connection/night_log.h"
#include "connection/night_run.h"
#include "support/cp437.h"

namespace tolvara {
namespace {

// Turns a second of the day into an "HH:MM:SS>" prefix (the hour wraps at 24) and ends the line in
// CRLF. For example, 10805 gives "03:00:05>".
std::string Stamped(int second, const std::string& text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d>", second / 3600 % 24, second / 60 % 60, second % 60);
  return buf + text + "\r\n";
}

TEST(NightLogRead, CallsWithTheirResultsAndThePhases) {
  const int t = 3 * 3600;
  // The log starts with an empty line, then a run header and phase 2. The outgoing call to AC
  // connects, fails and ends with its report block at t + 50, which gives 45 seconds. Phase 3
  // begins at t + 60 and so ends phase 2. The call taken over from the mailbox program counts as
  // incoming.
  std::string log = "\r\n" + Stamped(t, "Tolvara Log vom 14.12.26 03:00:00") +
                    Stamped(t, kPhaseTitles[2]) +
                    // A connect that sent nothing: the error line, then its report block.
                    Stamped(t + 1, std::string(kLogDial) + "AC,") +
                    Stamped(t + 5, std::string(kLogConnect) + "38400") +
                    Stamped(t + 50, std::string(kLogDialError) + "keine Netz-Verbindung,Fehlerkosten: 25%") +
                    Stamped(t + 50, std::string(kLogReportHeading) + kHeaderOutgoing + " VUSK AC") +
                    Stamped(t + 50, std::string(kLogDuration) + "45 Sekunden") +
                    Stamped(t + 50, std::string(kLogStatus) + "Nicht Ok") +
                    Stamped(t + 60, kPhaseTitles[3]) +
                    // A call taken over from the mailbox program.
                    Stamped(t + 70, std::string(kLogConnect) + "38400") +
                    Stamped(t + 99, std::string(kLogReportHeading) + Cp("Anrufübernahme von") + " VUSK HB3") +
                    Stamped(t + 99, std::string(kLogDuration) + "29 Sekunden") +
                    Stamped(t + 99, std::string(kLogStatus) + "Ok (Empfang von Msgs gescheitert!)") +
                    Stamped(t + 120, "Tolvara beendet");
  // The log is read in three steps: into lines, then into runs, then into the night.
  const NightLog n = ReadNightLog(SplitLogRuns(ReadLogLines(log)));
  ASSERT_TRUE(n.night_run);
  ASSERT_EQ(n.calls.size(), 2u);
  EXPECT_TRUE(n.calls[0].outgoing);
  EXPECT_EQ(n.calls[0].box, "AC");
  EXPECT_TRUE(n.calls[0].connected);
  EXPECT_EQ(n.calls[0].status, kStatusFailed);  // "Nicht Ok" is no "Ok"
  EXPECT_EQ(n.calls[0].seconds, 45);
  EXPECT_EQ(n.calls[0].end, t + 50);
  EXPECT_FALSE(n.calls[1].outgoing);
  EXPECT_EQ(n.calls[1].box, "HB3");
  EXPECT_EQ(n.calls[1].status, kStatusOk);
  EXPECT_EQ(n.calls[1].result, "Ok (Empfang von Msgs gescheitert!)");
  ASSERT_EQ(n.phases.size(), 2u);
  EXPECT_EQ(n.phases[0].phase, 2);
  EXPECT_EQ(n.phases[0].end, t + 60);
  EXPECT_EQ(n.phases[1].end, t + 120);  // the last phase lasts to the run's end
  EXPECT_EQ(n.failures, (std::vector<std::string>{
                            std::string(kLogDialError) + "keine Netz-Verbindung,Fehlerkosten: 25%"}));
}

// The first run, at 03:00 with phase title 1, is taken as the night. The later run, with only
// phase title 0, is not read as a night run.
TEST(NightLogRead, TheLastRunWithANightIsTheNight) {
  const std::string log = Stamped(3 * 3600, "Tolvara Log vom 14.12.26 03:00:00") +
                          Stamped(3 * 3600, kPhaseTitles[1]) +
                          Stamped(8 * 3600, "Tolvara Log vom 14.12.26 08:00:00") +
                          Stamped(8 * 3600, kPhaseTitles[0]);
  const std::vector<LogRun> runs = SplitLogRuns(ReadLogLines(log));
  EXPECT_EQ(ReadNightLog(runs).start, 3 * 3600);
  EXPECT_FALSE(ReadNightRun(runs.back()).night_run);
}

}  // namespace
}  // namespace tolvara
