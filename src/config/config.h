// The configuration files: every setting of the program is read once, at its
// module's start-up, by key, type and default, from the files loaded by Open().
//
// Contract for callers (all modules):
//   config.SetModule("vkraw");                 // the module that asks next
//   config.Section("Modem");                   // a title in the request file
//   int16_t n = config.ReadInteger("ModemPorts", 1);
//   std::string s = config.ReadString("ComSpec", 79, "/bin/sh");
//   std::string pw = config.ReadSecretString("Password" + box, 20, "");
// Texts are CP437. After Close() no setting may be read (defaults come back and
// error 30 is reported). Close() ends the program (ProgramExit 0) after error 99.
//
// Files: the main file "tolvara.cfg" (any case) is looked for in the current
// directory, then in the program's directory; it may name up to 10 more files
// (CONFIGFILE := 'a.cfg,b.cfg') and include up to 20 (CONFIGINCLUDE := 'x.cfg').
// While it is enabled (ConfigRequestFile, default TRUE) every request is listed
// in the request file "TOLVARA.Req" beside the main file (else in the current
// directory) in the configuration syntax:
//   ModemPorts := 2; [1]                 found, value 2, default 1
//   ; FlushLog := ; [FALSE]              not configured
//   PasswordAC := '***'; ['']            a secret is never written in the clear
// Messages (">>> vkConfig: ...", the numbered errors) go to the console and, as
// ";***" comment lines, to the request file. docs/configuration.md has the
// complete list of errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

class Clock;
class Console;

// The numbered configuration errors, as the messages show them.
enum ConfigError : int {
  kCfgNoLabel = 1,          // warning: line without ":="
  kCfgUndefined = 3,        // warning: key without value
  kCfgBadString = 4,        // fatal
  kCfgBadPath = 5,          // fatal
  kCfgTooLong = 6,          // fatal: a value longer than its field is refused, not cut
  kCfgNotRequested = 10,    // fatal only while missing keys are not allowed
  kCfgNotFound = 11,        // fatal
  kCfgNotInteger = 13,      // fatal
  kCfgNotBoolean = 14,      // fatal
  kCfgNotChar = 15,         // fatal
  kCfgNotWord = 16,         // fatal (also for long integers)
  kCfgIoError = 21,         // the file counts as missing
  kCfgTooManyFiles = 22,    // fatal: files beyond the limits would be ignored
  kCfgAfterClose = 30,      // clears the ok flag
  kCfgFatal = 99,           // ends the program at Close()
};

class Config {
 public:
  // `program_path` is the path of the running executable (its directory is the
  // second place searched for the main file, "tolvara.cfg").
  Config(Console& console, std::string program_path);
  // The same with the clock used for the 3-second pause of verbose mode.
  Config(Console& console, Clock& clock, std::string program_path);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Loads the main file (current directory, then the program's directory), the
  // CONFIGFILE list and the includes; starts the request file when enabled.
  // Open() is Load() followed by StartRequests().
  void Open();
  // Only reads the files: nothing is written, nothing counts as requested.
  void Load();
  // After Load(): the request file (when enabled) and ConfigVerbose.
  void StartRequests();
  // The text of a string setting as configured, without requesting it (no
  // request line, no error); nullopt when it is missing or no valid string.
  std::optional<std::string> Peek(std::string_view key) const;

  // For the sysop's tools, before Open(): the files are only read. No request
  // file is written, and a missing directory of a path setting is not created
  // (the program makes it when it runs).
  void SetReadOnly(bool read_only);

  // Names the module whose requests follow (separator lines in the request file).
  void SetModule(std::string_view module);

  // The typed readers: the value of the key, or `def` when it is missing or its
  // value is invalid (an invalid value is a fatal configuration error).
  std::int16_t ReadInteger(std::string_view key, std::int16_t def);    // -32767..32767
  std::uint16_t ReadWord(std::string_view key, std::uint16_t def);     // 0..65535
  std::int32_t ReadLongInt(std::string_view key, std::int32_t def);
  bool ReadBoolean(std::string_view key, bool def);                    // TRUE / FALSE
  char ReadChar(std::string_view key, char def);                       // string syntax, 1 char
  // String syntax; the result is cut to `max_len` characters.
  std::string ReadString(std::string_view key, std::size_t max_len, std::string_view def);
  // As ReadString, but the request file shows '***' for a set value (and for a
  // set default) instead of the text: for passwords and other secrets.
  std::string ReadSecretString(std::string_view key, std::size_t max_len,
                               std::string_view def);
  // A directory: "\" read as "/", expanded against the current directory to a
  // full path ending in "/", created with its parents when `must_exist`. False
  // (and a fatal configuration error 4 or 5) when the value is not usable; *dest
  // then holds the expanded default. A path longer than `max_len` is error 5
  // rather than a cut (and wrong) directory.
  bool ReadPath(std::string* dest, std::size_t max_len, std::string_view key,
                std::string_view def, bool must_exist);

  // True when the key is set in the configuration files. Reads nothing and is not
  // listed in the request file (for renamed keys whose old form is still taken).
  bool Contains(std::string_view key);
  // ConfigSection: a title line in the request file; reads nothing.
  void Section(std::string_view title);
  // While false, a requested key that is missing is a fatal error (11), and a key
  // that nobody requested is reported at Close() (10) and fatal.
  void SetMissingAllowed(bool allowed);
  // ConfigMessage: ">>> vkConfig: " + text to the screen and the request file.
  void Message(std::string_view text);
  // ConfigFatal: the same, and the configuration counts as failed.
  void Fatal(std::string_view text);

  // Reports unrequested keys, then ends the program on a fatal configuration error.
  void Close();

  bool ok() const;
  bool closed() const;
  bool verbose() const;
  // Where the request file was written ("" when none); the file TOLVARA.Req also
  // lives in this directory.
  std::string request_dir() const;
  // The full path of the main configuration file read ("" when none was found).
  std::string main_file() const;
  // Every configuration file read or named (the main file, CONFIGFILE entries,
  // includes), as found or as given, and the main file's name when none was found.
  std::vector<std::string> FileNames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The name of the main configuration file (matched without regard to case) and
// of the request file.
inline constexpr const char* kConfigFileName = "tolvara.cfg";
inline constexpr const char* kRequestFileName = "TOLVARA.Req";

}  // namespace tolvara
