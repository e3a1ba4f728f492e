// File access with advisory locks for the net definition files.
#include "netdef/net_file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

namespace tolvara {

namespace {

// Opens and locks; closes on destruction.
class LockedFile {
 public:
  // Opens with mode 0644, which only matters when O_CREAT is among the flags, then takes a
  // non-blocking flock. On either failure fd_ stays -1 and code_ holds the DOS-style code, so
  // callers test fd() and return code().
  LockedFile(const std::string& path, int flags, bool exclusive) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      code_ = DosCodeOfErrno(errno);
      return;
    }
    // LOCK_NB makes a lock held by another process fail at once with EWOULDBLOCK instead of
    // waiting; that becomes 162, and the descriptor is closed again so the destructor has nothing
    // left to close.
    if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      code_ = errno == EWOULDBLOCK ? kSharingViolation : DosCodeOfErrno(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  int fd() const { return fd_; }
  int code() const { return code_; }

 private:
  int fd_ = -1;
  int code_ = 0;
};

// Loops because pread may return fewer bytes than asked, and retries on EINTR. End of file (n ==
// 0) ends the loop without an error; *got then tells how much arrived, and the caller decides
// whether a short read is a failure.
int ReadAt(int fd, std::size_t offset, std::size_t size, std::uint8_t* dst, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(fd, dst + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosCodeOfErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

// Loops until every byte is written, since pwrite may write only part; a signal interruption is
// retried.
int WriteAt(int fd, std::size_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosCodeOfErrno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// Maps an errno value to the codes listed in the header, e.g. EROFS gives 5 and EDQUOT gives 101;
// values without a case come back unchanged.
int DosCodeOfErrno(int err) {
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    case EWOULDBLOCK: return kSharingViolation;
    default: return err;
  }
}

int ReadFileRange(const std::string& path, std::size_t offset, std::size_t size,
                  std::vector<std::uint8_t>* out) {
  LockedFile f(path, O_RDONLY, false);
  if (f.fd() < 0) return f.code();
  // The buffer is zero-filled to the full size first so the read can go straight into it. Example:
  // a 100-byte file read at offset 90 with size 20 gets 10 bytes, so the result is 100.
  out->assign(size, 0);
  std::size_t got;
  if (int rc = ReadAt(f.fd(), offset, size, out->data(), &got)) return rc;
  return got == size ? 0 : kDiskReadError;
}

int ReadFileHead(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>* out,
                 std::size_t* file_size) {
  LockedFile f(path, O_RDONLY, false);
  if (f.fd() < 0) return f.code();
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return DosCodeOfErrno(errno);
  *file_size = static_cast<std::size_t>(st.st_size);
  out->assign(max_size, 0);
  std::size_t got;
  if (int rc = ReadAt(f.fd(), 0, max_size, out->data(), &got)) return rc;
  // Shrinks the buffer to the bytes actually read, so a file shorter than max_size yields a buffer
  // of its own length.
  out->resize(got);
  return 0;
}

int WriteFileRange(const std::string& path, std::size_t offset,
                   std::span<const std::uint8_t> data) {
  // Without O_CREAT a missing file fails at open with code 2 instead of being created.
  LockedFile f(path, O_WRONLY, true);
  if (f.fd() < 0) return f.code();
  return WriteAt(f.fd(), offset, data);
}

int CreateFileWith(const std::string& path, std::span<const std::uint8_t> data) {
  // Lock before truncating, so a reader never sees a half-written file.
  LockedFile f(path, O_WRONLY | O_CREAT, true);
  if (f.fd() < 0) return f.code();
  // Truncation happens only once the exclusive lock is held; if a reader holds a shared lock,
  // locking fails with 162 and, since O_CREAT alone does not truncate, the old content stays.
  if (::ftruncate(f.fd(), 0) != 0) return DosCodeOfErrno(errno);
  return WriteAt(f.fd(), 0, data);
}

std::string FindFileNoCase(const std::string& dir, const std::string& name) {
  std::string exact = dir + name;
  // The exact name is tried first, so the directory is only scanned when that name is absent.
  if (::access(exact.c_str(), F_OK) == 0) return exact;
  // An empty dir scans the current directory; results are still built as dir + name, so they are
  // then relative names.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  // A directory that cannot be opened gives the exact, absent path, the same as when no match is
  // found.
  if (!d) return exact;
  std::string found = exact;
  while (dirent* e = ::readdir(d)) {
    // The first case-insensitive match in readdir order wins; when several names differ only in
    // case, that order decides which one is returned.
    if (::strcasecmp(e->d_name, name.c_str()) == 0) {
      found = dir + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tolvara
