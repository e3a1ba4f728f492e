// Opening the log with its settings read from the configuration.
#include "config/config.h"
#include "log/log.h"

namespace tolvara {

void Log::Open(Config& config, const std::string& log_dir) {
  // FlushLog is read before the file is opened, DontScroll after the heading
  // lines, so the request file lists them in that order.
  LogSettings settings;
  settings.flush_log = config.ReadBoolean("FlushLog", false);
  Open(settings, log_dir);
  SetDontScroll(config.ReadBoolean("DontScroll", true));
}

}  // namespace tolvara
