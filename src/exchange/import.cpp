// Unpacking, opening, reading and finishing received packets; the leftover import.
#include "exchange/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "config/dir_util.h"
#include "msgbase/base_file.h"
#include "exchange/link_files.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fault_point.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

namespace {

bool ValidKind(std::uint8_t kind) {
  return kind == kNetKindPublic || kind == kNetKindStatus || kind == kNetKindPersonal ||
         kind == kNetKindFile;
}

// A text must begin like a header line ("VON", "KOPIERT VON", "WG.") or with an
// empty line.
bool StartsLikeMessage(std::string_view text) {
  if (text.empty()) return false;
  const char c = text[0];
  return c == 'V' || c == 'K' || c == 'W' || c == ' ' || c == '\r';
}

// The name's stem and extension: "HB--AC--.ZIP" -> "HB--AC--", ".ZIP".
void SplitExt(const std::string& name, std::string* stem, std::string* ext) {
  const std::size_t dot = name.rfind('.');
  *stem = dot == std::string::npos ? name : name.substr(0, dot);
  *ext = dot == std::string::npos ? "" : name.substr(dot);
}

constexpr const char* kPacketExts[] = {".par", ".dat", ".sta"};

std::uint64_t StatvfsFree(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::uint64_t MaxUnpackedBytes(std::uint64_t archive_bytes) {
  return PacketImport::kMaxExpansion * archive_bytes + PacketImport::kExpansionFloor;
}

}  // namespace

std::string JunkDump(std::string_view text, std::size_t max_bytes) {
  std::string out;
  const std::size_t n = text.size() < max_bytes ? text.size() : max_bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127)
      out += "<" + std::to_string(c) + ">";
    else
      out += static_cast<char>(c);
  }
  return out;
}

PacketImport::PacketImport(const DeliveryNet& net, const DeliveryServices& services,
                           IoErrors& io, Unpacker unpack, std::string net_io_path)
    : net_(&net),
      s_(services),
      io_(io),
      unpack_(std::move(unpack)),
      net_io_path_(std::move(net_io_path)),
      par_file_(io),
      dat_(io),
      waiting_(io),
      free_space_(StatvfsFree) {}

PacketImport::~PacketImport() { CloseFiles(); }

void PacketImport::UnpackPacket() {
  read_archive_ = false;
  archive_refused_ = false;
  if (unpack_) {
    ProfileSection section(s_, "Entpacken");
    if (UnpackPrivately()) return;
  }
  read_archive_ = true;
}

