// libFuzzer target: arbitrary bytes as a received packet's .par, .sta and .dat,
// distributed into a scratch box with the modules the program uses: the personal
// routing with address resolution, mass-mail filter and bounces, and the received
// file records (which write files named by the peer). An input that starts
// like a ZIP archive ("PK") is the received archive, read in the process;
// any other is split as
//   [2 bytes .par length][2 bytes .sta length][.par][.sta][.dat = the rest]
// so the fuzzer can grow each file independently. Whatever the bytes, the import
// must skip what is damaged, never read outside the files, write only inside the
// box, and end; what it writes to the log, the report and the links' packets,
// and what it holds in its read buffers, stays within a bound per input byte.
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
#include "log/statistics.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "netdef/net_definition.h"
#include "netdef/network_description.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/address.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/local_entry.h"
#include "routing/mass_filter.h"
#include "routing/personal.h"
#include "routing/received_files.h"
#include "util/fatal.h"
#include "util/grouplist.h"

namespace {

using namespace tolvara;
namespace fs = std::filesystem;

// HB (5) below AC (1), with K2 (7) below it; messages for other boxes are
// appended to the links' packets (counted here).
constexpr const char* kNetwork =
    "box 1 AC - 0 \"Aachen\"\n"
    "box 5 HB AC 0 \"Bremen\"\n"
    "box 7 K2 HB 0 \"Koeln\"\n"
    "netgroup 3 G AC:1 K2:1\n"
    "address .de -5\n"
    "address .* AC\n";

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
  NetDefinition net{[](std::string_view) {}};
  DeliveryNet dnet;
  DeliveryServices services;
  Appender appender;
  GroupList groups;
  std::unique_ptr<MessageBase> base;
  std::unique_ptr<Statistics> stats;
  std::unique_ptr<Addresses> addresses;
  int runs = 0;
  std::size_t out_bytes = 0;  // log and report of the current input

  World() {
    char tmpl[] = "/tmp/fuzz-import-XXXXXX";
    root = std::string(::mkdtemp(tmpl)) + "/";
    box = root + "box/";
    io = root + "io/";
    fs::create_directories(io);
    std::vector<DescriptionError> errors;
    auto d = NetworkDescription::Parse(kNetwork, &errors);
    if (!d) __builtin_trap();
    const std::vector<std::uint8_t> image = EncodeNetAll(d->BuildNetAll(5));
    net.LoadImage(image, image.size(), "NET-ALL.DAT");
    dnet = DeliveryNet::From(net, nullptr);
    auto count = [this](std::string_view t) { out_bytes += t.size() + 1; };
    services.log_write = count;
    services.log_line = count;
    services.sysop_report = count;
    services.report_line = count;
    NewBase();
  }

  void NewBase() {
    base.reset();
    fs::remove_all(box);
    const BoxDirs dirs = BoxDirs::InDirectory(box);
    std::vector<std::string> created;
    std::string failed;
    if (CreateEmptyBox(dirs, &created, &failed) != 0) __builtin_trap();
    fs::create_directories(box + "Conf/");
    net.SetPaths(dirs.net, box + "Conf/", io);
    for (const char* name : {"MUSTER", "WEBER"}) {
      int nr = 0;
      AppendUser(dirs.user, name, "HANS", 'N', &nr);
    }
    int nr = 0;
    AppendGroup(dirs.vusk, "TEST", 1, &nr);
    LoadGroupFile(dirs.vusk, &groups, [](std::string_view) {});
    base = std::make_unique<MessageBase>(console, clock, [](std::string_view) {},
                                         MsgBaseSettings::InDirectory(box));
    base->set_own_box(5);
    base->LoadIndexes();
    stats = std::make_unique<Statistics>(dirs.net, io_errors, StatsOutput{});
    addresses = std::make_unique<Addresses>(net, [](std::string_view) {},
                                            [](std::string_view) {});
    addresses->SetSettings({false, ".VSK.DE"});
  }
};

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// The bytes of the packet's members as the archive declares them (what the
// import may read), or 0 when it is no readable archive.
std::uint64_t DeclaredMembers(const std::string& archive) {
  ZipReader zip;
  std::string error;
  if (!zip.Open(archive, &error)) return 0;
  std::uint64_t total = 0;
  for (const char* ext : {".par", ".dat", ".sta"})
    if (std::optional<ZipMemberInfo> m = zip.Find(std::string("AC--HB--") + ext)) total += m->size;
  return total;
}

