// vusk stats FILE: prints one of the statistics files (TL-MSG.DAT, TL-GRU.DAT,
// TL-TIM.DAT) readably. A bare name is also looked for in the box's program
// directory (VUSKDIR/NET/). Box numbers are named from NET-ALL.DAT when it can be
// read. The file is opened with a shared lock, so a file tolvara is writing is
// waited for like the message base.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/dir_util.h"
#include "config/file_io.h"
#include "log/statistics_print.h"
#include "vusk_context.h"

namespace tolvara::vusk {
namespace {

constexpr const char* kUsage = "stats DATEI        (TL-MSG.DAT, TL-GRU.DAT oder TL-TIM.DAT)";

int Stats(Context& ctx, Args& args) {
  args.ExpectCount(1, 1, kUsage);
  const std::string given = args.rest()[0];
  const StatsFileKind kind = StatsFileKindOf(given);
  if (kind == StatsFileKind::kUnknown)
    throw UsageError{"keine Statistik-Datei: " + given + "\nAufruf: " + kUsage};

  std::optional<std::string> path = FindEntryNoCase(given);
  if (!path && given.find('/') == std::string::npos) path = FindEntryNoCase(ctx.dirs().net + given);
  if (!path) throw UsageError{"Datei nicht gefunden: " + given};

  IoErrors io;
  File f(io);
  io.CheckIO(f.OpenChecked(*path, File::Access::kRead));
  std::uint64_t size = 0;
  io.CheckIO(f.Size(&size));
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  io.CheckIO(f.ReadExact(data.data(), data.size()));
  io.CheckIO(f.Close());

  // Names are a help, not a need: without a net definition numbers stand alone.
  try {
    ctx.RequireOwnBox();
  } catch (const UsageError&) {
  }
  StatsBoxName name = [&ctx](std::uint8_t box) { return ctx.BoxName(box); };
  for (const std::string& line : PrintStatsFile(kind, data, name)) Out(line + "\n");
  return 0;
}

}  // namespace

void RegisterStatsCommands(CommandTable& table) {
  table.push_back({{"stats"}, kUsage, Stats});
}

}  // namespace tolvara::vusk