bool PacketImport::UnpackPrivately() {
  namespace fs = std::filesystem;
  std::string stem, ext;
  SplitExt(BaseNameOf(archive_path_), &stem, &ext);
  const std::string archive = FindEntryNoCase(archive_path_).value_or(archive_path_);
  struct stat st {};
  const bool plain = ::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The directory is judged before anything is written; an archive that is no
  // ZIP (another packer) is left to its unpacker.
  ZipReader zip;
  std::string error;
  if (plain && zip.Open(archive, &error)) {
    const std::string refusal =
        CheckArchiveMembers(zip, stem, static_cast<std::uint64_t>(st.st_size));
    zip.Close();
    if (!refusal.empty()) {
      Refuse(refusal, "nichts verteilt");
      FileArchive("!!!!");
      archive_refused_ = true;
      return true;
    }
  }
  // A run killed while unpacking left its directory: it goes now.
  std::error_code ec;
  for (const DirEntry& old : FindFilesNoCase(net_io_path_, "Entpack-*"))
    if (old.is_directory) fs::remove_all(net_io_path_ + old.name, ec);
  std::string dir_template = net_io_path_ + "Entpack-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    // Nothing is unpacked: the archive stays for the next run.
    s_.report_line(Errno(dir_template));
    return true;
  }
  const std::string dir = dir_template + "/";
  if (!unpack_(archive_path_, dir)) {
    fs::remove_all(dir, ec);
    return false;
  }
  // Only the packet's three files are taken, as plain files: a link, the
  // distribution mark or any other member stays in the private directory and
  // goes with it.
  std::vector<std::pair<std::string, std::string>> taken;  // name, member ext
  std::string refusal;
  std::uint64_t total = 0;
  for (const char* want : kPacketExts) {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
      if (UpCase(e.path().filename().string()) == UpCase(stem + want))
        found.push_back(e.path().filename().string());
    if (found.size() > 1) refusal = BaseNameOf(archive_path_) + ": " + found[1] + Cp(" doppelt, Archiv beschädigt");
    if (found.size() != 1) continue;
    struct stat ms {};
    if (::lstat((dir + found[0]).c_str(), &ms) != 0 || !S_ISREG(ms.st_mode)) {
      s_.report_line(found[0] + ": kein normales File, ignoriert.");
      continue;
    }
    total += static_cast<std::uint64_t>(ms.st_size);
    taken.emplace_back(found[0], want);
  }
  if (refusal.empty() && total > MaxUnpackedBytes(static_cast<std::uint64_t>(st.st_size)))
    refusal = BaseNameOf(archive_path_) + ": entpackt " + std::to_string(total) +
              " Bytes, mehr als " + std::to_string(MaxUnpackedBytes(static_cast<std::uint64_t>(st.st_size))) +
              Cp(" erlaubt");
  if (refusal.empty()) {
    for (const auto& [name, want] : taken) {
      // The packet replaces older files of the same name in any case.
      while (std::optional<std::string> old = FindEntryNoCase(net_io_path_ + stem + want))
        if (::unlink(old->c_str()) != 0) break;
      if (std::rename((dir + name).c_str(), (net_io_path_ + name).c_str()) != 0)
        s_.report_line("Rename " + dir + name + " " + net_io_path_ + name + Cp(" nicht möglich."));
    }
  }
  fs::remove_all(dir, ec);
  if (!refusal.empty()) {
    Refuse(refusal, "nichts verteilt");
    FileArchive("!!!!");
    archive_refused_ = true;
  }
  return true;
}

std::string PacketImport::CheckArchiveMembers(const ZipReader& zip, const std::string& shown,
                                              std::uint64_t archive_bytes) const {
  const std::string name = BaseNameOf(zip.path());
  if (std::optional<std::string> twice = zip.DuplicateName())
    return name + ": " + *twice + Cp(" doppelt, Archiv beschädigt");
  std::uint64_t total = 0;
  for (const char* ext : kPacketExts)
    if (std::optional<ZipMemberInfo> m = zip.Find(shown + ext)) total += m->size;
  const std::uint64_t limit = MaxUnpackedBytes(archive_bytes);
  if (total > limit)
    return name + ": entpackt " + std::to_string(total) + " Bytes, mehr als " +
           std::to_string(limit) + Cp(" erlaubt");
  return "";
}

void PacketImport::Refuse(const std::string& what, const std::string& consequence) {
  refused_ = true;
  std::string line = what + "; " + consequence;
  if (packed_ && !archive_path_.empty())
    line += ", Archiv bleibt als " + BaseNameOf(ArchiveFiledAs("!!!!"));
  s_.report_line(line + ".");
}

bool PacketImport::TakeReportLine() {
  if (report_lines_ < kReportLinesPerPacket) {
    ++report_lines_;
    return true;
  }
  ++suppressed_;
  return false;
}

void PacketImport::ReportSuppressed() {
  if (suppressed_ != 0)
    s_.report_line(BaseNameOf(base_) + ": " + std::to_string(suppressed_) +
                   " weitere Meldungen zu fehlerhaften Records nicht protokolliert.");
  suppressed_ = 0;
  report_lines_ = 0;
}

void PacketImport::NotePeak(std::size_t bytes) { peak_buffer_ = std::max(peak_buffer_, bytes); }

std::string PacketImport::MsgIdShown(std::uint8_t kind, MsgId id) const {
  return std::string(1, static_cast<char>(kind)) + " " + FormattedMsgId(*net_, id.serial, id.box);
}

