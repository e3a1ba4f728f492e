// File records received for this box: NET-GRP.DAT, TL-TIM.DAT, BOX-GRP.DAT and
// configuration files.
#include "routing/received_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "config/config.h"
#include "config/dir_util.h"
#include "config/file_io.h"
#include "exchange/packet_records.h"
#include "log/statistics.h"
#include "log/statistics_records.h"
#include "netdef/net_definition.h"
#include "netdef/net_grp_file.h"
#include "routing/deliver_services.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

namespace {

constexpr const char* kNetGrpFile = "NET-GRP.DAT";
constexpr const char* kNetGrpName = "NETGRP";
constexpr const char* kNotEntered = "NICHT eingetragen ";
// One less than the subject field, so a name fits within the record's subject.
constexpr std::size_t kFileNameMax = NetParRecord::kSubjectField - 1;

// Names that DOS opens as devices; a peer has no business naming them.
constexpr std::array<const char*, 24> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1", "COM2", "COM3",
    "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8", "LPT9", "CONIN$"};

// The name's base name (before the first ".") and its extension (from the last
// ".", dot included; "" when there is none).
struct NameParts {
  std::string base;
  std::string ext;
};

// Files the program runs or reads as its settings, whatever a box configures;
// the configured ones are added by the program (set_protected_names).
// The statistics, logs and reports the program appends to are among them: a
// planted TL-MSG.DAT would be read and written on as the box's own.
constexpr std::array<const char*, 20> kProtectedNames = {
    "ZMODEM.BAT",   "tolvara.cfg",  "NET-ALL.DAT", "NET-GRP.DAT",   "BOX-GRP.DAT",
    "TL-ALIAS.DAT", "VUSKVAR.DAT",  "MGRUPPEN.DAT", "DSZ.LOG",      "zmodem.ok",
    "dsz.out",      "TL-MSG.DAT",   "TL-GRU.DAT",  "TL-TIM.DAT",    "TL-IN.LOG",
    "TL-OUT.LOG",   "MODEM.LOG",    "Tolvara.Log", "ExecHeap.Swp",  "Core.Dmp"};

// The log of an earlier day: "tlLog." and a two-letter day name.
bool IsDayLogName(std::string_view upper) {
  // Any eight-character upper-case name that starts with "TLLOG." matches, whatever its last two
  // characters are.
  return upper.size() == 8 && upper.substr(0, 6) == "TLLOG.";
}

// Extensions of programs and scripts: never written, whatever the name.
constexpr std::array<const char*, 5> kProgramExtensions = {".BAT", ".CMD", ".COM", ".EXE", ".SH"};

NameParts SplitName(std::string_view name) {
  NameParts p;
  // The extension is taken from the last dot and the base ends at the first dot. For example,
  // "A.B.EXP" gives base "A" and extension ".EXP". A name without a dot gives an empty extension
  // and the whole name as base.
  const std::size_t dot = name.rfind('.');
  p.ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
  p.base = std::string(name.substr(0, name.find('.')));
  return p;
}

std::string Pad3(int n) { return PadLeft(std::to_string(n), 3); }

}  // namespace

ReceivedFiles::ReceivedFiles(const NetDefinition& net, IoErrors& io, Statistics& stats,
                             const DeliveryServices& services)
    : net_(net), io_(io), stats_(stats), s_(services) {}

void ReceivedFiles::ReadSettings(Config& config) {
  ReceivedFileLimits l;
  l.max_files = config.ReadWord("FilesProPaket", static_cast<std::uint16_t>(l.max_files));
  const std::int32_t kb =
      config.ReadLongInt("FilesKBProPaket", static_cast<std::int32_t>(l.max_bytes / 1024));
  // A negative KB value is clamped to 0, which then admits only empty files.
  l.max_bytes = std::uint64_t{1024} * static_cast<std::uint64_t>(std::max<std::int32_t>(kb, 0));
  limits_ = l;
}

// Clearing the listings makes each packet read its directories afresh, and the per-packet counts
// and the one-time limit report start over.
void ReceivedFiles::BeginPacket() {
  listings_.clear();
  packet_files_ = 0;
  packet_bytes_ = 0;
  limit_reported_ = false;
}

