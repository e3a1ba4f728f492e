// Files of the message base on Linux: open/pread/pwrite with flock sharing.
#include "msgbase/base_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvara {

int DosCodeOfErrno(int err) {
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    case EWOULDBLOCK: return kSharingViolation;
    default: return err;
  }
}

std::string FindFileNoCase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return path;
  std::string found = path;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) {
      found = (slash == std::string::npos ? std::string() : dir) + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

int BaseFile::Open(const std::string& path, Mode mode) {
  Close();
  path_ = FindFileNoCase(path);
  const int fd = ::open(path_.c_str(), (mode == Mode::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing directory is "path not found", as DOS reports it.
    if (err == ENOENT) {
      const std::size_t slash = path_.rfind('/');
      struct stat st;
      if (slash != std::string::npos && ::stat(path_.substr(0, slash + 1).c_str(), &st) != 0)
        return 3;
    }
    return DosCodeOfErrno(err);
  }
  if (::flock(fd, (mode == Mode::kRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return DosCodeOfErrno(err);
  }
  fd_ = fd;
  return 0;
}

int BaseFile::Create(const std::string& path) {
  Close();
  path_ = FindFileNoCase(path);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return DosCodeOfErrno(errno);
  // Lock before truncating, so a reader never sees the file half rewritten.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return DosCodeOfErrno(err);
  }
  fd_ = fd;
  return 0;
}

void BaseFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  fd_ = -1;
}

int BaseFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  auto* p = static_cast<char*>(buf);
  while (*got < n) {
    const ssize_t r = ::pread(fd_, p + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return DosCodeOfErrno(errno);
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return 0;
}

int BaseFile::WriteAt(std::uint64_t offset, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return DosCodeOfErrno(errno);
    }
    done += static_cast<std::size_t>(r);
  }
  return 0;
}

int BaseFile::Size(std::uint64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return DosCodeOfErrno(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int ReadWholeFile(const std::string& path, std::string* data) {
  BaseFile f;
  if (int rc = f.Open(path, BaseFile::Mode::kRead)) return rc;
  std::uint64_t size = 0;
  if (int rc = f.Size(&size)) return rc;
  data->resize(size);
  std::size_t got = 0;
  if (int rc = f.ReadAt(0, data->data(), data->size(), &got)) return rc;
  data->resize(got);
  return 0;
}

int WriteWholeFile(const std::string& path, const void* data, std::size_t n) {
  BaseFile f;
  if (int rc = f.Create(path)) return rc;
  return f.WriteAt(0, data, n);
}

bool FileExistsNoCase(const std::string& path) {
  struct stat st;
  return ::stat(FindFileNoCase(path).c_str(), &st) == 0;
}

int DeleteFileNoCase(const std::string& path) {
  if (::unlink(FindFileNoCase(path).c_str()) != 0) return DosCodeOfErrno(errno);
  return 0;
}

}  // namespace tolvara
