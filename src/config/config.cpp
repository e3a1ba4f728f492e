// The configuration reader: loading the files, the typed readers, the request
// file and the configuration messages.
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "config/config_syntax.h"
#include "config/dir_util.h"
#include "config/file_io.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "support/cp437.h"
#include "support/strings.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

// The 11th and later names in CONFIGFILE are still recorded in named_files but are not read.
constexpr std::size_t kMaxConfigFiles = 10;
// Further CONFIGINCLUDE names are dropped, and the error for them is given only once.
constexpr std::size_t kMaxIncludes = 20;
// A larger file is refused in ReadFile with the code kIoAccessDenied.
constexpr std::size_t kMaxFileContent = 16 * 1024 * 1024;  // no configuration is this big
const char kModuleSeparator[] = "; -------------------------------------";
const char kSectionDashes[] = ";-------------------------------------";  // ";" + 37 "-"
const char kMsgPrefix[] = ">>> vkConfig: ";
// Written in front of request-file lines that are messages rather than settings.
const char kRequestPrefix[] = ";***";

// Directories the request file is never written into, even when the main file
// was found there (the program's own directory on an installed system).
bool IsSystemDirectory(const std::string& dir) {
  // Matched as prefixes with rfind(p, 0) == 0, so "/usr/local/etc/" counts through "/usr/". The
  // root itself is checked separately, since no prefix here equals "/".
  static const char* const kSystem[] = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/",
                                        "/etc/", "/opt/"};
  if (dir == "/") return true;
  for (const char* p : kSystem)
    if (dir.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

struct Config::Impl {
  struct Entry {
    std::string name;   // upper-cased key
    std::string value;  // raw value after environment expansion
    // Set by every reader that finds the key. Close reports the entries still false when verbose
    // or when missing keys are not allowed.
    bool requested = false;
    // Longer than its field: refused when loaded (error 6), every reader then
    // takes it as an invalid value without using any part of it.
    bool too_long = false;
  };

  Impl(Console& c, Clock* clk, std::string path)
      : console(c), clock(clk), program_path(std::move(path)) {
    if (clock == nullptr) {
      own_clock = std::make_unique<SystemClock>();
      clock = own_clock.get();
    }
  }

  Console& console;
  Clock* clock;
  std::unique_ptr<SystemClock> own_clock;
  std::string program_path;

  // Keyed by name, so a later line with the same key, in this file or a later one, overwrites the
  // earlier value.
  std::map<std::string, Entry> loading;  // by name while the files are read
  std::vector<Entry> list;               // sorted by name once loaded
  // Index of the last entry found, used by Find as a starting hint.
  std::size_t cursor = 0;
  bool cursor_valid = false;

  // Each entry is a resolved path, or the name with " nicht gefunden" when the file did not open.
  std::vector<std::string> file_table;     // [0] main file, then CONFIGFILE entries
  std::vector<std::string> include_names;  // as given by CONFIGINCLUDE
  std::vector<std::string> named_files;    // as given by CONFIGFILE
  std::vector<std::string> include_table;  // what became of each
  bool includes_overflow = false;

  bool ok = true;
  bool missing_allowed = true;
  bool verbose = false;
  bool closed = false;
  bool read_only = false;  // no request file, no directories made
  std::string main_file;

  IoErrors io;
  std::unique_ptr<File> request;
  std::string request_dir;

  std::string current_file;
  std::string current_line;
  // Not reset between files. completed_lines sums the lines of the files already finished.
  long line_counter = 1;
  long completed_lines = 0;

  // When the module changes between two lookups, Lookup writes kModuleSeparator into the request
  // file.
  std::string module;
  std::string previous_module;
  std::set<std::string> secret_keys;  // keys read by ReadSecretString
  // Started by Lookup and completed by Finish. has_pending makes sure a line is written at most
  // once.
  std::string pending;  // the request line being built
  bool has_pending = false;

  // ---- output -------------------------------------------------------------

  bool RequestActive() const { return request != nullptr; }

  void ToRequest(std::string_view line) {
    if (!RequestActive()) return;
    std::string out(line);
    out += '\n';
    if (!request->Write(out)) {
      // A request file that cannot be written is given up; the run goes on.
      int code = io.code();
      request.reset();
      Message("I/O-Fehler Nr. " + std::to_string(code));
    }
  }

  void ToScreen(std::string_view line) {
    std::string out(line);
    out += '\n';
    console.Write(out);
  }

  void Message(std::string_view text) {
    ToRequest(std::string(kRequestPrefix) + kMsgPrefix + std::string(text));
    ToScreen(std::string(kMsgPrefix) + std::string(text));
  }

  // A numbered error. Codes below 10 concern the file being read and name the
  // file and the line; the others are one message line.
  void Error(int code, std::string_view text) {
    // Codes of 10 and above are single messages, without file or line.
    if (code >= 10) {
      Message(text);
      return;
    }
    std::string head = "Fehler beim Lesen des Config-Files <" + current_file + ">!";
    std::string body = std::string(text);
    // Line numbers count on across files, so they are shown for the first only.
    if (completed_lines == 0) body = "Zeile Nr. " + std::to_string(line_counter) + " - " + body;
    std::string tail = "Zeile: <" + current_line + ">";
    ToRequest(kRequestPrefix + head);
    ToRequest(kRequestPrefix + body);
    // The request file gets the masked line and the screen gets the raw one (tail).
    ToRequest(kRequestPrefix + ("Zeile: <" + MaskedLine(current_line) + ">"));
    ToScreen("\a" + head);
    ToScreen(body);
    ToScreen(tail);
  }

  // The request file must not show a secret: a line whose key was read as a
  // secret, or names a password, is shown with its value masked.
  std::string MaskedLine(const std::string& line) const {
    // Keeps everything up to and including ":=" and replaces the rest, e.g. "PASSWORT := 'abc'"
    // becomes "PASSWORT := '***'". secret_keys fills only as ReadSecretString runs, so a line
    // reported before that is masked by the name rule alone.
    ConfigLine parsed = ParseConfigLine(line);
    if (parsed.kind != ConfigLine::Kind::kSetting) return line;
    bool secret = secret_keys.count(parsed.key) > 0 ||
                  parsed.key.find("PASSWOR") != std::string::npos;
    if (!secret) return line;
    return line.substr(0, line.find(":=") + 2) + " '***'";
  }

  void FatalError(int code, std::string_view text) {
    Error(code, text);
    // ok false makes Close end the program.
    ok = false;
  }

  // ---- loading ------------------------------------------------------------

  void ProcessLine(std::string_view raw) {
    // Drops the CR of CRLF line ends.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    current_line = std::string(raw.substr(0, kConfigLineMax));
    ConfigLine line = ParseConfigLine(current_line);
    // A line cut at its limit in the middle of its value has lost part of it.
    const bool value_cut =
        raw.size() > kConfigLineMax && line.kind == ConfigLine::Kind::kSetting &&
        ParseConfigLine(raw).value != line.value;
    switch (line.kind) {
      case ConfigLine::Kind::kComment:
        break;
      case ConfigLine::Kind::kNoLabel:
        Error(kCfgNoLabel, "Kein Label deklariert.");
        break;
      case ConfigLine::Kind::kEmptyValue:
        Error(kCfgUndefined, line.key + ": Undefinierte Zuweisung.");
        break;
      case ConfigLine::Kind::kSetting:
        // Handled at once and never stored as an entry, so CONFIGINCLUDE is neither looked up nor
        // reported as unrequested.
        if (line.key == "CONFIGINCLUDE") {
          AddInclude(line.value);
        } else {
          // A repeated key reuses its entry, so value, requested and too_long are all set afresh.
          Entry& e = loading[line.key];
          e.name = line.key;
          e.value = ExpandEnvironment(line.value, [](const char* n) { return std::getenv(n); });
          e.requested = false;
          e.too_long = value_cut || e.value.size() > kConfigValueMax;
          if (e.too_long) {
            // Reports the expanded length of the whole uncut value, not of the truncated one.
            const std::size_t length =
                value_cut ? ExpandEnvironment(ParseConfigLine(raw).value, [](const char* n) {
                              return std::getenv(n);
                            }).size()
                          : e.value.size();
            FatalError(kCfgTooLong, "<" + line.key + ">: Wert zu lang (" +
                                        std::to_string(length) + Cp(" Zeichen, höchstens ") +
                                        std::to_string(kConfigValueMax) + ").");
          }
        }
        break;
    }
    // Counts every line, comments and faulty lines included.
    ++line_counter;
  }

  void AddInclude(std::string_view value) {
    std::optional<std::string> name = ParseStringValue(value);
    if (!name) {
      FatalError(kCfgBadString, "<CONFIGINCLUDE>: Falsches String-Format.");
      return;
    }
    // An empty string names no file and is ignored without an error.
    if (name->empty()) return;  // names no file
    if (include_names.size() >= kMaxIncludes) {
      if (!includes_overflow) FatalError(kCfgTooManyFiles, "Zuviele Config-Files.");
      includes_overflow = true;
      return;
    }
    include_names.push_back(*name);
  }

  // Reads one configuration file; false when it does not open (error 21 unless
  // it is simply not there). *resolved receives the full path that was read.
  bool ReadFile(const std::string& name, std::string* resolved) {
    File f(io);
    if (!f.OpenChecked(name, File::Access::kRead)) {
      // A missing file is not an error here. The callers decide: the main file is tried in the
      // next directory, and other files are listed as not found.
      if (io.code() != kIoFileNotFound)
        Error(kCfgIoError, "I/O-Fehler Nr. " + std::to_string(io.code()));
      return false;
    }
    std::string content;
    std::uint64_t size = 0;
    if (!f.Size(&size) || size > kMaxFileContent) {
      Error(kCfgIoError, "I/O-Fehler Nr. " + std::to_string(size > kMaxFileContent
                                                              ? kIoAccessDenied
                                                              : io.code()));
      return false;
    }
    content.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!f.Read(content.data(), content.size(), &got)) {
      Error(kCfgIoError, "I/O-Fehler Nr. " + std::to_string(io.code()));
      return false;
    }
    // Trims to the bytes actually read.
    content.resize(got);
    f.Close();
    // A DOS editor may end the text with ^Z.
    std::size_t eof = content.find('\x1A');
    if (eof != std::string::npos) content.resize(eof);

    *resolved = FullPath(f.path());
    // Set only after the content is read, so errors raised while splitting it name this file.
    current_file = *resolved;
    long lines = 0;
    std::size_t pos = 0;
    // Splits on '\n'. A last line without a newline is still processed, and a file ending in '\n'
    // yields no extra empty line because pos then equals the size.
    while (pos < content.size()) {
      std::size_t nl = content.find('\n', pos);
      if (nl == std::string::npos) nl = content.size();
      ProcessLine(std::string_view(content).substr(pos, nl - pos));
      ++lines;
      pos = nl + 1;
    }
    completed_lines += lines;
    return true;
  }

  void ReadConfigFiles() {
    // Main file: the current directory, then the program's directory.
    std::vector<std::string> dirs{CurrentDirectory()};
    if (!program_path.empty()) {
      std::string prog_dir = DirectoryOf(FullPath(program_path));
      // The program's directory is tried only when it differs from the current one.
      if (!prog_dir.empty() && prog_dir != dirs[0]) dirs.push_back(prog_dir);
    }
    std::string tried;
    for (const std::string& dir : dirs) {
      tried = dir + kConfigFileName;
      std::string resolved;
      if (ReadFile(tried, &resolved)) {
        main_file = resolved;
        break;
      }
    }
    // When nothing was found, the table shows the last path tried.
    file_table.push_back(main_file.empty() ? tried + " nicht gefunden" : main_file);

    // CONFIGFILE: up to ten more files, in list order.
    auto it = loading.find("CONFIGFILE");
    if (it != loading.end()) {
      it->second.requested = true;
      std::optional<std::string> list_text = ParseStringValue(it->second.value);
      if (it->second.too_long) {
        // refused when it was read
      } else if (!list_text) {
        FatalError(kCfgBadString, "<CONFIGFILE>: Falsches String-Format.");
      } else {
        std::size_t count = 0;
        std::size_t pos = 0;
        // The <= lets the part after a trailing comma be reached and skipped. "a,,b" yields a and
        // b, and the empty part between the commas is skipped.
        while (pos <= list_text->size()) {
          std::size_t comma = list_text->find(',', pos);
          if (comma == std::string::npos) comma = list_text->size();
          std::string name = list_text->substr(pos, comma - pos);
          pos = comma + 1;
          if (name.empty()) continue;  // two commas in a row name no file
          named_files.push_back(name);
          // The error is raised only at the eleventh name. All names still go into named_files.
          if (++count > kMaxConfigFiles) {
            if (count == kMaxConfigFiles + 1) FatalError(kCfgTooManyFiles, "Zuviele Config-Files.");
            continue;
          }
          std::string resolved;
          if (ReadFile(FullPath(name), &resolved))
            file_table.push_back(resolved);
          else
            file_table.push_back(name + " nicht gefunden");
        }
      }
    }

    // Includes; files read here may add more, read when the loop reaches them.
    for (std::size_t i = 0; i < include_names.size(); ++i) {
      std::string resolved;
      // The loop runs by index because ReadFile can append to include_names through AddInclude.
      // Includes named inside included files are read when the loop reaches them.
      if (ReadFile(FullPath(include_names[i]), &resolved))
        include_table.push_back(resolved);
      else
        include_table.push_back(include_names[i] + " nicht gefunden");
    }

    // The map is ordered by the names' bytes, so a prefix sorts first.
    list.clear();
    // The map iterates in key order, so list comes out sorted, which Find's binary search needs.
    list.reserve(loading.size());
    for (auto& [name, entry] : loading) list.push_back(std::move(entry));
    loading.clear();
    cursor = 0;
    cursor_valid = !list.empty();
  }

  void StartRequestFile() {
    std::string dir = main_file.empty() ? CurrentDirectory() : DirectoryOf(main_file);
    // Falls back to the current directory when the main file's directory is a system directory or
    // not writable.
    if (IsSystemDirectory(dir) || access(dir.c_str(), W_OK) != 0) dir = CurrentDirectory();
    auto f = std::make_unique<File>(io);
    if (!f->Create(dir + kRequestFileName)) {
      // Without a request file the readers go on, and every ToRequest becomes a no-op.
      Error(kCfgIoError, "I/O-Fehler Nr. " + std::to_string(io.code()));
      return;
    }
    request = std::move(f);
    request_dir = dir;
  }

  void CloseRequestFile() {
    if (request) request->Close();
    request.reset();
  }

  // ---- lookup -------------------------------------------------------------

  std::optional<std::size_t> Find(const std::string& up) {
    std::size_t from = 0;
    // The cursor is a hint. An exact hit returns at once, and a smaller name lets the search start
    // there because list is sorted. When keys are read in alphabetical order, each search
    // therefore covers only the rest of the list.
    if (cursor_valid && cursor < list.size()) {
      if (list[cursor].name == up) return cursor;
      if (list[cursor].name < up) from = cursor;
    }
    auto it = std::lower_bound(list.begin() + static_cast<long>(from), list.end(), up,
                               [](const Entry& e, const std::string& k) { return e.name < k; });
    if (it == list.end() || it->name != up) return std::nullopt;
    cursor = static_cast<std::size_t>(it - list.begin());
    cursor_valid = true;
    return cursor;
  }

  // The common start of every request. Returns the entry when the key is found.
  std::optional<std::size_t> Lookup(std::string_view key_in) {
    // The key is cut to kConfigKeyMax before anything else.
    std::string key(key_in.substr(0, kConfigKeyMax));
    // Drops a line left unfinished by the previous request.
    has_pending = false;
    // Also fires on the first lookup, since previous_module starts empty and module is "vkConfig".
    if (RequestActive() && module != previous_module) ToRequest(kModuleSeparator);
    previous_module = module;
    if (key.empty()) return std::nullopt;
    std::string up = UpCase(key);
    // After Close every request is fatal, because list has been cleared.
    if (closed) {
      FatalError(kCfgAfterClose,
                 "<" + up + "> angefordert - Zugriff nach CloseConfig nicht " + Cp("zulässig."));
      return std::nullopt;
    }
    std::optional<std::size_t> idx = Find(up);
    if (idx) {
      list[*idx].requested = true;
    } else if (!missing_allowed) {
      FatalError(kCfgNotFound, "<" + up + "> wurde angefordert, aber nicht gefunden.");
    }
    if (RequestActive()) {
      // A missing key is written commented out with "; ", in the caller's spelling, so the request
      // file can serve as a template.
      pending = (idx ? "" : "; ") + key + " := ";
      has_pending = true;
    }
    return idx;
  }

  // A value refused when it was loaded (too long): the readers use the default.
  bool Refused(std::size_t idx) const { return list[idx].too_long; }

  // Completes the request line: value, default and the truncation note.
  void Finish(const std::string& value_text, const std::string& default_text,
              const std::string& note = {}) {
    if (!has_pending) return;
    has_pending = false;
    // The resulting line reads "KEY := value; [default]" plus an optional truncation note.
    ToRequest(pending + value_text + "; [" + default_text + "]" + note);
  }

  void TypeError(int code, std::string_view key, const char* type) {
    FatalError(code, "<" + std::string(key.substr(0, kConfigKeyMax)) + ">: Typ " + type +
                         " angefordert.");
  }

  // The default is kept when the key is missing, refused or out of range. The range is checked on
  // the 64-bit value before the cast, so 70000 for a WORD is rejected rather than wrapped.
  template <typename T>
  T ReadNumber(std::string_view key, T def, std::int64_t lo, std::int64_t hi, int code,
               const char* type) {
    std::optional<std::size_t> idx = Lookup(key);
    T result = def;
    if (idx && !Refused(*idx)) {
      std::optional<std::int64_t> n = ParseNumber(list[*idx].value);
      if (!n || *n < lo || *n > hi)
        TypeError(code, key, type);
      else
        result = static_cast<T>(*n);
    }
    Finish(idx ? std::to_string(result) : std::string(), std::to_string(def));
    return result;
  }

  std::string ReadText(std::string_view key, std::size_t max_len, std::string_view def,
                       bool secret) {
    // Registered before Lookup, so MaskedLine already covers errors about this key.
    if (secret) secret_keys.insert(ConfigKey(key));
    std::optional<std::size_t> idx = Lookup(key);
    std::string used(def);
    if (idx && !Refused(*idx)) {
      std::optional<std::string> s = ParseStringValue(list[*idx].value);
      if (!s)
        FatalError(kCfgBadString,
                   "<" + std::string(key.substr(0, kConfigKeyMax)) + ">: Falsches String-Format.");
      else
        used = *s;
    }
    auto show = [secret](std::string_view s) {
      // Secret values appear as '***', or as '' when empty, so the request file shows whether one
      // is set without showing it.
      if (secret) return std::string(s.empty() ? "''" : "'***'");
      return QuoteValue(s);
    };
    // The result is cut to max_len. For example, 300 characters with max_len 255 return 255 and
    // add " (auf 255 Stellen gekürzt)".
    std::string cut = used.substr(0, max_len);
    Finish(idx ? show(cut) : std::string(), show(def), TruncationNote(used.size(), max_len));
    return cut;
  }

  static std::string TruncationNote(std::size_t length, std::size_t max_len) {
    if (length <= max_len) return {};
    return " (auf " + std::to_string(max_len) + Cp(" Stellen gekürzt)");
  }
};

