// The per-link exchange files: for every link (direct neighbour) three files in
// the exchange directory collect what is to be sent to it: message texts (.dat),
// 48-byte message records (.par) and 16-byte status records (.sta). This module
// names them, opens and closes them (at most MaxExportsOpen links keep their
// export files open at once, the least used is closed first), and deletes them
// after they were sent.
//
// Names: LinkFileBase(own box, link box) + ".dat" / ".par" / ".sta", for example
// "AC--HB--.par"; BoxCode4 gives the four-character code of a box.
//
// Contract for callers (export, distribution, routing):
//   files.OpenExport(link);  files.dat(link).Append(text);  files.par(link).Append(rec);
//   files.CountUse(link);    files.CloseAllLinkFiles();   // at the end of the step
// A file that cannot be opened ends the program (I/O error report, then the
// error code). Texts are CP437.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

class Config;
class SysopReport;

inline constexpr int kLinkFileSlots = 12;  // links 1..12
inline constexpr std::size_t kNetParSize = 48;
inline constexpr std::size_t kStatusRecordSize = 16;

// BoxCode4: the box's name cut or filled with "-" to 4 characters; a name longer
// than 4 characters gives the box number, "0007" or "0123".
std::string BoxCode4(std::uint8_t box, std::string_view name);

// LinkFileBase(a, b) = net_io_path + BoxCode4(a) + BoxCode4(b).
std::string LinkFileBase(const std::string& net_io_path, std::uint8_t box_a,
                         std::string_view name_a, std::uint8_t box_b, std::string_view name_b);

// The group of a 48-byte packet record: the byte at 37, or the word at 35 when the
// byte is 255. A record of an older sender with the byte 0 and a word is mended
// first (the word moved into the byte), and " <NetGrpFix:" + word + "> " goes to
// `write` (the log, without a line end).
std::uint16_t GroupOfNetPar(std::span<std::uint8_t, kNetParSize> record,
                            const std::function<void(std::string_view)>& write);

// The path of an existing file `name` in `dir` (ending in "/"), found without
// regard to case; "" when there is none.
std::string FindFileNoCase(const std::string& dir, std::string_view name);

// One exchange file: a descriptor with the lock the mailbox program's tools
// honour (exclusive while open, since every exchange file is opened for writing).
class ExchangeFile {
 public:
  ExchangeFile() = default;
  ~ExchangeFile() { Close(); }
  ExchangeFile(const ExchangeFile&) = delete;
  ExchangeFile& operator=(const ExchangeFile&) = delete;

  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

  // Opens the existing file (its name matched without regard to case), or creates
  // it when `create` and it is missing. Returns 0 or the DOS-style error code
  // (2 not found, 4 too many open files, 162 locked by another program, ...).
  int Open(bool create);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // Size in bytes (-1 when not open), appended bytes not yet written included.
  // Asked of the system once per opening and then followed through the writes:
  // the lock held keeps everyone else out.
  std::int64_t Size() const;
  // Appends the bytes; false on a write error (errno-based code in last_error()).
  bool Append(std::span<const std::uint8_t> bytes);
  bool Append(std::string_view bytes);
  // Reads up to out.size() bytes at `pos`; the count read, -1 on error.
  std::int64_t ReadAt(std::int64_t pos, std::span<std::uint8_t> out);
  // Overwrites bytes at `pos`.
  bool WriteAt(std::int64_t pos, std::span<const std::uint8_t> bytes);
  int last_error() const { return last_error_; }

  // Write-behind: appends are gathered and written in large pieces (when enough
  // came together, before any other read or write, at Flush and Close). Only
  // for a caller that can lose what is gathered when the program is killed.
  void set_write_behind(bool on);
  // Writes what was gathered; false on a write error.
  bool Flush();

 private:
  static constexpr std::size_t kWriteBehindBytes = 256 * 1024;

  std::string name_;
  int fd_ = -1;
  int last_error_ = 0;
  mutable std::int64_t size_ = -1;  // -1: not known
  bool write_behind_ = false;
  std::vector<std::uint8_t> pending_;  // the last pending_.size() bytes of size_
};

// A link as the box table describes it.
struct LinkBoxInfo {
  std::uint8_t box = 0;
  std::string name;
  bool link_off = false;
};

struct LinkTable {
  std::uint8_t own_box = 0;
  std::string own_name;
  std::vector<LinkBoxInfo> links;  // links[0] is link 1
};

