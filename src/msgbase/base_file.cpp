// Files of the message base on top of the guarded file operations.
#include "msgbase/base_file.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "config/dir_util.h"

namespace tolvara {

// Falls back to the path as given, so a caller always has a name to open, create or show in an
// error line.
std::string FindFileNoCase(const std::string& path) {
  std::optional<std::string> found = FindEntryNoCase(path);
  return found ? *found : path;
}

// The code the guarded operation recorded in io_; when it recorded none, kIoFileNotOpen is
// returned so that a failure never comes back as 0.
int BaseFile::Fail() { return io_.code() != 0 ? io_.code() : kIoFileNotOpen; }

int BaseFile::Open(const std::string& path, Mode mode) {
  // Closing first drops the lock flag and cached size of any file opened before; clearing io_
  // makes Fail report only this attempt.
  Close();
  io_.Clear();
  // kShared opens read-write without a lock; its locks are taken later through Lock.
  const File::Access access = mode == Mode::kRead        ? File::Access::kRead
                              : mode == Mode::kReadWrite ? File::Access::kReadWrite
                                                         : File::Access::kReadWriteUnlocked;
  if (!file_.OpenChecked(path, access)) {
    // On failure the requested name is kept, so error reports still name the file.
    path_ = path;
    return Fail();
  }
  path_ = file_.path();
  return 0;
}

int BaseFile::Create(const std::string& path) {
  Close();
  io_.Clear();
  if (!file_.Create(path)) {
    path_ = path;
    return Fail();
  }
  path_ = file_.path();
  return 0;
}

void BaseFile::Close() {
  file_.Close();
  locked_ = false;
  locked_size_.reset();
}

int BaseFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) {
  if (!file_.ReadAt(offset, buf, n, got)) return Fail();
  return 0;
}

int BaseFile::WriteAt(std::uint64_t offset, const void* buf, std::size_t n) {
  if (!file_.WriteAt(offset, buf, n)) {
    locked_size_.reset();  // how much landed is not known
    return Fail();
  }
  // While locked, the cached size grows to cover the write: cached 1000, 200 bytes written at 950
  // gives 1150; a write inside the file leaves 1000.
  if (locked_size_) locked_size_ = std::max<std::uint64_t>(*locked_size_, offset + n);
  return 0;
}

int BaseFile::Size(std::uint64_t* size) {
  if (locked_size_) {
    *size = *locked_size_;
    return 0;
  }
  if (!file_.Size(size)) return Fail();
  // The first Size under a lock asks the system; later calls answer from the cache until Lock,
  // Close or a failed write drops it.
  if (locked_) locked_size_ = *size;
  return 0;
}

int BaseFile::Lock(LockKind kind) {
  // Whatever happens, a size seen before is not trusted any longer.
  locked_size_.reset();
  // Cleared before the call, so a failed Lock leaves the file treated as unlocked.
  locked_ = false;
  if (!file_.Lock(kind)) return Fail();
  locked_ = kind != LockKind::kNone;
  return 0;
}

int BaseFile::Truncate(std::uint64_t size) {
  if (!file_.Truncate(size)) {
    locked_size_.reset();
    return Fail();
  }
  // The cache becomes exactly the new size, whether the file shrank or grew.
  if (locked_size_) locked_size_ = size;
  return 0;
}

std::string BaseFile::LockKey() const {
  struct stat st {};
  // An empty key is never matched by LockWaitedFor.
  if (!file_.is_open() || ::fstat(file_.fd(), &st) != 0) return "";
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return key;
}

bool LockWaitedFor(const std::vector<std::string>& keys) {
  // A blocked request is listed as "n: -> FLOCK  ADVISORY  WRITE pid key 0 EOF".
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("->") == std::string::npos) continue;
    // The key is matched between spaces, so "fe:00:12" does not match inode 123.
    for (const std::string& key : keys)
      if (!key.empty() && line.find(" " + key + " ") != std::string::npos) return true;
  }
  return false;
}

int ReadWholeFile(const std::string& path, std::string* data, std::string* error_line) {
  BaseFile f;
  std::uint64_t size = 0;
  std::size_t got = 0;
  int rc = f.Open(path, BaseFile::Mode::kRead);
  if (rc == 0) rc = f.Size(&size);
  if (rc == 0) {
    data->resize(size);
    rc = f.ReadAt(0, data->data(), data->size(), &got);
    // Shrinks to what was actually read, which is less than the size when the file shrank in
    // between.
    data->resize(got);
  }
  if (rc != 0 && error_line) *error_line = f.error_line();
  return rc;
}

int WriteWholeFile(const std::string& path, const void* data, std::size_t n,
                   std::string* error_line) {
  BaseFile f;
  int rc = f.Create(path);
  // Create has already emptied an existing file; the data goes in one write at offset 0.
  if (rc == 0) rc = f.WriteAt(0, data, n);
  if (rc != 0 && error_line) *error_line = f.error_line();
  return rc;
}

bool FileExistsNoCase(const std::string& path) { return FindEntryNoCase(path).has_value(); }

int DeleteFileNoCase(const std::string& path) {
  IoErrors io;
  // DeleteChecked reports through its own IoErrors; that code, or 0, is returned.
  if (!DeleteChecked(io, path)) return io.code();
  return 0;
}

}  // namespace tolvara
