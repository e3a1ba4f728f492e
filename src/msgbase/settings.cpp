// The index settings of the message base, read at the module's start-up.
#include "config/config.h"
#include "msgbase/message_base.h"

namespace tolvara {

// Slot 0 holds the personal area and slot 1 the public area, matching AreaSlot. The shared keys
// MsgIndexMax and UseMsgIdxFile only supply defaults for the per-area keys; for example,
// MsgIndexMax=30000 alone sets both limits to 30000. batch_ms keeps its current value when its key
// is absent.
void ReadMsgBaseSettings(Config& config, MsgBaseSettings* s) {
  config.Section("Msg- und User-Index");
  const std::uint16_t max = config.ReadWord("MsgIndexMax", 0);
  s->max_entries[0] = config.ReadWord("MsgIndexMaxPers", max);
  s->max_entries[1] = config.ReadWord("MsgIndexMaxAllg", max);
  s->reserve[0] = config.ReadWord("MsgIdxReservePers", 2000);
  s->reserve[1] = config.ReadWord("MsgIdxReserveAllg", 10000);
  const bool use = config.ReadBoolean("UseMsgIdxFile", true);
  s->use_file[0] = config.ReadBoolean("UseMsgIdxFilePers", use);
  s->use_file[1] = config.ReadBoolean("UseMsgIdxFileAllg", use);
  s->use_user_file = config.ReadBoolean("UseUsrIdxFile", true);
  s->batch_ms = config.ReadWord("MsgSperreMaxMs", s->batch_ms);
}

}  // namespace tolvara
