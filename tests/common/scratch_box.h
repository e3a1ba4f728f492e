// A mailbox in a scratch directory for tests: the directory, an empty box as
// vusk init makes it, whole-file helpers and the records of an area.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "msgbase/records.h"

namespace tolvara::test_common {

// A fresh directory "/tmp/<tag>-XXXXXX/" (ends in "/"); the caller removes it.
inline std::string ScratchDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + "-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
  return tmpl + "/";
}

// The directories and empty files of a box in the default layout under `dir`.
inline BoxDirs MakeEmptyBox(const std::string& dir) {
  const BoxDirs dirs = BoxDirs::InDirectory(dir);
  std::vector<std::string> created;
  std::string failed;
  EXPECT_EQ(CreateEmptyBox(dirs, &created, &failed), 0) << failed;
  return dirs;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Every header record of an area, in order. The area is left open, so the
// texts of the records can be read with GetData.
inline std::vector<ParRecord> AreaRecords(MessageBase& base, char area) {
  std::vector<ParRecord> out;
  base.ResPar(area);
  while (std::optional<ParRecord> r = base.NextPar()) out.push_back(*r);
  return out;
}

}  // namespace tolvara::test_common
