// Start-up of the module "tlDef": the directories of the exchange files. Kept
// apart from the loader so that programs and tests without a configuration can
// use the box table.
#include "config/config.h"
#include "config/globals.h"
#include "netdef/net_definition.h"

namespace tolvara {

void NetDefinition::Start(Config& config, const std::string& tolvara_path) {
  net_.reset();
  own_level_ = 0;
  tolvara_path_ = tolvara_path;
  config.Section("Netz-Pfade");
  // As long as the other paths: a box may live deep below /var/lib.
  config.ReadPath(&box_conf_path_, kPathMax, "BoxConfPath", tolvara_path + "Conf/", true);
  config.ReadPath(&net_io_path_, kPathMax, "NetIOPath", tolvara_path + "IO/", true);
}

}  // namespace tolvara
