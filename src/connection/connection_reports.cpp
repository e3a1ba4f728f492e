// Connection reports: the report files, the log block and the sysop lines.
#include "connection/connection_reports.h"

#include <cstdio>
#include <vector>

#include "log/log.h"
#include "reports/sysop_report.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace tolvara {

namespace {

// Indexed by kStatusOk, kStatusFailed and kStatusWrongBox (0 to 2). ParseReportRecordLine matches
// against the same table, so written and read status texts always agree.
constexpr const char* kStatusTexts[] = {"Ok", "Nicht Ok", "VUSK erreicht"};
// Dates before 01.01.80 print as that day.
const std::uint16_t kFirstReportDay = DayNumberOf(1980, 1, 1);

// Right-aligned in `width` columns; a wider number keeps all its digits.
std::string Num(std::int64_t value, std::size_t width) {
  // Num(42, 6) gives "    42". Num(1234567, 6) gives all seven digits, which pushes the later
  // columns one to the right.
  std::string t = std::to_string(value);
  return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
}

// A record is 128 bytes, so 8 records make one KB: 80 records give "10.0" and 81 give "10.1".
std::string Kilobytes(std::int32_t records) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(records) / 8.0);
  return buf;
}

std::string Num8(const std::string& t) {
  return t.size() >= 8 ? t : std::string(8 - t.size(), ' ') + t;
}

}  // namespace

// A status outside 0 to 2 gives "?" instead of reading past the table.
std::string StatusText(int status) {
  if (status < 0 || status > 2) return "?";
  return kStatusTexts[status];
}

// The widths are date 8, blank, time 5, blank, box 9, status 13 and three numbers of 6. They add
// up to 55, the rule length. "VUSK erreicht" fills its 13 columns exactly.
std::string ReportRecordLine(std::uint16_t day, int minute, std::string_view box_name,
                             int status, std::int32_t seconds, std::int32_t records,
                             std::int32_t cps) {
  if (day < kFirstReportDay) day = kFirstReportDay;
  std::string line = DateTextOfDay(day) + " " + ClockText(minute) + " ";
  line += PadRight(Left(box_name, 9), 9);
  line += PadRight(StatusText(status), 13);
  line += Num(seconds, 6) + Num(records, 6) + Num(cps, 6);
  return line;
}

