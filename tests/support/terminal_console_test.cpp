// The terminal console: plain lines into a pipe, escape sequences only on a
// terminal, and single key presses from a terminal's input.
#include "platform/terminal_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvara {
namespace {

// A pipe standing in for standard output.
class Output {
 public:
  Output() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Output() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string Take() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

 private:
  int fds_[2];
};

TerminalConsole::Options PipeOptions(const Output& out, bool terminal) {
  TerminalConsole::Options o;
  o.in_fd = out.fd();  // not a terminal: no keyboard
  o.out_fd = out.fd();
  o.out_is_terminal = terminal;
  o.rows = 25;
  o.columns = 80;
  return o;
}

TEST(TerminalConsole, PlainLinesIntoAPipeWithoutEscapes) {
  Output out;
  {
    TerminalConsole console(PipeOptions(out, false));
    EXPECT_FALSE(console.HasKeyboard());
    EXPECT_FALSE(console.PollKey().has_value());
    console.SetReservedLines(3);
    console.Clear();
    console.WriteReserved(1, 1, "Modem 1: bereit");
    console.WriteReservedCell(2, 1, 'x', 0x70);
    console.RestoreLayout();
    console.Write("Gr\x81\xe1" "e\r\n");   // CP437 umlauts become UTF-8
    console.Write("1 Msgs\r");             // no-scroll lines become lines of their own
    console.Write("2 Msgs\r");
    console.Write("fertig\r");
    console.Write("\n");                   // ... and a CR LF split over two writes is one end
    console.Write("a\nb\r\nc\r");          // the last CR is ended at destruction
    EXPECT_EQ(console.ReservedLines(), 3);
  }
  std::string text = out.Take();
  EXPECT_EQ(text, "Gr\xc3\xbc\xc3\x9f" "e\n1 Msgs\n2 Msgs\nfertig\na\nb\nc\n");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(TerminalConsole, PlainLinesShowWhatTheScreenShowsWithoutEditing) {
  Output out;
  const std::string blank_line = "\r" + std::string(79, ' ') + "\r";
  {
    TerminalConsole console(PipeOptions(out, false));
    EXPECT_TRUE(console.PlainOutput());
    // An index counter stepped back with backspaces, then blanked out.
    console.Write("Msg-Index[P]:      ");
    console.Write("\b\b\b\b\b    8");
    console.Write("\b\b\b\b\b   16");
    console.Write(blank_line);
    // A counter blanked out before anything was shown on its line.
    console.Write("UserIndex:      ");
    console.Write("\b\b\b\b\bwird eingelesen...");
    console.Write(blank_line);
    console.Write("Phase 0   \r\n");     // trailing blanks go
    console.Write("\r\n");               // an empty line stays
    console.Write("\b\bab\bc\r\n");      // nothing to step back over; c overwrites b
  }
  EXPECT_EQ(out.Take(),
            "Msg-Index[P]:    16\nUserIndex: wird eingelesen...\nPhase 0\n\nac\n");

  TerminalConsole screen(PipeOptions(out, true));
  EXPECT_FALSE(screen.PlainOutput());
  screen.Write("Msg-Index[P]:      \b\b\b\b\b    8\r\n");  // a screen gets it as it is
  EXPECT_NE(out.Take().find("\b\b\b\b\b    8"), std::string::npos);
}

TEST(TerminalConsole, ReservedLinesKeptByAScrollRegion) {
  Output out;
  {
    TerminalConsole console(PipeOptions(out, true));
    console.SetReservedLines(3);
    std::string setup = out.Take();
    EXPECT_NE(setup.find("\x1b[4;25r"), std::string::npos);
    for (const char* clear : {"\x1b[1;1H\x1b[2K", "\x1b[2;1H\x1b[2K", "\x1b[3;1H\x1b[2K"})
      EXPECT_NE(setup.find(clear), std::string::npos);

    console.WriteReserved(2, 5, "CONNECT \x81");
    EXPECT_EQ(out.Take(), "\x1b" "7\x1b[2;5HCONNECT \xc3\xbc\x1b" "8");
    console.WriteReserved(4, 1, "im Fenster");  // below the reserved lines: ignored
    console.WriteReserved(1, 78, "abcdef");     // cut at the screen's edge
    EXPECT_EQ(out.Take(), "\x1b" "7\x1b[1;78Habc\x1b" "8");
    console.WriteReservedCell(1, 1, 'M', 0x1E);  // yellow on blue
    EXPECT_EQ(out.Take(), "\x1b" "7\x1b[1;1H\x1b[0;1;33;44mM\x1b[0m\x1b" "8");

    console.Write("1 Msgs\r");
    console.Write("2\r");
    console.Write("\n");
    EXPECT_EQ(out.Take(), "1 Msgs\r\x1b[K2\r\r\n");

    console.RestoreLayout();
    std::string restored = out.Take();
    EXPECT_NE(restored.find("\x1b[4;25r"), std::string::npos);
    EXPECT_NE(restored.find("\x1b[3;1H\x1b[2K"), std::string::npos);

    console.Clear();
    EXPECT_EQ(out.Take().substr(0, 4), "\x1b[2J");
  }
  EXPECT_EQ(out.Take().substr(0, 3), "\x1b[r");  // the whole screen is given back
}

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  void Type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int slave() const { return slave_; }
  tcflag_t lflag() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t.c_lflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Waits (boundedly) until a key arrives through the pseudo terminal.
std::optional<int> AwaitKey(TerminalConsole& console) {
  for (int i = 0; i < 2000; ++i) {
    if (auto k = console.PollKey()) return k;
    usleep(1000);
  }
  return std::nullopt;
}

TEST(TerminalConsole, KeysFromATerminalWithoutEnterAndSettingsRestored) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo terminal";
  Output out;
  ASSERT_TRUE(pty.lflag() & ICANON);
  {
    TerminalConsole::Options o;
    o.in_fd = pty.slave();
    o.out_fd = out.fd();
    o.out_is_terminal = false;
    TerminalConsole console(o);
    EXPECT_TRUE(console.HasKeyboard());
    EXPECT_FALSE(pty.lflag() & ICANON);
    EXPECT_FALSE(pty.lflag() & ECHO);
    EXPECT_FALSE(console.PollKey().has_value());
    pty.Type("x");
    EXPECT_EQ(AwaitKey(console), 'x');
    EXPECT_FALSE(console.PollKey().has_value());

    pty.Type("Gr\xc3\xbc\xc3\x9f" "e\n");
    EXPECT_EQ(console.ReadLine(), std::optional<std::string>("Gr\x81\xe1" "e"));
    EXPECT_FALSE(pty.lflag() & ICANON);  // back to single keys after the line
  }
  EXPECT_TRUE(pty.lflag() & ICANON);
  EXPECT_TRUE(pty.lflag() & ECHO);
}

TEST(TerminalConsole, ReadLineFromAPipeEndsAtEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "eins\r\nzwei", 10), 10);
  close(fds[1]);
  Output out;
  TerminalConsole::Options o;
  o.in_fd = fds[0];
  o.out_fd = out.fd();
  TerminalConsole console(o);
  EXPECT_EQ(console.ReadLine(), std::optional<std::string>("eins"));
  EXPECT_EQ(console.ReadLine(), std::optional<std::string>("zwei"));
  EXPECT_FALSE(console.ReadLine().has_value());
  close(fds[0]);
}

}  // namespace
}  // namespace tolvara
