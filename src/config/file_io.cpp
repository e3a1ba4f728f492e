// Guarded file operations on POSIX descriptors with flock sharing.
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/dir_util.h"
#include "platform/fault_point.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

// The longest file name kept in a report; RecordErrno and RecordCode keep only the first 80
// characters of a longer name.
constexpr std::size_t kIoFileNameMax = 80;
constexpr std::size_t kCopyBlock = 32 * 1024;

// The three classification fields copied into IoErrorInfo, with the meanings listed there.
struct Classification {
  std::uint8_t error_class;
  std::uint8_t action;
  std::uint8_t locus;
};

// The DOS classification (class, suggested action, locus) of a failure.
Classification Classify(int code, int err) {
  // The errno decides first, and every nonzero errno returns from this switch. Only err 0 reaches
  // the run-time codes below.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {8, 3, 2};
    case EMFILE:
    case ENFILE:
      return {1, 4, 1};
    case EACCES:
    case EPERM:
    case EROFS:
      return {3, 3, 2};
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return {1, 4, 2};
    case EWOULDBLOCK:
      return {10, 2, 2};
    case EIO:
      return {11, 4, 2};
    case EEXIST:
      return {12, 3, 2};
    case EISDIR:
    case ENAMETOOLONG:
    case EINVAL:
      return {9, 3, 2};
    case 0:
      break;
    default:
      return {13, 4, 1};
  }
  // Reached only from RecordCode, which passes err 0.
  switch (code) {  // run-time codes without an errno
    case kIoReadPastEnd:
      return {11, 4, 2};
    case kIoDiskFull:
      return {1, 4, 2};
    case kIoFileNotOpen:
      return {7, 4, 1};
    default:
      return {13, 4, 1};
  }
}

}  // namespace

// Maps the errno groups to report codes; an errno outside them is returned unchanged as the code.
int DosCodeOfErrno(int err, std::string_view path) {
  switch (err) {
    case ENOENT: {
      std::string dir = DirectoryOf(path);
      struct stat st {};
      // ENOENT is split by whether the directory part exists. "/nope/X.DAT" with no "/nope/" gives
      // 3, and a missing file in an existing directory gives 2. A bare name has no directory part
      // and always gives 2.
      if (!dir.empty() && stat(dir.c_str(), &st) != 0) return kIoPathNotFound;
      return kIoFileNotFound;
    }
    case ENOTDIR:
      return kIoPathNotFound;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kIoAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kIoDiskFull;
    case EWOULDBLOCK:
      return kIoSharingViolation;
    default:
      return err;
  }
}

void IoErrors::RecordErrno(int err, std::string_view file) {
  // Reset first, so no field of an earlier failure survives and the volume stays empty.
  info_ = IoErrorInfo{};
  info_.code = DosCodeOfErrno(err, file);
  // The raw errno is kept next to the mapped code, cut to 16 bits.
  info_.extended = static_cast<std::uint16_t>(err);
  // Classification uses the raw errno. Example: ENOENT (2 on Linux) on "X.DAT" in an existing
  // directory gives code 2 and class 8, action 3, locus 2, reported as "I/O Error 2 [2 8 3 2]
  // File=X.DAT".
  Classification c = Classify(info_.code, err);
  info_.error_class = c.error_class;
  info_.action = c.action;
  info_.locus = c.locus;
  info_.file = std::string(file.substr(0, kIoFileNameMax));
}

void IoErrors::RecordCode(int code, std::string_view file) {
  info_ = IoErrorInfo{};
  info_.code = code;
  // With err 0, Classify goes straight to the run-time codes; extended stays 0.
  Classification c = Classify(code, 0);
  info_.error_class = c.error_class;
  info_.action = c.action;
  info_.locus = c.locus;
  info_.file = std::string(file.substr(0, kIoFileNameMax));
}

std::string IoErrors::ReportText() const {
  std::string s = "I/O Error " + std::to_string(info_.code) + " [" +
                  std::to_string(info_.extended) + " " + std::to_string(info_.error_class) +
                  " " + std::to_string(info_.action) + " " + std::to_string(info_.locus);
  // The volume part is left out while the volume is empty, which is how both Record methods leave
  // it.
  if (!info_.volume.empty()) s += " " + info_.volume;
  s += "] File=" + info_.file;
  return s;
}

void IoErrors::Report() {
  if (report_) report_(ReportText());
}

void IoErrors::CheckIO(bool ok, std::source_location where) {
  if (ok) return;
  Report();
  // A failure with no recorded code is raised as 103. The caller's location comes from the default
  // argument.
  RaiseError(info_.code != 0 ? info_.code : kIoFileNotOpen, where);
}

