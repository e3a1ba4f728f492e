// The Console on an ANSI terminal or a plain output stream.
#include "platform/terminal_console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support/cp437.h"

namespace tolvara {

namespace {

// What must be undone when the process ends, kept where an exit or signal path
// can reach it without touching any object. Written only while a console is
// constructed or destroyed.
struct ExitState {
  volatile std::sig_atomic_t input_saved = 0;
  volatile std::sig_atomic_t region_set = 0;
  int in_fd = 0;
  int out_fd = 1;
  termios input{};
};
ExitState g_exit;
bool g_atexit_registered = false;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed terminal or pipe: output is lost, the run goes on
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AtExit() { TerminalConsole::RestoreTerminalAtExit(); }

// The ANSI colour number of a text-screen colour (the two orders differ in red/blue).
int AnsiColour(int pc) {
  static const int kMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kMap[pc & 7];
}

}  // namespace

void TerminalConsole::RestoreTerminalAtExit() {
  if (g_exit.region_set) {
    static const char kReset[] = "\x1b[r\x1b[999;1H";
    WriteAll(g_exit.out_fd, kReset, sizeof kReset - 1);
    g_exit.region_set = 0;
  }
  if (g_exit.input_saved) {
    tcsetattr(g_exit.in_fd, TCSANOW, &g_exit.input);
    g_exit.input_saved = 0;
  }
}

TerminalConsole::TerminalConsole() : TerminalConsole(Options{}) {}

TerminalConsole::TerminalConsole(const Options& options) : options_(options) {
  terminal_ = options_.out_is_terminal.has_value() ? *options_.out_is_terminal
                                                   : ::isatty(options_.out_fd) == 1;
  if (::isatty(options_.in_fd) == 1 && tcgetattr(options_.in_fd, &saved_) == 0) {
    keyboard_ = true;
    g_exit.in_fd = options_.in_fd;
    g_exit.input = saved_;
    g_exit.input_saved = 1;
    SetCanonical(false);
  }
  g_exit.out_fd = options_.out_fd;
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(AtExit);
  }
}

TerminalConsole::~TerminalConsole() {
  if (!terminal_) {
    std::string out;
    if (cr_pending_ || !plain_line_.empty()) EndPlainLine(&out, false);
    Out(out);
  }
  if (reserved_ > 0 && terminal_) {
    // Give the whole screen back and leave the cursor on its last line.
    Out("\x1b[r\x1b[" + std::to_string(Rows()) + ";1H\n");
  }
  g_exit.region_set = 0;
  if (keyboard_) {
    tcsetattr(options_.in_fd, TCSANOW, &saved_);
    g_exit.input_saved = 0;
  }
}

void TerminalConsole::Out(std::string_view bytes) { WriteAll(options_.out_fd, bytes.data(), bytes.size()); }

