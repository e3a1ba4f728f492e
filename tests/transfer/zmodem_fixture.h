// Shared pieces of the transfer tests: a scratch box directory, a line that
// records being lent out, and file times set from a fake clock reading.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "transfer/zmodem.h"

namespace tolvara {

// Stands in for the modem line and counts each purge, release and reclaim, so tests can check that
// a transfer calls each of them the expected number of times.
class RecordingLine : public TransferLine {
 public:
  explicit RecordingLine(int fd = -1) : fd_(fd) {}
  int ComPort() const override { return 2; }
  std::int32_t ConnectBaud() const override { return 14400; }
  void PurgeInput() override { ++purges; }
  // The line is handed to LendLineToChild only when a descriptor was given; the default of -1
  // still counts the release but lends nothing.
  void ReleasePort(ChildExtras* extras) override {
    ++releases;
    if (fd_ >= 0) LendLineToChild(fd_, extras);
  }
  void ReclaimPort() override { ++reclaims; }
  std::optional<std::uint64_t> BytesCarried() override { return carried; }
  int purges = 0, releases = 0, reclaims = 0;
  // Left empty, the transfer sees no byte count on the line; tests set it to act as a line that
  // keeps one.
  std::optional<std::uint64_t> carried;  // the line's byte count; none by default

 private:
  int fd_;
};

// For example, 2024-03-05 21:00:00 becomes tm_year 124 and tm_mon 2, and the file gets that local
// time as both its access and modification time.
inline void SetFileTime(const std::string& path, const DateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide whether daylight saving time applies.
  tm.tm_isdst = -1;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::mktime(&tm);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id in the name keeps concurrent test processes apart, and any leftover directory of
// the same name is removed first.
inline std::filesystem::path ScratchDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tl_" + tag + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tolvara
