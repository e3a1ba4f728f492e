// The Console seam: the screen (a scrolling window below reserved monitor lines)
// and the keyboard.
//
// Text handed to a Console is CP437; a terminal implementation converts it to
// UTF-8. Without a terminal (cron, CI, a pipe) output is plain lines and no key
// ever arrives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvara {

class Console {
 public:
  virtual ~Console() = default;

  // Writes text into the scrolling window; "\r\n" or "\n" end a line, a lone "\r"
  // returns to the start of the current line.
  virtual void Write(std::string_view cp437) = 0;

  // Number of reserved lines at the top of the screen (the modem monitor lines);
  // the scrolling window starts below them.
  virtual void SetReservedLines(int count) = 0;
  virtual int ReservedLines() const = 0;

  // Writes text into reserved line `line` (1-based) from column `column` (1-based),
  // without moving the cursor of the scrolling window.
  virtual void WriteReserved(int line, int column, std::string_view cp437) = 0;

  // One cell of a reserved line with a text-screen attribute (low nibble the
  // foreground, high nibble the background, 80h blink; 07h normal, 70h inverse).
  // A console that cannot show attributes writes the character alone.
  virtual void WriteReservedCell(int line, int column, char cp437, unsigned char attribute) {
    (void)attribute;
    WriteReserved(line, column, std::string_view(&cp437, 1));
  }

  // Clears the reserved lines and puts the cursor back into the window (after a
  // child program may have scrolled or cleared the whole screen).
  virtual void RestoreLayout() = 0;

  virtual void Clear() = 0;

  // A key press if one is waiting (never blocks); nullopt without a terminal.
  virtual std::optional<int> PollKey() = 0;

  // Reads a line of input (blocking); nullopt at end of input.
  virtual std::optional<std::string> ReadLine() = 0;

  // True when standard input is a terminal, so key presses can come.
  virtual bool HasKeyboard() const = 0;

  // True when the output is plain lines for a file, a pipe or the journal rather
  // than a screen: what only a screen watcher needs (driver register dumps) is
  // left out there.
  virtual bool PlainOutput() const { return false; }
};

}  // namespace tolvara
