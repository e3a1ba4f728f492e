// Distribution of one received packet of 50,000 public messages (about 1,500
// bytes each) into a box that already holds 60,000 messages (10,000 public,
// 50,000 personal: one area holds at most 65,534), as a real run does it: the
// packet files read from disk, every record checked, the duplicate check
// through the message index, entry with the base kept open, forwarding onto
// the export files of the links, one log line per message into Tolvara.Log.
//
//   (a) entry only                      (b) entry and forwarding to two links
//   (c) the same packet again (all duplicates)
//
// Each case runs several times (7, or the number given as argument), each on a
// fresh copy of the box; printed are the median and the range of the runs, in
// messages per second and against the time of copying the packet's bytes with
// cp. The index settings are the defaults. Run: build with -DTOLVARA_BENCH=ON,
// then bench/bench_import [RUNS].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "exchange/distribute.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "exchange/link_files.h"
#include "log/log.h"
#include "log/profiler.h"
#include "log/statistics.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/null_console.h"
#include "reports/sysop_report.h"
#include "routing/deliver.h"
#include "routing/local_entry.h"
#include "support/datetime.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

constexpr int kPacket = 50000;
constexpr int kPublicBefore = 10000;
constexpr int kPersonalBefore = 50000;
// kSender is the uplink the packet arrives from. kLinkA and kLinkB are the two downlinks that
// forwarding writes to. kWriter is the box that wrote the messages, and it is reached through
// kSender (see Net).
constexpr std::uint8_t kOwn = 5, kSender = 1, kLinkA = 7, kLinkB = 9, kWriter = 12;

// Builds a text of about 1,500 bytes: a header whose MID line carries i, then repeated lines until
// the size reaches 1480. The loop stops at the first size of 1480 or more, so every text is
// slightly longer than that and still fits the 16-bit text_length set in WritePacket.
std::string Text(int i) {
  std::string t = "VON: Eva Kuhn @ FAR (Mo, 12.03.18 18:32)\rAN: Technik\rMID: " +
                  std::to_string(i) + "@FAR\r\r";
  while (t.size() < 1480) t += "Eine Zeile Text aus dem Netz, Nummer " + std::to_string(i) + ".\r";
  return t;
}

