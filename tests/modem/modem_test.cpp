// The modem dialogue against a scripted modem: activation, dialling, answering,
// ring counting, commands without an answer, MODEM.LOG and the monitor line.
#include <ctime>

#include "modem/modem_fixture.h"
#include "support/cp437.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// One modem; the tests reach its fake port as port() under number 0 and its record as record(1).
constexpr const char* kOneModem = "ModemDa := TRUE\nComPort := 2\n";

// A modem that answers the dial command with `dial_answer`.
std::function<std::string(const std::string&)> DialScript(std::string dial_answer) {
  // The dial is answered with dial_answer, and everything else as in the default script. An empty
  // dial_answer models a modem that stays silent.
  return [dial_answer](const std::string& line) {
    if (line.find("ATDP") != std::string::npos) return dial_answer;
    if (line.find("S2?") != std::string::npos) return std::string("\r\n000\r\n\r\nOK\r\n");
    return std::string("\r\nOK\r\n");
  };
}

using ModemTest = ModemFixture;

TEST_F(ModemTest, ActivationResetsAndSetsTheEscapeCharacter) {
  Start(kOneModem);
  modems().ModemActivate(true);
  EXPECT_EQ(port().commands, (std::vector<std::string>{"ATZ", "ATS2=0", "ATS2?"}));
  // The leading lone carriage return is a line without "AT", so the fake port sends it but does
  // not add it to commands.
  EXPECT_EQ(port().sent.substr(0, 5), "\rATZ\r");
  EXPECT_EQ(modems().ModemResponse, RespOk);
  EXPECT_EQ(modems().record(1).ModemState, kModemReady);
  EXPECT_NE(console_.text().find("<Port 0 - Init 04: AX:1954 BX:051b>"), std::string::npos);
}

TEST_F(ModemTest, RefusedPortIsRunTimeError83WithTheReasonInTheLog) {
  Start(kOneModem);
  // The log is opened before activation so the refusal reaches Tolvara.Log. Close flushes it
  // before the file is read.
  log_.Open(LogSettings{}, dir_.string() + "/");
  // Init then stores "refused" as the error and returns false.
  port().init_ok = false;
  try {
    modems().ModemActivate(true);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 83);
  }
  log_.Close();
  EXPECT_NE(ReadFile("Tolvara.Log").find("<Port 0 - refused>\r\n"), std::string::npos);
}

TEST_F(ModemTest, PlainOutputHasNoRegisterDump) {
  console_.SetPlainOutput(true);
  Start(kOneModem);
  modems().ModemActivate(true);
  modems().ModemDeactivate();
  // Both the activation and the deactivation text are checked for the missing register dump.
  EXPECT_EQ(console_.text().find("<Port 0 - "), std::string::npos) << console_.text();
}

TEST_F(ModemTest, CommandBeforeActivationAndEmptyCommand) {
  Start(kOneModem);
  modems().ModemCommand("Z", WaitAny);
  EXPECT_NE(console_.text().find("Attempt to send Command before Activate: Z"), std::string::npos);
  EXPECT_TRUE(port().sent.empty());
  // An empty command yields RespOk even before activation.
  modems().ModemCommand("", WaitAny);
  EXPECT_EQ(modems().ModemResponse, RespOk);
}

TEST_F(ModemTest, UnansweredCommandIsSentFourTimesThenError80) {
  Start(kOneModem);
  // With echo off and an empty script, the fake sends back no byte at all, so every command goes
  // unanswered.
  port().echo = false;
  port().script = [](const std::string&) { return std::string(); };
  try {
    modems().ModemActivate(true);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 80);
  }
  // commands only records lines containing "AT", so the forced escape bytes are not counted among
  // the four.
  EXPECT_EQ(port().commands, (std::vector<std::string>(4, "ATZ")));
  // The escape is forced before the third send.
  EXPECT_NE(port().sent.find(std::string("\0\0\0", 3)), std::string::npos);
}

TEST_F(ModemTest, ErrorResponseIsLoggedAndCountsAsAnswer) {
  Start(kOneModem + std::string("ModemInit1 := 'X9'\n"));
  port().script = [](const std::string& line) {
    return std::string(line == "ATX9" ? "\r\nERROR\r\n" : "\r\nOK\r\n");
  };
  // This runs outside a try, so an ERROR answer must not throw; the activation carries on past it.
  modems().ModemActivate(true);
  EXPECT_NE(console_.text().find("Command \"X9\": ERROR\a\a\a"), std::string::npos);
}

