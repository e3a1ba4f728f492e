// A box of a small network in a scratch directory, with everything the personal
// routing needs wired as the program wires it: the message base with a user file
// and a group list, the net definition, the address module, local entry and the
// delivery whose appends to neighbours are captured.
//
//   ROOT (1) ---+--- HB (2) --- K2 (3) ---+--- OFF (6)  switched off in K2's view
//               +--- MUN (4)              +--- LEAF (7)
//               +--- GATE (5)
//
// MUN is renamed to "MÜN" after the build, for the umlaut rules of box names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/delivery_capture.h"
#include "common/scratch_box.h"
#include "config/file_io.h"
#include "exchange/packet_records.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/address.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "routing/local_entry.h"
#include "routing/mass_filter.h"
#include "routing/personal.h"
#include "support/cp437.h"
#include "util/grouplist.h"

namespace tolvara::routing_test {

namespace fs = std::filesystem;
using test_common::CaptureAppender;

constexpr std::uint8_t kROOT = 1, kHB = 2, kK2 = 3, kMUN = 4, kGATE = 5, kOFF = 6, kLEAF = 7,
                        kDEEP = 8;

// The network; entries of the address table in this order.
inline const char* kNetwork = R"(
box 1 ROOT -    0 "Wurzel"
box 2 HB   ROOT 0 "Hamburg"
box 3 K2   HB   0 "Koeln"
box 4 MUN  ROOT 0 "Muenchen"
box 5 GATE ROOT 0 "Gateway"
box 6 OFF  K2   0 "Ausgeschaltet"
box 7 LEAF K2   0 "Blatt"
box 8 DEEP OFF  0 "Hinter OFF"
linkoff K2 OFF
address .de        -5
address .vsk.de    -2
address .net       -2
address .fido.org  GATE
address @UUCP      GATE
address .intern    -1
address VSKNET     -2
address .*         ROOT
)";

// Users of the fixture's user file, in user-number order (1, 2, ...).
struct FixtureUser {
  const char* first;
  const char* surname;  // UTF-8, stored as CP437
  char status;
};
inline const std::vector<FixtureUser> kUsers = {
    {"KARL", "WEBER", 'N'},     // 1
    {"KURT", "WEBER", 'N'},     // 2
    {"HANS", "MÜLLER", 'N'},    // 3
    {"ANNA", "MUELLER", 'N'},   // 4
    {"PETRA", "SCHMIDT", 'X'},  // 5 deleted
    {"PAUL", "SCHMIDT", 'N'},   // 6
    {"ANNA", "BERG", 'S'},      // 7 preferred
    {"ANJA", "BERG", 'N'},      // 8
};

// A box's net definition from the description, as `own` sees it.
inline std::unique_ptr<NetDefinition> MakeNet(std::uint8_t own, const std::string& dir,
                                              const char* text = kNetwork) {
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(text, &errors);
  EXPECT_TRUE(d.has_value()) << (errors.empty() ? "" : errors[0].message);
  NetAllFile f = d->BuildNetAll(own);
  if (f.box_count >= kMUN && f.box(kMUN).name == "MUN") f.box(kMUN).name = Cp("MÜN");
  auto net = std::make_unique<NetDefinition>([](std::string_view) {});
  const std::vector<std::uint8_t> image = EncodeNetAll(f);
  net->LoadImage(image, image.size(), "NET-ALL.DAT");
  net->SetPaths(dir, dir + "Conf/", dir + "IO/");
  return net;
}

