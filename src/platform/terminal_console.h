// The Console of a real run: an ANSI terminal, or plain lines when standard output
// is not a terminal.
//
// On a terminal the reserved monitor lines stay at the top while the window below
// them scrolls (a scroll region, DECSTBM); text is converted from CP437 to UTF-8;
// standard input, when it is a terminal, is switched to non-canonical mode without
// echo so that PollKey sees single key presses, and ReadLine reads a line in
// canonical mode. Without a terminal no escape sequence is ever written: lines go
// out as UTF-8 text with "\n" ends, a line ended by a lone "\r" (a no-scroll
// counter) becomes a line of its own, and writes into reserved lines are dropped.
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

  bool is_terminal() const { return terminal_; }

  // Puts the terminal back as it was found: input settings, whole-screen scroll
  // region. Async-signal-safe; does nothing when no console changed anything.
  static void RestoreTerminalAtExit();

 private:
  void Out(std::string_view bytes);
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
  termios saved_{};
};

}  // namespace tolvara
