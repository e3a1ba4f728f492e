#include "driver/box_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/config.h"
#include "config/dir_util.h"
#include "config/globals.h"

namespace tolvara {

namespace {

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

std::string WithoutSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::optional<MissingBox> FindMissingBox(const Config& config) {
  // The same defaults and resolution as the start-up's paths: TolvaraPath below
  // VuskPath, both relative to the current directory.
  const std::string cwd = CurrentDirectory();
  const std::string vusk_value = config.Peek("VuskPath").value_or(kDefaultVuskPath);
  const std::string vusk_full = WithSlash(FullPath(vusk_value, cwd));
  const std::optional<std::string> net_value = config.Peek("TolvaraPath");
  const std::string net_full =
      net_value ? WithSlash(FullPath(*net_value, cwd)) : vusk_full + "NET/";
  MissingBox m;
  m.net_all = net_full + "NET-ALL.DAT";
  struct stat st {};
  // Any entry of that name (even a broken link) means a box is meant here, as
  // does a directory that cannot be searched: the start-up reports those.
  if (lstat(m.net_all.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
    return std::nullopt;
  // An empty path is the current directory.
  m.vusk_dir = vusk_value.empty() ? "." : WithoutSlash(vusk_value);
  m.net_dir = net_value ? (net_value->empty() ? "." : WithoutSlash(*net_value))
                        : WithSlash(vusk_value) + "NET";
  return m;
}

std::string NoBoxLine(const MissingBox& m) {
  return "tolvara: keine Box hier, " + m.net_all +
         " nicht gefunden; eine Box anlegen: tlnet build NETZ.tln BOX " + m.net_dir +
         " && vusk init " + m.vusk_dir;
}

bool IsHelpArgument(std::string_view arg) {
  if (arg.size() != 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  return arg[1] == '?' || arg[1] == 'h' || arg[1] == 'H';
}

}  // namespace tolvara
