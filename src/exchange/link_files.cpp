/*
 * Keeps the per-link exchange files (.dat, .par, .sta) in the exchange directory, named from
 * four-character codes of the own box and the link's box. ExchangeFile wraps a POSIX descriptor
 * with a case-insensitive name lookup, an exclusive non-blocking flock, DOS-style error codes and
 * an optional write-behind buffer that collects appends and writes them at the remembered end of
 * the file. LinkFiles holds one Entry per link slot: AssignLinkFiles must run first to set the
 * names, then OpenExport and OpenStatus open files on demand. OpenExport limits how many export
 * pairs stay open by closing the least-used one. Any failure it cannot handle goes through Fatal,
 * which reports the file and raises the code.
 */
#include "exchange/link_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <strings.h>

#include "config/file_io.h"
#include "platform/fault_point.h"
#include "platform/process.h"
#include "reports/sysop_report.h"
#include "util/coding.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

// The group number is stored either as a two-byte word at offset 35 or as a single byte at offset
// 37 of a NetPar record.
constexpr std::size_t kGroupWordOffset = 35;
constexpr std::size_t kGroupByteOffset = 37;

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Splits a path into directory (with its "/") and file name.
void SplitPath(const std::string& path, std::string* dir, std::string* file) {
  std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) {
    *dir = "./";
    *file = path;
  } else {
    *dir = path.substr(0, cut + 1);
    *file = path.substr(cut + 1);
  }
}

}  // namespace

// A name longer than 4 characters is replaced by the zero-padded box number, so box 7 with name
// "HAMBURG" gives "0007". A shorter name is padded with dashes, so "AB" gives "AB--".
std::string BoxCode4(std::uint8_t box, std::string_view name) {
  if (name.size() > 4) {
    std::string n = "000" + std::to_string(box);
    return n.substr(n.size() - 4);
  }
  return (std::string(name) + "---").substr(0, 4);
}

std::string LinkFileBase(const std::string& net_io_path, std::uint8_t box_a,
                         std::string_view name_a, std::uint8_t box_b, std::string_view name_b) {
  // The result is the path followed by two 4-character codes, for example path + "AB--0007".
  return net_io_path + BoxCode4(box_a, name_a) + BoxCode4(box_b, name_b);
}

std::uint16_t GroupOfNetPar(std::span<std::uint8_t, kNetParSize> record,
                            const std::function<void(std::string_view)>& write) {
  std::uint16_t word = DecodeFixed16(record.data() + kGroupWordOffset);
  // The record is repaired in place. A word of 12 with a zero byte becomes byte 12 and word 0, and
  // 12 is returned. A word of 300 sets the byte to 255, keeps the word, and returns 300.
  if (record[kGroupByteOffset] == 0 && word != 0) {
    if (write) write(" <NetGrpFix:" + std::to_string(word) + "> ");
    // The byte holds what fits; a number above 254 stays in the word behind 255.
    if (word < 255) {
      record[kGroupByteOffset] = static_cast<std::uint8_t>(word);
      EncodeFixed16(record.data() + kGroupWordOffset, 0);
    } else {
      record[kGroupByteOffset] = 255;
    }
  }
  return record[kGroupByteOffset] == 255 ? DecodeFixed16(record.data() + kGroupWordOffset)
                                         : record[kGroupByteOffset];
}

std::string FindFileNoCase(const std::string& dir, std::string_view name) {
  std::string exact = dir + std::string(name);
  struct stat st;
  // The exact name is tried first, so the directory is scanned only when the case differs.
  if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    // The first regular file that matches regardless of case is used; with several case variants,
    // which one that is depends on readdir order.
    if (SameNoCase(e->d_name, name)) {
      std::string candidate = dir + e->d_name;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = candidate;
        break;
      }
    }
  }
  ::closedir(d);
  // An empty result means nothing was found or the directory could not be read.
  return found;
}

// ---------------------------------------------------------------- ExchangeFile

