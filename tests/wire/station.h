// One box's end of a connection for the wire tests: the line layer on a SimPort,
// the control-block link, the connection blocks, the clock comparison and the
// handshake, over a small network:
//
//   AC (1) -+- HB (2)        KOELN (3) is named by number ("003") in an init
//           +- KOELN (3)     because its name is longer than 3 characters.
//           +- K2 (4)
//   ZZ (5) below HB: no neighbour of AC.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/clock_sync.h"
#include "connection/handshake.h"
#include "connection/handshake_blocks.h"
#include "log/log.h"
#include "modem/fossil.h"
#include "modem/line.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "transfer/control_block.h"
#include "wire/sim_line.h"

namespace tolvara {

inline constexpr const char* kWireNet =
    "box 1 AC - 0241-1 x\n"
    "box 2 HB AC 0421-2 x\n"
    "box 3 KOELN AC 0221-3 x\n"
    "box 4 K2 AC 0221-4 x\n"
    "box 5 ZZ HB 0221-5 x\n";

inline constexpr std::uint8_t kAC = 1, kHB = 2, kKOELN = 3, kK2 = 4, kZZ = 5;

struct Station {
  // `own`: the box; `passwords`: per neighbour box name, the configured password.
  Station(SimWorld& world, SimWire& wire, int end, std::uint8_t own, DateTime start,
          const std::vector<std::pair<std::string, std::string>>& passwords = {},
          const std::vector<std::pair<std::string, char>>& protocols = {})
      : clock(world, start),
        log(console, clock),
        fossil(console, clock),
        line(fossil, console, clock, log),
        report(clock, [this](std::string_view l) { log.Line(l); }),
        net([](std::string_view) {}),
        link(line, clock, log, console),
        blocks(link, log, report, net, calls),
        sync(blocks, clock, log, report, net),
        handshake(line, clock, log, console, report, net, calls, blocks, sync) {
    fossil.AddPort(0, std::make_unique<SimPort>(wire, end));
    line.PortInUse = 0;
    line.ModemPort = 0;
    line.CarrierOn = true;
    line.CarrierExpected = true;
    line.CallEnded = false;

    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kWireNet, &errors);
    std::vector<std::uint8_t> img = EncodeNetAll(d->BuildNetAll(own));
    net.LoadImage(img, img.size(), "NET-ALL.DAT");
    CallSettingsInput in;
    for (const auto& [box, pw] : passwords) in.password[net.BoxTable(net.FindBox(box)).link_nr] = pw;
    for (const auto& [box, p] : protocols) in.protocol[net.BoxTable(net.FindBox(box)).link_nr] = p;
    calls.Derive(in, net, [](std::string_view) {});
    report.Start();

    // A transfer that succeeds both ways and then hangs up, as the exchange
    // steps do.
    HandshakeHooks hooks;
    hooks.run_transfer = [this](std::uint8_t peer, Side side, bool* sent, bool* received) {
      transfers.push_back({peer, side});
      // A real transfer takes a while, and fails over a line that is gone.
      clock.SleepMs(2000);
      line.CarrierPoll(false);
      *sent = transfer_ok && line.CarrierOn;
      *received = transfer_ok && line.CarrierOn;
      sync.SetClockFromPeer();
    };
    hooks.both_ways = [] { return true; };
    hooks.night_run = [this] { return night_run; };
    hooks.expected = [this](std::uint8_t box) { return expected.Contains(box); };
    hooks.expected_pack_time = [this](std::uint8_t) { return pack_time; };
    hooks.pack = [this](std::uint8_t box) {
      packed.push_back(box);
      clock.SleepMs(static_cast<std::uint32_t>(pack_time) * 1000u);
      return true;
    };
    handshake.SetHooks(hooks);
    HandshakeSettings hs;
    handshake.SetSettings(hs);
  }

  const std::string& text() const { return console.text(); }

  FakeConsole console;
  SimClock clock;
  Log log;
  Fossil fossil;
  Line line;
  SysopReport report;
  NetDefinition net;
  CallSettings calls;
  ControlBlockLink link;
  ConnectionBlocks blocks;
  ClockSync sync;
  Handshake handshake;

  bool transfer_ok = true;
  bool night_run = false;
  BoxSet expected;
  std::uint16_t pack_time = 0;
  std::vector<std::pair<std::uint8_t, Side>> transfers;
  std::vector<std::uint8_t> packed;
};

}  // namespace tolvara