// ---------------------------------------------------------------------------

Config::Config(Console& console, std::string program_path)
    : impl_(std::make_unique<Impl>(console, nullptr, std::move(program_path))) {}

Config::Config(Console& console, Clock& clock, std::string program_path)
    : impl_(std::make_unique<Impl>(console, &clock, std::move(program_path))) {}

Config::~Config() = default;

void Config::Open() {
  // Load alone reads the files without any request file. StartRequests opens one and reads the
  // keys that control verbosity.
  Load();
  StartRequests();
}

void Config::Load() {
  Impl& m = *impl_;
  // Clears all earlier state, so a Config can be loaded again.
  m.loading.clear();
  m.list.clear();
  m.cursor_valid = false;
  m.file_table.clear();
  m.include_names.clear();
  m.named_files.clear();
  m.include_table.clear();
  m.includes_overflow = false;
  m.ok = true;
  m.missing_allowed = true;
  m.verbose = false;
  m.closed = false;
  m.main_file.clear();
  m.CloseRequestFile();
  m.request_dir.clear();
  m.current_file.clear();
  m.current_line.clear();
  m.line_counter = 1;
  m.completed_lines = 0;
  m.module = "vkConfig";
  m.previous_module.clear();

  m.ReadConfigFiles();
}

void Config::StartRequests() {
  Impl& m = *impl_;
  // Read before the request file exists, so its line is missing there. It is read again after the
  // file is open, which writes that line after the file table.
  if (ReadBoolean("ConfigRequestFile", true) && !m.read_only) {
    m.StartRequestFile();
    if (m.RequestActive()) {
      (void)ReadString("ConfigFile", 255, "");  // the key CONFIGFILE, for the template
      for (const std::string& f : m.file_table) m.ToRequest(";*** File " + f);
      for (const std::string& f : m.include_table) m.ToRequest(";*** Include " + f);
      (void)ReadBoolean("ConfigRequestFile", true);
    }
  }
  m.verbose = ReadBoolean("ConfigVerbose", false);
}