// answer is what the fake returns to ATDP. carrier says whether the carrier rises once the dial is
// sent. result and response_text are the expected ModemDial code and DialResponseText.
struct DialCase {
  const char* answer;
  bool carrier;
  int result;
  const char* response_text;
};

TEST_F(ModemTest, DialResults) {
  const DialCase cases[] = {
      {"\r\nRRING\r\n\r\nDIALING\r\n\r\nCONNECT 2400\r\n", true, kDialConnected, "CONNECT 2400"},
      {"\r\nBUSY\r\n", false, kDialBusy, "BUSY"},
      {"\r\nNO CARRIER\r\n", false, kDialNoCarrier, "NO CARRIER"},
      {"\r\nNO DIALTONE\r\n", false, kDialNoDialtone, "NO DIALTONE"},
      {"\r\nNO ANSWER\r\n", false, kDialNoAnswer, "NO ANSWER"},
      // Not in the default connect table: garbage, and without carrier NO CARRIER.
      {"\r\nCONNECT 14400/ARQ/V42BIS\r\n", true, kDialNoCarrier, "No Carrier"},
      {"\r\nCONNECT 14400/ARQ/V42BIS\r\n", false, kDialNoCarrier, "CONNECT 14400/ARQ/V42BIS"},
      {"\r\nOK\r\n", false, kDialNoCarrier, "No Carrier"},
      {"", false, kDialNoCarrier, "No Carrier"},  // a modem that never answers
  };
  // One Start serves all cases. Each case activates, dials, hangs up and deactivates in turn.
  Start(kOneModem);
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.answer);
    bool carrier = false;
    port().carrier = [&carrier] { return carrier; };
    port().script = DialScript(c.answer);
    // The carrier rises only once ATDP123 is the last recorded command, so it appears during the
    // dial and never before it.
    port().on_poll = [&] {
      if (c.carrier && !port().commands.empty() && port().commands.back() == "ATDP123")
        carrier = true;
    };
    modems().ModemActivate(true);
    EXPECT_EQ(modems().ModemDial("123"), c.result);
    EXPECT_EQ(modems().DialResponseText, c.response_text);
    // The poll hook is cleared and the carrier dropped, so the carrier is off during the hang-up
    // and at the start of the next case.
    port().on_poll = nullptr;
    carrier = false;
    modems().ModemHangUp();
    modems().ModemDeactivate();
  }
}

// A mailbox that greets at once: the greeting comes right behind CONNECT, often
// in the same read. It belongs to the call, not to the dial.
TEST_F(ModemTest, GreetingRightAfterConnectStaysOnTheLine) {
  const char* greetings[] = {
      "VUSK HB - Mailbox\r\n",
      "VUSK HB - Mailbox\r\nNO CARRIER\r\nBUSY\r\nBENUTZER-Name: ",
  };
  for (const char* greeting : greetings) {
    SCOPED_TRACE(greeting);
    // Start runs again for each greeting, giving a fresh configuration and port.
    Start(kOneModem);
    port().carrier = [] { return true; };
    // Only "\r" ends the CONNECT line, and the greeting follows at once in the same push.
    port().script = DialScript(std::string("\r\nCONNECT 2400\r") + greeting);
    modems().ModemActivate(true);
    EXPECT_EQ(modems().ModemDial("123"), kDialConnected);
    EXPECT_EQ(modems().DialResponseText, "CONNECT 2400");
    EXPECT_EQ(modems().ConnectBaud, 2400);
    // The greeting is still unread in the port, byte for byte. So the dial stopped reading right
    // after the carriage return that ended CONNECT 2400, and the NO CARRIER and BUSY inside the
    // second greeting were never taken as answers.
    EXPECT_EQ(std::string(port().input.begin(), port().input.end()), greeting);
  }
}

TEST_F(ModemTest, ConnectEntryGivesSpeedAndCompactText) {
  Start(kOneModem + std::string("ConnectString4 := 'CONNECT 14400*'\nConnectBaud4 := 14400\n"));
  port().carrier = [] { return true; };
  port().script = DialScript("\r\nCONNECT 14400/ARQ/V42BIS\r\n");
  modems().ModemActivate(true);
  EXPECT_EQ(modems().ModemDial("123"), kDialConnected);
  EXPECT_EQ(modems().ConnectBaud, 14400);
  // Worked: "14400/ARQ/V42BIS" becomes "144ARQV42BIS". The speed loses its last two digits and the
  // slashes are dropped.
  EXPECT_EQ(modems().ConnectText, "144ARQV42BIS");
}