int TerminalConsole::Rows() const {
  if (options_.rows > 0) return options_.rows;
  winsize ws{};
  if (ioctl(options_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 25;
}

int TerminalConsole::Columns() const {
  if (options_.columns > 0) return options_.columns;
  winsize ws{};
  if (ioctl(options_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void TerminalConsole::SetCanonical(bool canonical) {
  if (!keyboard_) return;
  termios t = saved_;
  if (canonical) {
    t.c_lflag |= ICANON | ECHO;
  } else {
    // Single key presses without echo; read() returns at once when none waits.
    // ISIG stays on, so Ctrl-C still interrupts.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
  }
  tcsetattr(options_.in_fd, TCSANOW, &t);
}

void TerminalConsole::EndPlainLine(std::string* out, bool line_end) {
  std::size_t end = plain_line_.find_last_not_of(' ');
  plain_line_.erase(end == std::string::npos ? 0 : end + 1);
  if (line_end || !plain_line_.empty()) *out += Cp437ToUtf8(plain_line_) + "\n";
  plain_line_.clear();
  plain_column_ = 0;
}

void TerminalConsole::WritePlain(std::string_view cp437) {
  std::string out;
  for (std::size_t i = 0; i < cp437.size(); ++i) {
    const char c = cp437[i];
    if (!cr_pending_ && c != '\r' && c != '\n' && c != '\b' &&
        plain_column_ == plain_line_.size()) {
      // The usual case, text that extends the line: taken up to the next control.
      std::size_t end = i;
      while (end < cp437.size() && cp437[end] != '\r' && cp437[end] != '\n' && cp437[end] != '\b')
        ++end;
      plain_line_.append(cp437.substr(i, end - i));
      plain_column_ = plain_line_.size();
      i = end - 1;
      continue;
    }
    if (cr_pending_) {
      cr_pending_ = false;
      if (c == '\n') {
        EndPlainLine(&out, true);
        continue;
      }
      EndPlainLine(&out, false);  // a lone CR: what follows overwrites the line
    }
    switch (c) {
      case '\r':
        cr_pending_ = true;  // its LF may come with the next write
        break;
      case '\n':
        EndPlainLine(&out, true);
        break;
      case '\b':
        if (plain_column_ > 0) --plain_column_;
        break;
      default:
        if (plain_column_ < plain_line_.size())
          plain_line_[plain_column_] = c;
        else
          plain_line_ += c;
        ++plain_column_;
    }
  }
  Out(out);
}

void TerminalConsole::Write(std::string_view cp437) {
  if (cp437.empty()) return;
  if (!terminal_) {
    WritePlain(cp437);
    return;
  }
  std::string out;
  out.reserve(cp437.size() + 8);
  std::size_t i = 0;
  std::string run;  // CP437 text between control characters
  auto flush_run = [&] {
    if (run.empty()) return;
    if (clear_pending_) {
      out += "\x1b[K";
      clear_pending_ = false;
    }
    out += Cp437ToUtf8(run);
    run.clear();
  };
  for (; i < cp437.size(); ++i) {
    char c = cp437[i];
    if (c != '\r' && c != '\n') {
      run += c;
      continue;
    }
    flush_run();
    bool crlf = c == '\r' && i + 1 < cp437.size() && cp437[i + 1] == '\n';
    if (crlf || c == '\n') {
      out += "\r\n";
      clear_pending_ = false;
      if (crlf) ++i;
    } else {
      // A lone CR: the next text overwrites this line, so clear its rest first.
      out += '\r';
      clear_pending_ = true;
    }
  }
  flush_run();
  Out(out);
}

void TerminalConsole::ApplyRegion() {
  if (!terminal_) return;
  int rows = Rows();
  int top = reserved_ + 1;
  if (top >= rows) top = rows - 1;
  // Setting the region moves the cursor home, so keep it around the change.
  Out("\x1b" "7\x1b[" + std::to_string(top) + ";" + std::to_string(rows) + "r\x1b" "8");
  g_exit.region_set = reserved_ > 0 ? 1 : 0;
}

void TerminalConsole::ClearReservedLines() {
  if (!terminal_ || reserved_ == 0) return;
  std::string out = "\x1b" "7";
  for (int line = 1; line <= reserved_; ++line) out += "\x1b[" + std::to_string(line) + ";1H\x1b[2K";
  out += "\x1b" "8";
  Out(out);
}

void TerminalConsole::SetReservedLines(int count) {
  if (count < 0) count = 0;
  reserved_ = count;
  ApplyRegion();
  ClearReservedLines();
}

void TerminalConsole::WriteReserved(int line, int column, std::string_view cp437) {
  if (!terminal_ || line < 1 || line > reserved_ || column < 1) return;
  int room = Columns() - column + 1;
  if (room <= 0) return;
  std::string_view text = cp437.substr(0, static_cast<std::size_t>(room));
  std::string clean(text);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // no control codes into the layout
  Out("\x1b" "7\x1b[" + std::to_string(line) + ";" + std::to_string(column) + "H" +
      Cp437ToUtf8(clean) + "\x1b" "8");
}

void TerminalConsole::WriteReservedCell(int line, int column, char cp437, unsigned char attribute) {
  if (!terminal_ || line < 1 || line > reserved_ || column < 1 || column > Columns()) return;
  if (static_cast<unsigned char>(cp437) < 0x20) cp437 = ' ';
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  std::string sgr = "\x1b[0;";
  if (fg & 8) sgr += "1;";
  if (attribute & 0x80) sgr += "5;";
  sgr += "3" + std::to_string(AnsiColour(fg)) + ";4" + std::to_string(AnsiColour(bg)) + "m";
  Out("\x1b" "7\x1b[" + std::to_string(line) + ";" + std::to_string(column) + "H" + sgr +
      Cp437ToUtf8(std::string_view(&cp437, 1)) + "\x1b[0m\x1b" "8");
}

void TerminalConsole::RestoreLayout() {
  ApplyRegion();
  ClearReservedLines();
}

void TerminalConsole::Clear() {
  if (!terminal_) return;
  clear_pending_ = false;
  Out("\x1b[2J");
  ApplyRegion();
  Out("\x1b[" + std::to_string(reserved_ + 1) + ";1H");
}

std::optional<int> TerminalConsole::PollKey() {
  if (!keyboard_) return std::nullopt;
  unsigned char c = 0;
  ssize_t n = ::read(options_.in_fd, &c, 1);
  if (n == 1) return static_cast<int>(c);
  return std::nullopt;
}

std::optional<std::string> TerminalConsole::ReadLine() {
  if (!terminal_ && (cr_pending_ || !plain_line_.empty())) {
    // The prompt must be out before the wait.
    std::string out;
    cr_pending_ = false;
    EndPlainLine(&out, false);
    Out(out);
  }
  SetCanonical(true);
  std::string line;
  bool got = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(options_.in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  SetCanonical(false);
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Utf8ToCp437(line);
}

}  // namespace tolvara
