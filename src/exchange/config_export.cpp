// The export of configuration files as file records.
#include "exchange/config_export.h"

#include <vector>

#include "config/dir_util.h"
#include "exchange/packet_records.h"
#include "msgbase/base_file.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

namespace {

// .CNF lines are cut to this length before the comment is stripped, so a ";" beyond it is never
// seen.
constexpr std::size_t kLineMax = 255;

// Looks the name up in `dir` regardless of case; with no such entry it falls back to the name as
// given, which is how a new .EXP gets its spelling.
std::string PathIn(const std::string& dir, const std::string& name) {
  std::optional<std::string> found = FindEntryNoCase(dir + name);
  return found ? *found : dir + name;
}

// A packed DOS date-time as a day number and a minute of the day; 0 and 0 for
// no date.
void SplitPacked(std::int32_t packed, std::uint16_t* day, int* minute) {
  // DOS packing: the high word is the date (year since 1980 in bits 9-15, month in 5-8, day in
  // 0-4), the low word the time (hour in 11-15, minute in 5-10). Date 0x2821 is 2000-01-01; time
  // 0x6000 gives minute 720.
  const auto p = static_cast<std::uint32_t>(packed);
  const unsigned date = p >> 16;
  const unsigned time = p & 0xFFFF;
  const int month = static_cast<int>((date >> 5) & 15);
  const int mday = static_cast<int>(date & 31);
  if (date == 0 || month < 1 || month > 12 || mday < 1) {
    *day = 0;
    *minute = 0;
    return;
  }
  *day = DayNumberOf(1980 + static_cast<int>(date >> 9), month, mday);
  *minute = static_cast<int>(time >> 11) * 60 + static_cast<int>((time >> 5) & 63);
}

}  // namespace

// Box 12 gives 1012; boxes 0..255 give 1000..1255, which fits the 16-bit setting.
std::int16_t NetGrpAccessValue(std::uint8_t own_box) {
  return static_cast<std::int16_t>(1000 + own_box);
}

