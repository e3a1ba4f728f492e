// Whether tolvara was started in a box: decided from the configuration's paths
// before the start-up creates any directory, log or request file, so that a
// start in the wrong directory leaves nothing behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvara {

class Config;

struct MissingBox {
  std::string net_all;   // the full path of NET-ALL.DAT that was looked for
  std::string vusk_dir;  // VuskPath as configured, for the hint ("VUSK")
  std::string net_dir;   // TolvaraPath as configured ("VUSK/NET")
};

// Set when there is no NET-ALL.DAT where the (loaded, not yet opened)
// configuration puts it. A NET-ALL.DAT that exists but cannot be read is a box
// with a fault, left to the start-up and its error report.
std::optional<MissingBox> FindMissingBox(const Config& config);

// The one line for standard error: the file looked for and how to make a box.
std::string NoBoxLine(const MissingBox& missing);

// "/?", "/h" and their "-" forms: the help, which needs no box.
bool IsHelpArgument(std::string_view arg);

}  // namespace tolvara