struct TextCase {
  const char* line;
  const char* settings;
  const char* text;
};

TEST_F(ModemTest, ConnectTexts) {
  // "9600/ARQ" gives "96ARQ". ConnectOhneARQ drops the ARQ part, ConnectMitPort appends "/1", and
  // a bare CONNECT gives "3".
  const TextCase cases[] = {
      {"CONNECT 9600/ARQ", "", "96ARQ"},
      {"CONNECT 9600/ARQ", "ConnectOhneARQ := TRUE\n", "96"},
      {"CONNECT 2400", "", "24"},
      {"CONNECT", "", "3"},
      {"CONNECT 9600/ARQ", "ConnectMitPort := TRUE\n", "96ARQ/1"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.line);
    Start(kOneModem + std::string("ConnectString5 := 'CONNECT 9600*'\nConnectBaud5 := 9600\n") +
          c.settings);
    port().carrier = [] { return true; };
    port().script = DialScript(std::string("\r\n") + c.line + "\r\n");
    modems().ModemActivate(true);
    EXPECT_EQ(modems().ModemDial("1"), kDialConnected);
    EXPECT_EQ(modems().ConnectText, c.text);
  }
}

TEST_F(ModemTest, MaxConnectWaitZeroGivesUpAfterTheFirstSecond) {
  Start(kOneModem + std::string("MaxConnectWait := 0\n"));
  port().script = DialScript("");
  modems().ModemActivate(true);
  DateTime before = clock_.Now();
  EXPECT_EQ(modems().ModemDial("123"), kDialNoCarrier);
  EXPECT_EQ(modems().DialResponseText, "No Carrier");
  DateTime after = clock_.Now();
  // The clock starts at 21:03:44, so a wait under 30 s stays within the hour, which this
  // minute-and-second arithmetic needs.
  EXPECT_LT((after.minute * 60 + after.second) - (before.minute * 60 + before.second), 30);
}

TEST_F(ModemTest, RingCounting) {
  // With RingCount 3, the first two RINGs do not count as a detected ring and the third does. Each
  // RING is pushed and polled on its own.
  Start(kOneModem + std::string("Modem1.RingCount := 3\n"));
  modems().ModemActivate(true);
  bool rings[3];
  for (bool& r : rings) {
    port().Push("\r\nRING\r\n");
    modems().ModemPollResponses();
    r = modems().ModemRingDetected();
  }
  EXPECT_FALSE(rings[0]);
  EXPECT_FALSE(rings[1]);
  EXPECT_TRUE(rings[2]);
}

TEST_F(ModemTest, EveryRingCountsWithoutRingCount) {
  Start(kOneModem);
  modems().ModemActivate(true);
  port().Push("\r\nRING\r\n");
  modems().ModemPollResponses();
  EXPECT_TRUE(modems().ModemRingDetected());
}

// Answering: a RING at `ring_ms` after ATA, CONNECT at `connect_ms`.
class AnswerTest : public ModemFixture {
 protected:
  // The script notes when ATA arrives and answers nothing. The poll hook then pushes one RING once
  // ring_ms have passed, and at connect_ms raises the carrier and pushes CONNECT 38400. So
  // everything happens in the modem unit's own status polls, measured on the fake clock.
  bool Answer(std::uint64_t ring_ms, std::uint64_t connect_ms) {
    Start(kOneModem + std::string("ConnectString4 := 'CONNECT 38400'\nConnectBaud4 := 38400\n"));
    bool carrier = false;
    port().carrier = [&carrier] { return carrier; };
    modems().ModemActivate(true);
    std::uint64_t start = 0;
    bool ring_sent = false, connect_sent = false;
    // Milliseconds since midnight. A start of 0 means ATA has not been seen yet; that is sound
    // here because the clock is at 21:03, far from midnight.
    auto ms = [this] {
      DateTime t = clock_.Now();
      return ((t.hour * 60ull + t.minute) * 60 + t.second) * 1000 + t.hundredth * 10;
    };
    port().script = [&](const std::string& line) {
      if (line == "ATA") start = ms();
      return std::string();
    };
    port().on_poll = [&] {
      if (start == 0) return;
      if (!ring_sent && ms() - start >= ring_ms) {
        ring_sent = true;
        port().Push("\r\nRING\r\n");
      }
      if (!connect_sent && ms() - start >= connect_ms) {
        connect_sent = true;
        carrier = true;
        port().Push("\r\nCONNECT 38400\r\n");
      }
    };
    // The event code is not examined by these tests.
    std::uint16_t event = 0;
    bool ok = modems().ModemAnswer(&event);
    port().on_poll = nullptr;
    return ok;
  }
};