// Per input byte: a record of 48 bytes gives a few log lines, and its text is
// copied to at most two links and a bounce; texts together stay within twice
// .dat. The floor covers the lines of every packet (statistics, the summary).
constexpr std::uint64_t kOutPerByte = 64;
constexpr std::uint64_t kOutFloor = 256 << 10;
// The read buffers: the .dat window, a block of .par and one of .sta.
constexpr std::size_t kMaxBuffers = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (++w.runs % 500 == 0) w.NewBase();  // an area holds at most 65,534 messages
  const std::string base = w.io + "AC--HB--";
  const bool archive = size >= 2 && data[0] == 'P' && data[1] == 'K';
  std::uint64_t input = size;  // the bytes the import may read
  if (archive) {
    WriteFile(base + ".ZIP", data, size);
    const std::uint64_t declared = DeclaredMembers(base + ".ZIP");
    input = std::min<std::uint64_t>(
        declared, PacketImport::kMaxExpansion * size + PacketImport::kExpansionFloor);
  } else {
    std::size_t par_len = size >= 2 ? (data[0] | (data[1] << 8)) : 0;
    std::size_t sta_len = size >= 4 ? (data[2] | (data[3] << 8)) : 0;
    std::size_t pos = size >= 4 ? 4 : size;
    par_len = std::min(par_len, size - pos);
    const std::uint8_t* par = data + pos;
    pos += par_len;
    sta_len = std::min(sta_len, size - pos);
    const std::uint8_t* sta = data + pos;
    pos += sta_len;
    WriteFile(base + ".par", par, par_len);
    WriteFile(base + ".sta", sta, sta_len);
    WriteFile(base + ".dat", data + pos, size - pos);
  }
  w.out_bytes = 0;
  w.appender.bytes = 0;

  struct NoLocal : LocalReceiver {
    void Enter(const NetParRecord&, std::string_view) override {}
  } none;
  Delivery delivery(5, none, w.appender);
  MassFilter filter([](std::string_view) {});
  PersonalRouting personal(delivery, *w.base, w.dnet, w.services, *w.addresses, w.groups,
                           filter);
  personal.StartBounceSerial(w.services.today());
  ReceivedFiles files(w.net, w.io_errors, *w.stats, w.services);
  LocalEntry entry(delivery, *w.base, w.dnet, w.services, personal, files);
  delivery.set_local(entry);
  PacketImport import(w.dnet, w.services, w.io_errors, nullptr, w.io);
  import.set_packed(archive);
  if (archive) import.set_received_archive(base + ".ZIP");
  PacketDistributor dist(import, delivery, *w.base, w.dnet, w.services,
                         [](std::uint8_t, const StatusRecord&) {}, [] {});
  try {
    dist.Verteilen(1);
  } catch (const FatalError&) {
    // A fatal end (an I/O error on a file the box writes) is a regular outcome.
    w.NewBase();
  } catch (const ProgramExit&) {
    w.NewBase();
  }
  if (w.out_bytes + w.appender.bytes > kOutPerByte * input + kOutFloor) __builtin_trap();
  if (import.peak_buffer_bytes() > kMaxBuffers) __builtin_trap();
  // A kept or filed archive is not read again by the next input.
  for (const char* name : {"AC--$$$$.ZIP", "AC--!!!!.ZIP", "AC--HB--.ZIP"})
    ::unlink((w.io + name).c_str());
  // Nothing a peer names may land beside the box: only box/ and io/ exist.
  for (const auto& e : fs::directory_iterator(w.root)) {
    const std::string n = e.path().filename().string();
    if (n != "box" && n != "io") __builtin_trap();
  }
  return 0;
}
