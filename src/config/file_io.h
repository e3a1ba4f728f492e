// Guarded file operations: every file the program opens, creates, copies or
// deletes goes through here, so that a failure leaves one I/O error state and is
// reported by one uniform log line:
//
//   I/O Error <code> [<ext> <class> <action> <locus>( <volume>)] File=<name>
//
// Codes are the DOS codes the program's reports have always used: errno is mapped
// to file not found 2, path not found 3, too many open files 4, access denied 5,
// disk full 101 and sharing violation 162; any other errno is reported as it is.
// Run-time codes without an errno: 100 read past the end, 103 file not open.
// The extended fields (DOS function 59h on the original system) are filled from
// Linux: <ext> is the raw errno (0 when there is none), <class>, <action> and
// <locus> are the DOS classification of that failure (docs/configuration.md has
// the table); the volume text is empty on Linux.
//
// Sharing: a file open for writing holds an exclusive advisory lock (flock), a
// read-only open a shared one; a lock held by anyone else (another process, or
// another open of the same file here) fails at once with 162. The stand-in tools
// vusk and tlnet honour the same locks.
//
// Existing files are found without regard to case in the last path component
// (FindEntryNoCase, dir_util.h); new files get the exact name asked for.
//
// Usage:
//   File f(io);
//   io.CheckIO(f.OpenChecked(path));           // fatal on failure
//   if (!io.ReportIO(f.Read(buf, n, &got))) .. // log the line and go on
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "util/line_sink.h"

namespace tolvara {


// The codes of the report line.
constexpr int kIoFileNotFound = 2;
constexpr int kIoPathNotFound = 3;
constexpr int kIoTooManyOpenFiles = 4;
constexpr int kIoAccessDenied = 5;
constexpr int kIoReadPastEnd = 100;
constexpr int kIoDiskFull = 101;
constexpr int kIoFileNotOpen = 103;
constexpr int kIoSharingViolation = 162;

// The errno of a failed call on `path` as the report's code. ENOENT becomes 3
// instead of 2 when the directory part of `path` does not exist.
int DosCodeOfErrno(int err, std::string_view path = {});

struct IoErrorInfo {
  int code = 0;                 // 0: no error recorded
  std::uint16_t extended = 0;   // raw errno
  std::uint8_t error_class = 0; // DOS class: 1 out of resource, 3 authorisation, 8 not found,
                                // 10 locked, 11 media, 12 already exists, 13 unknown ...
  std::uint8_t action = 0;      // DOS suggested action: 2 retry later, 3 ask user, 4 abort
  std::uint8_t locus = 0;       // DOS locus: 1 unknown, 2 disk
  std::string volume;           // empty on Linux
  std::string file;             // the file concerned, at most 80 characters
};

// The I/O error state: the last failure of a guarded operation, and where its
// report goes (the log device, from the paths module's start-up on).
class IoErrors {
 public:
  IoErrors() = default;
  explicit IoErrors(LineSink report) : report_(std::move(report)) {}

  // Directs IOErrorReport to `report` (the log); empty: the state is kept but
  // not reported.
  void SetReport(LineSink report) { report_ = std::move(report); }

  // Records a failed system call (errno `err`) on `file`.
  void RecordErrno(int err, std::string_view file);
  // Records a failure that has a run-time code but no errno (100, 101, 103, 203...).
  void RecordCode(int code, std::string_view file);
  void Clear() { info_ = IoErrorInfo{}; }
  // Puts back a state saved from last() (after a clean-up that may fail itself).
  void Restore(const IoErrorInfo& info) { info_ = info; }

  const IoErrorInfo& last() const { return info_; }
  int code() const { return info_.code; }

  // The report line of the last failure.
  std::string ReportText() const;
  // IOErrorReport: writes ReportText() to the log.
  void Report();
  // CheckIO: when !ok, reports and ends the program with the recorded code as a
  // fatal error (RaiseError at the caller's place).
  void CheckIO(bool ok, std::source_location where = std::source_location::current());
  // ReportIO: when !ok, reports; returns ok.
  bool ReportIO(bool ok);