std::optional<std::string> Config::Peek(std::string_view key) const {
  // A linear scan. It marks nothing as requested, writes no request line and leaves the cursor
  // alone. It returns nullopt both for a missing key and for a malformed string.
  const std::string up = UpCase(std::string(key.substr(0, kConfigKeyMax)));
  for (const Impl::Entry& e : impl_->list)
    if (e.name == up) return ParseStringValue(e.value);
  return std::nullopt;
}

void Config::SetModule(std::string_view module) { impl_->module = std::string(module); }

std::int16_t Config::ReadInteger(std::string_view key, std::int16_t def) {
  // INTEGER accepts -32767 to 32767.
  return impl_->ReadNumber<std::int16_t>(key, def, -32767, 32767, kCfgNotInteger, "INTEGER");
}

std::uint16_t Config::ReadWord(std::string_view key, std::uint16_t def) {
  return impl_->ReadNumber<std::uint16_t>(key, def, 0, 65535, kCfgNotWord, "WORD");
}

std::int32_t Config::ReadLongInt(std::string_view key, std::int32_t def) {
  return impl_->ReadNumber<std::int32_t>(key, def, INT32_MIN, INT32_MAX, kCfgNotWord, "WORD");
}

bool Config::ReadBoolean(std::string_view key, bool def) {
  Impl& m = *impl_;
  std::optional<std::size_t> idx = m.Lookup(key);
  bool result = def;
  if (idx && !m.Refused(*idx)) {
    std::optional<bool> b = ParseBoolean(m.list[*idx].value);
    if (!b)
      m.TypeError(kCfgNotBoolean, key, "BOOLEAN");
    else
      result = *b;
  }
  auto text = [](bool b) { return std::string(b ? "TRUE" : "FALSE"); };
  m.Finish(idx ? text(result) : std::string(), text(def));
  return result;
}

