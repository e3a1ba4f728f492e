// One open file of the message base (.PAR, .DAT, .IDX, MUSER.DAT): positioned
// reads and writes under the sharing rules the mailbox program and Tolvara both
// honour. A file open for writing holds an exclusive advisory lock (flock), a
// read-only file a shared one; a conflict is the sharing violation 162. Existing
// files are found without regard to the case of their names.
//
// Errors are returned as DOS-style codes (2 file not found, 3 path not found,
// 4 too many open files, 5 access denied, 101 disk full, 162 sharing violation;
// other errno values as they are), 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvara {

inline constexpr int kSharingViolation = 162;

class BaseFile {
 public:
  enum class Mode { kRead, kReadWrite };

  BaseFile() = default;
  ~BaseFile() { Close(); }
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // Opens an existing file (name matched without regard to case).
  int Open(const std::string& path, Mode mode);
  // Creates the file with exactly this name (truncating an existing one) for
  // writing.
  int Create(const std::string& path);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // The name actually opened (after the case-insensitive match).
  const std::string& path() const { return path_; }

  // Reads up to n bytes at offset; *got receives the count (less at end of file).
  int ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got);
  int WriteAt(std::uint64_t offset, const void* buf, std::size_t n);
  int Size(std::uint64_t* size) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The existing file that `path` names when compared without regard to the case
// of its last component; `path` itself when nothing matches.
std::string FindFileNoCase(const std::string& path);

// errno to the DOS-style code of the file operations.
int DosCodeOfErrno(int err);

// Whole-file helpers for the small files (index images, group list).
int ReadWholeFile(const std::string& path, std::string* data);
int WriteWholeFile(const std::string& path, const void* data, std::size_t n);
bool FileExistsNoCase(const std::string& path);
int DeleteFileNoCase(const std::string& path);

}  // namespace tolvara
