// Call set-up on a scripted modem: dial settings with one and two modems, the
// error cost of failed dials up to giving a box up, turning a caller away, and
// the packing step before a call.
#include <filesystem>
#include <fstream>
#include <memory>

#include "connection/connection_layer.h"
#include "log/profiler.h"
#include "modem/modem_fixture.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "reports/sysop_report.h"

namespace tolvara {
namespace {

// AC (1) is this box; HB (2) and K2 (3) are its downlinks.
constexpr const char* kNet =
    "box 1 AC - 0241-1 x\n"
    "box 2 HB AC 0421-2 x\n"
    "box 3 K2 AC 0221-3 x\n";
constexpr std::uint8_t kHB = 2, kK2 = 3;

class CallsTest : public ModemFixture {
 protected:
  // Sysop report lines are passed into log_. net_ gets a callback that discards its messages.
  CallsTest() : report_(clock_, [this](std::string_view l) { log_.Line(l); }), net_([](std::string_view) {}) {}

  void StartLayer(const std::string& settings, ConnectionMode mode = ConnectionMode::kCallBoxes) {
    Start("ModemDa := TRUE\nComPort := 2\n" + settings);
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kNet, &errors);
    // The description is encoded as a NET-ALL image built from box 1 (AC) and loaded into net_ as
    // if read from NET-ALL.DAT.
    std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(1));
    net_.LoadImage(img, img.size(), "NET-ALL.DAT");
    profiler_ = std::make_unique<Profiler>(clock_, [](std::string_view) {});
    conn_ = std::make_unique<ConnectionLayer>(log_, console_, clock_, report_, io_, modems(), net_,
                                              calls_, *profiler_);
    // The mode is set after Start and before the dial settings are read. ReadDialSettings prints
    // one "Dial ..." line per downlink to the console.
    conn_->Start(*config_, nullptr, 0, 0);
    conn_->run().mode = mode;
    report_.Start();
    conn_->setup().ReadDialSettings(*config_);
  }

  // The modem answers every dial command with the next of `answers`.
  void DialAnswers(std::vector<std::string> answers) {
    // The queue is shared so that every copy of the script std::function draws from the same
    // answers.
    auto queue = std::make_shared<std::vector<std::string>>(std::move(answers));
    port().script = [queue](const std::string& line) {
      if (line.find("ATD") != std::string::npos) {
        // Once the answers run out, every further dial gets NO CARRIER.
        if (queue->empty()) return std::string("\r\nNO CARRIER\r\n");
        std::string a = queue->front();
        queue->erase(queue->begin());
        return a;
      }
      // The S2? query gets a fixed value and OK; any other command just gets OK.
      if (line.find("S2?") != std::string::npos) return std::string("\r\n000\r\n\r\nOK\r\n");
      return std::string("\r\nOK\r\n");
    };
  }

  SysopReport report_;
  IoErrors io_;
  NetDefinition net_;
  CallSettings calls_;
  std::unique_ptr<Profiler> profiler_;
  std::unique_ptr<ConnectionLayer> conn_;
};

TEST_F(CallsTest, DialSettingsFromBoxTableAndKeys) {
  // HB's number comes from the Modem.Nummer key and replaces the box table entry, and its prefix
  // falls back to "DP". K2 keeps its table number and gets its prefix from ModemDialPreK2. Entry 1
  // is HB and entry 2 is K2.
  StartLayer("Modem.Nummer.HB := '127.0.0.1:7001'\nModemDialPreK2 := 'DT'\n");
  EXPECT_EQ(conn_->setup().dial(1).number, "127.0.0.1:7001");
  EXPECT_EQ(conn_->setup().dial(1).prefix, "DP");
  EXPECT_EQ(conn_->setup().dial(2).number, "0221-3");
  EXPECT_EQ(conn_->setup().dial(2).prefix, "DT");
  EXPECT_NE(console_.text().find("Dial HB [Modem 1] AT DP 127.0.0.1:7001\r\n"), std::string::npos);
  EXPECT_NE(console_.text().find("Dial K2 [Modem 1] AT DT 0221-3\r\n"), std::string::npos);
}

