// Replacing the files of a box safely (output.h).
#include "output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tolvara::tlnet {

namespace {

// Builds the message from errno, so it must run before any other call that can change errno;
// WriteTemp calls it before close for that reason.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Loops until every byte is written, continuing after partial writes and EINTR, then fsyncs so the
// data is on disk before any rename. Returns "" or the error text. Example: if a 10-byte write
// returns 4, the next write starts at offset 4 with 6 bytes left.
std::string WriteTemp(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("cannot create", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = Errno("cannot write", path);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Errno("cannot write", path);
  return "";
}

}  // namespace

std::string WriteFiles(const std::string& dir, const std::vector<OutputFile>& files,
                       std::vector<std::string>* notes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create directory " + dir + ": " + ec.message();
  // Adds a slash unless dir is empty or already ends in one: "out" becomes "out/", and "" stays
  // "", so the files go into the working directory.
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";

  struct Pending {
    std::string target, temp;
    std::size_t size = 0;
    int lock_fd = -1;
  };
  std::vector<Pending> pending;
  // Closes any locks held and removes temps not yet renamed. A renamed entry has its temp cleared,
  // so cleanup never unlinks a file that has already replaced its target.
  auto cleanup = [&pending] {
    for (Pending& p : pending) {
      if (p.lock_fd >= 0) ::close(p.lock_fd);
      if (!p.temp.empty()) ::unlink(p.temp.c_str());
    }
  };

  for (const OutputFile& f : files) {
    const std::string target = base + f.name;
    // A kept file gets no temp and no lock, and no later step touches it.
    if (f.keep_existing && ::access(target.c_str(), F_OK) == 0) {
      notes->push_back(target + ": kept (already there)");
      continue;
    }
    // The temp sits in the same directory as its target, so the final rename stays within one
    // filesystem; the leading dot keeps it out of plain directory listings.
    Pending p{target, base + "." + f.name + ".tlnet-tmp", f.bytes.size(), -1};
    if (std::string e = WriteTemp(p.temp, f.bytes); !e.empty()) {
      ::unlink(p.temp.c_str());
      cleanup();
      return e;
    }
    pending.push_back(p);
  }
  // Lock every existing target before replacing any, so a file in use by a
  // running tolvara stops the whole build.
  for (Pending& p : pending) {
    int fd = ::open(p.target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A target that does not exist yet needs no lock; the rename simply creates it.
      if (errno == ENOENT) continue;
      std::string e = Errno("cannot open", p.target);
      cleanup();
      return e;
    }
    p.lock_fd = fd;
    // Non-blocking, so a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      std::string e = errno == EWOULDBLOCK ? p.target + " is in use (sharing violation)"
                                           : Errno("cannot lock", p.target);
      cleanup();
      return e;
    }
  }
  // Renames start only after every lock is held. A failure partway through leaves the targets
  // renamed before it already replaced.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0) {
      std::string e = Errno("cannot replace", p.target);
      cleanup();
      return e;
    }
    p.temp.clear();
    notes->push_back(p.target + ": " + std::to_string(p.size) + " bytes written");
  }
  for (Pending& p : pending)
    if (p.lock_fd >= 0) ::close(p.lock_fd);
  return "";
}

}  // namespace tolvara::tlnet
