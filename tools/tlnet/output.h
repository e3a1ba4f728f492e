// Writing the files of one box: every file is first written beside its target
// under a temporary name, then each target is locked (as tolvara locks the files
// it reads) and replaced by renaming, so a reader sees either the old or the new
// file, never a half-written one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvara::tlnet {

struct OutputFile {
  std::string name;                 // e.g. "NET-ALL.DAT"
  std::vector<std::uint8_t> bytes;
  bool keep_existing = false;       // leave a file already there untouched
};

// Writes the files into `dir` (created if missing). Returns "" on success or the
// reason of the failure; on failure no target has been replaced unless the
// failure came during the final renames. *notes receives one line per file.
std::string WriteFiles(const std::string& dir, const std::vector<OutputFile>& files,
                       std::vector<std::string>* notes);

}  // namespace tolvara::tlnet
