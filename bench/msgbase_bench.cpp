// The message base at the size of a big box: an area of 60,000 messages.
// FindMsgId lookups, the index build by scanning the .PAR file, reading it back
// from a current .IDX file, and entering messages as a distribution run does
// (files kept open).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>

#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "msgbase/msg_index.h"
#include "platform/clock.h"
#include "platform/null_console.h"

namespace tolvara {
namespace {

constexpr int kAreaSize = 60000;
constexpr std::uint8_t kOwn = 9;

MsgId IdOf(int k) { return MsgId{static_cast<std::uint16_t>(k % 65000 + 1), static_cast<std::uint8_t>(1 + k / 65000 + (k % 7))}; }

void BM_FindMsgId(benchmark::State& state) {
  MsgIndex idx;
  idx.Allocate(MsgIndex::ComputeCapacity(kAreaSize, 2000, 0), 17000);
  for (int k = 0; k < kAreaSize; ++k) {
    ParRecord r;
    r.kind = 'A';
    r.msg_id = IdOf(k);
    idx.Add(static_cast<std::uint16_t>(k + 1), r, kOwn);
  }
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, 2 * kAreaSize);  // about half are misses
  std::vector<MsgId> probes(4096);
  for (auto& p : probes) p = IdOf(pick(rng));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(idx.Find(probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindMsgId);

// A box directory with one area of 60,000 messages, made once.
struct BigBox {
  std::string dir;
  NullConsole console;
  SystemClock clock;
  BigBox() {
    char tmpl[] = "/tmp/tolvara-bench-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/";
    std::vector<std::string> created;
    std::string failed;
    CreateEmptyBox(BoxDirs::InDirectory(dir), &created, &failed);
    MessageBase base(console, clock, [](std::string_view) {}, MsgBaseSettings::InDirectory(dir));
    base.set_own_box(kOwn);
    base.set_keep_open(true);
    const std::string text(400, 'x');
    for (int k = 0; k < kAreaSize; ++k) {
      ParRecord r;
      r.kind = 'A';
      r.msg_id = IdOf(k);
      base.PutData('A', r, text);
    }
    base.End(1);
  }
  ~BigBox() { std::filesystem::remove_all(dir); }
  std::unique_ptr<MessageBase> Open(bool use_file) {
    MsgBaseSettings s = MsgBaseSettings::InDirectory(dir);
    s.use_file = {use_file, use_file};
    auto b = std::make_unique<MessageBase>(console, clock, [](std::string_view) {}, s);
    b->set_own_box(kOwn);
    return b;
  }
};

BigBox& Box() {
  static BigBox box;
  return box;
}

void BM_IndexBuildByScan(benchmark::State& state) {
  BigBox& box = Box();
  for (auto _ : state) {
    auto base = box.Open(false);
    base->LoadIndexes();
    benchmark::DoNotOptimize(base->msg_index('A').count());
    base->End(1);
  }
  state.SetItemsProcessed(state.iterations() * kAreaSize);
}
BENCHMARK(BM_IndexBuildByScan)->Unit(benchmark::kMillisecond);

void BM_IndexLoadFromFile(benchmark::State& state) {
  BigBox& box = Box();
  {
    auto base = box.Open(true);
    base->LoadIndexes();
    base->End(0);  // writes MSG-ALLG.IDX
  }
  for (auto _ : state) {
    auto base = box.Open(true);
    base->LoadIndexes();
    benchmark::DoNotOptimize(base->msg_index('A').count());
    base->End(1);
  }
  state.SetItemsProcessed(state.iterations() * kAreaSize);
}
BENCHMARK(BM_IndexLoadFromFile)->Unit(benchmark::kMillisecond);

// Entering received messages with the duplicate check first, as distribution
// does: FindMsgId, then MsgEintragen, files kept open. Each batch of 5,000 goes
// into a fresh copy of the 60,000-message area.
void BM_DistributeIntoBigArea(benchmark::State& state) {
  BigBox& box = Box();
  const std::string text(400, 'y');
  int next = kAreaSize;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string copy = box.dir + "copy/";
    std::filesystem::remove_all(copy);
    std::filesystem::create_directory(copy);
    for (const char* f : {"MSG-ALLG.PAR", "MSG-ALLG.DAT", "MSG-PERS.PAR", "MSG-PERS.DAT", "MUSER.DAT"})
      std::filesystem::copy_file(box.dir + f, copy + f);
    MsgBaseSettings s = MsgBaseSettings::InDirectory(copy);
    s.use_file = {false, false};
    MessageBase base(box.console, box.clock, [](std::string_view) {}, s);
    base.set_own_box(kOwn);
    base.LoadIndexes();
    base.set_keep_open(true);
    state.ResumeTiming();
    for (int i = 0; i < 5000; ++i, ++next) {
      ParRecord r;
      r.kind = 'A';
      r.msg_id = MsgId{static_cast<std::uint16_t>(next % 65000 + 1), 200};
      if (base.FindMsgId('A', r.msg_id) == 0) base.MsgEintragen('A', r, text);
    }
    state.PauseTiming();
    base.End(1);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_DistributeIntoBigArea)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvara

BENCHMARK_MAIN();