std::string PacketImport::PlainPacketFile(const std::string& name) {
  std::optional<std::string> found = FindEntryNoCase(name);
  if (!found) return "";
  struct stat st {};
  if (lstat(found->c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return *found;
  // A link or device among unpacked members could reach outside the exchange
  // directory: it is removed (only the link itself) and never read.
  s_.report_line(BaseNameOf(*found) + ": kein normales File, entfernt.");
  if (!S_ISDIR(st.st_mode)) ::unlink(found->c_str());
  return "";
}

std::string PacketImport::PacketBase(std::uint8_t sender) const {
  const DeliveryNet& net = *net_;
  const std::string code =
      BoxCode4(sender, net.Name(sender)) + BoxCode4(net.own_box, net.Name(net.own_box));
  // A box name that would lead out of the exchange directory names no packet.
  // The DOS program kept the path and name in 64 characters; a Linux path is
  // often longer, and cutting it would name no file at all.
  if (code.find('/') != std::string::npos || code.find('\0') != std::string::npos) return "";
  return net_io_path_ + code;
}

bool PacketImport::OpenReceivedPacket(std::uint8_t sender) {
  CloseFiles();
  refused_ = false;
  text_bytes_ = 0;
  report_lines_ = suppressed_ = 0;
  peak_buffer_ = 0;
  if (packed_ && archive_refused_) return false;
  const DeliveryNet& net = *net_;
  const std::string code =
      BoxCode4(sender, net.Name(sender)) + BoxCode4(net.own_box, net.Name(net.own_box));
  base_ = net_io_path_ + code;
  const std::string shown = BaseNameOf(base_);
  if (PacketBase(sender).empty()) {
    s_.report_line(shown + ".PAR nicht da.");
    return false;
  }
  if (packed_ && read_archive_) return OpenArchivePacket(shown);
  par_path_ = PlainPacketFile(base_ + ".par");
  if (par_path_.empty()) {
    s_.report_line(shown + ".PAR nicht da.");
    return false;
  }
  io_.CheckIO(par_file_.OpenChecked(par_path_, File::Access::kRead));
  par_.clear();
  par_pos_ = 0;
  par_eof_ = false;
  par_buffer_at_ = 0;

  // A packet without texts (a .dat lost on the way) is read all the same: each
  // record then fails its text read and is reported, instead of stopping every
  // later run at the same leftover.
  dat_path_ = PlainPacketFile(base_ + ".dat");
  dat_size_ = 0;
  if (dat_path_.empty()) {
    s_.log_line(shown + ".DAT nicht da.");
  } else {
    io_.CheckIO(dat_.OpenChecked(dat_path_, File::Access::kRead) && dat_.Size(&dat_size_));
  }
  sta_path_ = PlainPacketFile(base_ + ".sta");
  window_.clear();
  window_start_ = 0;
  text_ptr_ = "";
  open_ = true;
  return true;
}

bool PacketImport::OpenArchivePacket(const std::string& shown) {
  // The archive itself must be a plain file too (a planted link is removed).
  const std::string archive = PlainPacketFile(archive_path_);
  std::string error;
  if (archive.empty()) {
    s_.report_line(shown + ".PAR nicht da.");
    return false;
  }
  if (!zip_.Open(archive, &error)) {
    // A damaged archive stays where it is, for the sysop and the next run.
    s_.report_line(BaseNameOf(archive) + ": " + error);
    s_.report_line(shown + ".PAR nicht da.");
    return false;
  }
  struct stat st {};
  const std::string refusal =
      ::stat(archive.c_str(), &st) == 0
          ? CheckArchiveMembers(zip_, shown, static_cast<std::uint64_t>(st.st_size))
          : "";
  if (!refusal.empty()) {
    zip_.Close();
    Refuse(refusal, "nichts verteilt");
    FileArchive("!!!!");
    return false;
  }
  // Only the packet's own members are taken; one of them that is no plain file
  // (a link, a directory, a name with a path) is never read.
  std::vector<std::string> refused;
  zip_.Members(&refused);
  for (const std::string& name : refused)
    if (DosPatternMatch(shown + ".*", BaseNameOf(name)))
      s_.report_line(Visible(name) + ": kein normales File, ignoriert.");
  std::optional<ZipMemberInfo> par = zip_.Find(shown + ".par");
  if (par) par_stream_ = zip_.OpenStream(*par, &error);
  if (!par_stream_) {
    if (par) s_.report_line(BaseNameOf(archive) + ": " + error);
    s_.report_line(shown + ".PAR nicht da.");
    zip_.Close();
    return false;
  }
  par_.clear();
  par_pos_ = 0;
  par_eof_ = false;
  par_buffer_at_ = 0;
  dat_size_ = 0;
  if (std::optional<ZipMemberInfo> dat = zip_.Find(shown + ".dat")) {
    dat_stream_ = zip_.OpenStream(*dat, &error);
    if (dat_stream_) dat_size_ = dat->size;
  }
  if (!dat_stream_) s_.log_line(shown + ".DAT nicht da.");
  sta_member_ = zip_.Find(shown + ".sta");
  window_.clear();
  window_start_ = 0;
  text_ptr_ = "";
  open_ = true;
  return true;
}

bool PacketImport::ParRead(std::uint8_t* dst, std::size_t n, std::size_t* got) {
  if (!par_stream_) return par_file_.Read(dst, n, got);
  if (par_stream_->Read(dst, n, got)) return true;
  // A damaged member ends the packet where it could be read; what came before
  // has been checked record by record.
  Refuse(BaseNameOf(zip_.path()) + ": " + BaseNameOf(base_) + ".PAR " + par_stream_->error(),
         "Paket hier beendet");
  *got = 0;
  return true;
}

PacketImport::ReadResult PacketImport::ReadNetRecord(
    NetParRecord* record, std::string_view* text,
    std::array<std::uint8_t, NetParRecord::kSize>* raw) {
  if (!open_ || refused_) return ReadResult::kEnd;
  FillParBuffer();
  if (par_pos_ >= par_.size()) return ReadResult::kEnd;
  const std::size_t left = par_.size() - par_pos_;
  if (left < NetParRecord::kSize) {
    // A .par cut inside a record: the fragment is no record.
    if (TakeReportLine())
      s_.report_line(BaseNameOf(base_) + ".PAR: " + std::to_string(left) +
                     " Bytes am Ende abgeschnitten, ignoriert.");
    par_pos_ = par_.size();
    return ReadResult::kEnd;
  }
  const std::span<const std::uint8_t> bytes(par_.data() + par_pos_, NetParRecord::kSize);
  par_pos_ += NetParRecord::kSize;
  if (raw != nullptr) std::copy(bytes.begin(), bytes.end(), raw->begin());
  NetParRecord::Decode(bytes, record);
  const auto kind = static_cast<std::uint8_t>(record->kind);
  if (!ValidKind(kind)) {
    if (TakeReportLine()) s_.report_line(Cp("Müllparameter ") + MsgIdShown(kind, record->msg_id));
    return ReadResult::kSkip;
  }
  std::uint16_t length = record->text_length;
  if (length > kMaxTextLength) {
    if (TakeReportLine()) s_.log_line(Cp("<Länge ") + std::to_string(length) + " gekappt>");
    length = kMaxTextLength;
  }
  // The text must lie wholly inside .dat.
  const std::uint64_t end = static_cast<std::uint64_t>(record->text_offset) + length;
  bool ok = (dat_.is_open() || dat_stream_ || dat_spill_fd_ >= 0) && end <= dat_size_;
  // Texts that cover the same bytes again would multiply what is entered and
  // passed on: all of a packet's texts together stay within twice .dat.
  if (ok) text_bytes_ += length;
  if (text_bytes_ > 2 * dat_size_ + kTextSlack) {
    Refuse(BaseNameOf(base_) + ".PAR: Texte zusammen mehr als " +
               std::to_string(2 * dat_size_ + kTextSlack) +
               Cp(" Bytes (2 x .DAT + 64 KB), überlappend"),
           "Paket hier beendet");
    return ReadResult::kEnd;
  }
  if (ok && length > 0 && text_wanted_ &&
      !text_wanted_(*record, bytes.first<NetParRecord::kSize>())) {
    // Not inflated: a packet sent twice costs little more than its records.
    record->text_length = length;
    *text = std::string_view();
    return ReadResult::kOk;
  }
  if (ok && length > 0) ok = ReadText(record->text_offset, length);
  if (refused_) return ReadResult::kEnd;
  if (!ok) {
    if (TakeReportLine()) s_.report_line("Lesefehler " + MsgIdShown(kind, record->msg_id));
    return ReadResult::kSkip;
  }
  record->text_length = length;
  *text = std::string_view(text_ptr_, length);
  if (kind != kNetKindFile && !StartsLikeMessage(*text)) {
    if (TakeReportLine()) {
      s_.log_line(Cp("Mülldaten: ") + JunkDump(*text, kJunkDumpBytes));
      s_.sysop_report(Cp("Mülldaten ") + MsgIdShown(kind, record->msg_id));
    }
    return ReadResult::kSkip;
  }
  return ReadResult::kOk;
}

void PacketImport::FillParBuffer() {
  // .par is read in blocks of whole records, so a packet of any size needs
  // little memory.
  if (par_eof_ || par_.size() - par_pos_ >= NetParRecord::kSize) return;
  std::vector<std::uint8_t> rest(par_.begin() + static_cast<std::ptrdiff_t>(par_pos_), par_.end());
  par_.assign(rest.begin(), rest.end());
  par_buffer_at_ += par_pos_;
  par_pos_ = 0;
  const std::size_t have = par_.size();
  par_.resize(have + kParBlockRecords * NetParRecord::kSize);
  std::size_t got = 0;
  io_.CheckIO(ParRead(par_.data() + have, par_.size() - have, &got));
  NotePeak(par_.capacity() + window_.capacity());
  par_.resize(have + got);
  if (got == 0) par_eof_ = true;
}

bool PacketImport::ReadText(std::uint32_t offset, std::uint16_t length) {
  // Texts mostly follow each other in .dat: they are served from a window read
  // in large blocks, so a packet costs a few reads instead of two per record.
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if ((dat_stream_ || dat_spill_fd_ >= 0) &&
      (offset < window_start_ || end > window_start_ + window_.size())) {
    if (!FillWindowFromArchive(offset, end)) {
      window_.clear();
      return false;
    }
  } else if (offset < window_start_ || end > window_start_ + window_.size()) {
    window_.resize(kWindowBytes);
    std::size_t got = 0;
    if (!dat_.Seek(offset) || !dat_.Read(window_.data(), window_.size(), &got)) {
      io_.Clear();
      window_.clear();
      return false;
    }
    window_.resize(got);
    window_start_ = offset;
    if (end > window_start_ + window_.size()) return false;
  }
  NotePeak(par_.capacity() + window_.capacity());
  text_ptr_ = reinterpret_cast<const char*>(window_.data()) + (offset - window_start_);
  return true;
}

bool PacketImport::FillWindowFromArchive(std::uint64_t offset, std::uint64_t end) {
  const std::uint64_t window_end = window_start_ + window_.size();
  if (dat_spill_fd_ < 0 && offset >= window_start_ && offset <= window_end &&
      window_end == dat_stream_->position()) {
    // The usual case, texts one after the other: the window moves on and keeps
    // the part of it that the text starts in.
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(offset - window_start_));
  } else {
    window_.clear();
    // Texts out of order would inflate the member again for each step back: it
    // is inflated once into an unnamed file and read from there.
    if (dat_spill_fd_ < 0 && offset < dat_stream_->position() && !SpillDat()) return false;
    if (dat_spill_fd_ < 0 && !dat_stream_->Seek(offset)) {
      if (!dat_stream_->error().empty()) DatDamaged();
      return false;
    }
  }
  window_start_ = offset;
  const std::size_t have = window_.size();
  const std::size_t want = std::max<std::size_t>(kWindowBytes, static_cast<std::size_t>(end - offset));
  if (have >= want) return true;
  window_.resize(want);
  std::size_t got = 0;
  bool ok = false;
  if (dat_spill_fd_ >= 0) {
    const ssize_t n = ::pread(dat_spill_fd_, window_.data() + have, want - have,
                              static_cast<off_t>(offset + have));
    ok = n >= 0;
    got = ok ? static_cast<std::size_t>(n) : 0;
  } else {
    ok = dat_stream_->Read(window_.data() + have, want - have, &got);
    if (!ok) DatDamaged();
  }
  window_.resize(have + got);
  return ok && end <= window_start_ + window_.size();
}

void PacketImport::DatDamaged() {
  Refuse(BaseNameOf(zip_.path()) + ": " + BaseNameOf(base_) + ".DAT " + dat_stream_->error(),
         "Paket hier beendet");
}

bool PacketImport::SpillDat() {
  // The copy is as large as the member declares (the stream delivers no more),
  // and that is bounded by the archive's size; it must also leave room.
  const std::uint64_t free = free_space_ ? free_space_(net_io_path_) : 0;
  if (free < dat_size_ + kSpillReserve) {
    Refuse(BaseNameOf(base_) + Cp(".DAT: Texte außer der Reihe brauchen eine Kopie von ") +
               std::to_string(dat_size_) + " Bytes, frei sind " + std::to_string(free) +
               " (mindestens 64 MB sollen frei bleiben)",
           "Paket hier beendet");
    return false;
  }
  const int fd = ::open(net_io_path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    Refuse(BaseNameOf(base_) + ".DAT: " + Errno(net_io_path_), "Paket hier beendet");
    return false;
  }
  if (!dat_stream_->Seek(0)) {
    ::close(fd);
    DatDamaged();
    return false;
  }
  std::vector<std::uint8_t> block(kWindowBytes);
  for (;;) {
    std::size_t got = 0;
    // A damaged member is found here once: the packet ends, and no later step
    // back inflates it again.
    if (!dat_stream_->Read(block.data(), block.size(), &got)) {
      DatDamaged();
      break;
    }
    if (got == 0) {
      dat_spill_fd_ = fd;
      dat_stream_.reset();
      return true;
    }
    if (!WriteAllToFd(fd, block.data(), got)) {
      Refuse(BaseNameOf(base_) + ".DAT: " + Errno("Kopie"), "Paket hier beendet");
      break;
    }
  }
  ::close(fd);
  return false;
}

void PacketImport::ForEachStatusRecord(
    const std::function<void(const StatusRecord&)>& apply) {
  if (!open_) return;
  std::unique_ptr<ZipMemberStream> stream;
  File file(io_);
  if (sta_member_) {
    // Checked whole first: a member whose size or CRC is wrong gives no record.
    std::string error;
    stream = zip_.OpenStream(*sta_member_, &error);
    std::vector<std::uint8_t> block(kStaBlockRecords * StatusRecord::kSize);
    std::size_t n = 0;
    while (stream && stream->Read(block.data(), block.size(), &n) && n > 0) {
    }
    if (stream && stream->error().empty()) stream = zip_.OpenStream(*sta_member_, &error);
    if (!stream || !stream->error().empty()) {
      Refuse(BaseNameOf(zip_.path()) + ": " + BaseNameOf(base_) + ".STA " +
                 (stream ? stream->error() : error),
             Cp("Status-Records nicht übernommen"));
      return;
    }
  } else {
    if (sta_path_.empty()) return;
    io_.CheckIO(file.OpenChecked(sta_path_, File::Access::kRead));
  }
  // Read in blocks of whole records; `have` bytes of a cut record are carried.
  std::vector<std::uint8_t> block(kStaBlockRecords * StatusRecord::kSize);
  NotePeak(block.capacity() + window_.capacity() + par_.capacity());
  std::size_t have = 0;
  for (;;) {
    std::size_t got = 0;
    if (stream) {
      if (!stream->Read(block.data() + have, block.size() - have, &got)) {
        Refuse(BaseNameOf(zip_.path()) + ": " + BaseNameOf(base_) + ".STA " + stream->error(),
               Cp("übrige Status-Records nicht übernommen"));
        return;
      }
    } else {
      io_.CheckIO(file.Read(block.data() + have, block.size() - have, &got));
    }
    have += got;
    const std::size_t whole = have / StatusRecord::kSize;
    for (std::size_t i = 0; i < whole; ++i) {
      StatusRecord r;
      StatusRecord::Decode(std::span<const std::uint8_t>(block.data() + i * StatusRecord::kSize,
                                                         StatusRecord::kSize),
                           &r);
      apply(r);
    }
    const std::size_t rest = have - whole * StatusRecord::kSize;
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(whole * StatusRecord::kSize),
              block.begin() + static_cast<std::ptrdiff_t>(have), block.begin());
    have = rest;
    if (got == 0) break;
  }
  if (have != 0 && TakeReportLine())
    s_.report_line(BaseNameOf(base_) + ".STA: " + std::to_string(have) +
                   " Bytes am Ende abgeschnitten, ignoriert.");
}

