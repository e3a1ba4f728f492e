/*
 * Runs one packet-file transfer through the external ZMODEM.BAT script and decides whether each
 * direction succeeded. Transfer checks the send file, then BatchCall builds the quoted command
 * line, removes the old marker, lends the modem line to the child under a TransferWatch and takes
 * it back. The received file, the marker and, when configured, the tail of DSZ.LOG then set the
 * two flags. ReadDszLog reads the log's last bytes, DszLogWindow walks them line by line from the
 * end, and CheckDszLogLine matches each line to a file by name. Start must run first, because
 * every path comes from settings_.
 */
#include "transfer/zmodem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "exec/shell_quote.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

namespace {

const char* BoolText(bool b) { return b ? "TRUE" : "FALSE"; }

// Name and extension of a path, without its directory ("/" or "\" separated).
std::string BaseName(std::string_view path) {
  // Both separators count, so "out\\a/B.PKT" gives "B.PKT"; a path without one is returned whole.
  std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string KbText(std::int32_t bytes) {
  char buf[32];
  // Width 6 with one decimal: 1536 bytes gives "   1.5".
  std::snprintf(buf, sizeof buf, "%6.1f", bytes / 1024.0);
  return buf;
}

std::string Width(std::int32_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*d", width, static_cast<int>(v));
  return buf;
}

// Hundredths since midnight, 0 to 8639999: 01:00:00.00 gives 360000.
std::int32_t HundredthsOf(const DateTime& t) {
  return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredth;
}

// A packed DOS date-time to the minute (the 2-second field cleared).
std::uint32_t ToMinute(std::uint32_t packed) { return packed & ~std::uint32_t{0x1F}; }

// Only a regular file counts, so a directory with the marker's name is not taken as success.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Steps pos_ back one line and returns it with its terminator. For the window "a\r\nb\r\n" with
// pos_ 6, the scan starts at index 4, skipping the final '\n', and finds '\n' at 2, so it returns
// "b\r\n" and sets pos_ to 3. The next call returns "a\r\n", and the call after that returns "".
std::string DszLogWindow::PreviousLine() {
  if (pos_ == 0) return {};
  std::size_t end = pos_;
  // The line's own terminator is part of it: the search starts before it.
  std::size_t start = 0;
  // A window of one character is a whole line by itself.
  if (end >= 2) {
    for (std::size_t i = end - 1; i-- > 0;) {
      if (window_[i] == '\n') {
        start = i + 1;
        break;
      }
    }
  }
  pos_ = start;
  return window_.substr(start, end - start);
}

// Runs of blanks yield no empty words: "E  123\r\n" gives {"E", "123"}.
std::vector<std::string> DszLogWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Records two things for the runner: move fd to kChildLineFd in the child, and export that number
// under kLineFdVariable.
void LendLineToChild(int fd, ChildExtras* extras) {
  extras->moved_fds.emplace_back(fd, kChildLineFd);
  extras->environment.emplace_back(kLineFdVariable, std::to_string(kChildLineFd));
}

ZmodemTransfer::ZmodemTransfer(ProgramRunner& exec, TransferLine& line, Clock& clock,
                               SysopReport& report, LineSink log)
    : exec_(exec), line_(line), clock_(clock), report_(report), log_(std::move(log)) {}

// Must precede Transfer, since BuildCommandLine, BatchCall and ReadDszLog take every path from
// settings_.
void ZmodemTransfer::Start(ZmodemSettings settings) {
  settings_ = std::move(settings);
  // The script runs in the exchange directory, so its screen output lands there.
  ::unlink((settings_.net_io_path + "dsz.out").c_str());
}

std::string ZmodemTransfer::BuildCommandLine(TransferDirection direction, char protocol_letter,
                                             const std::string& send_file,
                                             const std::string& receive_file,
                                             bool night_run) const {
  const char* verb = direction == TransferDirection::kSend      ? "sz"
                     : direction == TransferDirection::kReceive ? "rz"
                                                                : "bi";
  // For kBoth the send file is the one named on the command line.
  const std::string& file = direction == TransferDirection::kReceive ? receive_file : send_file;
  // Every part that comes from a setting, a box name or the peer is quoted; the
  // line is not cut, since a cut would drop arguments or break a quote.
  std::string cmd = ShellQuote(settings_.tolvara_path + "ZMODEM.BAT");
  // With com port 2, send file "/x/A.PKT", letter 'Z', 38400 baud and no night run, the parts are
  // ZMODEM.BAT 2 sz A.PKT con Z 38400.
  cmd += " " + std::to_string(line_.ComPort());
  cmd += std::string(" ") + verb + " ";
  cmd += ShellQuote(BaseName(file));
  // "dsz.out" is relative, so it lands in working_dir, the exchange directory that Start clears.
  cmd += night_run ? " dsz.out" : " con";
  cmd += " " + ShellQuote(std::string(1, protocol_letter));
  cmd += " " + std::to_string(line_.ConnectBaud());
  return cmd;
}

int ZmodemTransfer::BatchCall(TransferDirection direction, char protocol_letter,
                              const std::string& send_file, const std::string& receive_file,
                              bool night_run) {
  std::string cmd = BuildCommandLine(direction, protocol_letter, send_file, receive_file,
                                     night_run);
  log_("<" + cmd + ">");
  // The marker is deleted before the run, so one left by an earlier run cannot pass as success.
  const std::string marker = settings_.net_io_path + "zmodem.ok";
  ::unlink(marker.c_str());
  ChildExtras extras;
  extras.working_dir = settings_.net_io_path;
  // The script appends its lines where this program looks for them.
  if (!settings_.dsz_log_file.empty()) extras.environment.emplace_back("DSZLOG", settings_.dsz_log_file);
  TransferWatch watch(
      clock_, settings_.limits, time_up_, [this] { return line_.BytesCarried(); },
      break_requested_);
  // Captures watch by reference, so it is valid only while Run is inside this call.
  extras.keep_running = [&watch] { return watch.KeepRunning(); };
  // The driver lets go of the line before the child starts. It takes the line back after the child
  // ends, whether or not the watch stopped it.
  line_.ReleasePort(&extras);
  exec_.Run(cmd, /*visible=*/true, /*quiet_exit=*/false, extras);
  line_.ReclaimPort();
  if (exec_.stopped()) {
    // Whatever it left is a failed transfer's: no marker or file counts.
    report_.ReportLine(watch.StopText());
    return kTransferStopped;
  }
  // Results: 0, kTransferStopped or kTransferNoMarker.
  return FileExists(marker) ? 0 : kTransferNoMarker;
}

int ZmodemTransfer::Transfer(TransferDirection direction, char protocol_letter,
                             const std::string& send_file, const std::string& receive_file,
                             bool night_run, bool* send_ok, bool* receive_ok) {
  line_.PurgeInput();
  const DateTime start = clock_.Now();
  *send_ok = false;
  *receive_ok = false;
  // Reset first, so a failed or stopped run reports zeros rather than the previous run's figures.
  stats_ = TransferStats{};
  int result = 0;
  const bool sends = direction != TransferDirection::kReceive;
  const bool receives = direction != TransferDirection::kSend;

  if (sends) {
    struct stat st;
    if (::stat(send_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A path that exists but is no regular file leaves errno as it was; a zero there becomes
      // ENOENT, so this path never returns 0.
      result = DosErrorOfErrno(errno == 0 ? ENOENT : errno);
      log_("Error: " + std::to_string(result));
      return result;
    }
    // The outgoing size is taken before the run and later drives cps_out and blocks_out.
    stats_.bytes_out = static_cast<std::int32_t>(st.st_size);
  }

  result = BatchCall(direction, protocol_letter, send_file, receive_file, night_run);
  const bool marker_ok = result == 0;
  const bool stopped = result == kTransferStopped;

  bool received_opened = false;
  // A stopped run is not checked for a received file, so receive_ok stays false.
  if (receives && !stopped) {
    struct stat st;
    if (::stat(receive_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result = kTransferNoReceived;
    } else {
      received_opened = true;
      stats_.bytes_in = static_cast<std::int32_t>(st.st_size);
      std::uint32_t when = 0;
      *receive_ok = st.st_size > 0 && FileDosDateTime(receive_file, &when) &&
                    static_cast<std::int32_t>(when) > 0;
      // A present received file clears a marker failure: for kReceive the file alone is the
      // evidence. For kBoth, marker_ok was saved before this point.
      result = 0;
    }
  }

  if (stopped) {
    // Both flags stay false.
  } else if (settings_.dsz_log_file.empty()) {
    switch (direction) {
      case TransferDirection::kSend: *send_ok = result == 0; break;
      case TransferDirection::kReceive: *receive_ok = result == 0; break;
      case TransferDirection::kBoth:
        // Each direction by its own evidence: a received file must not make a send
        // without the marker count as delivered (its export files would be erased).
        *send_ok = marker_ok;
        *receive_ok = received_opened;
        break;
    }
  } else {
    // If the log is missing or stale, ReadDszLog changes neither flag nor result. send_ok then
    // stays false, and receive_ok keeps the value set from the received file.
    ReadDszLog(direction, start, BaseName(send_file), BaseName(receive_file), send_ok, receive_ok,
               &result);
  }

  const DateTime end = clock_.Now();
  std::int32_t hundredths = HundredthsOf(end) - HundredthsOf(start);
  // One midnight wrap is undone: from 23:59:59.00 (8639900) to 00:00:01.00 (100) gives -8639800 +
  // 8640000 = 200 hundredths, or 2 s.
  if (hundredths < 0) hundredths += 8640000;
  // A transfer within one hundredth would divide by zero.
  const double seconds = std::max(hundredths, 1) / 100.0;

  if (sends && *send_ok) {
    stats_.cps_out = static_cast<std::int32_t>(std::lround(stats_.bytes_out / seconds));
    // Rounds to the nearest 128-byte block: 200 bytes gives (200 + 64) / 128 = 2.
    stats_.blocks_out = (stats_.bytes_out + 64) / 128;
  }
  if (receives && *receive_ok) {
    stats_.cps_in = static_cast<std::int32_t>(std::lround(stats_.bytes_in / seconds));
    stats_.blocks_in = (stats_.bytes_in + 64) / 128;
  }
  // Both directions share the same elapsed time, so the higher rate is shown for both.
  if (direction == TransferDirection::kBoth && *send_ok && *receive_ok) {
    std::int32_t cps = std::max(stats_.cps_out, stats_.cps_in);
    stats_.cps_out = stats_.cps_in = cps;
  }

  if (sends) {
    log_("OUT:    " + KbText(stats_.bytes_out) + " KB, " + Width(stats_.cps_out, 5) +
         " cps -> " + (*send_ok ? "Ok" : "Nicht Ok"));
  }
  if (receives) {
    log_("IN:     " + KbText(stats_.bytes_in) + " KB, " + Width(stats_.cps_in, 5) + " cps -> " +
         (*receive_ok ? "Ok" : "Nicht Ok"));
  }
  if (direction == TransferDirection::kBoth && *send_ok && *receive_ok) {
    stats_.bytes_both = stats_.bytes_out + stats_.bytes_in;
    stats_.blocks_both = (stats_.bytes_both + 63) / 128;
    stats_.cps_both = static_cast<std::int32_t>(std::lround(stats_.bytes_both / seconds));
    log_("OUT&IN: " + KbText(stats_.bytes_both) + " KB, " + std::to_string(stats_.cps_both) +
         " cps");
  }
  // Logged on every path that reaches the statistics, as the header promises.
  log_("Error: " + std::to_string(result));
  return result;
}

// Returns false when the log is missing or older than the start. On that path it touches neither
// flag nor result.
bool ZmodemTransfer::ReadDszLog(TransferDirection direction, const DateTime& start,
                                const std::string& send_name, const std::string& receive_name,
                                bool* send_ok, bool* receive_ok, int* result) {
  const std::string& path = settings_.dsz_log_file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log_("DSZLOG> nicht gefunden");
    report_.ReportLine(path + " nicht ok");
    return false;
  }
  // Written by this transfer: not before the minute it started. Compared as date
  // and time together, so a transfer across midnight still finds its log current.
  std::uint32_t when = 0;
  const bool current =
      FileDosDateTime(path, &when) && ToMinute(when) >= ToMinute(PackDosDateTime(start));
  if (!current) {
    log_("DSZLOG> nicht aktuell");
    report_.ReportLine(path + " nicht ok");
    return false;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Only the last 255 bytes are read, at most. A line that began before this window comes out cut
  // at its front.
  std::streamoff take = std::min<std::streamoff>(255, size);
  std::string window(static_cast<std::size_t>(take), '\0');
  in.seekg(size - take);
  in.read(window.data(), take);
  // Shrinks the window to what the read actually delivered.
  window.resize(static_cast<std::size_t>(in.gcount()));
  in.close();

  DszLogWindow lines(std::move(window));
  bool named = CheckDszLogLine(lines.PreviousLine(), direction, send_name, receive_name, send_ok,
                               receive_ok);
  // In kBoth, the line before the last is checked only when the last line matched one of the two
  // names.
  if (direction == TransferDirection::kBoth && named) {
    CheckDszLogLine(lines.PreviousLine(), direction, send_name, receive_name, send_ok,
                    receive_ok);
  }
  bool good = direction == TransferDirection::kSend      ? *send_ok
              : direction == TransferDirection::kReceive ? *receive_ok
                                                         : (*send_ok && *receive_ok);
  *result = good ? 0 : kTransferDszLogDenies;
  log_(std::string("DSZLOG> SendOk: ") + BoolText(*send_ok) + " RcvOk: " + BoolText(*receive_ok) +
       ">");
  return true;
}

bool ZmodemTransfer::CheckDszLogLine(std::string_view line, TransferDirection direction,
                                     const std::string& send_name,
                                     const std::string& receive_name, bool* send_ok,
                                     bool* receive_ok) {
  std::vector<std::string> words = DszLogWords(line);
  const std::string count_word = words.size() >= 2 ? words[1] : std::string();
  // One to ten digits fit in long long, so stoll below cannot throw. Fewer than two words also
  // fails here, which covers an empty line.
  bool numeric = !count_word.empty() && count_word.size() <= 10 &&
                 std::all_of(count_word.begin(), count_word.end(),
                             [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    report_.ReportLine(settings_.dsz_log_file + ": Format inkompatibel");
    return false;
  }
  const long long bytes = std::stoll(count_word);
  // Word 11, stripped of its directory and put in capitals; a shorter line gives "".
  const std::string name = Upper(BaseName(words.size() >= 11 ? words[10] : std::string()));
  const char status = line.empty() ? ' '
                                   : static_cast<char>(std::toupper(static_cast<unsigned char>(
                                         line.front())));
  // The status letter is the line's first character, case ignored; only E and L mean failure.
  const bool good = status != 'E' && status != 'L';
  log_("<DSZ.LOG:" + Visible(name) + ":" + std::to_string(bytes) + ":" + BoolText(good) + ">");

  // Names are compared in capitals, as the transfer log writes them.
  bool named = false;
  if (direction != TransferDirection::kReceive) {
    // A name equal to both the send and the receive name sets both flags from this one line.
    bool equal = name == Upper(send_name);
    log_(std::string("DSZLOG> SendOk? ") + BoolText(equal) + " := " + BoolText(good));
    if (equal) {
      *send_ok = good;
      named = true;
    }
  }
  if (direction != TransferDirection::kSend) {
    bool equal = name == Upper(receive_name);
    log_(std::string("DSZLOG> RcvOk? ") + BoolText(equal) + " := " + BoolText(good));
    if (equal) {
      *receive_ok = good;
      named = true;
    }
  }
  // Tells ReadDszLog whether this line belonged to one of the files, which decides whether it
  // reads one more line.
  return named;
}

}  // namespace tolvara
