// libFuzzer target: arbitrary bytes as a received packet's .par, .sta and .dat,
// distributed into a scratch box. The input is split as
//   [2 bytes .par length][2 bytes .sta length][.par][.sta][.dat = the rest]
// so the fuzzer can grow each file independently. Whatever the bytes, the
// import must skip what is damaged, never read outside the files, and end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/file_io.h"
#include "exchange/distribute.h"
#include "exchange/import.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "routing/deliver.h"
#include "routing/local_entry.h"

namespace {

using namespace tolvara;
namespace fs = std::filesystem;

struct Appender : PacketAppender {
  std::size_t bytes = 0;
  void AppendToPacket(std::uint8_t, std::uint8_t, const NetParRecord&,
                      std::string_view text) override {
    bytes += text.size();
  }
};

struct World {
  std::string root, box, io;
  FakeConsole console;
  FakeClock clock{DateTime{2018, 3, 15, 10, 0, 0, 0, 0}};
  IoErrors io_errors;
  DeliveryNet net;
  DeliveryServices services;
  Appender appender;
  std::unique_ptr<MessageBase> base;
  int runs = 0;

  World() {
    char tmpl[] = "/tmp/fuzz-import-XXXXXX";
    root = std::string(::mkdtemp(tmpl)) + "/";
    box = root + "box/";
    io = root + "io/";
    fs::create_directories(io);
    net.own_box = 5;
    auto set = [&](std::uint8_t b, const char* name, std::uint8_t link, bool up) {
      net.boxes[b].name = name;
      net.boxes[b].route_box = b;
      net.boxes[b].link_nr = link;
      net.boxes[b].is_uplink = up;
      net.boxes[b].is_downlink = !up;
    };
    net.boxes[5].name = "HB";
    set(1, "AC", 1, true);
    set(7, "K2", 2, false);
    net.links = {1, 7};
    for (int g = 0; g <= kNoGroup; ++g) {
      net.groups[static_cast<std::size_t>(g)].local_group = g % 3 == 0 ? kNoGroup : static_cast<std::uint16_t>(g % 40);
      net.groups[static_cast<std::size_t>(g)].carry[1 + g % 2] = 1;
    }
    net.DeriveSets();
    NewBase();
  }

  void NewBase() {
    base.reset();
    fs::remove_all(box);
    fs::create_directories(box);
    std::vector<std::string> created;
    std::string failed;
    CreateEmptyBox(BoxDirs::InDirectory(box), &created, &failed);
    base = std::make_unique<MessageBase>(console, clock, [](std::string_view) {},
                                         MsgBaseSettings::InDirectory(box));
    base->set_own_box(5);
    base->LoadIndexes();
  }
};

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (++w.runs % 500 == 0) w.NewBase();  // an area holds at most 65,534 messages
  std::size_t par_len = size >= 2 ? (data[0] | (data[1] << 8)) : 0;
  std::size_t sta_len = size >= 4 ? (data[2] | (data[3] << 8)) : 0;
  std::size_t pos = size >= 4 ? 4 : size;
  par_len = std::min(par_len, size - pos);
  const std::uint8_t* par = data + pos;
  pos += par_len;
  sta_len = std::min(sta_len, size - pos);
  const std::uint8_t* sta = data + pos;
  pos += sta_len;
  const std::string base = w.io + "AC--HB--";
  WriteFile(base + ".par", par, par_len);
  WriteFile(base + ".sta", sta, sta_len);
  WriteFile(base + ".dat", data + pos, size - pos);

  struct NoLocal : LocalReceiver {
    void Enter(const NetParRecord&, std::string_view) override {}
  } none;
  Delivery delivery(5, none, w.appender);
  SimplePersonalRouter personal(delivery, *w.base, w.net, w.services);
  LoggingFileReceiver files(w.services);
  LocalEntry entry(delivery, *w.base, w.net, w.services, personal, files);
  delivery.set_local(entry);
  PacketImport import(w.net, w.services, w.io_errors, nullptr, w.io);
  import.set_packed(false);
  PacketDistributor dist(import, delivery, *w.base, w.net, w.services,
                         [](std::uint8_t, const StatusRecord&) {}, [] {});
  dist.Verteilen(1);
  return 0;
}