ReceivedFiles::Listing& ReceivedFiles::ListingOf(const std::string& dir) {
  // A directory is listed at most once per packet. An empty dir means the current directory, and a
  // directory that cannot be opened is cached as an empty listing.
  auto [it, fresh] = listings_.try_emplace(dir);
  if (!fresh) return it->second;
  Listing& l = it->second;
  if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* e = readdir(d)) Listed(dir, e->d_name);
    closedir(d);
  }
  return l;
}

void ReceivedFiles::Listed(const std::string& dir, const std::string& name) {
  Listing& l = listings_[dir];
  auto [it, fresh] = l.upper.try_emplace(UpCase(name), name);
  // When names differ only in case, the lexicographically smallest one is kept, so a lookup always
  // yields the same file.
  if (!fresh && name < it->second) it->second = name;
}

std::optional<std::string> ReceivedFiles::FindNoCase(const std::string& dir,
                                                     const std::string& name) {
  struct stat st {};
  // The exact name is tried first, with lstat, so a link is found as itself. Only then is the
  // case-blind listing used. dir is prefixed as it stands, so it must be empty or end in a
  // separator.
  if (lstat((dir + name).c_str(), &st) == 0) return dir + name;
  const Listing& l = ListingOf(dir);
  const auto it = l.upper.find(UpCase(name));
  if (it == l.upper.end()) return std::nullopt;
  return dir + it->second;
}

bool ReceivedFiles::WithinLimits(std::string_view file_name, std::uint64_t bytes) {
  // Both limits must hold, and only an admitted file is counted. For example, with 1024 KB allowed
  // and 1000 KB used, a 30 KB file would make 1030 KB and is refused.
  if (packet_files_ < limits_.max_files && packet_bytes_ + bytes <= limits_.max_bytes) {
    ++packet_files_;
    packet_bytes_ += bytes;
    return true;
  }
  s_.log_write(std::string(kNotEntered) + "<Limit> ");
  // Only the first refusal in a packet reaches the report; later ones are just logged.
  if (!limit_reported_) {
    limit_reported_ = true;
    s_.report_line("Empfangene Datei " + Visible(file_name) + " und weitere NICHT eingetragen: " +
                   Cp("mehr als ") + std::to_string(limits_.max_files) + " Files oder " +
                   std::to_string(limits_.max_bytes / 1024) + " KB in einem Paket");
  }
  return false;
}

bool ReceivedFiles::IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kFileNameMax) return false;
  // These checks reject names that could leave the directory or that the file system treats
  // specially: a leading dot, "..", control characters, path and wildcard characters, and a
  // trailing dot or space.
  if (name.front() == '.') return false;  // hidden, "." and ".."
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // The device check compares the trimmed base before the first dot, so "con.txt" and "COM1.DAT"
  // are both refused.
  const std::string base = UpCase(Trim(SplitName(name).base));
  return std::none_of(kDeviceNames.begin(), kDeviceNames.end(),
                      [&](const char* d) { return base == d; });
}

bool ReceivedFiles::IsProtectedName(std::string_view name, const std::vector<std::string>& extra) {
  const std::string upper = UpCase(Trim(name));
  const std::string ext = UpCase(SplitName(upper).ext);
  // Program extensions are refused first, whatever the base name is.
  if (std::any_of(kProgramExtensions.begin(), kProgramExtensions.end(),
                  [&](const char* e) { return ext == e; }))
    return true;
  if (std::any_of(kProtectedNames.begin(), kProtectedNames.end(),
                  [&](const char* n) { return upper == UpCase(n); }) ||
      IsDayLogName(upper))
    return true;
  // Configured entries may be full paths; only their last component, after '/' or '\', is
  // compared.
  return std::any_of(extra.begin(), extra.end(), [&](const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return !last.empty() && upper == UpCase(Trim(last));
  });
}

