// Unpacking, opening, reading and finishing received packets; the leftover import.
#include "exchange/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "config/dir_util.h"
#include "msgbase/base_file.h"
#include "exchange/link_files.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fault_point.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"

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
      dat_(io) {}

PacketImport::~PacketImport() { CloseFiles(); }

void PacketImport::UnpackPacket() {
  read_archive_ = false;
  if (unpack_) {
    ProfileSection section(s_, "Entpacken");
    if (unpack_(archive_path_)) return;
  }
  read_archive_ = true;
}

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

bool PacketImport::OpenReceivedPacket(std::uint8_t sender) {
  CloseFiles();
  const DeliveryNet& net = *net_;
  std::string code = BoxCode4(sender, net.Name(sender)) + BoxCode4(net.own_box, net.Name(net.own_box));
  // The DOS program kept the path and name in 64 characters; a Linux path is
  // often longer, and cutting it would name no file at all.
  base_ = net_io_path_ + code;
  const std::string shown = BaseNameOf(base_);
  // A box name that would lead out of the exchange directory names no packet.
  if (code.find('/') != std::string::npos || code.find('\0') != std::string::npos) {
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
  last_record_at_ = 0;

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
  s_.report_line(BaseNameOf(zip_.path()) + ": " + par_stream_->error());
  *got = 0;
  return true;
}

PacketImport::ReadResult PacketImport::ReadNetRecord(
    NetParRecord* record, std::string_view* text,
    std::array<std::uint8_t, NetParRecord::kSize>* raw) {
  if (!open_) return ReadResult::kEnd;
  FillParBuffer();
  if (par_pos_ >= par_.size()) return ReadResult::kEnd;
  const std::size_t left = par_.size() - par_pos_;
  if (left < NetParRecord::kSize) {
    // A .par cut inside a record: the fragment is no record.
    s_.report_line(BaseNameOf(base_) + ".PAR: " + std::to_string(left) +
                   " Bytes am Ende abgeschnitten, ignoriert.");
    par_pos_ = par_.size();
    return ReadResult::kEnd;
  }
  const std::span<const std::uint8_t> bytes(par_.data() + par_pos_, NetParRecord::kSize);
  last_record_at_ = par_buffer_at_ + par_pos_;
  par_pos_ += NetParRecord::kSize;
  if (raw != nullptr) std::copy(bytes.begin(), bytes.end(), raw->begin());
  NetParRecord::Decode(bytes, record);
  const auto kind = static_cast<std::uint8_t>(record->kind);
  if (!ValidKind(kind)) {
    s_.report_line(Cp("Müllparameter ") + MsgIdShown(kind, record->msg_id));
    return ReadResult::kSkip;
  }
  std::uint16_t length = record->text_length;
  if (length > kMaxTextLength) {
    s_.log_line(Cp("<Länge ") + std::to_string(length) + " gekappt>");
    length = kMaxTextLength;
  }
  // The text must lie wholly inside .dat.
  const std::uint64_t end = static_cast<std::uint64_t>(record->text_offset) + length;
  bool ok = (dat_.is_open() || dat_stream_ || dat_spill_fd_ >= 0) && end <= dat_size_;
  if (ok && length > 0) ok = ReadText(record->text_offset, length);
  if (!ok) {
    s_.report_line("Lesefehler " + MsgIdShown(kind, record->msg_id));
    return ReadResult::kSkip;
  }
  record->text_length = length;
  *text = std::string_view(text_ptr_, length);
  if (kind != kNetKindFile && !StartsLikeMessage(*text)) {
    s_.log_line(Cp("Mülldaten: ") + JunkDump(*text, kJunkDumpBytes));
    s_.sysop_report(Cp("Mülldaten ") + MsgIdShown(kind, record->msg_id));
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
    if (dat_spill_fd_ < 0 && !dat_stream_->Seek(offset)) return false;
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
  }
  window_.resize(have + got);
  return ok && end <= window_start_ + window_.size();
}

bool PacketImport::SpillDat() {
  const int fd = ::open(net_io_path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || !dat_stream_->Seek(0)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> block(kWindowBytes);
  for (;;) {
    std::size_t got = 0;
    if (!dat_stream_->Read(block.data(), block.size(), &got)) break;
    if (got == 0) {
      dat_spill_fd_ = fd;
      dat_stream_.reset();
      return true;
    }
    if (::write(fd, block.data(), got) != static_cast<ssize_t>(got)) break;
  }
  ::close(fd);
  return false;
}

std::vector<StatusRecord> PacketImport::ReadStatusRecords() {
  std::vector<StatusRecord> out;
  if (!open_) return out;
  std::vector<std::uint8_t> bytes;
  std::size_t got = 0;
  if (sta_member_) {
    std::string error;
    std::unique_ptr<ZipMemberStream> sta = zip_.OpenStream(*sta_member_, &error);
    std::vector<std::uint8_t> block(64 * 1024);
    std::size_t n = 0;
    while (sta && sta->Read(block.data(), block.size(), &n) && n > 0)
      bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (!sta || !sta->error().empty())
      s_.report_line(BaseNameOf(zip_.path()) + ": " + (sta ? sta->error() : error));
    got = bytes.size();
  } else {
    if (sta_path_.empty()) return out;
    File sta(io_);
    std::uint64_t size = 0;
    io_.CheckIO(sta.OpenChecked(sta_path_, File::Access::kRead) && sta.Size(&size));
    bytes.resize(static_cast<std::size_t>(size));
    io_.CheckIO(sta.Read(bytes.data(), bytes.size(), &got));
  }
  const std::size_t whole = got / StatusRecord::kSize;
  for (std::size_t i = 0; i < whole; ++i) {
    StatusRecord r;
    StatusRecord::Decode(std::span<const std::uint8_t>(bytes.data() + i * StatusRecord::kSize,
                                                       StatusRecord::kSize),
                         &r);
    out.push_back(r);
  }
  if (got % StatusRecord::kSize != 0)
    s_.report_line(BaseNameOf(base_) + ".STA: " + std::to_string(got % StatusRecord::kSize) +
                   " Bytes am Ende abgeschnitten, ignoriert.");
  return out;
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
  if (FindEntryNoCase(mark)) return true;
  File f(io_);
  io_.CheckIO(f.Create(mark));
  io_.CheckIO(f.Close());
  return false;
}

void PacketImport::ClearDistributionMark() {
  if (std::optional<std::string> mark = FindEntryNoCase(base_ + ".IMP")) {
    if (!DeleteChecked(io_, *mark)) io_.Report();
    io_.Clear();
  }
}

void PacketImport::FinishReceivedPacket() {
  CloseFiles();
  for (const std::string* p : {&par_path_, &dat_path_, &sta_path_}) {
    if (p->empty()) continue;
    if (!DeleteChecked(io_, *p)) io_.Report();
    io_.Clear();
  }
  par_path_.clear();
  dat_path_.clear();
  sta_path_.clear();
  FileArchive();
}

void PacketImport::KeepRestOfPacket() {
  const std::uint64_t from = last_record_at_;
  CloseFiles();
  if (!par_path_.empty()) {
    std::string data;
    std::string error;
    int rc = ReadWholeFile(par_path_, &data, &error);
    if (rc == 0) {
      // Written aside and renamed, so that a failure leaves the whole packet.
      const std::string rest = from < data.size() ? data.substr(from) : std::string();
      const std::string temp = par_path_ + ".$$$";
      rc = WriteWholeFile(temp, rest.data(), rest.size(), &error);
      if (rc == 0 && std::rename(temp.c_str(), par_path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        error = "Rename " + temp + " " + par_path_ + Cp(" nicht möglich.");
        rc = 1;
      }
    }
    // Not cut: the next run reads the packet from its start, and what was
    // entered already is found by the duplicate check.
    if (rc != 0) s_.report_line(error);
  }
  par_path_.clear();
  dat_path_.clear();
  sta_path_.clear();
  FileArchive();
}

void PacketImport::FileArchive() {
  if (!packed_ || archive_path_.empty()) return;
  const std::string dir = DirectoryOf(archive_path_);
  std::string stem, ext;
  SplitExt(BaseNameOf(archive_path_), &stem, &ext);
  const std::string target = dir + Left(stem, 4) + "$$$$" + ext;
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
