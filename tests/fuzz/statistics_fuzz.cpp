// Fuzzes the statistics files TL-MSG.DAT, TL-GRU.DAT and TL-TIM.DAT: the input is
// one file's contents (the first byte picks the file and the day of the run). The
// sysop's printout reads it, then a run counts into it, appends to it and shrinks
// it as the end of a run does. A damaged file may be reported and left alone,
// never read beyond its end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "config/file_io.h"
#include "log/statistics.h"
#include "log/statistics_print.h"

namespace {

using namespace tolvara;
namespace fs = std::filesystem;

struct World {
  std::string dir;
  StatsNet net;
  World() {
    char tmpl[] = "/tmp/fuzz-stats-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/";
    net.own_box = 1;
    net.link_count = 2;
    net.link_box = {1, 2, 3};
    net.link_shown = {true, true, true};
    for (int b = 0; b < 256; ++b) {
      net.box_name[static_cast<std::size_t>(b)] = "#" + std::to_string(b);
      net.link_of_box[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b % 3);
    }
  }
};

void Put(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const std::uint16_t today = static_cast<std::uint16_t>(17600 + (flags >> 2) * 3);
  const auto name = [](std::uint8_t box) { return "B" + std::to_string(box); };

  IoErrors io;
  StatsOutput out;
  Statistics stats(w.dir, io, out);
  StatsSettings settings;
  settings.msg_stat_tage = static_cast<std::uint16_t>(1 + (flags >> 3));
  settings.tim_stat_tage = static_cast<std::uint16_t>(2 + (flags >> 4));
  stats.SetSettings(settings);

  switch (flags & 3) {
    case 0:
    case 3: {
      PrintStatsFile(StatsFileKind::kMessages, file, name);
      PlanMessageShrink(file, today, settings.msg_stat_tage);
      Put(w.dir + kMessageStatsFile, file);
      stats.StartMessageStats(w.net, today);
      stats.CountMessage('A', 2, 3, 1234);
      stats.CountMessage('P', 1, 2, 99);
      stats.MessageStatsReport(today);
      break;
    }
    case 1: {
      PrintStatsFile(StatsFileKind::kGroups, file, name);
      Put(w.dir + kGroupStatsFile, file);
      stats.StartGroupStats(today);
      stats.CountGroup(7, 500);
      stats.CountGroup(511, 1);
      stats.WriteGroupStats();
      break;
    }
    case 2: {
      PrintStatsFile(StatsFileKind::kNight, file, name);
      PlanNightShrink(file, today, settings.tim_stat_tage);
      Put(w.dir + kNightStatsFile, file);
      const std::uint8_t version[2] = {2, 60};
      stats.StartNightStats(1, 2, today, version);
      stats.SetNightTime(NightEvent{}, 3600);
      stats.LowerNightTimes(12);
      stats.WriteNightStats(today);
      if (file.size() >= 128) stats.AppendReceivedNightRecord(file.first(128));
      stats.ShrinkNightStats(today);
      break;
    }
  }
  return 0;
}
