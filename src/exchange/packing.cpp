/*
 * Implements Packer, which turns a link's three export files into one packet, and builds the
 * command lines for packing and unpacking. PackForLink reads the .dat size and the DOS dates of
 * .par, .sta and any existing packet through LinkFiles and FileDateChecked. From these it either
 * declares the packet current, returns an estimate in seconds, or packs. Packing runs either in
 * the process through WriteZipArchive or as the configured command in the exchange directory. A
 * rate measured while packing in the process is kept in in_process_ms_per_mb_, so later estimates
 * by the same Packer follow it.
 */
#include "exchange/packing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "config/dir_util.h"
#include "exchange/link_files.h"
#include "exchange/zip_packet.h"
#include "exec/run_program.h"
#include "exec/shell_quote.h"
#include "platform/clock.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara {

namespace {

// `t` plus `seconds` (below a day), with the calendar carried.
DateTime PlusSeconds(DateTime t, int seconds) {
  // Works in seconds of the day. For example, 23:59:30 plus 60 gives 86430, so days becomes 1 and
  // the time becomes 00:00:30; the date then moves on through the day number.
  int total = (t.hour * 60 + t.minute) * 60 + t.second + seconds;
  int days = total / 86400;
  total %= 86400;
  t.hour = total / 3600;
  t.minute = total / 60 % 60;
  t.second = total % 60;
  if (days > 0) {
    DateTime next = DateOfDayNumber(
        static_cast<std::uint16_t>(DayNumberOf(t.year, t.month, t.day) + days));
    t.year = next.year;
    t.month = next.month;
    t.day = next.day;
    t.weekday = next.weekday;
  }
  return t;
}

// Gives -1 both for a missing path and for one that is not a regular file, such as a directory.
// PackForLink therefore treats only a real empty file as "0 Bytes".
std::int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// A relative argument that starts with "-" would be read as an option.
std::string NotAnOption(std::string path) {
  // For example, "-x.ZIP" becomes "./-x.ZIP". Absolute paths start with "/" and pass unchanged.
  if (!path.empty() && path[0] == '-') path = "./" + path;
  return path;
}

// The directory keeps its trailing "/" and is "" when there is no slash: "a/b/C.ZIP" gives "a/b/"
// and "C.ZIP".
void SplitPath(const std::string& path, std::string* dir, std::string* file) {
  std::size_t cut = path.rfind('/');
  *dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  *file = cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string UnzipLiteral(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only a "-" at position 0 is bracketed. For example, "-A*" becomes "[-]A[*]".
    if (c == '*' || c == '?' || c == '[' || (c == '-' && i == 0)) {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

Packer::Packer(LinkFiles& files, ProgramRunner& exec, Clock& clock, SysopReport& report,
               LineSink log, std::function<std::uint16_t()> today_number)
    : files_(files),
      exec_(exec),
      clock_(clock),
      report_(report),
      log_(std::move(log)),
      today_number_(std::move(today_number)) {}

std::int32_t Packer::FileDateChecked(const std::string& file, std::uint16_t substitute) {
  std::uint32_t packed = 0;
  if (!FileDosDateTime(file, &packed)) return 0;
  const std::int32_t limit =
      static_cast<std::int32_t>(PackDosDateTime(PlusSeconds(clock_.Now(), 60)));
  // The comparison uses the packed values, whose date bits lie above the time bits, so larger
  // means later. A file that is missing or unreadable returns 0 earlier and so counts as older
  // than anything.
  if (static_cast<std::int32_t>(packed) > limit) {
    report_.ReportLine(file + ": Datum in der Zukunft.");
    // PackForLink passes a nonzero day for .par and .sta, so a future-dated export file counts as
    // "now + 60 s". The packet passes 0, so a future-dated packet reads as 0 and is packed anew.
    return substitute != 0 ? limit : 0;
  }
  return static_cast<std::int32_t>(packed);
}

std::string Packer::PackCommandLine(const std::string& packet_name,
                                    const std::string& base) const {
  return settings_.pack_command + " " + ShellQuote(NotAnOption(packet_name)) + " " +
         ShellGlobAll(NotAnOption(base));
}

std::string Packer::UnpackCommandLine(const std::string& archive_path,
                                      const std::string& dir) const {
  std::string archive_dir, file;
  SplitPath(archive_path, &archive_dir, &file);
  std::size_t dot = file.rfind('.');
  // With no "." in the name, rfind gives npos and the whole name is kept.
  std::string name = file.substr(0, dot);
  // A private directory lies inside the archive's: the archive is one up.
  const std::string from = dir == archive_dir ? NotAnOption(file) : "../" + file;
  return settings_.unpack_command + " " + ShellQuote(from) + " " +
         ShellQuote(UnzipLiteral(name) + ".*");
}

bool Packer::Unpack(const std::string& archive_path, const std::string& dir) {
  if (settings_.unpack_command.empty()) return false;
  ChildExtras extras;
  extras.working_dir = dir;
  // The command's result is not looked at; the caller judges success from the files that were
  // extracted.
  exec_.Run(UnpackCommandLine(archive_path, dir), /*visible=*/true, /*quiet_exit=*/false, extras);
  return true;
}

bool Packer::PackInProcess(int link, const std::string& packet_name) {
  // The link's export files as they lie in the exchange directory, under their
  // own names, as the packer command adds them.
  std::vector<ZipWriteMember> members;
  // A file that is not found is skipped, so the archive holds only the export files that exist.
  for (const std::string* name : {&files_.dat(link).name(), &files_.par(link).name(),
                                  &files_.sta(link).name()}) {
    std::string dir, file;
    SplitPath(*name, &dir, &file);
    const std::string found = FindFileNoCase(dir, file);
    if (found.empty()) continue;
    members.push_back({BaseNameOf(found), found});
  }
  std::string error;
  if (WriteZipArchive(packet_name, members, ZipWriteOptions{}, &error)) return true;
  // The caller deletes the partly written packet after this false return.
  log_(BaseNameOf(packet_name) + ": " + error);
  return false;
}

bool Packer::PackForLink(int link, char packer_letter, std::string* packet_name,
                         std::uint16_t* estimate) {
  const std::string base = files_.base_name(link);
  // Any letter other than 'Z' gives "ARC".
  const std::string ext = packer_letter == 'Z' ? "ZIP" : "ARC";
  const std::string& box_name = files_.link_box(link).name;
  *packet_name = base + "." + ext;
  // Without a day function the substitute is 1, so future dates of the export files are still
  // replaced.
  const std::uint16_t today = today_number_ ? today_number_() : 1;

  // The .dat size and the .par date are taken while the export files are open, and the files are
  // closed again before the packer reads them.
  files_.OpenExport(link);
  const std::int64_t dat_size = files_.dat(link).Size();
  const bool has_data = dat_size > 0;
  const std::int32_t par_date = FileDateChecked(files_.par(link).name(), today);
  files_.CloseExport(link);

  std::string dir, file;
  SplitPath(*packet_name, &dir, &file);
  std::string existing = FindFileNoCase(dir, file);
  if (!existing.empty()) {
    const std::int32_t packet_date = FileDateChecked(existing, 0);
    const std::int64_t packet_size = FileSize(existing);
    if (packet_size == 0) {
      report_.ReportLine(*packet_name + ": 0 Bytes - wird neu gepackt");
    } else if (packet_date >= par_date) {
      files_.OpenStatus(link);
      const std::int32_t sta_date = FileDateChecked(files_.sta(link).name(), today);
      files_.CloseStatus(link);
      if (packet_date >= sta_date) {
        log_(ext + Cp(" für ") + box_name + " bereits aktuell.");
        *estimate = 0;
        return has_data;
      }
    }
  }

  const bool in_process = settings_.pack_command.empty();
  if (*estimate > 0) {
    // For example, 4,000,000 bytes with PackZeitProMB 30 give 4,000,000*30/1,000,000+1 = 121 s. In
    // the process at 25 ms/MB they give 100,000,000/10^9+1 = 1 s. The result is capped at 65535.
    std::int64_t seconds =
        in_process && !settings_.pack_zeit_set
            ? dat_size * static_cast<std::int64_t>(in_process_ms_per_mb_) / 1000000000 + 1
            : dat_size * static_cast<std::int64_t>(settings_.pack_zeit_pro_mb) / 1000000 + 1;
    *estimate = static_cast<std::uint16_t>(seconds > 0xFFFF ? 0xFFFF : seconds);
    return has_data;
  }

  // Packets of the other packer's extension would also pass for this link's.
  for (const char* old_ext : {".ARC", ".ZIP"}) {
    // The packet's own name is deleted too, so the packer starts without an old archive and the
    // existence check below sees only the new one.
    std::string old = FindFileNoCase(dir, file.substr(0, file.rfind('.')) + old_ext);
    if (!old.empty()) ::unlink(old.c_str());
  }
  log_(ext + Cp(" für ") + box_name + " wird angelegt.");
  const std::uint32_t start_ticks = TickCount(clock_);
  if (in_process) {
    const auto started = std::chrono::steady_clock::now();
    // A failed packet is removed, so the check at the end reports the failure.
    if (!PackInProcess(link, *packet_name)) ::unlink(packet_name->c_str());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    // The next estimate of this run follows what this machine just did.
    if (dat_size > 100000)
      in_process_ms_per_mb_ = static_cast<std::uint32_t>(
          std::max<std::int64_t>(1, ms * 1000000 / dat_size));
  } else {
    ChildExtras extras;
    extras.working_dir = files_.net_io_path();
    exec_.Run(PackCommandLine(*packet_name, base), /*visible=*/true, /*quiet_exit=*/false,
              extras);
  }
  std::uint32_t elapsed = TicksSince(clock_, start_ticks);
  if (elapsed < 1) elapsed = 1;
  if (dat_size > 100000) {
    // Ticks run at 18.2 per second. For example, 182 ticks for 2,000,000 bytes give 10 s, which is
    // 5 seconds per MB.
    double rate = (elapsed / 18.2) / static_cast<double>(dat_size) * 1000000.0;
    log_("PackZeitProMB := " + std::to_string(std::lround(rate)));
  }
  *estimate = 0;
  // If the packet is missing after packing, the result is false even when .dat holds data.
  if (FindFileNoCase(dir, file).empty()) {
    report_.ReportLine(ext + " tut's nicht !\a\a\a");
    return false;
  }
  return has_data;
}

}  // namespace tolvara
