// The Console of a real run: an ANSI terminal, or plain lines when standard output
// is not a terminal.
//
// On a terminal the reserved monitor lines stay at the top while the window below
// them scrolls (a scroll region, DECSTBM); text is converted from CP437 to UTF-8;
// standard input, when it is a terminal, is switched to non-canonical mode without
// echo so that PollKey sees single key presses, and ReadLine reads a line in
// canonical mode. Without a terminal (a file, a pipe, the journal) the output is
// plain UTF-8 lines with "\n" ends and the same texts: each line is put together
// as a screen would show it (a backspace steps back, text overwrites) and goes out
// whole, without trailing blanks; a line that a lone "\r" hands over to the next
// text (a counter) goes out once if anything is left on it, a blanked one not at
// all. No escape sequence is ever written and writes into reserved lines are
// dropped.
//
// The terminal settings and the full-screen scroll region are restored when the
// console is destroyed, at exit(), and by RestoreTerminalAtExit(), which is
// async-signal-safe for a crash handler that ends with _exit.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace tolvara {

class TerminalConsole : public Console {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    // Overrides whether out_fd is treated as a terminal (tests); unset: isatty.
    std::optional<bool> out_is_terminal;
    // Screen size; 0 asks the terminal (falls back to 25 x 80).
    int rows = 0;
    int columns = 0;
  };

  TerminalConsole();
  explicit TerminalConsole(const Options& options);
  ~TerminalConsole() override;
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  void Write(std::string_view cp437) override;
  void SetReservedLines(int count) override;
  int ReservedLines() const override { return reserved_; }
  void WriteReserved(int line, int column, std::string_view cp437) override;
  void WriteReservedCell(int line, int column, char cp437, unsigned char attribute) override;
  void RestoreLayout() override;
  void Clear() override;
  std::optional<int> PollKey() override;
  std::optional<std::string> ReadLine() override;
  bool HasKeyboard() const override { return keyboard_; }
  bool PlainOutput() const override { return !terminal_; }

  bool is_terminal() const { return terminal_; }

  // Puts the terminal back as it was found: input settings, whole-screen scroll
  // region. Async-signal-safe; does nothing when no console changed anything.
  static void RestoreTerminalAtExit();

 private:
  void Out(std::string_view bytes);
  void WritePlain(std::string_view cp437);
  // Ends the plain line being built; see the file comment.
  void EndPlainLine(std::string* out, bool line_end);
  void ApplyRegion();
  void ClearReservedLines();
  int Rows() const;
  int Columns() const;
  void SetCanonical(bool canonical);

  Options options_;
  bool terminal_ = false;
  bool keyboard_ = false;
  int reserved_ = 0;
  bool clear_pending_ = false;  // a lone CR was written: clear the line before new text
  bool cr_pending_ = false;     // plain mode: a CR whose LF may follow in the next write
  std::string plain_line_;      // plain mode: the line being built (CP437)
  std::size_t plain_column_ = 0;
  termios saved_{};
};

}  // namespace tolvara