void ReceivedFiles::ReceiveFile(const NetParRecord& record, std::string_view text) {
  const std::string& name = record.subject;
  if (!IsPlainFileName(name)) {
    s_.log_write(std::string(kNotEntered) + Cp("<unzulässiger Dateiname> "));
    return;
  }
  const NameParts parts = SplitName(name);
  const std::string upper = UpCase(name);
  const std::string ext = UpCase(parts.ext);
  // The order of these checks decides the handler. A NETGRP base takes precedence over the
  // night-statistics name and the ".GRP" extension.
  if (UpCase(parts.base) == kNetGrpName) {
    const std::size_t dot = name.find('.');
    // This passes everything from the first dot, whereas parts.ext starts at the last dot.
    // "NETGRP.1.2" thus gives ".1.2", which fails the digit check.
    ReceiveNetGrp(name, dot == std::string::npos ? "" : std::string_view(name).substr(dot), text);
  } else if (upper == kNightStatsFile) {
    ReceiveNightRecord(text);
  } else if (ext == ".GRP") {
    // The box name is the file name without its last extension; for example, "HB.GRP" gives "HB".
    ReceiveBoxGrp(std::string_view(name).substr(0, name.size() - parts.ext.size()), text);
  } else {
    ReceiveOtherFile(name, ext, text);
  }
}

void ReceivedFiles::ReceiveNetGrp(std::string_view name, std::string_view ext,
                                  std::string_view text) {
  const std::string number = ext.empty() ? std::string() : std::string(ext.substr(1));
  // The length and digit checks come before stoi, so the conversion cannot overflow or throw on
  // these inputs.
  if (number.empty() || number.size() > 3 || !AllDigits(number) ||
      std::stoi(number) >= net_grp::kRecordCount) {
    // The record cannot name a group; nothing is stored.
    s_.log_write(std::string(kNotEntered) + "<" + Visible(name) + "> ");
    return;
  }
  const int n = std::stoi(number);
  // Only the first kRecordSize bytes are used; a longer text is ignored past that point.
  if (text.size() < net_grp::kRecordSize) {
    s_.log_write(std::string(kNotEntered) + "<" + Visible(name) + " zu kurz> ");
    return;
  }
  NetGrpBytes fresh{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), fresh.size(), fresh.begin());
  const NetGrpRecord now = DecodeNetGrpRecord(fresh);
  s_.log_write("NET-GRP.DAT: Update " + Pad3(n) + " " + Visible(now.name) + " ");

  // Read the old record n (zeros past the end of the file), then write the new one.
  const std::string path = net_.tolvara_path() + kNetGrpFile;
  File f(io_);
  // An existing file is opened under whatever case it has on disk. A new one is created and added
  // to the listing, so a later record in the same packet finds it.
  if (const std::optional<std::string> found = FindNoCase(net_.tolvara_path(), kNetGrpFile)) {
    io_.CheckIO(f.OpenChecked(*found, File::Access::kReadWrite));
  } else {
    io_.CheckIO(f.CreateExact(path));
    Listed(net_.tolvara_path(), kNetGrpFile);
  }
  NetGrpBytes old_bytes{};
  std::uint64_t size = 0;
  io_.CheckIO(f.Size(&size));
  // Record n starts at n * kRecordSize. The old record is read only when the file already holds it
  // completely; otherwise old_bytes stay zero.
  const std::uint64_t at = static_cast<std::uint64_t>(n) * net_grp::kRecordSize;
  if (size >= at + net_grp::kRecordSize) {
    io_.CheckIO(f.Seek(at));
    io_.CheckIO(f.ReadExact(old_bytes.data(), old_bytes.size()));
  }
  io_.CheckIO(f.Seek(at));
  io_.CheckIO(f.Write(fresh.data(), fresh.size()));
  io_.CheckIO(f.Close());
  const NetGrpRecord before = DecodeNetGrpRecord(old_bytes);

  const std::uint8_t own = net_.OwnBox();
  // The file is updated in any case, but the report only covers groups that include this box.
  if (!now.boxes.Contains(own)) return;
  std::vector<std::string> notes;
  // An old record without a name is reported as new, together with its text.
  if (before.name.empty()) {
    notes.push_back("(NEU)");
    notes.push_back(now.text);
  } else {
    if (now.name != before.name) notes.push_back(Cp("Name geändert"));
    if (now.text != before.text) notes.push_back(now.text);
    if (now.text2 != before.text2) notes.push_back(now.text2);
    if (!before.boxes.Contains(own)) notes.push_back("Jetzt auch hier konfigurierbar");
  }
  // If no field changed, nothing is reported.
  if (notes.empty()) return;
  s_.log_line("");
  s_.report_line(Pad3(n) + " " + Visible(now.name) + ":");
  for (const std::string& note : notes) s_.report_line("    " + Visible(note));
  s_.log_write("Update " + Pad3(n) + " " + Visible(now.name));
}

