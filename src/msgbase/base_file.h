// One open file of the message base (.PAR, .DAT, .IDX, MUSER.DAT): positioned
// reads and writes through the guarded file operations (config/file_io.h), under
// the sharing rules the mailbox program and Tolvara both honour: a file open for
// writing holds an exclusive lock, a read-only file a shared one, a conflict is
// the sharing violation 162; existing files are found without regard to case.
//
// Errors are returned as the DOS-style codes of the I/O error line, 0 for
// success; error_line() is the "I/O Error ..." line of the last failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/file_io.h"

namespace tolvara {

inline constexpr int kSharingViolation = kIoSharingViolation;

class BaseFile {
 public:
  // kShared: read and write, but locked only around each operation (Lock), so
  // that the mailbox program can work on the file while it stays open here.
  enum class Mode { kRead, kReadWrite, kShared };
  using LockKind = File::LockKind;

  BaseFile() = default;
  ~BaseFile() { Close(); }
  // The report line of the last failure.
  std::string error_line() const { return io_.ReportText(); }
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // Opens an existing file (name matched without regard to case).
  int Open(const std::string& path, Mode mode);
  // Creates the file with exactly this name (truncating an existing one) for
  // writing.
  int Create(const std::string& path);
  void Close();
  bool is_open() const { return file_.is_open(); }
  // The name actually opened (after the case-insensitive match).
  const std::string& path() const { return path_; }

  // Reads up to n bytes at offset; *got receives the count (less at end of file).
  int ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got);
  int WriteAt(std::uint64_t offset, const void* buf, std::size_t n);
  // While this program holds the file's lock, the size is asked of the system
  // once and then followed through the writes here: no one else changes the
  // file meanwhile.
  int Size(std::uint64_t* size);
  // Takes or gives up the lock of a kShared file without waiting; 162 when
  // someone else holds a lock that does not allow it.
  int Lock(LockKind kind);
  int Truncate(std::uint64_t size);
  // The file as /proc/locks names it ("fe:00:1234": device major and minor in
  // hex, inode); "" when it is not open.
  std::string LockKey() const;

 private:
  int Fail();
  IoErrors io_;
  File file_{io_};
  std::string path_;
  bool locked_ = false;
  std::optional<std::uint64_t> locked_size_;  // known while locked_
};

// The existing file that `path` names when compared without regard to the case
// of its last component; `path` itself when nothing matches.
std::string FindFileNoCase(const std::string& path);

// Whole-file helpers for the small files (index images, group list); on failure
// *error_line (when given) receives the I/O error line.
int ReadWholeFile(const std::string& path, std::string* data, std::string* error_line = nullptr);
int WriteWholeFile(const std::string& path, const void* data, std::size_t n,
                   std::string* error_line = nullptr);
bool FileExistsNoCase(const std::string& path);
// True when another process is blocked waiting for a flock on one of the files
// (by their LockKey), as /proc/locks shows it.
bool LockWaitedFor(const std::vector<std::string>& keys);
int DeleteFileNoCase(const std::string& path);

}  // namespace tolvara