TEST_F(CallsTest, TwoModemsTakeTheOldKeysWithARenamingNotice) {
  StartLayer("ModemPorts := 2\nModem1.X00Port := 0\nModem1.ComPort := 1\nModem2.X00Port := 1\n"
             "Modem2.ComPort := 2\nModem.HB := 2\nModemDialPreHB := 'DT'\n"
             "Modem2.Nummer.HB := '0421-9'\n");
  // Modem.HB moves HB to modem 2. The old ModemDialPreHB key still applies but earns a notice
  // naming its new form.
  EXPECT_EQ(conn_->setup().dial(1).modem, 2);
  EXPECT_EQ(conn_->setup().dial(1).prefix, "DT");
  EXPECT_EQ(conn_->setup().dial(1).number, "0421-9");
  EXPECT_NE(report_.text().find("Bitte umstellen: Modem2.DialPre.HB statt ModemDialPreHB"),
            std::string::npos);
  // Modem2.Nummer.HB is already in the new form, so no notice names it.
  EXPECT_EQ(report_.text().find("Nummer.HB statt"), std::string::npos);
}

TEST_F(CallsTest, FailedDialsCostTheirPercentageUntilTheBoxIsGivenUp) {
  StartLayer("FehlerNoCarrier := 40\n");
  conn_->setup().StartLine();
  ConnectionRun& run = conn_->run();
  run.boxes_to_call.Add(kHB);
  DialAnswers({"\r\nBUSY\r\n", "\r\nNO ANSWER\r\n", "\r\nNO DIALTONE\r\n", "\r\nNO CARRIER\r\n"});
  // Each failed dial adds its answer's cost: BUSY 1, NO ANSWER 5, NO DIALTONE 10 and NO CARRIER
  // 40, as set here. After that the empty queue gives NO CARRIER each time, so the costs run 1, 6,
  // 16, 56, 96 and 136.
  const int want[] = {1, 6, 16, 56, 96, 136};
  for (int cost : want) {
    SCOPED_TRACE(cost);
    EXPECT_EQ(conn_->setup().CallBox(kHB), kStatusFailed);
    EXPECT_EQ(run.error_cost[kHB], cost);
  }
  EXPECT_NE(console_.text().find("Anwahl von VUSK HB,\r\nAnruf-Err: BUSY, Fehlerkosten: 1%\r\n"),
            std::string::npos)
      << console_.text();
  EXPECT_NE(console_.text().find("Anruf-Err: NO CARRIER, Fehlerkosten: 56%"), std::string::npos);
  // At 100 % the box leaves the calls, once reported; nothing went into the files.
  EXPECT_FALSE(run.boxes_to_call.Contains(kHB));
  EXPECT_NE(report_.text().find("VUSK HB nicht erreicht!"), std::string::npos);
  // The cost is kept per box, so K2 stays at 0.
  EXPECT_EQ(run.error_cost[kK2], 0);
}

TEST_F(CallsTest, CallerIsTurnedAwayWithTheManualTextsWhenTheFileIsMissing) {
  StartLayer("AbwimmelFile := 'FEHLT.TXT'\n", ConnectionMode::kExpectCalls);
  conn_->setup().StartLine();
  port().carrier = [] { return true; };
  // Both the port and the line must show carrier, or RejectCaller has nobody to send the text to.
  modems().line().CarrierOn = true;
  port().sent.clear();
  conn_->setup().RejectCaller();
  conn_->setup().RejectCaller();
  const std::string want =
      "\r\n\r\n\r\n\r\nVUSK AC - Zugang momentan gesperrt - Tolvara l\x84uft\r\n\r\n"
      "Hallo WerDaAuchImmerHierAnruft,\r\n"
      "sorry, z.Zt. laeuft das manuelle Tolvara! Bitte einige Zeit nicht anrufen.\r\n";
  // Both calls send the same built-in text, so a missing file changes only which text is sent.
  EXPECT_EQ(port().sent, want + want);
  // Reported once, then the built-in texts.
  const std::string& r = report_.text();
  // Equal first and last positions mean the missing-file notice appears only once.
  EXPECT_EQ(r.find("AbwimmelFile FEHLT.TXT nicht gefunden."),
            r.rfind("AbwimmelFile FEHLT.TXT nicht gefunden."));
  EXPECT_NE(r.find("AbwimmelFile FEHLT.TXT nicht gefunden."), std::string::npos);
  EXPECT_NE(console_.text().find("User abgewimmelt,"), std::string::npos);
}

TEST_F(CallsTest, NightTextAndAbwimmelFileLines) {
  // The file mixes CRLF and bare LF line ends; the sent text ends every line in CR LF.
  std::ofstream("NACHT.TXT") << "Zeile eins\r\nZeile zwei\n";
  StartLayer("AbwimmelFile := 'NACHT.TXT'\n", ConnectionMode::kNightRun);
  conn_->setup().StartLine();
  port().carrier = [] { return true; };
  modems().line().CarrierOn = true;
  port().sent.clear();
  conn_->setup().RejectCaller();
  EXPECT_NE(port().sent.find("Tolvara l\x84uft\r\n\r\nZeile eins\r\nZeile zwei\r\n"),
            std::string::npos);
  // When the file is read, the built-in request text is not added.
  EXPECT_EQ(port().sent.find("bitte rufen Sie"), std::string::npos);
}

