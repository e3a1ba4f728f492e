// MODEM.LOG: every line sent to and received from the modems, one day per file.
//
// Line layout: hh:mm:ss, a blank, the modem number, '>' (sent) or '<' (received),
// a blank and the text, where characters 32..126 stand as they are, carriage
// return as "<cr>", line feed as "<lf>" and any other character as "#" + its
// decimal code:
//   21:03:44 1> <cr>ATZ<cr>
//   21:03:44 1< OK
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;
class Log;

class ModemLogFile {
 public:
  ModemLogFile(Clock& clock, Log& log);

  // Opens dir + "MODEM.LOG": appended to when it was last changed today, else
  // created anew. `dir` ends in "/".
  void Open(const std::string& dir);
  // Writes one line; when the file is not open, says so in the log and opens it
  // for appending.
  void Line(int modem, char direction, std::string_view text);
  void Close();
  bool is_open() const { return out_.is_open(); }
  const std::string& path() const { return path_; }

  // The text of a line as it appears in the file.
  static std::string Escape(std::string_view text);

 private:
  void OpenFile(bool append);

  Clock& clock_;
  Log& log_;
  std::string path_;
  std::ofstream out_;
};

}  // namespace tolvara
