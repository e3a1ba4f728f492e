// MODEM.LOG, one day per file.
#include "modem/modem_log.h"

#include <filesystem>

#include "log/log.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {
namespace {

// An existing file of that name in any case, else the name as given.
std::string FindFile(const std::string& dir, const std::string& name) {
  // Errors opening the directory go into ec, so a missing or unreadable directory gives an empty
  // loop and the name as given.
  std::error_code ec;
  // An empty dir searches the current directory, and the returned path stays relative because dir
  // is still prepended unchanged.
  std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
    std::string n = e.path().filename().string();
    // Comparing the upcased names lets a file named "modem.log" be reused under its own spelling;
    // the first match in directory order wins.
    if (UpCase(n) == UpCase(name)) return dir + n;
  }
  return dir + name;
}

}  // namespace

ModemLogFile::ModemLogFile(Clock& clock, Log& log) : clock_(clock), log_(log) {}

std::string ModemLogFile::Escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Example: the bytes 13, 'A', 'T', 7 become "<cr>AT#7".
    if (c == 13) {
      out += "<cr>";
    } else if (c == 10) {
      out += "<lf>";
    } else if (c >= 32 && c <= 126) {
      out += ch;
    } else {
      out += "#" + std::to_string(c);
    }
  }
  return out;
}

void ModemLogFile::Open(const std::string& dir) {
  path_ = FindFile(dir, "MODEM.LOG");
  std::error_code ec;
  // If the existence check fails or the file's day is not today, the file is truncated, so a log
  // last written yesterday starts empty.
  bool today = std::filesystem::exists(path_, ec) &&
               FileDayNumber(path_) == TodayDayNumber(clock_);
  OpenFile(today);
}

void ModemLogFile::OpenFile(bool append) {
  if (out_.is_open()) out_.close();
  // Resets the error flags left by an earlier failed open or write before this open.
  out_.clear();
  out_.open(path_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
}

void ModemLogFile::Line(int modem, char direction, std::string_view text) {
  if (!out_.is_open()) {
    log_.Line("<ModemLogFile nicht offen>");
    // Line before any Open has no path yet, so it falls back to MODEM.LOG in the current directory
    // and appends instead of truncating.
    if (path_.empty()) path_ = "MODEM.LOG";
    OpenFile(true);
    if (!out_.is_open()) return;
  }
  // Every line ends in CR LF on any platform, because the file is opened in binary mode.
  out_ << TimeText(clock_) << ' ' << modem << direction << ' ' << Escape(text) << "\r\n";
  // Flushed after each line so the file holds every line written up to the moment the process
  // stops.
  out_.flush();
}

void ModemLogFile::Close() {
  if (out_.is_open()) out_.close();
}

}  // namespace tolvara