std::optional<ReportRecord> ParseReportRecordLine(std::string_view line) {
  // dd.mm.yy hh:mm box(9) status(13) secs(6) recs(6) cps(6)
  if (line.size() < 55 || line[8] != ' ' || line[11] != ':' || line[14] != ' ') return std::nullopt;
  ReportRecord r;
  const std::string date(line.substr(0, 8));
  r.day = DayNumberOfText(date);
  // Turning the day back into text must give the same text. Any date that does not come back
  // unchanged rejects the line.
  if (DateTextOfDay(r.day) != date) return std::nullopt;
  r.minute = MinuteOfText(line.substr(9, 5));
  if (r.minute < 0 || r.minute >= 24 * 60) return std::nullopt;
  r.box = Trim(std::string(line.substr(15, 9)));
  r.status_text = Trim(std::string(line.substr(24, 13)));
  // status stays -1 when the text matches none of the three.
  for (int s = 0; s <= 2; ++s)
    if (r.status_text == kStatusTexts[s]) r.status = s;
  // Accepts an optional leading '-' followed by digits only. A blank column or a lone "-" fails.
  auto number = [&line](std::size_t at, std::int32_t* out) {
    const std::string t = Trim(std::string(line.substr(at, 6)));
    if (t.empty()) return false;
    std::size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return false;
    *out = static_cast<std::int32_t>(std::stol(t));
    return true;
  };
  // A number wider than its column pushes the next ones right: read the rest
  // as blank-separated fields.
  if (number(37, &r.seconds) && number(43, &r.records) && number(49, &r.cps) && line.size() == 55)
    return r;
  // The fallback splits everything from column 38 on at blanks. For example, seconds 1234567 gives
  // "1234567    80  3086", which is three words.
  std::vector<std::string> words;
  std::string w;
  for (char c : line.substr(37)) {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  // Exactly three words of digits and '-' are needed. Otherwise the line is not a record.
  if (words.size() != 3) return std::nullopt;
  for (const auto& x : words)
    for (char c : x)
      if ((c < '0' || c > '9') && c != '-') return std::nullopt;
  r.seconds = static_cast<std::int32_t>(std::stol(words[0]));
  r.records = static_cast<std::int32_t>(std::stol(words[1]));
  r.cps = static_cast<std::int32_t>(std::stol(words[2]));
  return r;
}

ConnectionReports::ConnectionReports(Log& log, SysopReport& report, IoErrors& io,
                                     std::string dir)
    : log_(log), report_(report), io_(io), dir_(std::move(dir)), files_{File(io), File(io)} {}

// The existence probe uses its own File and restores the earlier I/O error state afterwards. A
// failed probe for a missing file therefore never ends the program.
void ConnectionReports::OpenOne(int index) {
  std::string name = dir_ + kReportFileNames[index];
  File& f = files_[static_cast<std::size_t>(index)];
  bool exists = false;
  {
    IoErrorInfo before = io_.last();
    File probe(io_);
    exists = probe.OpenChecked(name, File::Access::kRead);
    io_.Restore(before);  // a missing file is no error: it is made now
  }
  if (!exists) {
    io_.CheckIO(f.Create(name));
    std::string head = std::string(kReportHeader) + "\r\n" +
                       std::string(kReportRuleLength, static_cast<char>(0xC4)) + "\r\n";
    io_.CheckIO(f.Write(head));
  } else {
    io_.CheckIO(f.OpenAppend(name));
  }
  // With flush_log, closing and reopening right away puts the header on disk before any record is
  // written.
  if (flush_log_) {
    io_.CheckIO(f.Close());
    io_.CheckIO(f.OpenAppend(name));
  }
}

void ConnectionReports::Open(bool flush_log) {
  flush_log_ = flush_log;
  // Index 0 is TL-IN.LOG and index 1 is TL-OUT.LOG. These match ReportDirection kReceived and
  // kSent, which TransferLine uses as the index.
  OpenOne(0);
  OpenOne(1);
  files_open_ = true;
}

void ConnectionReports::Close() {
  // The flag is cleared first, so a second Close does nothing, and Append writes nothing after
  // closing.
  if (!files_open_) return;
  files_open_ = false;
  for (File& f : files_) io_.CheckIO(f.Close());
}

void ConnectionReports::Append(int index, std::string_view line) {
  if (!files_open_) return;  // before OpenReportFiles no connection can happen
  File& f = files_[static_cast<std::size_t>(index)];
  io_.CheckIO(f.Write(std::string(line) + "\r\n"));
  // The file is reopened by its stored path after each line, so every line reaches disk.
  if (flush_log_) {
    std::string name = f.path();
    io_.CheckIO(f.Close());
    io_.CheckIO(f.OpenAppend(name));
  }
}

void ConnectionReports::Header(std::string_view text, std::string_view box_name,
                               std::int32_t seconds) {
  // The leading empty line separates this block from the one before, and StatusLine ends the block
  // with another empty line.
  log_.Line();
  log_.Line(kLogReportHeading + std::string(text) + " VUSK " + std::string(box_name));
  log_.Line(kLogDuration + std::to_string(seconds) + " Sekunden");
}

void ConnectionReports::TransferLine(ReportDirection direction, std::string_view label,
                                     std::string_view box_name, std::uint16_t day, int minute,
                                     int status, std::int32_t seconds, std::int32_t records,
                                     std::int32_t cps, int error_cost) {
  if (seconds < 0 || seconds > kMaxConnectionSeconds) {
    report_.Report(std::string(box_name) + ": " + std::to_string(seconds) + " Sekunden ??");
    seconds = 1;
  }
  // kBoth has no file of its own, so it writes no record. The record is written whatever the
  // status, but the sysop and log lines follow only for Ok.
  if (direction != ReportDirection::kBoth)
    Append(static_cast<int>(direction),
           ReportRecordLine(day, minute, box_name, status, seconds, records, cps));
  if (status != kStatusOk) return;

  std::string kb = Kilobytes(records);
  std::string line = std::string(label) + PadRight(box_name, 8) + ":  ";
  line += seconds != 0 ? ClockText(seconds) + " min," : std::string(10, ' ');
  line += Num8(kb) + " KB," + Num(cps, 6) + " cps";
  // The error percentage appears only on a sent line with a positive cost.
  if (direction == ReportDirection::kSent && error_cost > 0)
    line += "," + Num(error_cost, 5) + "% Fehler.";
  else
    line += ".";
  report_.Report(line);

  const char* what = direction == ReportDirection::kSent       ? "Gesendet:"
                     : direction == ReportDirection::kReceived ? "Empfangen:"
                                                               : "Bidirektional:";
  // The direction word is padded to 19 columns, the width of the "Dauer:" and "Status:" prefixes.
  log_.Line(PadRight(what, 19) + kb + " KB, " + std::to_string(cps) + " cps");
}

void ConnectionReports::StatusLine(int status, std::string_view note) {
  std::string line = kLogStatus + StatusText(status);
  if (!note.empty()) line += " (" + std::string(note) + ")";
  log_.Line(line);
  log_.Line();
}

}  // namespace tolvara