TEST_F(AnswerTest, RingWithinRingAllowedSecDoesNotEndTheWait) {
  // RING at 2 s and CONNECT at 8 s after ATA. 38400 is shortened to "384" by the same rule as
  // other connect texts.
  EXPECT_TRUE(Answer(2000, 8000));
  EXPECT_EQ(modems().ConnectBaud, 38400);
  EXPECT_EQ(modems().ConnectText, "384");
}

TEST_F(AnswerTest, LaterRingFailsTheAnswer) {
  // A RING at 7 s comes before the CONNECT at 9 s, and the answer fails without waiting for it.
  EXPECT_FALSE(Answer(7000, 9000));
  EXPECT_NE(console_.text().find("<Kein CONNECT>"), std::string::npos);
}

TEST_F(ModemTest, GarbageWhileAnsweringIsLogged) {
  Start(kOneModem + std::string("MaxConnectWait := 3\n"));
  modems().ModemActivate(true);
  // Every command, including ATA, gets a garbage line. The control byte 01h appears in the console
  // text as '?'.
  port().script = [](const std::string&) { return std::string("\r\nxy\x01z\r\n"); };
  std::uint16_t event = 0;
  EXPECT_FALSE(modems().ModemAnswer(&event));
  EXPECT_NE(console_.text().find(Cp("[Modem-Müll:xy?z]")), std::string::npos);
}