 private:
  IoErrorInfo info_;
  LineSink report_;
};

// An open file, closed (and unlocked) when the object goes. Every operation
// returns false on failure and records the I/O error state in the IoErrors given
// at construction. Descriptors are never inherited by child programs.
class File {
 public:
  enum class Access {
    kRead,       // read-only, shared lock (deny write)
    kReadWrite,  // read and write, exclusive lock
    // Read and write without a lock: for files shared with another program for
    // a long time, locked by the caller only around each operation (Lock).
    kReadWriteUnlocked,
  };
  enum class LockKind { kNone, kShared, kExclusive };

  explicit File(IoErrors& io) : io_(&io) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // OpenChecked: an existing file, its name matched without regard to case.
  bool OpenChecked(std::string_view name, Access access = Access::kRead);
  // A new file (an existing one of the same name in any case is emptied and
  // reused), read-write, exclusive lock. The lock is taken before emptying, so a
  // file someone else holds is left alone (162).
  bool Create(std::string_view name);
  // Create for a path whose existing name the caller has looked up already (no
  // search of the directory): `path` is created or emptied as it stands.
  bool CreateExact(const std::string& path);
  // An existing file (any case) or a new one, read-write, exclusive lock,
  // positioned at its end.
  bool OpenAppend(std::string_view name);

  // Reads up to `count` bytes; *got < count only at the end of the file.
  bool Read(void* buf, std::size_t count, std::size_t* got);
  // Reads exactly `count` bytes; fewer is error 100.
  bool ReadExact(void* buf, std::size_t count);
  // Writes all `count` bytes; a short write is error 101 (disk full).
  bool Write(const void* buf, std::size_t count);
  bool Write(std::string_view text) { return Write(text.data(), text.size()); }
  // Read and Write at `pos`, in one call each and without moving the file's
  // position.
  bool ReadAt(std::uint64_t pos, void* buf, std::size_t count, std::size_t* got);
  bool WriteAt(std::uint64_t pos, const void* buf, std::size_t count);
  bool Seek(std::uint64_t pos);
  bool SeekEnd();
  bool Position(std::uint64_t* pos);
  bool Size(std::uint64_t* size);
  // Cuts (or extends) the file to `size` bytes.
  bool Truncate(std::uint64_t size);
  // Takes (or, with kNone, gives up) the file's lock without waiting; a lock
  // that someone else holds is the sharing violation 162.
  bool Lock(LockKind kind);
  // CloseChecked. Closing a file that is not open succeeds.
  bool Close();

  bool is_open() const { return fd_ >= 0; }
  // The path that was opened (with the case found on disk).
  const std::string& path() const { return path_; }
  // The descriptor, for the few callers that need it (file times); -1 when closed.
  int fd() const { return fd_; }

 private:
  bool OpenFd(const std::string& path, int flags, LockKind lock);
  // Read/Write and ReadAt/WriteAt: at the file's position, or at `*at` when given.
  bool ReadFrom(const std::uint64_t* at, void* buf, std::size_t count, std::size_t* got);
  bool WriteTo(const std::uint64_t* at, const void* buf, std::size_t count);

  IoErrors* io_;
  int fd_ = -1;
  std::string path_;
};

// DeleteChecked: removes a file (found without regard to case). A file that
// someone holds locked is not removed (162).
bool DeleteChecked(IoErrors& io, std::string_view name);

// ChangeDir: changes the working directory; a trailing "/" is dropped except for
// the root.
bool ChangeDir(IoErrors& io, std::string_view path);

// CopyFileChecked: copies `source` (found without regard to case) to `target` in
// blocks of 32 KB; the target gets the source's modification time. On any
// failure the target is deleted and false returned.
bool CopyFileChecked(IoErrors& io, std::string_view source, std::string_view target);

}  // namespace tolvara