void PacketImport::CloseFiles() {
  par_file_.Close();
  dat_.Close();
  par_stream_.reset();
  dat_stream_.reset();
  sta_member_.reset();
  if (dat_spill_fd_ >= 0) ::close(dat_spill_fd_);
  dat_spill_fd_ = -1;
  zip_.Close();
  window_.clear();
  window_.shrink_to_fit();
  par_.clear();
  par_.shrink_to_fit();
  par_pos_ = 0;
  open_ = false;
}

bool PacketImport::MarkDistributionBegun() {
  const std::string mark = base_ + ".IMP";
  mark_found_.clear();
  if (std::optional<std::string> found = FindEntryNoCase(mark)) {
    std::string error;
    if (ReadWholeFile(*found, &mark_found_, &error) != 0) mark_found_.clear();
    return true;
  }
  File f(io_);
  io_.CheckIO(f.Create(mark));
  io_.CheckIO(f.Close());
  return false;
}

void PacketImport::WriteProgressMark(
    std::uint64_t done_at, const std::array<std::uint8_t, NetParRecord::kSize>& last_done) {
  // Written in place over the mark's old contents: a run killed before the
  // write leaves the previous position, never an empty mark.
  std::array<std::uint8_t, kProgressMarkSize> bytes{};
  EncodeFixed64(bytes.data(), done_at);
  std::copy(last_done.begin(), last_done.end(), bytes.begin() + 8);
  File f(io_);
  io_.CheckIO(f.OpenAppend(base_ + ".IMP") && f.WriteAt(0, bytes.data(), bytes.size()) &&
              f.Close());
}

