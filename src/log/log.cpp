// The log device: screen side through the Console, file side Tolvara.Log with
// time stamps, one file per day.
#include "log/log.h"
#include "log/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/console.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

constexpr const char* kLogName = kLogFileName;
constexpr const char* kRotatedPrefix = kRotatedLogPrefix;

// The name of an existing file in `dir` that matches `name` without regard to
// case, or dir + name when there is none.
std::string ExistingOrNew(const std::string& dir, const std::string& name) {
  std::error_code ec;
  const std::string want = UpCase(name);
  std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  if (std::filesystem::exists(base / name, ec)) return dir + name;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (UpCase(entry) == want) return dir + entry;
  }
  return dir + name;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The DOS-style I/O error code of an errno (the codes the fatal report names).
int IoErrorCode(int err, bool creating) {
  switch (err) {
    case ENOENT: return creating ? 3 : 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO: return 101;
    default: return err > 0 ? err : 101;
  }
}

}  // namespace

struct Log::Impl {
  Impl(Console& console, Clock& clock) : console(console), clock(clock) {}

  Console& console;
  Clock& clock;
  std::string dir;
  std::string path;
  std::FILE* file = nullptr;
  std::uint16_t log_day = 0;
  bool at_line_start = false;
  bool time_stamps = true;
  bool flush_log = false;
  bool dont_scroll = true;
  bool no_scroll_pending = false;

  // Gives the file the modification time of the program's clock, so that the day
  // read back from it at the next start is the day the program saw (a clock that
  // is shifted for a test would otherwise disagree with the kernel's stamp).
  void StampModificationTime() {
    if (path.empty()) return;
    const std::time_t secs = LocalSecondsOf(clock.Now());
    if (secs == static_cast<std::time_t>(-1)) return;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = secs;
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  [[noreturn]] void Fail(int err, bool creating) {
    if (file) std::fclose(file);
    file = nullptr;
    console.Write(path + ": " + std::strerror(err) + "\r\n");
    RaiseError(IoErrorCode(err, creating));
  }

  void OpenFile(const char* mode) {
    bool creating = mode[0] == 'w';
    file = std::fopen(path.c_str(), mode);
    if (!file) Fail(errno, creating);
  }

  void Reopen() {
    int rc = std::fclose(file);
    file = nullptr;
    if (rc != 0) Fail(errno, false);
    StampModificationTime();
    OpenFile("ab");
  }

  void WriteFile(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 12);
    std::size_t i = 0;
    while (i < text.size()) {
      if (at_line_start && time_stamps) out += TimeText(clock) + ">";
      std::size_t nl = text.find('\n', i);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string_view piece = text.substr(i, end - i);
      if (nl != std::string_view::npos && (piece.size() < 2 || piece[piece.size() - 2] != '\r')) {
        out.append(piece.substr(0, piece.size() - 1));
        out += "\r\n";
      } else {
        out.append(piece);
      }
      at_line_start = nl != std::string_view::npos;
      i = end;
    }
    if (std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fflush(file) != 0)
      Fail(errno ? errno : EIO, false);
    if (at_line_start && flush_log) Reopen();
  }

  void Emit(std::string_view text) {
    if (text.empty()) return;
    if (file) WriteFile(text);
    if (text.back() == '\n' && no_scroll_pending) {
      no_scroll_pending = false;
      console.Write(text.substr(0, text.size() - 1));
    } else {
      console.Write(text);
    }
  }
};

Log::Log(Console& console, Clock& clock) : impl_(std::make_unique<Impl>(console, clock)) {}

Log::~Log() { Close(); }

void Log::Open(const LogSettings& settings, const std::string& log_dir) {
  Impl& m = *impl_;
  m.flush_log = settings.flush_log;
  Close();
  m.time_stamps = true;
  m.no_scroll_pending = false;
  m.dir = log_dir;
  if (!m.dir.empty() && m.dir.back() != '/') m.dir += '/';

  const std::uint16_t today = TodayDayNumber(m.clock);
  m.path = ExistingOrNew(m.dir, kLogName);
  if (!FileExists(m.path)) {
    m.OpenFile("wb");
  } else if (FileDayNumber(m.path) == today) {
    m.OpenFile("ab");
  } else if (RotateLog(FileDayNumber(m.path))) {
    m.path = m.dir + kLogName;
    m.OpenFile("wb");
  } else {
    // The old day's file could not be filed away: keep writing to it rather than
    // lose it by creating it anew.
    m.OpenFile("ab");
  }
  m.at_line_start = false;
  m.log_day = today;

  Line();
  Line(kLogHeading + DateText(m.clock) + " " + TimeText(m.clock));
  m.StampModificationTime();
  m.dont_scroll = settings.dont_scroll;
}

void Log::Write(std::string_view text) { impl_->Emit(text); }

void Log::Line(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  impl_->Emit(line);
}

void Log::LineNoScroll(std::string_view text) {
  impl_->no_scroll_pending = impl_->dont_scroll;
  Line(text);
}

void Log::WriteNoScroll(std::string_view text) {
  Impl& m = *impl_;
  if (!m.dont_scroll || text.empty()) {
    m.Emit(text);
    return;
  }
  if (m.file) m.WriteFile(text);
  // Any line feed a no-scroll line left pending is dropped with the others.
  m.no_scroll_pending = false;
  std::string screen;
  screen.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') continue;
    screen += text[i];
  }
  m.console.Write(screen);
}

void Log::SetTimeStamps(bool on) { impl_->time_stamps = on; }

void Log::SetDontScroll(bool on) { impl_->dont_scroll = on; }

void Log::Close() {
  Impl& m = *impl_;
  if (!m.file) return;
  std::fclose(m.file);
  m.file = nullptr;
  m.StampModificationTime();
  if (TodayDayNumber(m.clock) != m.log_day) RotateLog(m.log_day);
}

bool Log::RotateLog(std::uint16_t day_number) {
  Impl& m = *impl_;
  const std::string rotated_name = std::string(kRotatedPrefix) + DayName2(day_number);
  const std::string current = ExistingOrNew(m.dir, kLogName);
  std::string old = ExistingOrNew(m.dir, rotated_name);
  if (FileExists(old)) std::remove(old.c_str());
  if (std::rename(current.c_str(), (m.dir + rotated_name).c_str()) != 0) {
    m.console.Write(current + ": " + std::strerror(errno) + "\r\n");
    return false;
  }
  return true;
}

bool Log::is_open() const { return impl_->file != nullptr; }

bool Log::flush_log() const { return impl_->flush_log; }

std::uint16_t Log::log_day() const { return impl_->log_day; }

std::string Log::file_path() const { return impl_->path; }

}  // namespace tolvara
