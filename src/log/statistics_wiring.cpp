// The statistics wired to the program's configuration, log device, console and
// sysop report (kept apart so that the counting and the files need none of them).
#include "config/config.h"
#include "log/log.h"
#include "log/statistics.h"
#include "platform/console.h"
#include "reports/sysop_report.h"

namespace tolvara {

StatsOutput StatsOutputOf(Log& log, Console& console, SysopReport& report) {
  StatsOutput out;
  out.log_line = [&log](std::string_view t) { log.Line(t); };
  out.screen = [&console](std::string_view t) { console.Write(t); };
  out.report_line = [&report](std::string_view t) { report.ReportLine(t); };
  out.log_time_stamps = [&log](bool on) { log.SetTimeStamps(on); };
  return out;
}

void Statistics::ReadSettings(Config& config) {
  settings_.msg_stat_tage = config.ReadWord("MsgStatTage", 45);
  settings_.tim_stat_tage = config.ReadWord("TimStatTage", 90);
}

}  // namespace tolvara