std::uint64_t PacketImport::SkipDoneRecords(std::uint8_t sender) {
  if (mark_found_.size() != kProgressMarkSize) return 0;
  const auto* m = reinterpret_cast<const std::uint8_t*>(mark_found_.data());
  const std::uint64_t done_at = DecodeFixed64(m);
  if (done_at < NetParRecord::kSize || done_at % NetParRecord::kSize != 0) return 0;
  // Read up to the record before the mark's position and compare it with the
  // one the mark keeps: a packet received later under the same name differs.
  bool fits = false;
  while (open_) {
    FillParBuffer();
    const std::uint64_t at = next_record_at();
    if (par_.size() - par_pos_ < NetParRecord::kSize) break;
    if (at + NetParRecord::kSize == done_at) {
      fits = std::equal(par_.begin() + static_cast<std::ptrdiff_t>(par_pos_),
                        par_.begin() + static_cast<std::ptrdiff_t>(par_pos_ + NetParRecord::kSize),
                        m + 8);
      par_pos_ += NetParRecord::kSize;
      break;
    }
    par_pos_ += NetParRecord::kSize;
  }
  if (fits) return done_at / NetParRecord::kSize;
  s_.log_line(BaseNameOf(base_) + ".IMP passt nicht zum Paket, es wird ganz verteilt.");
  OpenReceivedPacket(sender);
  return 0;
}

