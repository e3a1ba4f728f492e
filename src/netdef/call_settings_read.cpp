// ReadCallSettings: reading the per-box call settings from the configuration.
// Kept apart from the derivation so that programs and tests without a
// configuration can use the rest.
#include "config/config.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"

namespace tolvara {

void CallSettings::Read(Config& config, const NetDefinition& net, const LineSink& screen) {
  CallSettingsInput in;
  in.call_order = config.ReadString("CallOrder", 255, "");
  in.dont_wait_for = config.ReadString("DontWaitFor", 255, "");
  in.dont_call = config.ReadString("DontCall", 255, "");
  for (int i = 1; i <= net.LinkCount(); ++i)
    in.protocol[static_cast<std::size_t>(i)] =
        config.ReadChar("Protokoll." + net.BoxName(net.LinkBox(i)), 'Z');
  in.bidirect = config.ReadString("Protokoll.Bidirect", 10, "H");
  in.no_exp_to = config.ReadString("NoExpTo", 255, "");
  for (int i = 1; i <= net.LinkCount(); ++i) {
    const auto li = static_cast<std::size_t>(i);
    const std::string name = net.BoxName(net.LinkBox(i));
    // Link passwords never appear in the request file in the clear.
    in.password[li] = config.ReadSecretString("Password" + name, 255, "");
    // A MinBaud key is shown on the screen only when the sysop set it, also
    // when set to 0.
    const std::string key = "MinBaud" + name;
    const bool present = config.Contains(key);
    const std::uint16_t min_baud = config.ReadWord(key, 0);
    if (present) in.min_baud[li] = min_baud;
  }
  Derive(in, net, screen);
}

}  // namespace tolvara