// The link table of a loaded network definition (netdef/net_definition.h).
template <typename Net>
LinkTable LinkTableOf(const Net& net) {
  LinkTable t;
  t.own_box = net.OwnBox();
  t.own_name = net.BoxName(t.own_box);
  for (int i = 1; i <= net.LinkCount() && i <= kLinkFileSlots; ++i) {
    LinkBoxInfo info;
    info.box = net.LinkBox(i);
    info.name = net.BoxName(info.box);
    info.link_off = info.box != 0 && net.BoxTable(info.box).link_off;
    t.links.push_back(std::move(info));
  }
  return t;
}

// The MaxFiles setting (0 when missing), for SetHandleCount. Inline so only
// programs that read settings need the configuration library.
template <typename ConfigT = Config>
std::uint16_t ReadMaxFiles(ConfigT& config) {
  return config.ReadWord("MaxFiles", 0);
}

class LinkFiles {
 public:
  using LineSink = std::function<void(std::string_view)>;
  // Writes the I/O error line for a failed file operation (code, file name).
  using IoErrorReport = std::function<void(int code, const std::string& file)>;

  // `log` writes one log line, `screen` one line to the console only.
  LinkFiles(SysopReport& report, LineSink log, LineSink screen, IoErrorReport io_error);

  // AssignLinkFiles: clears the table and names the three files of every link.
  void AssignLinkFiles(const LinkTable& table, const std::string& net_io_path);

  // SetHandleCount: `max_files` is the MaxFiles setting (0 when missing). Above 20
  // (at most 50) it sets MaxExportsOpen to (MaxFiles - 20) / 2 + 2 and shows
  // "Max. ExportFiles Open: " + the value. This system has no small handle table
  // to enlarge, so nothing else happens.
  void SetHandleCount(std::uint16_t max_files);

  void OpenExport(int link);
  // Writes what the link's export files gathered (write-behind), then closes them.
  void CloseExport(int link);
  // Messages appended to the export files are gathered and written in large
  // pieces (true) or written at once (false, the default; what was gathered is
  // written first).
  void SetExportWriteBehind(bool on);
  // Writes what the open export files gathered so far (write-behind stays as
  // it is): the end of a batch of the distribution.
  void FlushExports();
  void OpenStatus(int link);
  void CloseStatus(int link);
  void CloseAllLinkFiles();

  // After a successful transfer: deletes the link's .dat, .par and .sta and every
  // other file named like `packet_name` (with any extension) except the packet.
  void EraseLinkFiles(int link, const std::string& packet_name);

  ExchangeFile& dat(int link) { return Link(link).dat; }
  ExchangeFile& par(int link) { return Link(link).par; }
  ExchangeFile& sta(int link) { return Link(link).sta; }
  // A message was written to the link's export files.
  void CountUse(int link);
  std::uint16_t use_count(int link) const { return Link(link).use_count; }
  bool export_open(int link) const { return Link(link).export_open; }
  bool status_open(int link) const { return Link(link).status_open; }

  int link_count() const { return static_cast<int>(table_.links.size()); }
  const LinkTable& table() const { return table_; }
  const LinkBoxInfo& link_box(int link) const;
  // LinkFileBase(own box, link box).
  std::string base_name(int link) const;
  const std::string& net_io_path() const { return net_io_path_; }

  int max_exports_open() const { return max_exports_open_; }
  int open_export_count() const { return open_export_count_; }

 private:
  struct Entry {
    ExchangeFile dat, par, sta;
    bool export_open = false;
    bool status_open = false;
    bool export_ready = false;
    bool status_ready = false;
    std::uint16_t use_count = 0;
    bool warn_open = false;
  };

  Entry& Link(int link);
  const Entry& Link(int link) const;
  void CloseLeastUsedExport();
  // Opens `file` (creating it when `create`), retrying once on an error other
  // than "not found"; returns the code of the last attempt.
  int OpenRetry(ExchangeFile& file, bool create);
  [[noreturn]] void Fatal(int code, const ExchangeFile& file);
  // Writes what the file gathered; fatal on a write error.
  void FlushOrFatal(ExchangeFile& file);

  SysopReport& report_;
  LineSink log_;
  LineSink screen_;
  IoErrorReport io_error_;
  LinkTable table_;
  std::string net_io_path_;
  std::array<Entry, kLinkFileSlots> entries_;
  int open_export_count_ = 0;
  int max_exports_open_ = 2;
};

}  // namespace tolvara