void PacketImport::ClearDistributionMark() {
  mark_found_.clear();
  if (std::optional<std::string> mark = FindEntryNoCase(base_ + ".IMP")) {
    if (!DeleteChecked(io_, *mark)) io_.Report();
    io_.Clear();
  }
}

void PacketImport::FinishReceivedPacket() {
  ReportSuppressed();
  CloseFiles();
  for (const std::string* p : {&par_path_, &dat_path_, &sta_path_}) {
    if (p->empty()) continue;
    if (!DeleteChecked(io_, *p)) io_.Report();
    io_.Clear();
  }
  par_path_.clear();
  dat_path_.clear();
  sta_path_.clear();
  FileArchive(refused_ ? "!!!!" : "$$$$");
}

std::string PacketImport::ArchiveFiledAs(const char* mark) const {
  std::string stem, ext;
  SplitExt(BaseNameOf(archive_path_), &stem, &ext);
  return DirectoryOf(archive_path_) + Left(stem, 4) + mark + ext;
}

void PacketImport::FileArchive(const char* mark) {
  if (!packed_ || archive_path_.empty()) return;
  const std::string target = ArchiveFiledAs(mark);
  const std::string source = FindEntryNoCase(archive_path_).value_or(archive_path_);
  if (std::optional<std::string> old = FindEntryNoCase(target)) {
    FaultPoint(FileChange::kDelete, *old);
    ::unlink(old->c_str());
  }
  FaultPoint(FileChange::kRename, source);
  if (std::rename(source.c_str(), target.c_str()) != 0)
    s_.report_line("Rename " + archive_path_ + " " + target + Cp(" nicht möglich."));
}

