// The screen's start-up with its settings read from the configuration.
#include "config/config.h"
#include "support/screen.h"

namespace tolvara {

void Screen::Start(Config& config) {
  config.SetModule("vkvideo");
  ScreenSettings s;
  s.check_free_list = config.ReadBoolean("CheckFreeList", false);
  s.status_zeile_mit_flimmern = config.ReadBoolean("StatusZeileMitFlimmern", true);
  s.check_snow = config.ReadBoolean("CheckSnow", false);
  s.uhr_anzeigen = config.ReadBoolean("UhrAnzeigen", true);
  Start(s);
}

}  // namespace tolvara
