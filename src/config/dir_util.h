// Directory helpers: full paths, finding existing entries without regard to case,
// DOS-style directory searches and creating directory chains.
//
// Paths inside the program use "/" and a directory path ends in "/". Names are
// compared in CP437 upper case (support/strings.h UpCase), only in the last
// component; the directories above are taken as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

// The current working directory, ending in "/"; empty when it cannot be read.
std::string CurrentDirectory();

// A path value from a configuration or command line in the program's form:
// "\" read as "/", relative paths taken against `base_dir` (ending in "/"; the
// current directory when empty), "." and ".." resolved, runs of "/" joined. A
// trailing "/" stays as given. The empty value yields `base_dir`.
std::string FullPath(std::string_view value, std::string_view base_dir = {});

// The directory part of a path, ending in "/" ("" for a bare name).
std::string DirectoryOf(std::string_view path);
// The last component of a path.
std::string BaseNameOf(std::string_view path);

// The path of an existing entry (file, directory, anything) named `path`, its last
// component matched without regard to case. The exact name wins; among several
// case variants the one first in byte order. nullopt when there is none.
std::optional<std::string> FindEntryNoCase(std::string_view path);

struct DirEntry {
  std::string name;   // as on disk
  bool is_directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

// A directory search: the entries of `dir` whose names match `pattern` without
// regard to case, sorted by name. Pattern characters: "*" any run of characters,
// "?" one character; as on DOS, "NAME.*" also finds "NAME" without extension.
// "." and ".." are never listed; a missing directory lists nothing.
std::vector<DirEntry> FindFilesNoCase(std::string_view dir, std::string_view pattern);

// True when `name` matches the DOS-style `pattern` above (case-insensitive).
bool DosPatternMatch(std::string_view pattern, std::string_view name);

// EnsureDirectory: the directory `path` (ending in "/") exists afterwards, its
// missing parents created first. An existing entry that is not a directory fails.
bool EnsureDirectory(std::string_view path);

}  // namespace tolvara