void PacketImport::ImportLeftovers(bool import_only, Console& console, Clock& clock,
                                   const Distributor& distribute) {
  const DeliveryNet& net = *net_;
  for (int b = 1; b <= 255; ++b) {
    const DeliveryNet::Box& box = net.boxes[static_cast<std::size_t>(b)];
    if (!(box.is_uplink || box.is_downlink) || box.link_off) continue;
    const auto sender = static_cast<std::uint8_t>(b);
    const std::string code =
        BoxCode4(sender, box.name) + BoxCode4(net.own_box, net.Name(net.own_box));
    if (code.find('/') != std::string::npos) continue;
    for (const DirEntry& e : FindFilesNoCase(net_io_path_, code + ".*")) {
      if (e.is_directory) continue;
      std::string stem, ext;
      SplitExt(e.name, &stem, &ext);
      const std::string up_ext = UpCase(ext);
      if (UpCase(stem) != UpCase(code) || up_ext.size() < 2 ||
          std::string_view(".PAR.ZIP.ARC").find(up_ext) == std::string_view::npos)
        continue;
      // An earlier packet of the list may have taken this file along.
      if (!FindEntryNoCase(net_io_path_ + e.name)) continue;
      if (e.size == 0) {
        s_.report_line("Altes inkomplettes " + e.name + " gefunden.");
        continue;
      }
      packed_ = up_ext != ".PAR";
      s_.log_line("");
      bool import = true;
      if (!import_only) {
        s_.log_kept_line("Altes " + e.name + " gefunden. Importieren?");
        s_.log_kept_line(
            Cp("Wenn Import nicht gewünscht, bitte innerhalb von 5 Sekunden <ESC> tippen"));
        // The question must be on the screen while the operator may answer.
        s_.log_flush();
        // Without a keyboard no key can come: the wait is skipped.
        if (console.HasKeyboard()) {
          while (console.PollKey()) {
          }
          const std::uint32_t start = TickCount(clock);
          std::optional<int> key;
          while (!key && TicksSince(clock, start) * 10000 / 182 < kPromptMs) {
            key = console.PollKey();
            if (!key) clock.SleepMs(50);
          }
          import = !(key && *key == kEsc);
        }
      }
      if (import) {
        archive_path_ = net_io_path_ + e.name;
        s_.report_line("Altes " + e.name + " gefunden. Wird importiert.");
        distribute(sender);
      }
      packed_ = true;
    }
  }
}

}  // namespace tolvara