char Config::ReadChar(std::string_view key, char def) {
  Impl& m = *impl_;
  std::optional<std::size_t> idx = m.Lookup(key);
  char result = def;
  if (idx && !m.Refused(*idx)) {
    std::optional<std::string> s = ParseStringValue(m.list[*idx].value);
    // A CHAR must be a string of exactly one character.
    if (!s || s->size() != 1)
      m.TypeError(kCfgNotChar, key, "CHAR");
    else
      result = (*s)[0];
  }
  m.Finish(idx ? QuoteValue(std::string(1, result)) : std::string(),
           QuoteValue(std::string(1, def)));
  return result;
}

bool Config::Contains(std::string_view key) {
  if (key.empty()) return false;
  // Only tests for presence. The key is neither marked requested nor written to the request file.
  return impl_->Find(UpCase(std::string(key.substr(0, kConfigKeyMax)))).has_value();
}

std::string Config::ReadString(std::string_view key, std::size_t max_len, std::string_view def) {
  return impl_->ReadText(key, max_len, def, false);
}

std::string Config::ReadSecretString(std::string_view key, std::size_t max_len,
                                     std::string_view def) {
  return impl_->ReadText(key, max_len, def, true);
}

bool Config::ReadPath(std::string* dest, std::size_t max_len, std::string_view key,
                      std::string_view def, bool must_exist) {
  Impl& m = *impl_;
  std::optional<std::size_t> idx = m.Lookup(key);
  std::string key_text(key.substr(0, kConfigKeyMax));
  bool usable = true;
  std::string value(def);
  if (idx && m.Refused(*idx)) {
    // A refused value blocks the default too, so no directory is created.
    usable = false;  // said when it was loaded; neither it nor the default is created
  } else if (idx) {
    std::optional<std::string> s = ParseStringValue(m.list[*idx].value);
    if (!s) {
      m.FatalError(kCfgBadString, "<" + key_text + ">: Falsches String-Format.");
      usable = false;
    } else {
      value = *s;
    }
  }
  std::string cwd = CurrentDirectory();
  std::string full;
  // Empty values count as relative, and both '/' and '\' mark an absolute path.
  bool relative = value.empty() || (value[0] != '/' && value[0] != '\\');
  // A relative value with no known current directory leaves full empty, which is then reported as
  // an illegal path.
  if (!(relative && cwd.empty())) {
    full = FullPath(value, cwd);
    // The trailing slash lets callers append file names, and it counts toward max_len.
    if (full.back() != '/') full += '/';
  }
  if (usable) {
    // With must_exist the directory is created through EnsureDirectory, except in read-only mode.
    bool bad = full.empty() || full.size() > max_len || (must_exist && !m.read_only && !EnsureDirectory(full));
    if (bad) {
      m.FatalError(kCfgBadPath, "<" + key_text + ">: Illegaler Pfad.");
      usable = false;
    }
  }
  m.Finish(idx ? QuoteValue(full.substr(0, max_len)) : std::string(), QuoteValue(def),
           Impl::TruncationNote(full.size(), max_len));
  *dest = full;
  return usable;
}

