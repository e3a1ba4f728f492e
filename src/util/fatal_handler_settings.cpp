// The settings of module "vkutilg", read at its start-up (kept apart from the
// report so that the report links without the configuration files).
#include "config/config.h"
#include "support/cp437.h"
#include "util/fatal_handler.h"

namespace tolvara {

void FatalErrorHandler::Start(Config& config, const char* comspec_env) {
  com_spec_ = config.ReadString("ComSpec", 79, comspec_env ? comspec_env : "");
  if (com_spec_.empty()) com_spec_ = "/bin/sh";
  dump_core_ = config.ReadBoolean("DumpCore", false);
  // Settings of the mailbox program that share this module's file; read so that
  // they are known (and listed in the request file), without effect here.
  (void)config.ReadInteger("BeitragsLevel", 0);
  (void)config.ReadBoolean("CloseAllHandles", false);
  (void)config.ReadBoolean("CloseFilesDebug", false);
  (void)config.ReadBoolean("PromiDarfChatten", false);
  config.Section("Neulinge");
  (void)config.ReadWord("NeulingFrist", 0);  // at most 3; no effect here
  (void)config.ReadBoolean("NeulingSchreibSperre", false);
  config.Section(Cp("Geizhälse"));
  (void)config.ReadWord("GeizhalsNach", 40);
  (void)config.ReadWord("GeizhalsSchonfrist", 0);
  (void)config.ReadWord("GeizhalsTauschLimit", 0);
  (void)config.ReadBoolean("GeizhalsTauschOk", true);
}

}  // namespace tolvara