TEST_F(CallsTest, AbwimmelFileIsOpenedLikeEveryFileOfTheBox) {
  // A DOS-style value: a backslash as directory separator, the name in other
  // letters than on disk.
  std::filesystem::create_directories("TEXTE");
  std::ofstream("TEXTE/nacht.txt") << "Bitte morgen\r\n";
  // The backslash and the other letters are resolved like every file name of the box, so
  // TEXTE/nacht.txt is found.
  StartLayer("AbwimmelFile := 'TEXTE\\NACHT.TXT'\n", ConnectionMode::kNightRun);
  conn_->setup().StartLine();
  port().carrier = [] { return true; };
  modems().line().CarrierOn = true;
  port().sent.clear();
  conn_->setup().RejectCaller();
  EXPECT_NE(port().sent.find("Tolvara l\x84uft\r\n\r\nBitte morgen\r\n"), std::string::npos)
      << port().sent;
  EXPECT_EQ(report_.text().find("nicht gefunden"), std::string::npos);
}

TEST_F(CallsTest, PackingBeforeACall) {
  StartLayer("", ConnectionMode::kNightRun);
  ConnectionRun& run = conn_->run();
  int packs = 0;
  std::uint16_t estimate_answer = 3;
  bool pack_result = false;
  ExchangeHooks h;
  // The hook serves two modes. With *estimate above zero it only answers an estimate and a name;
  // with zero it packs and counts the run in packs.
  h.pack_for_link = [&](int link, char letter, std::string* name, std::uint16_t* estimate) {
    EXPECT_EQ(link, 1);
    EXPECT_EQ(letter, 'Z');
    *name = "AC--HB--.ZIP";
    if (*estimate > 0) {
      *estimate = estimate_answer;
      return true;
    }
    ++packs;
    return pack_result;
  };
  h.free_kb = [] { return std::uint64_t{1234}; };
  conn_->SetExchangeHooks(h);
  run.boxes_to_call.Add(kHB);

  // A failed packing takes the box out of the night's calls.
  conn_->steps().PackIfNeeded(kHB);
  // The estimate of 3 led to one packing run, which failed and so took HB out of both sets. The
  // free space reported by free_kb was recorded.
  EXPECT_EQ(packs, 1);
  EXPECT_FALSE(run.packed_boxes.Contains(kHB));
  EXPECT_FALSE(run.boxes_to_call.Contains(kHB));
  EXPECT_EQ(run.min_free_kb, 1234u);

  // A packet that is current counts as packed without a packing run.
  estimate_answer = 0;
  conn_->steps().PackIfNeeded(kHB);
  EXPECT_EQ(packs, 1);
  EXPECT_TRUE(run.packed_boxes.Contains(kHB));
  conn_->steps().PackIfNeeded(kHB);  // already packed: not even estimated again
  EXPECT_EQ(packs, 1);

  // The packet names of a connection with HB.
  EXPECT_EQ(conn_->steps().SendFileName(kHB, 'Z'), net_.net_io_path() + "AC--HB--.ZIP");
  EXPECT_EQ(conn_->steps().ReceiveFileName(kHB, 'A'), net_.net_io_path() + "HB--AC--.ARC");
}

TEST_F(CallsTest, SettingsDefaultsAndLimits) {
  StartLayer("WarteAufPacken := 0\nFehlerBusy := 7\nDualLine := FALSE\n");
  const ConnectionSettings& s = conn_->settings();
  // A WarteAufPacken of 0 is not kept; the layer uses 5.
  EXPECT_EQ(s.warte_auf_packen, 5);
  EXPECT_EQ(s.cost[0], 100);
  EXPECT_EQ(s.cost[2], 7);
  // Entries not set in the config keep their defaults, which these checks pin down.
  EXPECT_EQ(s.cost[kCostConnectFailed], 50);
  EXPECT_EQ(s.call_delay, 15);
  EXPECT_EQ(s.uhr_abgleich_max, 300);
  EXPECT_TRUE(s.am_ende_abheben);
  // DualLine := FALSE is passed on to the modem set.
  EXPECT_FALSE(modems().DualLine);
}

}  // namespace
}  // namespace tolvara