void Config::Section(std::string_view title) {
  Impl& m = *impl_;
  // An empty lookup only writes a module separator if due and drops a pending line.
  m.Lookup({});
  if (!m.RequestActive()) return;
  std::string t(title);
  // The dashes fill the line to a fixed width. Title "Netz" (4) takes 34 characters of
  // kSectionDashes, ";" and 33 dashes, then "Netz-", 39 in all.
  if (t.size() >= 39) t.resize(37);
  m.ToRequest(";");
  m.ToRequest(std::string(kSectionDashes).substr(0, 38 - t.size()) + t + "-");
}

void Config::SetReadOnly(bool read_only) { impl_->read_only = read_only; }

void Config::SetMissingAllowed(bool allowed) { impl_->missing_allowed = allowed; }

void Config::Message(std::string_view text) { impl_->Message(text); }

void Config::Fatal(std::string_view text) {
  impl_->Message(text);
  impl_->ok = false;
}

void Config::Close() {
  Impl& m = *impl_;
  if (m.closed) return;
  for (const Impl::Entry& e : m.list) {
    // Unrequested entries are reported only when verbose or when missing keys are not allowed, and
    // they make the run fatal only in the second case.
    if (e.requested || !(m.verbose || !m.missing_allowed)) continue;
    m.Error(kCfgNotRequested, "Variable " + e.name + " nicht angefordert.");
    if (!m.missing_allowed) m.ok = false;
  }
  m.list.clear();
  m.cursor_valid = false;
  m.closed = true;
  if (!m.ok) {
    m.Error(kCfgFatal, "Fataler Fehler im .CFG-File aufgetreten. Programm bricht ab.");
    m.CloseRequestFile();
    // The request file is closed first so its error lines are written before the program ends.
    ExitProgram(0);
  }
  if (m.verbose) m.Message("Close OK.");
  m.CloseRequestFile();
  m.file_table.clear();
  m.include_names.clear();
  m.include_table.clear();
  // In verbose mode the clock pauses three seconds after the messages.
  if (m.verbose) m.clock->SleepMs(3000);
}

bool Config::ok() const { return impl_->ok; }
bool Config::closed() const { return impl_->closed; }
bool Config::verbose() const { return impl_->verbose; }
std::string Config::request_dir() const { return impl_->request_dir; }
std::string Config::main_file() const { return impl_->main_file; }

std::vector<std::string> Config::FileNames() const {
  const Impl& m = *impl_;
  // Names as given, not resolved, except the main file. When none was found, kConfigFileName
  // stands in for it.
  std::vector<std::string> out{m.main_file.empty() ? std::string(kConfigFileName) : m.main_file};
  out.insert(out.end(), m.named_files.begin(), m.named_files.end());
  out.insert(out.end(), m.include_names.begin(), m.include_names.end());
  return out;
}

}  // namespace tolvara
