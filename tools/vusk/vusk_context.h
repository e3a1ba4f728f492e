// What every vusk command shares: the box's directories, the own box from the
// net definition, output in the terminal's character set, and the table of
// commands that each command group fills.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/box_files.h"
#include "msgbase/message_base.h"

namespace tolvara::vusk {

// Thrown for a usage or input error; main prints it and exits with 2.
struct UsageError {
  std::string text;
};

struct Context {
  std::string dir = "VUSK/";   // VuskPath
  std::string net_file;        // NET-ALL.DAT; default dir + "NET/NET-ALL.DAT"
  int own_box = -1;            // from --own-box or NET-ALL.DAT
  std::string own_box_name;
  double wait_seconds = 10;    // how long to wait for a locked base

  BoxDirs dirs() const { return BoxDirs::InDirectory(dir); }
  // The message base in `dir`, waiting as long as --wait says for a lock.
  MsgBaseSettings BaseSettings() const {
    MsgBaseSettings s = MsgBaseSettings::InDirectory(dir);
    s.lock_wait_ms = static_cast<std::uint32_t>(wait_seconds > 0 ? wait_seconds * 1000 : 0);
    return s;
  }
  // Loads the own box's number and name from NET-ALL.DAT unless given; throws
  // UsageError when neither is available.
  void RequireOwnBox();
  // The name of box n from NET-ALL.DAT ("" when unknown).
  std::string BoxName(int n) const;

  std::vector<std::string> box_names;  // 1..255, filled by RequireOwnBox
};

// Command-line arguments after the command words: positional ones and
// "--key value" / "--flag" options.
class Args {
 public:
  Args(std::vector<std::string> words) : words_(std::move(words)) {}
  // The value of --key, removed from the list.
  std::optional<std::string> Option(std::string_view key);
  bool Flag(std::string_view key);
  // The remaining positional words (after all options were taken).
  const std::vector<std::string>& rest() const { return words_; }
  void ExpectCount(std::size_t min, std::size_t max, std::string_view usage) const;

 private:
  std::vector<std::string> words_;
};

struct Command {
  std::vector<std::string> words;  // e.g. {"user", "add"}
  std::string usage;
  std::function<int(Context&, Args&)> run;
};

using CommandTable = std::vector<Command>;

// Output: CP437 text to standard output / error in the terminal's UTF-8.
void Out(std::string_view cp437);
void Err(std::string_view cp437);
// A command-line argument (UTF-8) as CP437.
std::string In(std::string_view utf8);

// Command groups; each lives in its own file.
void RegisterBoxCommands(CommandTable& table);       // init, user, group
void RegisterMessageCommands(CommandTable& table);   // post, list, read, mark-read
void RegisterStatsCommands(CommandTable& table);     // stats (tools/vusk/stats_command.cpp)
void RegisterAnswerCommand(CommandTable& table);     // answer (tools/vusk/answer_command.cpp)
void RegisterPacketCommand(CommandTable& table);     // packet (tools/vusk/packet_command.cpp)

}  // namespace tolvara::vusk