TEST_F(ModemTest, ModemLogLines) {
  Start(kOneModem + std::string("ModemLog := TRUE\n"));
  modems().ModemActivate(true);
  // End closes MODEM.LOG so it can be read. Each line holds the time, the modem number, '>' for
  // sent or '<' for received, then the text with a carriage return shown as <cr>.
  modems().End();
  std::string log = ReadFile("MODEM.LOG");
  EXPECT_NE(log.find("21:03:44 1> <cr>ATZ<cr>\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("21:03:44 1< OK\r\n"), std::string::npos) << log;
  // Escape shows BEL as "#7", byte E1h as "#225" and a line feed as "<lf>", and keeps printable
  // bytes.
  EXPECT_EQ(ModemLogFile::Escape(std::string("a\x07\xe1\n", 4)), "a#7#225<lf>");
}

// Sets the modification time of a file to noon of a day in local time.
void SetFileDay(const std::filesystem::path& p, int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // A negative tm_isdst lets mktime decide daylight saving. Noon keeps the date on the intended
  // day despite an hour's shift.
  tm.tm_isdst = -1;
  auto sys = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// The fake clock says 2026-05-04. A log last written on an earlier day is started anew, and one
// from the same day is appended to.
TEST_F(ModemTest, ModemLogHoldsOneDay) {
  std::ofstream(dir_ / "modem.log") << "old line\r\n";
  SetFileDay(dir_ / "modem.log", 2026, 5, 3);  // yesterday: started anew
  Start(kOneModem + std::string("ModemLog := TRUE\n"));
  modems().modem_log().Line(1, '>', "first");
  modems().End();
  EXPECT_EQ(ReadFile("modem.log"), "21:03:44 1> first\r\n");

  // The write just made carries the real file time, not the fake date, so the day is set again by
  // hand.
  SetFileDay(dir_ / "modem.log", 2026, 5, 4);  // today: appended to
  Start(kOneModem + std::string("ModemLog := TRUE\n"));
  modems().modem_log().Line(1, '<', "second");
  modems().End();
  EXPECT_EQ(ReadFile("modem.log"), "21:03:44 1> first\r\n21:03:44 1< second\r\n");
}

TEST_F(ModemTest, MonitorLineCells) {
  Start(kOneModem);
  // Starting with one modem reserves one monitor line, numbered 1.
  EXPECT_EQ(console_.ReservedLines(), 1);
  modems().ModemActivate(true);
  // "\rATZ\r" sent first: carriage return shown as 1Bh, normal attribute.
  EXPECT_EQ(console_.reserved_line(1).substr(0, 5), "\x1b" "ATZ\x1b");
  // Columns count from 1, so string index i is column i+1.
  EXPECT_EQ((console_.attributes[{1, 2}]), 0x07);
  // The echo comes back in inverse video.
  EXPECT_EQ(console_.reserved_line(1)[5], 'A');
  EXPECT_EQ((console_.attributes[{1, 6}]), 0x70);
  // The cell at monitor_column (string index col-1) holds byte 04h with attribute 8Fh.
  int col = modems().monitor_column(1);
  EXPECT_EQ(console_.reserved_line(1)[col - 1], '\x04');
  EXPECT_EQ((console_.attributes[{1, col}]), 0x8F);
}

TEST_F(ModemTest, NoModemReservesNoLineAndAnswersOk) {
  // Without a modem no line is reserved and no port is ever created, yet activation succeeds and
  // commands answer OK.
  Start("");
  EXPECT_EQ(console_.ReservedLines(), 0);
  modems().ModemActivate(true);
  EXPECT_TRUE(modems().ModemActive);
  modems().ModemCommand("Z", WaitAny);
  EXPECT_EQ(modems().ModemResponse, RespOk);
  EXPECT_TRUE(ports_.empty());
}

TEST_F(ModemTest, ReleaseKeepsTheCallAndReclaimReopens) {
  Start(kOneModem);
  port().carrier = [] { return true; };
  port().script = DialScript("\r\nCONNECT 2400\r\n");
  modems().ModemActivate(true);
  ASSERT_EQ(modems().ModemDial("5"), kDialConnected);
  std::size_t dtr_changes = port().dtr.size();
  std::size_t sent = port().sent.size();
  modems().ModemReleasePort();
  EXPECT_EQ(port().deinits, 1);
  EXPECT_FALSE(modems().ModemActive);
  // The fake port reports 42 as its descriptor, and the value is still passed through after
  // release.
  EXPECT_EQ(modems().ModemLineDescriptor(), 42);
  modems().ModemReclaimPort();
  EXPECT_EQ(port().inits, 2);
  EXPECT_TRUE(modems().ModemActive);
  // Neither the release nor the reclaim hangs up the call: DTR and the bytes sent are unchanged.
  EXPECT_EQ(port().dtr.size(), dtr_changes);  // no hang-up by DTR
  EXPECT_EQ(port().sent.size(), sent);        // nor by command
}

TEST_F(ModemTest, TakeOverDoesNotResetTheModem) {
  Start(kOneModem);
  // Take-over sends nothing, not even ATZ, and marks the carrier as on.
  modems().ModemTakeOver(1);
  EXPECT_TRUE(modems().ModemActive);
  EXPECT_TRUE(modems().line().CarrierOn);
  EXPECT_EQ(modems().ConnectText, Cp("Übernahme auf Modem 1"));
  EXPECT_TRUE(port().sent.empty());
}

TEST_F(ModemTest, HangUpCommandsPerModem) {
  // Two modems. The general hang-up string is 'H' and Modem2 overrides it with 'H0'. With UseDtrH
  // off, each port's last command is its hang-up string.
  Start("ModemDa := TRUE\nModemPorts := 2\nModem1.X00Port := 0\nModem1.ComPort := 1\n"
        "Modem2.X00Port := 1\nModem2.ComPort := 2\nModemAuflegen := 'H'\nModem2.Auflegen := 'H0'\n"
        "UseDtrH := FALSE\n");
  modems().ModemActivate(true);
  modems().ModemHangUpAll();
  EXPECT_EQ(port(0).commands.back(), "ATH");
  EXPECT_EQ(port(1).commands.back(), "ATH0");
  EXPECT_EQ(console_.ReservedLines(), 2);
}

TEST_F(ModemTest, IsdnRejectionIsNeverInstalled) {
  Start(kOneModem + std::string("ISDNCallReject := TRUE\nISDNCallRejectEAZs := '19'\n"));
  // The mask is built from the EAZ list even though rejection ends up disabled because the helper
  // is not installed.
  EXPECT_EQ(modems().isdn().EazMask, 0x0202);
  EXPECT_FALSE(modems().isdn().Enabled);
  EXPECT_NE(console_.text().find("REJECTIT nicht installiert! Rufablehnung abgeschaltet."),
            std::string::npos);
  modems().ModemActivate(true);
  modems().ModemDial("1");
  EXPECT_EQ(modems().isdn().on_calls(), 0);
  // The dial switches rejection neither on nor off.
  EXPECT_EQ(modems().isdn().off_calls(), 1);  // only the one at start-up
}

}  // namespace
}  // namespace tolvara
