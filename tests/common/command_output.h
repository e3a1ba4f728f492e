// The standard output of a shell command, for tests that check a file with an
// outside tool (unzip -p, unzip -Z1).
#pragma once

#include <cstdio>
#include <string>

namespace tolvara {

inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tolvara