int ExchangeFile::Open(bool create) {
  // Reopening first closes the old descriptor, which flushes its pending bytes and resets the
  // cached size.
  Close();
  std::string dir, file;
  SplitPath(name_, &dir, &file);
  std::string path = FindFileNoCase(dir, file);
  int fd;
  if (path.empty()) {
    if (!create) {
      // Code 2 is what OpenRetry and OpenStatus treat as a missing file.
      last_error_ = 2;
      return last_error_;
    }
    // A new file is created under name_ exactly as given, not under any case variant.
    fd = ::open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    last_error_ = DosErrorOfErrno(errno);
    return last_error_;
  }
  // The lock does not wait: if another holder has it, Open fails and the descriptor is closed
  // again, so no descriptor is left open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    last_error_ = DosErrorOfErrno(errno == EWOULDBLOCK ? EWOULDBLOCK : errno);
    ::close(fd);
    return last_error_;
  }
  fd_ = fd;
  last_error_ = 0;
  return 0;
}

void ExchangeFile::Close() {
  if (fd_ >= 0) {
    Flush();  // a caller that must know flushed before
    ::close(fd_);  // also releases the lock
    fd_ = -1;
  }
  pending_.clear();
  // A size of -1 means unknown, so the next Size call reads it again with fstat.
  size_ = -1;
}

void ExchangeFile::set_write_behind(bool on) {
  if (!on) Flush();
  write_behind_ = on;
}

bool ExchangeFile::Flush() {
  if (pending_.empty()) return true;
  std::vector<std::uint8_t> bytes;
  // Swapping empties pending_ before WriteAt, which itself calls Flush; without the swap this
  // would recurse. size_ already counts the buffered bytes, so with a 100-byte file and 30 bytes
  // buffered, size_ is 130 and the write starts at 100.
  bytes.swap(pending_);
  const std::int64_t size = size_;
  return WriteAt(size - static_cast<std::int64_t>(bytes.size()), bytes);
}

std::int64_t ExchangeFile::Size() const {
  if (fd_ < 0) return -1;
  // The size is cached; appends and writes keep it current.
  if (size_ >= 0) return size_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  size_ = st.st_size;
  return size_;
}

bool ExchangeFile::Append(std::span<const std::uint8_t> bytes) {
  std::int64_t size = Size();
  if (size < 0) {
    last_error_ = 6;  // invalid handle
    return false;
  }
  if (!write_behind_) return WriteAt(size, bytes);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_ = size + static_cast<std::int64_t>(bytes.size());
  // Appends report success while the buffer is below kWriteBehindBytes; once it reaches that size,
  // the result of the flush is returned.
  return pending_.size() < kWriteBehindBytes || Flush();
}