std::string MakeExpText(std::string_view cnf,
                        const std::function<bool(std::string_view gateway)>& masked) {
  std::string out;
  std::size_t pos = 0;
  // A text ending in LF yields no extra empty line: `pos` then equals the size and the loop stops.
  while (pos < cnf.size()) {
    std::size_t end = cnf.find('\n', pos);
    if (end == std::string_view::npos) end = cnf.size();
    std::string line(cnf.substr(pos, end - pos));
    pos = end + 1;
    // Dropping the CR makes LF and CR LF input give the same line; the output always ends in CR
    // LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kLineMax) line.resize(kLineMax);
    if (std::size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    line = TrimRight(line);
    // Lines that held only a comment or blanks are dropped here.
    if (line.empty()) continue;
    if (line.size() >= 2 && UpCaseChar(line[0]) == 'G' && line[1] == ':') {
      // "G:" then the gateway's number; whatever follows the number names it.
      const std::string rest = line.substr(2);
      // For "G: 12 ALPHA" the blank is skipped, the digits "12" are passed and "ALPHA" is the
      // gateway name; "G:12" has no name and is kept; "G:ALPHA" has no number, so the whole rest
      // is taken as the name.
      std::size_t i = 0;
      while (i < rest.size() && rest[i] == ' ') ++i;
      std::size_t j = i;
      if (j < rest.size() && (rest[j] == '-' || rest[j] == '+')) ++j;
      std::size_t k = j;
      while (k < rest.size() && IsDigit(rest[k])) ++k;
      const bool has_number = k > j;
      const std::size_t name_from = has_number ? k : 0;
      if (name_from < rest.size()) {
        const std::string gateway = Trim(rest.substr(name_from));
        if (!gateway.empty() && masked(gateway)) continue;
      }
    }
    out += line;
    out += "\r\n";
  }
  return out;
}

ConfigExporter::ConfigExporter(ConfigExportContext ctx) : ctx_(std::move(ctx)) {}

// Write starts a log line and Line ends it, so Line() with no text closes a line begun by Write.
void ConfigExporter::Write(std::string_view text) const { ctx_.services->log_write(text); }
void ConfigExporter::Line(std::string_view text) const { ctx_.services->log_line(text); }

std::string ConfigExporter::BoxConfName(std::uint8_t box) const {
  return ctx_.box_conf_path + ctx_.net->NameOrNumber(box);
}

void ConfigExporter::SendFile(std::span<const std::uint8_t> data, std::string_view name,
                              std::uint8_t target) {
  const DeliveryNet& net = *ctx_.net;
  NetParRecord r;
  r.kind = kNetKindFile;
  // The record is identified by today's day number and the own box; the subject is the name cut to
  // one less than the subject field.
  r.msg_id = MsgId{ctx_.services->today(), net.own_box};
  r.subject = std::string(name.substr(0, NetParRecord::kSubjectField - 1));
  r.target = target;
  r.text_length = static_cast<std::uint16_t>(data.size());
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Target 0 goes to the uplink alone and nowhere when there is no uplink; any other target goes
  // to the links.
  if (target == 0) {
    if (net.uplink != 0) ctx_.delivery->Deliver(net.uplink, r, text);
    return;
  }
  for (std::uint8_t box : net.links) {
    const DeliveryNet::Box& b = net.boxes[box];
    if (b.link_off) continue;  // configuration files are sent afresh, not held
    if (net.no_exp_to.Contains(box)) continue;
    ctx_.delivery->Deliver(box, r, text);
  }
}

void ConfigExporter::ExportFile(const std::string& path) {
  std::string data;
  std::string result;
  // An unreadable file is reported as "nicht gefunden" and one of 16384 bytes or more as "zu
  // lang"; both are reported and not sent.
  if (ReadWholeFile(path, &data) != 0) {
    result = " nicht gefunden.";
  } else if (data.size() < kMaxExportFileSize) {
    SendFile(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
             BaseNameOf(path), 1);
    return;
  } else {
    result = " zu lang.";
  }
  ctx_.services->report_line("ExportFile " + path + result);
}

bool ConfigExporter::MakeExpFile(std::uint8_t box) {
  const std::string base = BoxConfName(box);
  std::string cnf;
  // On a read error the error code and the .CNF name are reported and nothing is written.
  if (int rc = ReadWholeFile(PathIn(ctx_.box_conf_path, BaseNameOf(base) + ".CNF"), &cnf)) {
    ctx_.services->report_line("Fehler #" + std::to_string(rc) + ": " + base + ".CNF");
    return false;
  }
  const std::string exp = MakeExpText(cnf, [this](std::string_view gateway) {
    // With no read_boolean every named gateway is masked; otherwise the key "MaskGate" plus the
    // name defaults to true, so only a setting of false keeps the line.
    return !ctx_.read_boolean || ctx_.read_boolean("MaskGate" + std::string(gateway), true);
  });
  const std::string exp_path = PathIn(ctx_.box_conf_path, BaseNameOf(base) + ".EXP");
  if (int rc = WriteWholeFile(exp_path, exp.data(), exp.size())) {
    ctx_.services->report_line("Fehler #" + std::to_string(rc) + ": " + base + ".EXP");
    return false;
  }
  return true;
}

void ConfigExporter::ExportBoxConfig(std::uint8_t box, std::int32_t last_export) {
  const std::string name = ctx_.net->NameOrNumber(box);
  Write(Cp("Export BOX-GRP für ") + name + " -> ");
  const BoxGrpBytes record = ctx_.box_grp_read(box);
  // The BOX-GRP record goes out on every export, whatever `last_export` says; only the .EXP
  // depends on the .CNF date.
  SendFile(record, name + ".GRP", 1);
  Line();

  const std::string base = BoxConfName(box);
  const std::string cnf_path = PathIn(ctx_.box_conf_path, name + ".CNF");
  {
    std::string probe;
    // An unreadable .CNF is reported and ends this box's export before any .EXP is made.
    if (int rc = ReadWholeFile(cnf_path, &probe)) {
      ctx_.services->report_line("Fehler #" + std::to_string(rc) + ": " + base + ".CNF");
      return;
    }
  }
  const std::uint16_t today = ctx_.services->today();
  const std::int32_t cnf_date = ctx_.file_date_checked(cnf_path, today);
  // Only a .CNF dated after the last export is sent on, so with `last_export` 0 any .CNF with a
  // positive packed date goes out.
  if (cnf_date <= last_export) return;
  const std::string exp_path = PathIn(ctx_.box_conf_path, name + ".EXP");
  const bool exp_exists = FindEntryNoCase(exp_path).has_value();
  // The .EXP is rebuilt when missing or older than the .CNF; MakeExpFile's result is not checked,
  // and ExportFile reports a file it cannot read.
  if (!exp_exists || ctx_.file_date_checked(exp_path, today) < cnf_date) {
    Line(Cp(".EXP älter als .CNF, bzw. nicht da! .EXP wird angelegt."));
    MakeExpFile(box);
  }
  Write("Net-Config " + base + ".EXP wird als Msg exportiert -> ");
  ExportFile(base + ".EXP");
  Line();
}

void ConfigExporter::ExportConfigFiles(std::int32_t last_export) {
  const DeliveryNet& net = *ctx_.net;
  // Boxes 1..255 in number order; box 0 is never taken, nor a local box without a name.
  for (int b = 1; b <= 255; ++b) {
    const auto box = static_cast<std::uint8_t>(b);
    if (net.local_box_set.Contains(box) && !net.boxes[box].name.empty())
      ExportBoxConfig(box, last_export);
  }

  if (settings_.night_run && net.uplink != 0 && ctx_.timetable) {
    // TL-TIM.DAT goes only to the uplink, and only when the night's record belongs to the own box.
    if (std::optional<TimetableRecord> t = ctx_.timetable(); t && t->box == net.own_box) {
      Line("Export TL-TIM.DAT " + DateTextOfDay(t->day));
      SendFile(t->bytes, "TL-TIM.DAT", 0);
    }
  }

  // Only the box whose NetGrpExport equals 1000 plus its own number sends the group records.
  if (settings_.net_grp_export == NetGrpAccessValue(net.own_box)) ExportNetGroups(last_export);
}

void ConfigExporter::ExportNetGroups(std::int32_t last_export) {
  const std::string path = PathIn(ctx_.tolvara_path, kNetGrpFileName);
  std::string data;
  if (int rc = ReadWholeFile(path, &data)) {
    ctx_.services->report_line("Fehler #" + std::to_string(rc) + ": " + path);
    return;
  }
  const std::uint16_t today = ctx_.services->today();
  const std::int32_t file_date = ctx_.file_date_checked(path, today);
  std::uint16_t last_day = 0;
  int last_minute = 0;
  // With `last_export` 0 or an invalid date, `last_day` is 0, so every record with a change day
  // above 0 counts as changed.
  SplitPacked(last_export, &last_day, &last_minute);
  // This note is only logged; which records go out is decided per record below.
  if (last_export < file_date)
    Line(Cp("NET-GRP.DAT geändert nach dem ") + DateTextOfDay(last_day) + ", " +
         ClockText(last_minute));

  // Every record goes out once a week on its weekday in the night run, so a
  // box that missed a change catches up; changed records go out at once.
  const int slot = settings_.night_run ? today % 7 : -1;
  // A trailing partial record is left out by the integer division.
  const std::size_t count = data.size() / net_grp::kRecordSize;
  for (std::size_t n = 0; n < count; ++n) {
    const auto* rec = reinterpret_cast<const std::uint8_t*>(data.data()) + n * net_grp::kRecordSize;
    const std::string name = DecodeShortStr(rec + net_grp::kName, net_grp::kNameSize);
    // Records with an empty name are skipped and never sent.
    if (name.empty()) continue;
    const std::uint16_t change_day = DecodeFixed16(rec + net_grp::kChangeDay);
    const std::uint16_t change_minute = DecodeFixed16(rec + net_grp::kChangeMinute);
    // In the night run on day number 700 the slot is 0, so records 0, 7, 14 and so on go out
    // besides the changed ones; outside it the slot -1 matches no record.
    const bool due = static_cast<int>(n % 7) == slot || change_day > last_day ||
                     (change_day == last_day && change_minute > last_minute);
    if (!due) continue;
    Write("Export " + PadLeft(std::to_string(n), 3) + " " + name + " -> ");
    // Each record travels as its own file named "NETGRP." plus its record number, to every link.
    SendFile(std::span(rec, net_grp::kRecordSize), "NETGRP." + std::to_string(n), 1);
    Line();
  }
}

}  // namespace tolvara
