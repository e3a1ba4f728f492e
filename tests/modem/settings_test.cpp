// The modem settings and their checks.
#include "modem/modem_fixture.h"

namespace tolvara {
namespace {

using SettingsTest = ModemFixture;

// Connect entries 4 and 5 are checked and rejected here, entry 6 is accepted, and entry 1 is left
// unset so its built-in pattern and baud show.
TEST_F(SettingsTest, ConnectTableChecks) {
  Start("ModemDa := TRUE\nComPort := 2\nConnectString5 := 'CONNECT 9600*'\n"
        "ConnectEvent2 := 100\nConnectEvent4 := 100\nConnectString6 := 'CONNECT 19200'\n"
        "ConnectBaud6 := 19200\nConnectEvent6 := 55\n");
  const ModemSettings& s = modems().settings();
  EXPECT_TRUE(s.Connect[5].Pattern.empty());  // pattern without baud: cleared
  EXPECT_NE(console_.text().find("ConnectString5 und -Baud gemeinsam angeben!"), std::string::npos);
  EXPECT_EQ(s.Connect[2].Event, 100);  // entries 1 to 3 are not checked
  // Entry 4 is checked, so event 100 is refused, reset to 0 and reported; 55 on entry 6 passes.
  EXPECT_EQ(s.Connect[4].Event, 0);
  EXPECT_NE(console_.text().find("illegaler ConnectEvent"), std::string::npos);
  EXPECT_EQ(s.Connect[6].Baud, 19200);
  EXPECT_EQ(s.Connect[6].Event, 55);
  EXPECT_EQ(s.Connect[1].Pattern, "CONNECT");
  EXPECT_EQ(s.Connect[1].Baud, 300);
}

TEST_F(SettingsTest, PerModemKeys) {
  // The 120-character Init1 comes back cut to 80 characters, and RingCount 25 comes back as 10.
  Start("ModemDa := TRUE\nModemPorts := 2\nModem1.X00Port := 4\nModem1.ComPort := 5\n"
        "Modem2.X00Port := 1\nModem2.ComPort := 2\nModem2.Init1 := '" + std::string(120, 'x') +
        "'\nModem1.RingCount := 25\nResponse_BUSY := 'BESETZT'\nModem2.Response_BUSY := 'B*'\n");
  const ModemSettings& s = modems().settings();
  EXPECT_EQ(s.ModemPorts, 2);
  EXPECT_EQ(s.Modem[1].X00Port, 4);
  EXPECT_EQ(s.Modem[2].Init1.size(), 80u);
  EXPECT_EQ(s.Modem[1].RingCount, 10);
  EXPECT_FALSE(s.Modem[1].RedirectOk);  // ComPort above 4
  EXPECT_NE(console_.text().find("Modem1.RedirectOk := FALSE gesetzt, da ComPort > 4"),
            std::string::npos);
  EXPECT_TRUE(s.Modem[2].RedirectOk);
  // The global Response_BUSY reaches Modem1, while Modem2's own key overrides it.
  EXPECT_EQ(s.Modem[1].Patterns.Response[RespBusy], "BESETZT");
  EXPECT_EQ(s.Modem[2].Patterns.Response[RespBusy], "B*");
  // Device and LockedBaud are filled in although no PortN key sets them; 38400 is also the
  // fallback rate in LockedRateOfATtyPort.
  EXPECT_EQ(s.Modem[1].Device, "/dev/ttyS4");
  EXPECT_EQ(s.Modem[1].LockedBaud, 38400);
  // The explicit length 3 is needed, since a plain "\0\0\0" literal would build an empty string.
  EXPECT_EQ(std::string("\0\0\0", 3), s.Modem[1].CmdMode);
  // The cut, range and RedirectOk messages are notes only, so the configuration stays usable.
  EXPECT_TRUE(config_->ok());
}

TEST_F(SettingsTest, MissingRequiredPortKeysAreFatal) {
  // With two ports each ModemN.ComPort is required, and a missing one makes the configuration
  // fail.
  Start("ModemDa := TRUE\nModemPorts := 2\nModem1.X00Port := 0\n");
  EXPECT_FALSE(config_->ok());
  EXPECT_NE(console_.text().find("<MODEM1.COMPORT> wurde angefordert, aber nicht gefunden."),
            std::string::npos);
}

TEST_F(SettingsTest, BadModemPortsAndComPort) {
  // Both values are out of range: 4 is outside 1..3 and 300 outside 0..255.
  Start("ModemDa := TRUE\nModemPorts := 4\nComPort := 300\n");
  EXPECT_FALSE(config_->ok());
  EXPECT_NE(console_.text().find("ModemPorts nicht in 1..3"), std::string::npos);
  // The refused ModemPorts leaves a single modem.
  EXPECT_EQ(modems().ModemCount, 1);
  EXPECT_NE(console_.text().find("ComPort nicht in 0..255"), std::string::npos);
}

// Modem1 has X00Port 0 and gets Port0.Baud 115200; Modem2 has X00Port 1 and gets the fallback for
// Port1.Baud 12345.
TEST_F(SettingsTest, LockedRateOfATtyPort) {
  Start("ModemDa := TRUE\nModemPorts := 2\nModem1.X00Port := 0\nModem1.ComPort := 1\n"
        "Modem2.X00Port := 1\nModem2.ComPort := 2\nPort0.Baud := 115200\nPort1.Baud := 12345\n");
  const ModemSettings& s = modems().settings();
  EXPECT_EQ(s.Modem[1].LockedBaud, 115200);
  EXPECT_EQ(s.Modem[2].LockedBaud, 38400);  // no such rate: the default, with a note
  EXPECT_NE(console_.text().find("Port1.Baud 12345 gibt es nicht, 38400 gesetzt"),
            std::string::npos);
}

TEST_F(SettingsTest, IsdnSelectorDigits) {
  // Digit d sets bit d: "0" gives 0x0001, "19" gives 0x0002 | 0x0200 = 0x0202, and "12a" gives 0
  // with a message.
  const std::pair<const char*, std::uint16_t> cases[] = {{"0", 0x0001}, {"19", 0x0202}, {"12a", 0}};
  for (auto [eaz, mask] : cases) {
    Start(std::string("ISDNCallRejectEAZs := '") + eaz + "'\n");
    EXPECT_EQ(modems().isdn().EazMask, mask) << eaz;
  }
  EXPECT_NE(console_.text().find("ISDNCallRejectEAZs darf nur Ziffern enthalten!"),
            std::string::npos);
}

TEST_F(SettingsTest, VModemDeviceAndPhoneBook) {
  // Config and Modems are built by hand so ReadPhoneBookEntry can run after Start and before the
  // lookups.
  std::ofstream(dir_ / "tolvara.cfg")
      << "ModemDa := TRUE\nComPort := 1\nPort0.Device := 'vmodem:127.0.0.1:1'\n"
         "VModemConnect := 'CONNECT 9600'\nVModem.Nummer.4711 := '127.0.0.1:5555'\n";
  config_ = std::make_unique<Config>(console_, clock_, (dir_ / "tolvara").string());
  config_->Open();
  modems_ = std::make_unique<Modems>(*config_, log_, console_, clock_);
  modems_->Start(nullptr, dir_.string() + "/");
  // A known number maps to its address, an address passes through unchanged, and an unknown number
  // gives "".
  modems_->ReadPhoneBookEntry("4711");
  EXPECT_EQ(modems_->phone_book().Lookup("4711"), "127.0.0.1:5555");
  EXPECT_EQ(modems_->phone_book().Lookup("10.0.0.1:23"), "10.0.0.1:23");
  EXPECT_EQ(modems_->phone_book().Lookup("999"), "");
  EXPECT_EQ(modems_->settings().VModemConnect, "CONNECT 9600");
  // The vmodem: prefix on Port0.Device makes port 0 a VModem.
  EXPECT_NE(dynamic_cast<VModem*>(modems_->fossil().Port(0)), nullptr);
}

}  // namespace
}  // namespace tolvara