bool ExchangeFile::Append(std::string_view bytes) {
  return Append(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::int64_t ExchangeFile::ReadAt(std::int64_t pos, std::span<std::uint8_t> out) {
  // Pending bytes are flushed first so a read sees them. Near the end of the file the count can be
  // shorter than out.
  if (fd_ < 0 || !Flush()) return -1;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool ExchangeFile::WriteAt(std::int64_t pos, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    last_error_ = 6;
    return false;
  }
  if (!Flush()) return false;  // the gathered bytes land first
  FaultPoint(FileChange::kWrite, name_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      last_error_ = DosErrorOfErrno(errno);
      size_ = -1;  // how much landed is not known
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The size only grows here, and an unknown size stays unknown.
  if (size_ >= 0) size_ = std::max<std::int64_t>(size_, pos + static_cast<std::int64_t>(done));
  return true;
}

// ---------------------------------------------------------------- LinkFiles

LinkFiles::LinkFiles(SysopReport& report, LineSink log, LineSink screen, IoErrorReport io_error)
    : report_(report),
      log_(std::move(log)),
      screen_(std::move(screen)),
      io_error_(std::move(io_error)) {}

// Links are numbered from 1; an out-of-range number raises 201.
LinkFiles::Entry& LinkFiles::Link(int link) {
  if (link < 1 || link > link_count()) RaiseError(201);
  return entries_[link - 1];
}

const LinkFiles::Entry& LinkFiles::Link(int link) const {
  if (link < 1 || link > link_count()) RaiseError(201);
  return entries_[link - 1];
}

const LinkBoxInfo& LinkFiles::link_box(int link) const {
  // Link is called only for its range check.
  Link(link);
  return table_.links[link - 1];
}

std::string LinkFiles::base_name(int link) const {
  const LinkBoxInfo& box = link_box(link);
  return LinkFileBase(net_io_path_, table_.own_box, table_.own_name, box.box, box.name);
}

void LinkFiles::AssignLinkFiles(const LinkTable& table, const std::string& net_io_path) {
  // Every file is closed before the names change, so no file stays open or locked under an old
  // name.
  for (Entry& e : entries_) {
    e.dat.Close();
    e.par.Close();
    e.sta.Close();
    e.export_open = e.status_open = e.export_ready = e.status_ready = false;
    e.use_count = 0;
    e.warn_open = false;
  }
  table_ = table;
  // Links beyond kLinkFileSlots are dropped.
  if (table_.links.size() > kLinkFileSlots) table_.links.resize(kLinkFileSlots);
  net_io_path_ = net_io_path;
  for (int link = 1; link <= link_count(); ++link) {
    Entry& e = entries_[link - 1];
    std::string base = base_name(link);
    e.dat.set_name(base + ".dat");
    e.par.set_name(base + ".par");
    e.sta.set_name(base + ".sta");
    // For a link marked off, every later open is logged with a bell.
    e.warn_open = table_.links[link - 1].link_off;
  }
  open_export_count_ = 0;
}

void LinkFiles::SetHandleCount(std::uint16_t max_files) {
  // For example, 30 allowed handles give (30-20)/2+2 = 7 export pairs, and 60 is capped at 50,
  // giving 17. At 20 or below, the current limit stays.
  if (max_files <= 20) return;
  int count = max_files > 50 ? 50 : max_files;
  max_exports_open_ = (count - 20) / 2 + 2;
  if (screen_) screen_("Max. ExportFiles Open: " + std::to_string(max_exports_open_));
}

void LinkFiles::Fatal(int code, const ExchangeFile& file) {
  if (io_error_) io_error_(code, file.name());
  RaiseError(code);
}

void LinkFiles::FlushOrFatal(ExchangeFile& file) {
  if (!file.Flush()) Fatal(file.last_error() != 0 ? file.last_error() : kIoDiskFull, file);
}

int LinkFiles::OpenRetry(ExchangeFile& file, bool create) {
  int code = file.Open(create);
  // Any failure other than "not found" gets exactly one more try.
  if (code != 0 && code != 2) code = file.Open(create);
  return code;
}

void LinkFiles::OpenExport(int link) {
  Entry& e = Link(link);
  // The warning is logged even when the files are already open.
  if (e.warn_open) log_("Open Export " + std::to_string(link) + "\a");
  if (e.export_open) return;
  if (open_export_count_ >= max_exports_open_) CloseLeastUsedExport();

  // Only the first open in a session creates the files; later opens expect them to exist.
  if (!e.export_ready) {
    int code = OpenRetry(e.dat, /*create=*/true);
    if (code != 0) Fatal(code, e.dat);
    code = OpenRetry(e.par, /*create=*/true);
    if (code != 0) Fatal(code, e.par);
    e.export_ready = true;
  } else {
    int code = e.dat.Open(false);
    if (code != 0 && code != 4) code = e.dat.Open(false);
    if (code == 0) {
      code = e.par.Open(false);
      if (code != 0 && code != 4) code = e.par.Open(false);
      // When .par hits code 4, .dat is closed again so both are retried together after room is
      // made.
      if (code == 4) e.dat.Close();
    }
    if (code == 4) {
      // Too many open files: fewer links keep their files open from now on.
      if (max_exports_open_ > 1) {
        --max_exports_open_;
        log_("MaxExportsOpen reduziert auf " + std::to_string(max_exports_open_) + "\a");
      }
      CloseLeastUsedExport();
      code = e.dat.Open(false);
      if (code != 0) Fatal(code, e.dat);
      code = e.par.Open(false);
      if (code != 0) Fatal(code, e.par);
    } else if (code != 0) {
      // If .dat is open, the failure came from .par.
      Fatal(code, e.dat.is_open() ? e.par : e.dat);
    }
  }
  e.export_open = true;
  ++open_export_count_;
}

void LinkFiles::CloseLeastUsedExport() {
  int best = 0;
  // Only an open export with a count below 32767 can be chosen, and on a tie the lowest link
  // number wins. If none qualifies, nothing is closed.
  std::uint16_t best_count = 32767;
  for (int link = 1; link <= link_count(); ++link) {
    const Entry& e = entries_[link - 1];
    if (e.export_open && e.use_count < best_count) {
      best = link;
      best_count = e.use_count;
    }
  }
  if (best != 0) CloseExport(best);
}

void LinkFiles::CloseExport(int link) {
  Entry& e = Link(link);
  if (!e.export_open) return;
  // Flushing happens here with a fatal check because Close ignores the flush result.
  FlushOrFatal(e.dat);
  FlushOrFatal(e.par);
  e.dat.Close();
  e.par.Close();
  e.export_open = false;
  --open_export_count_;
}

void LinkFiles::SetExportWriteBehind(bool on) {
  for (Entry& e : entries_) {
    for (ExchangeFile* f : {&e.dat, &e.par}) {
      // When write-behind is turned off, the files are flushed with a fatal check before
      // set_write_behind does its own unchecked flush.
      if (!on) FlushOrFatal(*f);
      f->set_write_behind(on);
    }
  }
}

void LinkFiles::FlushExports() {
  for (Entry& e : entries_) {
    if (!e.export_open) continue;
    FlushOrFatal(e.dat);
    FlushOrFatal(e.par);
  }
}

void LinkFiles::OpenStatus(int link) {
  Entry& e = Link(link);
  if (e.warn_open) log_("Open Status " + std::to_string(link) + "\a");
  if (e.status_open) return;
  int code = e.status_ready ? e.sta.Open(false) : OpenRetry(e.sta, /*create=*/true);
  // Erased since (by hand or by another program): made anew like the first time.
  if (code == 2) code = OpenRetry(e.sta, /*create=*/true);
  if (code != 0) Fatal(code, e.sta);
  e.status_ready = true;
  e.status_open = true;
}

void LinkFiles::CloseStatus(int link) {
  Entry& e = Link(link);
  if (!e.status_open) return;
  e.sta.Close();
  e.status_open = false;
}

void LinkFiles::CloseAllLinkFiles() {
  for (int link = 1; link <= link_count(); ++link) {
    // Both calls return at once for files that are not open.
    CloseExport(link);
    CloseStatus(link);
  }
}

void LinkFiles::CountUse(int link) {
  Entry& e = Link(link);
  // The count stops at 0xFFFF instead of wrapping to 0.
  if (e.use_count < 0xFFFF) ++e.use_count;
}

void LinkFiles::EraseLinkFiles(int link, const std::string& packet_name) {
  // The files are closed first, which writes pending bytes and releases the locks before
  // unlinking.
  CloseExport(link);
  CloseStatus(link);
  Entry& e = Link(link);
  FaultPoint(FileChange::kDelete, e.dat.name());
  if (::unlink(e.dat.name().c_str()) != 0) log_("Erase DAT Error");
  FaultPoint(FileChange::kDelete, e.par.name());
  if (::unlink(e.par.name().c_str()) != 0) log_("Erase PAR Error");
  FaultPoint(FileChange::kDelete, e.sta.name());
  ::unlink(e.sta.name().c_str());
  // With the ready flags cleared, the next open creates the files again.
  e.export_ready = false;
  e.status_ready = false;

  std::string dir, file;
  SplitPath(packet_name, &dir, &file);
  // A name without a dot uses the whole name as its stem.
  std::size_t dot = file.rfind('.');
  std::string stem = file.substr(0, dot);
  DIR* d = ::opendir(net_io_path_.empty() ? "." : net_io_path_.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    std::size_t name_dot = name.rfind('.');
    if (name_dot == std::string::npos) continue;
    // Matching regular files with the same stem and any extension are erased from net_io_path_,
    // while the directory part of packet_name is ignored. For packet "in/P123.ARC", "p123.log" is
    // erased but "P123.ARC" is kept.
    if (!SameNoCase(std::string_view(name).substr(0, name_dot), stem)) continue;
    if (SameNoCase(name, file)) continue;  // the packet itself stays
    std::string path = net_io_path_ + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    doomed.push_back(name);
  }
  ::closedir(d);
  // Unlinking happens after closedir, so the directory is not changed while it is being read.
  for (const std::string& name : doomed) {
    FaultPoint(FileChange::kDelete, net_io_path_ + name);
    int code = ::unlink((net_io_path_ + name).c_str()) == 0 ? 0 : DosErrorOfErrno(errno);
    // Each attempt is logged, with 0 on success and the DOS-style code on failure.
    log_("Erase " + name + ": " + std::to_string(code));
  }
}

}  // namespace tolvara
