// A fresh temporary directory that is the current directory for one test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvara {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so parallel runs
    // get separate directories.
    char tmpl[] = "/tmp/tl_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    old_ = std::filesystem::current_path();
    // Making the temp directory the current one means the relative names used by the tests land
    // inside it.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored before the removal, so the process never stays in a deleted
    // directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Writes `text` to `name` (relative to the temp dir), creating directories.
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ + name;
    // Parent directories are made first, so a name like "VUSK/VUSKVAR.DAT" can be written into a
    // fresh temp directory.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    // A missing file gives an empty string and no error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lines splits on '\n' only and keeps any '\r'. A final newline adds no empty line at the end.
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::string text = Get(name);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + name); }

  std::string dir_;  // ends in "/"
  std::filesystem::path old_;
};

}  // namespace tolvara
