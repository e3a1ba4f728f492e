// The configuration files: every setting of the program is read once, at its
// module's start-up, by key, type and default, from the files loaded by Open().
//
// Contract for callers (all modules):
//   config.SetModule("vkraw");                 // the module that asks next
//   config.Section("Modem");                   // a title in the request file
//   int16_t n = config.ReadInteger("ModemPorts", 1);
//   std::string s = config.ReadString("ComSpec", 79, "/bin/sh");
// Texts are CP437. After Close() no setting may be read (defaults come back and
// error 30 is reported). Close() ends the program (ProgramExit 0) after error 99.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvara {

class Console;

class Config {
 public:
  // `program_path` is the path of the running executable (its directory is the
  // second place searched for the main file, "tolvara.cfg").
  Config(Console& console, std::string program_path);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Loads the main file (current directory, then the program's directory), the
  // CONFIGFILE list and the includes; starts the request file when enabled.
  void Open();

  // Names the module whose requests follow (separator lines in the request file).
  void SetModule(std::string_view module);

  std::int16_t ReadInteger(std::string_view key, std::int16_t def);
  std::uint16_t ReadWord(std::string_view key, std::uint16_t def);
  std::int32_t ReadLongInt(std::string_view key, std::int32_t def);
  bool ReadBoolean(std::string_view key, bool def);
  char ReadChar(std::string_view key, char def);
  std::string ReadString(std::string_view key, std::size_t max_len, std::string_view def);
  // A directory: expanded to a full path ending in "/", created when `must_exist`.
  bool ReadPath(std::string* dest, std::size_t max_len, std::string_view key,
                std::string_view def, bool must_exist);

  void Section(std::string_view title);
  void SetMissingAllowed(bool allowed);
  void Message(std::string_view text);
  void Fatal(std::string_view text);

  // Reports unrequested keys, then ends the program on a fatal configuration error.
  void Close();

  bool ok() const;
  bool closed() const;
  // Where the request file was written ("" when none); the file TOLVARA.Req also
  // lives in this directory.
  std::string request_dir() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvara
