// Reading the connection settings.
#include "connection/connection_settings.h"

#include "config/config.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

// Each key's default is the struct's current value, so an absent key keeps the ConnectionSettings
// default. cost[0] is forced to 100 and never read.
ConnectionSettings ReadConnectionSettings(Config& config) {
  ConnectionSettings s;
  config.Section("Verbindungen");
  s.cost[0] = 100;
  s.cost[1] = config.ReadInteger("FehlerNoCarrier", s.cost[1]);
  s.cost[2] = config.ReadInteger("FehlerBusy", s.cost[2]);
  s.cost[3] = config.ReadInteger("FehlerNoDialtone", s.cost[3]);
  s.cost[4] = config.ReadInteger("FehlerNoAnswer", s.cost[4]);
  s.cost[5] = config.ReadInteger("FehlerVerbindung", s.cost[5]);
  s.call_delay = config.ReadInteger("CallDelay", s.call_delay);
  s.funkuhr = config.ReadBoolean("Funkuhr", s.funkuhr);
  // With Funkuhr on, FunkuhrZeitFuerMin is not read and keeps its default of 60.
  if (!s.funkuhr)
    s.funkuhr_zeit_fuer_min = config.ReadInteger("FunkuhrZeitFuerMin", s.funkuhr_zeit_fuer_min);
  s.init_to_vusk_count = config.ReadWord("InitToVUSKCount", s.init_to_vusk_count);
  s.init_to_vusk_delay = config.ReadWord("InitToVUSKDelay", s.init_to_vusk_delay);
  s.init_to_net_delay = config.ReadWord("InitToNetDelay", s.init_to_net_delay);
  s.uhr_abgleich_max = config.ReadWord("UhrAbgleichMax", s.uhr_abgleich_max);
  s.warte_auf_packen = config.ReadWord("WarteAufPacken", s.warte_auf_packen);
  // A WarteAufPacken below 5 is raised to 5; for example, 2 becomes 5.
  if (s.warte_auf_packen < kMinWarteAufPacken) s.warte_auf_packen = kMinWarteAufPacken;
  s.am_ende_abheben = config.ReadBoolean("AmEndeAbheben", s.am_ende_abheben);
  s.dual_line = config.ReadBoolean("DualLine", s.dual_line);
  s.abwimmel_file = config.ReadString("AbwimmelFile", 255, "");

  // ReadTimeTable: an empty entry is 0 (the default table applies).
  for (std::size_t i = 0; i < kTimeTableKeys.size(); ++i) {
    // The trimmed text is stored before it is checked. "00:00" gives minute 0, the same value as
    // an empty entry in config_times, and only time_texts tells them apart.
    std::string text = Trim(config.ReadString(kTimeTableKeys[i], 8, ""));
    s.time_texts[i] = text;
    if (text.empty()) continue;
    int m = MinuteOfText(text);
    // The check text[2] == ':' requires a two-digit hour, so "9:30" is rejected while "09:30"
    // gives 570.
    if (m < 0 || m >= 24 * 60 || text[2] != ':') {
      config.Fatal(std::string(kTimeTableKeys[i]) + " := '" + text + "': keine Uhrzeit hh:mm");
      continue;
    }
    s.config_times[i] = static_cast<std::uint16_t>(m);
  }
  return s;
}

}  // namespace tolvara
