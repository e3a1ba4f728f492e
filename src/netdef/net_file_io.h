// Whole-record file access for the net definition files, with the sharing rules
// of the system: a shared advisory lock while reading, an exclusive one while
// writing; a lock held by another process is the sharing violation 162.
// Failures are reported as DOS-style codes (2 file not found, 3 path not found,
// 4 too many open files, 5 access denied, 100 read past the end, 101 disk full,
// 162 sharing violation); other errno values come back as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvara {

inline constexpr int kDosFileNotFound = 2;
inline constexpr int kDiskReadError = 100;
inline constexpr int kSharingViolation = 162;

// The DOS-style code of an errno value.
int DosCodeOfErrno(int err);

// Reads `size` bytes at `offset` of an existing file into *out. Returns 0, or the
// code of the failure (100 when the file ends before offset + size).
int ReadFileRange(const std::string& path, std::size_t offset, std::size_t size,
                  std::vector<std::uint8_t>* out);

// Reads a whole existing file (at most `max_size` bytes; more is not read) and its
// full size. Returns 0 or the failure code.
int ReadFileHead(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>* out,
                 std::size_t* file_size);

// Writes `data` at `offset` of an existing file. Returns 0 or the failure code.
int WriteFileRange(const std::string& path, std::size_t offset,
                   std::span<const std::uint8_t> data);

// Creates (or replaces) a file with `data`. Returns 0 or the failure code.
int CreateFileWith(const std::string& path, std::span<const std::uint8_t> data);

// The existing file in `dir` whose name equals `name` without regard to case
// (the exact name when present); dir + name when there is none.
std::string FindFileNoCase(const std::string& dir, const std::string& name);

}  // namespace tolvara
