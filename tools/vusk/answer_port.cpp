// The port of a call handed to tolvara /c, stored in VUSKVAR.DAT. Apart from
// answer_command.cpp because the shared-variables layout and the message base
// headers of the other vusk commands both name the file.
#include <string>

#include "config/file_io.h"
#include "config/vuskvar.h"

namespace tolvara::vusk {

bool StoreTakeOverPort(const std::string& dir, int port) {
  IoErrors io;
  VuskVar vv;
  vv.Load(io, dir);  // a missing file starts as zeros
  io.Clear();
  vv.set_take_over_port(static_cast<std::uint8_t>(port));
  vv.Save(io, dir);
  return io.code() == 0;
}

}  // namespace tolvara::vusk