bool IoErrors::ReportIO(bool ok) {
  if (!ok) Report();
  return ok;
}

// ---------------------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

File::File(File&& other) noexcept : io_(other.io_), fd_(other.fd_), path_(std::move(other.path_)) {
  // The moved-from object no longer owns the descriptor, so its destructor closes nothing; it
  // still points at the same IoErrors.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held here is closed first, which releases its lock; no error is recorded for
    // this close.
    if (fd_ >= 0) ::close(fd_);
    io_ = other.io_;
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool File::OpenFd(const std::string& path, int flags, LockKind lock) {
  // Closing first makes an object reopened on another file drop its earlier descriptor and lock.
  // After any failure below, fd_ stays -1.
  Close();
  int fd;
  do {
    // An interrupted open is retried. The mode 0666 applies only when O_CREAT makes a new file,
    // and the umask reduces it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    io_->RecordErrno(errno, path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    io_->RecordErrno(EACCES, path);  // DOS refuses to open a directory as a file
    return false;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which is recorded as 162.
  // The descriptor is closed, so nothing stays open after a failure.
  if (lock != LockKind::kNone &&
      flock(fd, (lock == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(fd);
    io_->RecordErrno(err == EWOULDBLOCK ? EWOULDBLOCK : err, path);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool File::OpenChecked(std::string_view name, Access access) {
  // An existing case variant is opened under its name on disk; if there is none, the name as given
  // is tried and any failure recorded.
  std::optional<std::string> found = FindEntryNoCase(name);
  std::string path = found ? *found : std::string(name);
  switch (access) {
    case Access::kRead: return OpenFd(path, O_RDONLY, LockKind::kShared);
    case Access::kReadWrite: return OpenFd(path, O_RDWR, LockKind::kExclusive);
    case Access::kReadWriteUnlocked: break;
  }
  return OpenFd(path, O_RDWR, LockKind::kNone);
}

bool File::Create(std::string_view name) {
  std::optional<std::string> found = FindEntryNoCase(name);
  return CreateExact(found ? *found : std::string(name));
}

bool File::CreateExact(const std::string& path) {
  // The open has no O_TRUNC. If Truncate then fails, false is returned but the file stays open and
  // locked.
  if (!OpenFd(path, O_RDWR | O_CREAT, LockKind::kExclusive)) return false;
  return Truncate(0);
}

bool File::OpenAppend(std::string_view name) {
  std::optional<std::string> found = FindEntryNoCase(name);
  std::string path = found ? *found : std::string(name);
  // No truncation happens, so existing content is kept, and the single SeekEnd puts the first
  // write after it.
  if (!OpenFd(path, O_RDWR | O_CREAT, LockKind::kExclusive)) return false;
  return SeekEnd();
}

bool File::Read(void* buf, std::size_t count, std::size_t* got) {
  return ReadFrom(nullptr, buf, count, got);
}

bool File::ReadAt(std::uint64_t pos, void* buf, std::size_t count, std::size_t* got) {
  return ReadFrom(&pos, buf, count, got);
}

bool File::ReadFrom(const std::uint64_t* at, void* buf, std::size_t count, std::size_t* got) {
  *got = 0;
  // *got was zeroed first, so it reads 0 when the file is not open.
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  auto* p = static_cast<char*>(buf);
  // Loops because read and pread may return fewer bytes than asked; with an offset, each pass
  // reads at *at plus the bytes already got.
  while (*got < count) {
    const ssize_t n = at != nullptr ? ::pread(fd_, p + *got, count - *got,
                                              static_cast<off_t>(*at + *got))
                                    : ::read(fd_, p + *got, count - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // After an error, *got still holds the bytes read before it.
      io_->RecordErrno(errno, path_);
      return false;
    }
    // End of file ends the loop with success and a short count.
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::ReadExact(void* buf, std::size_t count) {
  std::size_t got = 0;
  if (!Read(buf, count, &got)) return false;
  // Example: asking for 10 bytes with 6 left gives got 6 and error 100; the 6 bytes are in buf and
  // the position has moved past them.
  if (got != count) {
    io_->RecordCode(kIoReadPastEnd, path_);
    return false;
  }
  return true;
}

bool File::Write(const void* buf, std::size_t count) { return WriteTo(nullptr, buf, count); }

bool File::WriteAt(std::uint64_t pos, const void* buf, std::size_t count) {
  return WriteTo(&pos, buf, count);
}

bool File::WriteTo(const std::uint64_t* at, const void* buf, std::size_t count) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  // FaultPoint is reached once per call with kWrite and this path, before any byte is written.
  FaultPoint(FileChange::kWrite, path_);
  const auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = at != nullptr ? ::pwrite(fd_, p + done, count - done,
                                               static_cast<off_t>(*at + done))
                                    : ::write(fd_, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      io_->RecordErrno(errno, path_);
      return false;
    }
    // A write that takes nothing is recorded as 101. ENOSPC from write also becomes 101, through
    // the errno mapping.
    if (n == 0) {
      io_->RecordCode(kIoDiskFull, path_);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::Seek(std::uint64_t pos) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  // lseek accepts positions past the end.
  if (lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  return true;
}

bool File::SeekEnd() {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  if (lseek(fd_, 0, SEEK_END) < 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  return true;
}

bool File::Position(std::uint64_t* pos) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  off_t p = lseek(fd_, 0, SEEK_CUR);
  if (p < 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  *pos = static_cast<std::uint64_t>(p);
  return true;
}

bool File::Size(std::uint64_t* size) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::Truncate(std::uint64_t size) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  // FaultPoint is reached with kTruncate before the size changes, including on the way through
  // Create.
  FaultPoint(FileChange::kTruncate, path_);
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  return true;
}

bool File::Lock(LockKind kind) {
  if (fd_ < 0) {
    io_->RecordCode(kIoFileNotOpen, path_);
    return false;
  }
  // Unlocking has no LOCK_NB, but taking a lock never waits. A lock held elsewhere fails with
  // EWOULDBLOCK, which is recorded as 162.
  const int op = kind == LockKind::kNone ? LOCK_UN
                 : kind == LockKind::kShared ? LOCK_SH | LOCK_NB : LOCK_EX | LOCK_NB;
  int rc;
  do {
    rc = flock(fd_, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  return true;
}

bool File::Close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  // fd_ is cleared before closing, so even a failed close leaves the object closed and the
  // descriptor is never closed twice.
  fd_ = -1;
  // An interrupted close counts as success.
  if (::close(fd) != 0 && errno != EINTR) {
    io_->RecordErrno(errno, path_);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

bool DeleteChecked(IoErrors& io, std::string_view name) {
  std::optional<std::string> found = FindEntryNoCase(name);
  std::string path = found ? *found : std::string(name);
  // A file someone holds is not pulled from under them (DOS refused this too).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // This open only probes the lock. If it fails (missing file, no read permission), the probe is
  // skipped and unlink reports the error. O_NONBLOCK keeps the open from waiting.
  if (fd >= 0) {
    // Only EWOULDBLOCK means another holder, and any other flock failure lets the delete go on.
    // The probe's own lock ends with the close.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) {
      io.RecordErrno(EWOULDBLOCK, path);
      return false;
    }
  }
  // FaultPoint is reached with kDelete before the unlink.
  FaultPoint(FileChange::kDelete, path);
  if (::unlink(path.c_str()) != 0) {
    io.RecordErrno(errno, path);
    return false;
  }
  return true;
}

bool ChangeDir(IoErrors& io, std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (::chdir(p.c_str()) != 0) {
    // The path is recorded with a trailing "/" so that DosCodeOfErrno takes all of it as the
    // directory part. A missing "/a/b" then gives 3 instead of 2.
    io.RecordErrno(errno, p + "/");
    return false;
  }
  return true;
}

bool CopyFileChecked(IoErrors& io, std::string_view source, std::string_view target) {
  File in(io);
  if (!in.OpenChecked(source, File::Access::kRead)) return false;
  File out(io);
  // If Create fails, false is returned with its error and nothing is deleted.
  if (!out.Create(target)) return false;
  // The target's path with any case found on disk, kept for the unlink after out is closed.
  std::string target_path = out.path();
  std::vector<char> block(kCopyBlock);
  bool ok = true;
  for (;;) {
    std::size_t got = 0;
    // A short read happens only at the end of the file, so the loop ends on a read of 0 bytes.
    if (!in.Read(block.data(), block.size(), &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!out.Write(block.data(), got)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    struct stat st {};
    if (fstat(in.fd(), &st) != 0) {
      io.RecordErrno(errno, in.path());
      ok = false;
    } else {
      // Both the access time and the modification time of the source are set on the target.
      timespec times[2] = {st.st_atim, st.st_mtim};
      if (futimens(out.fd(), times) != 0) {
        io.RecordErrno(errno, target_path);
        ok = false;
      }
    }
  }
  // The target's close is checked too, and a failed close counts as a failed copy.
  if (ok) ok = out.Close();
  if (!ok) {
    IoErrorInfo cause = io.last();  // the failure, not the clean-up, is reported
    // The cleanup close and the unlink below may record errors of their own; their results are
    // ignored.
    out.Close();
    ::unlink(target_path.c_str());
    io.Restore(cause);
  }
  // The source's close result is not checked.
  in.Close();
  return ok;
}

}  // namespace tolvara
