// The clock and protocol blocks over two virtual modems on loopback, in real
// time: the line is much faster than a telephone modem, so an acknowledgement
// can be back before the sender starts waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/free_port.h"
#include "connection/clock_sync.h"
#include "connection/handshake_blocks.h"
#include "log/log.h"
#include "modem/fossil.h"
#include "modem/line.h"
#include "modem/vmodem.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "transfer/control_block.h"
#include "wire/station.h"

namespace tolvara {
namespace {

// A virtual modem listening on `address` ("" none) that dials through `book`.
VModemOptions LineOptions(const std::string& address, const PhoneBook* book) {
  // An empty address leaves the modem with nothing to listen on, so it can only dial out; in the
  // test, end a is built that way and end b listens on a free local port.
  VModemOptions o;
  o.listen_address = address;
  o.phone_book = book;
  return o;
}


using test_common::FreePort;

// One box on a virtual modem, with the real clock.
struct ModemEnd {
  // Members are built in declaration order, so clock and console exist before log and fossil take
  // them. Port 0 gets its modem before FossilInit, and each end loads the same kWireNet
  // description, built for its own box number.
  ModemEnd(std::uint8_t own, const std::string& listen, const PhoneBook* book)
      : log(console, clock),
        fossil(console, clock),
        line(fossil, console, clock, log),
        report(clock, [this](std::string_view l) { log.Line(l); }),
        net([](std::string_view) {}),
        link(line, clock, log, console),
        blocks(link, log, report, net, calls),
        sync(blocks, clock, log, report, net) {
    auto m = std::make_unique<VModem>(clock, LineOptions(listen, book));
    // The raw pointer stays usable after the move because fossil now owns the modem. Command and
    // WaitFor use it directly, in command mode, without going through Line.
    modem = m.get();
    fossil.AddPort(0, std::move(m));
    std::string error;
    EXPECT_TRUE(fossil.FossilInit(0));
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kWireNet, &errors);
    std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(own));
    net.LoadImage(img, img.size(), "NET-ALL.DAT");
    calls.Derive(CallSettingsInput{}, net, [](std::string_view) {});
  }
  void Command(const std::string& cmd) {
    for (char c : cmd) modem->SendByte(static_cast<std::uint8_t>(c));
  }
  // Collects incoming bytes until text appears, sleeping 5 ms whenever none is ready. It stops
  // after at most 1000 rounds, so with no data it gives up after roughly 5 seconds and returns
  // false.
  bool WaitFor(const std::string& text) {
    std::string got;
    for (int i = 0; i < 1000 && got.find(text) == std::string::npos; ++i) {
      if (modem->Status().data_ready) {
        got += static_cast<char>(modem->ReceiveByte());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got.find(text) != std::string::npos;
  }
  // Sets the Line fields by hand, as though a call had been set up, so the block layer treats the
  // line as carrying a connection. The test calls it itself once both ends have seen the CONNECT
  // text.
  void Online() {
    line.PortInUse = 0;
    line.ModemPort = 0;
    line.CarrierOn = true;
    line.CarrierExpected = true;
    line.CallEnded = false;
  }

  SystemClock clock;
  FakeConsole console;
  Log log;
  Fossil fossil;
  Line line;
  SysopReport report;
  NetDefinition net;
  CallSettings calls;
  ControlBlockLink link;
  ConnectionBlocks blocks;
  ClockSync sync;
  VModem* modem = nullptr;
};

TEST(VModemBlocksTest, ClockAndProtocolBlocksBothWays) {
  const std::string b_addr = "127.0.0.1:" + std::to_string(FreePort());
  PhoneBook book;
  book.Add("222", b_addr);
  ModemEnd a(kAC, "", &book);
  ModemEnd b(kHB, b_addr, &book);
  // a dials the number that the phone book maps to b's listening address. b must see RING before
  // it answers with ATA, and both ends wait for the connect text before going online.
  a.Command("ATDT222\r");
  ASSERT_TRUE(b.WaitFor("RING"));
  b.Command("ATA\r");
  ASSERT_TRUE(a.WaitFor("CONNECT 38400\r\n"));
  ASSERT_TRUE(b.WaitFor("CONNECT 38400\r\n"));
  a.Online();
  b.Online();

  bool ok_a = false, ok_b = false;
  // Each side runs in its own thread because ExchangeClocks waits for the peer's blocks. The two
  // ends take opposite roles and each names the other's box.
  std::thread ta([&] { ok_a = a.sync.ExchangeClocks(kHB, Side::kCaller); });
  std::thread tb([&] { ok_b = b.sync.ExchangeClocks(kAC, Side::kCalled); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a) << a.console.text();
  EXPECT_TRUE(ok_b) << b.console.text();
  // Every block went through on its first try.
  EXPECT_EQ(a.link.counters().sent_tries, 2);
  EXPECT_EQ(b.link.counters().sent_tries, 2);
  EXPECT_NE(a.console.text().find("Uhrzeit in AC: "), std::string::npos);
}

}  // namespace
}  // namespace tolvara