// One box with its routing.
class RoutingBox {
 public:
  RoutingBox(std::uint8_t own, const std::string& dir, FakeClock& clock, FakeConsole& console,
             const char* network = kNetwork)
      : dirs(test_common::MakeEmptyBox(dir)) {
    fs::create_directories(dir + "Conf/");
    net = MakeNet(own, dirs.net, network);
    dnet = DeliveryNet::From(*net, nullptr);
    Wire();
    base = std::make_unique<MessageBase>(
        console, clock, [this](std::string_view l) { log += std::string(l) + "\n"; },
        MsgBaseSettings::InDirectory(dir));
    base->set_own_box(own);
    addresses = std::make_unique<Addresses>(
        *net, [this](std::string_view t) { log += t; },
        [this](std::string_view t) { log += std::string(t) + "\n"; });
    addresses->SetSettings({false, ".VSK.DE"});
    filter = std::make_unique<MassFilter>([this](std::string_view t) { sysop.emplace_back(t); });
    delivery = std::make_unique<Delivery>(own, none, appender);
    personal = std::make_unique<PersonalRouting>(*delivery, *base, dnet, services, *addresses,
                                                 groups, *filter);
    personal->StartBounceSerial(services.today());
    files = std::make_unique<LoggingFileReceiver>(services);
    entry = std::make_unique<LocalEntry>(*delivery, *base, dnet, services, *personal, *files);
    delivery->set_local(*entry);
    services.mass_filter_summary = [this] { filter->Report(); };
  }

  void AddUsers(const std::vector<FixtureUser>& users) {
    for (const FixtureUser& u : users) {
      int nr = 0;
      ASSERT_EQ(AppendUser(dirs.user, Cp(u.surname), Cp(u.first), u.status, &nr), 0);
    }
  }
  void AddGroup(const char* name, std::int16_t owner) {
    int nr = 0;
    ASSERT_EQ(AppendGroup(dirs.vusk, Cp(name), owner, &nr), 0);
  }
  // The group list and the indexes, once the files are complete.
  void Load() {
    LoadGroupFile(dirs.vusk, &groups, [](std::string_view) {});
    base->LoadIndexes();
  }

  // A received personal record from `source`, delivered as the distribution does.
  void Receive(std::uint8_t source, NetParRecord r, const std::string& text) {
    r.text_length = static_cast<std::uint16_t>(text.size());
    delivery->set_source_box(source);
    delivery->Deliver(delivery->own_box(), r, text);
  }

  // The personal messages; the area stays open for TextOf.
  std::vector<ParRecord> Personal() { return test_common::AreaRecords(*base, kAreaPers); }
  std::string TextOf(ParRecord r) { return std::string(base->GetData(r)); }

  BoxDirs dirs;
  std::unique_ptr<NetDefinition> net;
  DeliveryNet dnet;
  DeliveryServices services;
  std::string log;
  std::vector<std::string> sysop;
  std::vector<std::string> counts;
  GroupList groups;
  CaptureAppender appender;
  std::unique_ptr<MessageBase> base;
  std::unique_ptr<Addresses> addresses;
  std::unique_ptr<MassFilter> filter;
  std::unique_ptr<Delivery> delivery;
  std::unique_ptr<PersonalRouting> personal;
  std::unique_ptr<LoggingFileReceiver> files;
  std::unique_ptr<LocalEntry> entry;

 private:
  test_common::NoLocalReceiver none;

  void Wire() {
    test_common::CaptureServices(services, log, sysop, counts);
    services.today = [] { return std::uint16_t{14684}; };  // Do 15.03.18
    services.minute_of_day = [] { return 18 * 60 + 32; };
  }
};

inline std::string ScratchDir(const char* tag) {
  return test_common::ScratchDir(std::string("routing-") + tag);
}

inline NetParRecord PersonalRecord(std::uint16_t serial, std::uint8_t box, std::uint8_t target,
                                   std::string subject = "Hallo") {
  NetParRecord r;
  r.kind = kNetKindPersonal;
  r.msg_id = {serial, box};
  r.target = target;
  r.subject = std::move(subject);
  return r;
}

inline std::string PmText(const std::string& from, const std::string& to,
                          const std::string& body = "Text\r") {
  return "VON: " + from + "\rAN: " + to + "\r\r" + body;
}

}  // namespace tolvara::routing_test