double Seconds(Clock_::time_point a, Clock_::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Box {
  std::string dir, io;
};

// The box with its 60,000 messages, made once and copied for each case.
void MakeBox(const std::string& dir, NullConsole& console, Clock& clock) {
  // CreateEmptyBox below needs the directory to exist.
  fs::create_directories(dir);
  std::vector<std::string> created;
  std::string failed;
  // A nonzero result leaves the failing name in `failed`; no case can run without the box, so the
  // program stops.
  if (CreateEmptyBox(BoxDirs::InDirectory(dir), &created, &failed) != 0) {
    std::fprintf(stderr, "box: %s\n", failed.c_str());
    std::exit(1);
  }
  // Log lines are dropped, because building the prefilled box is not part of any timed case.
  MessageBase base(console, clock, [](std::string_view) {}, MsgBaseSettings::InDirectory(dir));
  base.set_own_box(kOwn);
  base.LoadIndexes();
  // Keeps the area files open across the 60,000 entries. It is switched off and the area closed at
  // the end, before the directory is later copied file by file for each case.
  base.set_keep_open(true);
  for (int i = 0; i < kPublicBefore; ++i) {
    ParRecord r;
    r.kind = kKindPublic;
    r.sender = kUserNetwork;
    // The public messages get ids (i+1, 3) and the personal ones (i+1, 4). Neither collides with
    // the other or with the packet's ids, whose second part is kWriter (12), so every packet
    // message is new in case (a).
    r.msg_id = {static_cast<std::uint16_t>(i + 1), 3};
    r.subject = "Alt";
    // Local group 2 is the group that net group 3 maps to in Net, so these public messages share
    // the area with the packet's messages.
    r.group_or_recipient = 2;
    base.MsgEintragen(kAreaAllg, r, Text(i));
  }
  for (int i = 0; i < kPersonalBefore; ++i) {
    ParRecord r;
    r.kind = kKindPersonal;
    r.sender = kUserNetwork;
    r.msg_id = {static_cast<std::uint16_t>(i + 1), 4};
    r.subject = "Post";
    r.group_or_recipient = -1;
    r.dist_or_status = 'G';
    base.MsgEintragen(kAreaPers, r, Text(i));
  }
  base.set_keep_open(false);
  base.CloseArea();
}

// Writes three files. The .par file holds one encoded record per message, the .dat file holds all
// texts back to back, and the .sta file is left empty. Each record's text_offset is the .dat size
// before its text is appended: record 0 points at 0, record 1 at the length of Text(0), and so on.
void WritePacket(const std::string& io) {
  std::string par, dat;
  for (int i = 0; i < kPacket; ++i) {
    NetParRecord r;
    r.kind = kNetKindPublic;
    r.msg_id = {static_cast<std::uint16_t>(i + 1), kWriter};
    r.subject = "Technik " + std::to_string(i);
    r.SetNetGroup(3);
    r.distribution = kDistNetAndGateways;
    const std::string t = Text(i);
    // 50,000 texts of about 1,500 bytes make roughly 75 MB, well inside the 32-bit offset.
    r.text_offset = static_cast<std::uint32_t>(dat.size());
    r.text_length = static_cast<std::uint16_t>(t.size());
    dat += t;
    const auto b = r.Encode();
    par.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::ofstream(io + "AC--HB--.par", std::ios::binary) << par;
  std::ofstream(io + "AC--HB--.dat", std::ios::binary) << dat;
  // Constructing the stream and dropping it creates the empty .sta file.
  std::ofstream(io + "AC--HB--.sta", std::ios::binary);
}

// Builds the routing table. Net group 3 is always carried on link 1, the sender. It is carried on
// links 2 and 3 only when `forward` is set, which is what makes case (b) differ from (a).
// DeriveSets is called after all boxes and groups are filled in.
DeliveryNet Net(bool forward) {
  DeliveryNet net;
  net.own_box = kOwn;
  auto set = [&](std::uint8_t b, const char* name, std::uint8_t link, bool up) {
    net.boxes[b].name = name;
    net.boxes[b].route_box = b;
    net.boxes[b].link_nr = link;
    net.boxes[b].is_uplink = up;
    net.boxes[b].is_downlink = !up;
  };
  // The own box and kWriter get only names. kWriter is not a link, and its route_box sends
  // anything addressed to it through kSender.
  net.boxes[kOwn].name = "HB";
  set(kSender, "AC", 1, true);
  set(kLinkA, "K2", 2, false);
  set(kLinkB, "ZZ", 3, false);
  net.boxes[kWriter].name = "FAR";
  net.boxes[kWriter].route_box = kSender;
  net.links = {kSender, kLinkA, kLinkB};
  // Every net group starts without a local group, so group 3, mapped to local group 2, is the only
  // group with one.
  for (auto& g : net.groups) g.local_group = kNoGroup;
  net.groups[3].local_group = 2;
  net.groups[3].carry[1] = 1;
  // The carry indices are the link numbers given in `set`: 1 for AC, 2 for K2, 3 for ZZ.
  if (forward) net.groups[3].carry[2] = net.groups[3].carry[3] = 1;
  net.DeriveSets();
  return net;
}

// One distribution of the packet in `io` into the box in `dir`; the seconds.
double Run(const std::string& dir, const std::string& io, bool forward, SystemClock& clock,
           std::uint64_t* forwarded_bytes) {
  NullConsole console;
  Log log(console, clock);
  log.Open(LogSettings{}, dir);
  IoErrors io_errors(log.sink());
  SysopReport report(clock, [&](std::string_view l) { log.Line(l); });
  MsgBaseSettings settings = MsgBaseSettings::InDirectory(dir);
  MessageBase base(console, clock, [&](std::string_view l) { log.Line(l); }, settings);
  base.set_own_box(kOwn);
  base.LoadIndexes();
  DeliveryNet net = Net(forward);
  DeliveryServices s;
  // Log output goes through the joiner. Its Flush after Verteilen falls inside the timed span, so
  // text still held in the joiner is counted.
  LogLineJoiner joined([&](std::string_view t) { log.Write(t); });
  s.log_write = [&](std::string_view t) { joined.Write(t); };
  s.log_line = [&](std::string_view t) { joined.Line(t); };
  s.report_line = [&](std::string_view t) { report.ReportLine(t); };
  s.sysop_report = [&](std::string_view t) { report.Report(t); };
  Profiler profiler(clock, [&](std::string_view l) { report.ReportLine(l); });
  s.profile_start = [&](std::string_view n) { profiler.Start(n); };
  s.profile_end = [&](std::string_view n) { profiler.End(n); };
  // Computed once and captured by value, so every message in a run is counted on the same day.
  const std::uint16_t today = TodayDayNumber(clock);
  Statistics stats(dir, io_errors, StatsOutput{});
  StatsNet stats_net;
  stats_net.own_box = kOwn;
  stats_net.link_count = 3;
  // Indexed by link number, with index 0 holding the own box. kWriter maps to link 1 because its
  // traffic arrives through the sender.
  stats_net.link_box = {kOwn, kSender, kLinkA, kLinkB};
  stats_net.link_of_box[kSender] = 1;
  stats_net.link_of_box[kLinkA] = 2;
  stats_net.link_of_box[kLinkB] = 3;
  stats_net.link_of_box[kWriter] = 1;
  stats.StartMessageStats(stats_net, today);
  stats.StartGroupStats(today);
  s.count_message = [&](char k, std::uint8_t f, std::uint8_t t, std::uint32_t n) {
    stats.CountMessage(k, f, t, n);
  };
  s.count_group = [&](int g, std::uint32_t n) { stats.CountGroup(g, n); };
  s.today = [today] { return today; };
  s.minute_of_day = [&] { return MinuteOfDay(clock); };
  LinkFiles files(report, [&](std::string_view l) { log.Line(l); }, [](std::string_view) {},
                  [](int, const std::string&) {});
  LinkTable table;
  table.own_box = kOwn;
  table.own_name = "HB";
  for (std::uint8_t b : net.links) table.links.push_back({b, net.boxes[b].name, false});
  // Assigns each link in `table` its export files inside `io`. Later, dat(2) and dat(3) name the
  // files whose sizes give the forwarded bytes.
  files.AssignLinkFiles(table, io);
  // Delivery needs a local receiver and a packet appender at construction. These two do nothing;
  // the calls to set_packets and set_local below hand it the exporter and LocalEntry.
  struct NoLocal : LocalReceiver {
    void Enter(const NetParRecord&, std::string_view) override {}
  } none;
  struct NoPackets : PacketAppender {
    void AppendToPacket(std::uint8_t, std::uint8_t, const NetParRecord&, std::string_view) override {}
  } no_packets;
  Delivery delivery(kOwn, none, no_packets);
  // Forwarding through the export's AppendToPacket, as in the program.
  ExportContext ectx;
  ectx.base = &base;
  ectx.net = &net;
  ectx.files = &files;
  ectx.delivery = &delivery;
  ectx.services = &s;
  ectx.clock = &clock;
  ectx.io = &io_errors;
  Exporter exporter(ectx);
  // The exporter holds a pointer to `delivery` through ectx, so Delivery can only be given the
  // exporter after both exist.
  delivery.set_packets(exporter);
  SimplePersonalRouter personal(delivery, base, net, s);
  LoggingFileReceiver file_records(s);
  LocalEntry entry(delivery, base, net, s, personal, file_records);
  delivery.set_local(entry);
  // The packet files are written as plain .par/.dat, hence set_packed(false).
  PacketImport import(net, s, io_errors, nullptr, io);
  import.set_packed(false);
  // The last callback closes all link files when the distribution needs them closed.
  PacketDistributor dist(import, delivery, base, net, s, nullptr,
                         [&] { files.CloseAllLinkFiles(); });
  dist.set_export_write_behind([&](bool on) { files.SetExportWriteBehind(on); });
  // Only Verteilen and the final flush are timed. Index loading, setup, base.End and closing the
  // log lie outside.
  const auto t0 = Clock_::now();
  dist.Verteilen(kSender);
  joined.Flush();
  const auto t1 = Clock_::now();
  *forwarded_bytes = 0;
  // Links 2 and 3 are K2 and ZZ. In cases (a) and (c) nothing is carried to them. A file that is
  // missing sets `ec`, and then nothing is added.
  for (int link = 2; link <= 3; ++link) {
    std::error_code ec;
    const auto n = fs::file_size(files.dat(link).name(), ec);
    if (!ec) *forwarded_bytes += n;
  }
  base.End(0);
  log.Close();
  return Seconds(t0, t1);
}

// Removing the target first makes each copy an exact image of the prefilled box.
void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Median sorts a copy. With an odd count it takes the middle value, e.g. v[3] of 7 runs; with an
// even count it averages the two middle ones, e.g. (v[1]+v[2])/2 of 4. Min and Max need at least
// one run, which main guarantees.
struct Runs {
  std::vector<double> seconds;
  double Median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double Max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

int Main(int runs) {
  char tmpl[] = "/tmp/import-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl and creates the directory. The trailing slash lets paths
  // be built by appending.
  const std::string root = std::string(::mkdtemp(tmpl)) + "/";
  SystemClock clock;
  NullConsole console;
  const std::string pristine = root + "pristine/";
  std::printf("Preparing a box with %d public and %d personal messages ...\n", kPublicBefore,
              kPersonalBefore);
  MakeBox(pristine, console, clock);
  const std::string packet_dir = root + "packet/";
  fs::create_directories(packet_dir);
  WritePacket(packet_dir);
  // Only .par and .dat are counted, the same two files the cp command copies.
  const auto packet_bytes =
      fs::file_size(packet_dir + "AC--HB--.par") + fs::file_size(packet_dir + "AC--HB--.dat");

  // Copies the three packet files into an io directory, overwriting any present. It runs before
  // every Run, so each distribution starts from the packet as written.
  auto packet_into = [&](const std::string& io) {
    fs::create_directories(io);
    for (const char* ext : {".par", ".dat", ".sta"})
      fs::copy_file(packet_dir + "AC--HB--" + ext, io + "AC--HB--" + ext,
                    fs::copy_options::overwrite_existing);
  };
  Runs cp, a, b, c;
  std::uint64_t fwd = 0, fwd_b = 0;
  const std::string cp_dir = root + "cp/";
  fs::create_directories(cp_dir);
  const std::string box_a = root + "a/", io_a = root + "io-a/";
  const std::string box_b = root + "b/", io_b = root + "io-b/";
  for (int run = 0; run < runs; ++run) {
    std::printf("run %d of %d\n", run + 1, runs);
    std::fflush(stdout);
    // cp of the packet's bytes, for scale.
    const std::string cmd =
        "cp " + packet_dir + "AC--HB--.par " + packet_dir + "AC--HB--.dat " + cp_dir;
    const auto c0 = Clock_::now();
    // A failing cp is reported, but its time is still recorded.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
    cp.seconds.push_back(Seconds(c0, Clock_::now()));

    // Clearing the io directories drops the export files of the previous run, so they cannot add
    // to the forwarded size.
    fs::remove_all(io_a);
    fs::remove_all(io_b);
    CopyTree(pristine, box_a);
    packet_into(io_a);
    a.seconds.push_back(Run(box_a, io_a, false, clock, &fwd));
    packet_into(io_a);
    // Case (c) distributes into box_a, which now holds the whole packet from (a). All 50,000 ids
    // are already in the index, so every message is a duplicate.
    c.seconds.push_back(Run(box_a, io_a, false, clock, &fwd));

    CopyTree(pristine, box_b);
    packet_into(io_b);
    b.seconds.push_back(Run(box_b, io_b, true, clock, &fwd));
    // Every Run overwrites fwd. fwd_b keeps the value from case (b) of the last run.
    fwd_b = fwd;
  }

  std::printf("packet: %d messages, %.1f MB; cp of its bytes: median %.3f s\n", kPacket,
              packet_bytes / 1e6, cp.Median());
  std::printf("medians of %d runs (range of the single runs in brackets):\n", runs);
  auto line = [&](const char* what, const Runs& r) {
    // msg/s is kPacket divided by the median, and "x cp" is the median divided by the cp median.
    // For example, 10 s against 0.1 s gives 5,000 msg/s and 100.0 x cp.
    std::printf("%-44s %7.3f s  %9.0f msg/s  %5.1f x cp  [%.3f - %.3f s]\n", what, r.Median(),
                kPacket / r.Median(), r.Median() / cp.Median(), r.Min(), r.Max());
  };
  line("(a) entry only", a);
  line("(b) entry and forwarding to two links", b);
  line("(c) the same packet again (all duplicates)", c);
  std::printf("forwarded in (b): %.1f MB onto the links' export files\n", fwd_b / 1e6);
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace tolvara

int main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric argument, so zero, negative or unreadable counts fall back to
  // 7 runs.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  return tolvara::Main(runs > 0 ? runs : 7);
}