void ReceivedFiles::ReceiveNightRecord(std::string_view text) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  if (text.size() < kSize) {
    s_.log_write(std::string(kNotEntered) + "<" + kNightStatsFile + " zu kurz> ");
    return;
  }
  // Byte 0 names the sending box and bytes 2 onward hold the day. Only the first kSize bytes are
  // appended to the statistics.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  s_.log_write(net_.BoxName(bytes[0]) + " " + DateTextOfDay(DecodeFixed16(bytes + 2)));
  stats_.AppendReceivedNightRecord(std::span<const std::uint8_t>(bytes, kSize));
}

void ReceivedFiles::ReceiveBoxGrp(std::string_view box_name, std::string_view text) {
  const std::uint8_t box = net_.FindBox(box_name);
  // An unknown box name or a short text means nothing is written.
  if (box == 0 || text.size() < box_grp::kRecordSize) {
    s_.log_write(kNotEntered);
    return;
  }
  BoxGrpBytes rec{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), rec.size(), rec.begin());
  net_.BoxGrpWrite(box, rec);
  s_.log_write(net_.BoxName(net_.OwnBox()) + " ");
}

void ReceivedFiles::ReceiveOtherFile(std::string_view file_name, std::string_view ext,
                                     std::string_view text) {
  // Box configuration is ".EXP" without the "TL-" prefix: "HB.EXP" goes to box_conf_path, while
  // "TL-X.EXP" and every other name go to tolvara_path.
  const bool box_config = ext == ".EXP" && UpCase(Left(file_name, 3)) != "TL-";
  const std::string dir = box_config ? net_.box_conf_path() : net_.tolvara_path();
  const std::string path = dir + std::string(file_name);
  if (IsProtectedName(file_name, protected_)) {
    s_.log_write(std::string(kNotEntered) + Cp("<geschützte Datei> "));
    s_.sysop_report("Empfangene Datei " + Visible(file_name) +
                    Cp(" NICHT eingetragen (geschützt)"));
    return;
  }
  // Only ".EXP" and ".INF" files may overwrite a file that exists; other names are written only
  // when they are new.
  const bool replaceable = ext == ".EXP" || ext == ".INF";
  const std::optional<std::string> existing = FindNoCase(dir, std::string(file_name));
  if (existing && !replaceable) {
    s_.log_write(kNotEntered);
    return;
  }
  // A link would carry the write to wherever it points.
  struct stat st {};
  // A link or any non-regular file under that name is refused rather than written through.
  if (existing && (lstat(existing->c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    s_.log_write(std::string(kNotEntered) + "<kein normales File> ");
    return;
  }
  // Limits are checked after every other refusal, so refused files do not use up the packet's
  // allowance.
  if (!WithinLimits(file_name, text.size())) return;
  File f(io_);
  io_.CheckIO(f.CreateExact(existing ? *existing : path));
  // Adding the new name keeps the cached listing current for later records in this packet.
  if (!existing) Listed(dir, std::string(file_name));
  // Received bytes are data: a replaced file that could be run loses that too.
  if (fstat(f.fd(), &st) == 0 && (st.st_mode & 07111) != 0 &&
      fchmod(f.fd(), st.st_mode & 0666) != 0) {
    io_.RecordErrno(errno, path);
    io_.CheckIO(false);
  }
  io_.CheckIO(f.Write(text));
  io_.CheckIO(f.Close());
  s_.log_write(net_.BoxName(net_.OwnBox()) + " ");
}

}  // namespace tolvara
