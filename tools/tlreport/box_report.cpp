// Gathering the night report from a box directory. Every file is opened for
// reading only; the configuration is read without its request file.
#include "box_report.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/dir_util.h"
#include "config/file_io.h"
#include "config/globals.h"
#include "connection/connection_reports.h"
#include "connection/connection_settings.h"
#include "connection/night_run.h"
#include "log/log.h"
#include "log/log_reader.h"
#include "msgbase/base_file.h"
#include "msgbase/message_base.h"
#include "msgbase/records.h"
#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "netdef/net_grp_file.h"
#include "reports/sysop_report.h"
#include "platform/clock.h"
#include "platform/null_console.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/fatal.h"

namespace tolvara::report {

namespace {

// Collects what the program's modules would show on the screen, line by line.
class CaptureConsole : public NullConsole {
 public:
  // Splits the text at '\n' and drops every '\r', so CRLF and LF output give the same lines; an
  // unfinished line waits in pending_ until the next newline or Take.
  void Write(std::string_view text) override {
    for (char c : text) {
      if (c == '\n') {
        Flush();
      } else if (c != '\r') {
        pending_ += c;
      }
    }
  }
  // Flushes first so a last line without a newline is not lost, then hands over all lines and
  // leaves the list empty, so a later Take returns only what was written since.
  std::vector<std::string> Take() {
    Flush();
    return std::exchange(lines_, {});
  }

 private:
  void Flush() {
    // A line whose Trim is empty is dropped, so blank screen output never reaches notes or
    // plan_log.
    if (!Trim(pending_).empty()) lines_.push_back(pending_);
    pending_.clear();
  }
  std::string pending_;
  std::vector<std::string> lines_;
};

// The contents of an existing file (name matched without regard to case), or
// nullopt with *why saying what went wrong.
std::optional<std::string> ReadFile(const std::string& path, std::string* why) {
  // The lookup ignores case, so the stored spelling of the name does not matter; messages name
  // only the base name, not the directory.
  const std::optional<std::string> found = FindEntryNoCase(path);
  if (!found) {
    *why = BaseNameOf(path) + " fehlt";
    return std::nullopt;
  }
  std::string data, error;
  // A nonzero code from ReadWholeFile goes into the message, and whatever was read is discarded.
  if (int rc = ReadWholeFile(*found, &data, &error); rc != 0) {
    *why = BaseNameOf(path) + " nicht lesbar (Fehler " + std::to_string(rc) + ")";
    return std::nullopt;
  }
  return data;
}

// A view of the string's bytes, not a copy; it is valid only while s lives unchanged.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Plain substring test, case-sensitive; one mark anywhere in the line is enough, even inside a
// longer sentence.
bool IsFailureLine(std::string_view text) {
  static const std::string_view kMarks[] = {"nicht erreicht!", "Kein Anruf von VUSK",
                                            "Keine Verbindung zu VUSK", "I/O Error",
                                            "Sekunden ??", "Fehler"};
  for (std::string_view m : kMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// The sum of every counter of a TL-MSG.DAT record: messages and bytes moved.
void AddTotals(const MessageStatsRecord& r, std::uint64_t* messages, std::uint64_t* bytes) {
  // Adds to *messages and *bytes instead of setting them, so several records of one day can be
  // summed into the same pair.
  for (const auto& area : r.cells)
    for (const auto& row : area)
      for (const StatCell& c : row) {
        *messages += c.count;
        *bytes += c.bytes;
      }
}

// One-shot reader that fills the referenced BoxReport section by section; its members carry the
// configuration, paths, net definition and per-day totals from one step to the next.
class Loader {
 public:
  Loader(const ReportOptions& o, BoxReport& r) : o_(o), r_(r) {}

  void Run() {
    r_.dir = o_.dir;
    // The order is required: the configuration gives paths_, net_, calls_ and settings_; ReadNight
    // sets night_day, which connections, statistics and messages filter by; ReadMessageStats fills
    // day_totals_, which ReadTrend reads.
    ReadConfiguration();
    ReadNight();
    ReadConnections();
    ReadMessageStats();
    ReadGroupStats();
    ReadMessageBase();
    ReadTrend();
    ComputePlan();
  }

 private:
  void ReadConfiguration() {
    // Read-only, so opening the configuration cannot write to the box.
    config_.SetReadOnly(true);
    // Any FatalError leaves a note and continues with whatever was set up; a ProgramExit is
    // swallowed without a note; either way paths_ may still be empty and is handled below.
    try {
      config_.Open();
      StartupTrace trace(clock_, log_.sink(), &config_);
      globals_.Start(config_, io_, log_.sink(), trace);
      paths_ = globals_.paths();
      config_.SetModule("tlDef");
      net_.Start(config_, paths_.tolvara);
    } catch (const FatalError& e) {
      r_.notes.push_back("Konfiguration: Fehler " + std::to_string(e.code()));
    } catch (const ProgramExit&) {
    }
    // An empty tolvara path means the startup never delivered paths; the defaults are built on the
    // current directory, which LoadBoxReport has made the box directory, e.g. cwd "/box" gives
    // vusk "/box" + kDefaultVuskPath, and tolvara and log that path plus "NET/".
    if (paths_.tolvara.empty()) {
      // Without a usable configuration: the layout every box starts with.
      const std::string cwd = CurrentDirectory();
      paths_.vusk = cwd + kDefaultVuskPath;
      paths_.mitt_allg = paths_.mitt_pers = paths_.user = paths_.vusk;
      paths_.tolvara = paths_.log = paths_.vusk + "NET/";
      // The net definition must get the fallback paths too, since Start either did not run or ran
      // with empty ones.
      net_.SetPaths(paths_.tolvara, paths_.tolvara, paths_.tolvara);
    }
    try {
      // net_loaded_ stays false when Load throws; BoxNameOf and ComputePlan check it.
      net_loaded_ = net_.Load();
    } catch (const FatalError& e) {
      // Kept in net_missing_ as well, so ComputePlan can give the same reason.
      net_missing_ = "NET-ALL.DAT fehlt oder ist besch\x84" "digt (Fehler " +
                     std::to_string(e.code()) + ")";
      r_.notes.push_back(net_missing_);
    }
    if (net_loaded_) {
      r_.own_box = net_.OwnBox();
      r_.level = net_.OwnLevel();
      // Names are looked up only for a positive own box number; otherwise box_name stays empty and
      // the pages show "(unbekannt)".
      if (r_.own_box > 0) {
        r_.box_name = net_.BoxName(r_.own_box);
        r_.box_long_name = net_.BoxTable(r_.own_box).long_name;
      }
      try {
        // The callback throws away the messages of the call settings; on a FatalError calls_ keeps
        // what it had before Read.
        calls_.Read(config_, net_, [](std::string_view) {});
      } catch (const FatalError&) {
      }
    }
    try {
      // On failure settings_ stays default, and ComputePlan uses its config_times as they are.
      settings_ = ReadConnectionSettings(config_);
    } catch (const FatalError&) {
    }
    // What the configuration and the net definition showed on the screen: its
    // errors and warnings, line by line.
    for (const std::string& l : console_.Take()) r_.notes.push_back(Trim(l));
    // Reported after the captured lines so the note follows the errors it refers to.
    if (!config_.ok()) r_.notes.push_back("Die Konfiguration enth\x84lt Fehler (siehe oben).");
  }

  std::string BoxNameOf(int box) const {
    // Without a net definition, for numbers outside 1..255, or for a box with an empty name, the
    // result is "#" and the number, e.g. 300 gives "#300".
    if (!net_loaded_ || box < 1 || box > 255) return "#" + std::to_string(box);
    const std::string n = net_.BoxTable(box).name;
    return n.empty() ? "#" + std::to_string(box) : n;
  }

  // The night: the night run in Tolvara.Log; when the day's file holds none
  // (a night before midnight, then a run after it), the newest night run of
  // the weekday files; without any, the last run of Tolvara.Log.
  void ReadNight() {
    std::string why;
    std::optional<std::string> text = ReadFile(paths_.log + kLogFileName, &why);
    if (text) {
      const std::vector<LogRun> runs = SplitLogRuns(ReadLogLines(*text));
      // An empty run list leaves r_.night default, so night_run is false and the weekday files are
      // tried.
      if (!runs.empty()) r_.night = ReadNightLog(runs);
    }
    if (!r_.night.night_run) {
      std::string from;
      // Weekday files 1..7; the one with a night run and the greatest day wins, and on equal days
      // the earlier file stays.
      for (int d = 1; d <= 7; ++d) {
        std::string ignored;
        const std::string name = std::string(kRotatedLogPrefix) + DayName2(static_cast<std::uint16_t>(d));
        // A missing weekday file is skipped without a note; its reason goes to ignored.
        std::optional<std::string> old = ReadFile(paths_.log + name, &ignored);
        if (!old) continue;
        NightLog n = ReadNightLog(SplitLogRuns(ReadLogLines(*old)));
        if (n.night_run && (!r_.night.night_run || n.day > r_.night.day)) {
          r_.night = std::move(n);
          from = name;
        }
      }
      if (!from.empty())
        r_.notes.push_back("Die Nacht steht in " + from + " (Tolvara.Log hat keinen Nachtlauf).");
    }
    // Copied even without a night run, so night_day may be the day of the last run or 0.
    r_.night_day = r_.night.day;
    // Checked in this order: no Tolvara.Log and no night from the weekday files gives the read
    // error; otherwise a negative start means no run was found, and day 0 means the header gave no
    // date.
    if (!text && !r_.night.night_run)
      r_.night_missing = why;
    else if (r_.night.start < 0)
      r_.night_missing = std::string(kLogFileName) + " ist leer";
    else if (r_.night_day == 0)
      r_.night_missing = std::string(kLogFileName) + ": Kopfzeile besch\x84" "digt";
  }

  // One row per connection of the night's log; each record line of TL-IN.LOG
  // and TL-OUT.LOG joins the call of its box nearest to its minute that has no
  // line of that direction yet, preferring the caller for sent data and the
  // called box for received data (the night run's one-way connections). Lines
  // that match no call (a log cut short) get rows of their own.
  void ReadConnections() {
    std::vector<ConnectionRow> rows;
    std::vector<int> call_minute;
    // Only calls that connected become rows; failed dial attempts stay in the timeline only.
    for (const NightCall& c : r_.night.calls) {
      if (!c.connected) continue;
      ConnectionRow row;
      // c.start counts seconds from the night day's midnight, so a run past midnight moves to the
      // next day: start 90000 gives night_day + 1 and minute 90000 / 60 % 1440 = 60.
      row.day = static_cast<std::uint16_t>(r_.night_day + c.start / 86400);
      row.minute = c.start / 60 % 1440;
      row.box = c.box;
      row.direction = c.outgoing ? 1 : -1;
      // A negative (unknown) duration is shown as 0.
      row.seconds = c.seconds > 0 ? c.seconds : 0;
      row.result = c.result;
      row.ok = c.status == kStatusOk;
      rows.push_back(row);
    }
    std::vector<std::string> missing;
    bool any = false;
    // Index 1 is taken as the sent-data file and index 0 as received; these names are opened from
    // the current directory, not from paths_.
    for (int index : {0, 1}) {
      std::string why;
      std::optional<std::string> text = ReadFile(kReportFileNames[index], &why);
      if (!text) {
        missing.push_back(why);
        continue;
      }
      any = true;
      const bool sent = index == 1;
      for (const LogLine& l : ReadLogLines(*text)) {
        std::optional<ReportRecord> rec = ParseReportRecordLine(l.text);
        // Lines that fail to parse or lie outside the night are skipped.
        if (!rec || !InNight(rec->day, rec->minute)) continue;
        ConnectionRow* best = nullptr;
        int best_score = 1 << 30;
        for (ConnectionRow& row : rows) {
          if (row.box != rec->box || (sent ? row.has_sent : row.has_received)) continue;
          // Distance in minutes counted across days, so 23:59 and 00:01 of the next day are 2
          // apart and still match.
          const int apart = std::abs((row.day * 1440 + row.minute) - (rec->day * 1440 + rec->minute));
          if (apart > 2) continue;
          const bool usual = sent ? row.direction > 0 : row.direction < 0;
          // Each minute apart costs 2 and the unusual direction costs 10, so the usual direction 2
          // minutes away (4) beats the other direction in the same minute (10); on equal scores
          // the earlier row stays.
          const int score = apart * 2 + (usual ? 0 : 10);
          if (score < best_score) {
            best_score = score;
            best = &row;
          }
        }
        // An unmatched line gets a row of its own with direction 0 and ok false, shown as "?".
        if (best == nullptr) {
          ConnectionRow row;
          row.day = rec->day;
          row.minute = rec->minute;
          row.box = rec->box;
          rows.push_back(row);
          // Taken after push_back, so no pointer from before the reallocation is used.
          best = &rows.back();
        }
        // The longer duration of log and report file counts.
        best->seconds = std::max(best->seconds, rec->seconds);
        // Counted in 128-byte records: 10 records give 1280 bytes; the value replaces, not adds,
        // since each row takes one line per direction.
        const std::int64_t bytes = static_cast<std::int64_t>(rec->records) * 128;
        if (sent) {
          best->has_sent = true;
          best->bytes_sent = bytes;
          best->cps_sent = rec->cps;
        } else {
          best->has_received = true;
          best->bytes_received = bytes;
          best->cps_received = rec->cps;
        }
        // The report files' status wins over the log's; a failure over "Ok".
        if (best->result.empty() || best->result == StatusText(kStatusOk) || rec->status != kStatusOk)
          best->result = rec->status_text;
        // ok is recomputed from the final text, so a failure text from either file makes the row
        // fail.
        best->ok = best->result == StatusText(kStatusOk);
      }
    }
    if (!any) {
      // Reached only when both files failed, so front and back are the two reasons.
      r_.connections_missing = missing.front() + ", " + missing.back();
      return;
    }
    // Stable, so rows with the same minute keep log order, followed by unmatched lines in file
    // order.
    std::stable_sort(rows.begin(), rows.end(), [](const ConnectionRow& x, const ConnectionRow& y) {
      return x.day * 1440 + x.minute < y.day * 1440 + y.minute;
    });
    r_.connections = std::move(rows);
    // With one file present the table is still shown, and the other file's reason becomes a note.
    if (!missing.empty()) r_.notes.push_back(missing.front());
  }

  // A connection of the night: on its day or, for a run past midnight, the next
  // morning. Without a log every connection of the last day counts.
  bool InNight(std::uint16_t day, int minute) const {
    // With night day 0 no record counts at all.
    if (r_.night_day == 0) return false;
    if (day == r_.night_day) return true;
    // The next day counts only if the night ended past midnight, and only up to its end: end 93600
    // (02:00 next day) admits next-day minutes 0..120.
    return day == r_.night_day + 1 && r_.night.end >= 86400 && minute * 60 <= r_.night.end - 86400;
  }

  void ReadMessageStats() {
    std::string why;
    std::optional<std::string> data = ReadFile(paths_.tolvara + "TL-MSG.DAT", &why);
    if (!data) {
      r_.matrix_missing = why;
      return;
    }
    MessageStatsReader reader(Bytes(*data));
    MessageStatsEntry e;
    bool first = true;
    while (reader.Next(&e)) {
      const MessageStatsRecord rec = DecodeMessageStats(e.record);
      // Totals are kept for every day in the file, not only the night's, for the trend of
      // ReadTrend.
      AddTotals(rec, &day_totals_[rec.day].first, &day_totals_[rec.day].second);
      if (rec.day != r_.night_day) continue;
      // Link count and link boxes come from the night's first record; later records add only their
      // cells.
      if (first) {
        r_.matrix.day = rec.day;
        r_.matrix.link_count = rec.link_count;
        r_.matrix.link_boxes = rec.link_boxes;
        first = false;
      }
      // Both areas and 13 × 13 from/to cells of every run of the night day are added up.
      for (int a = 0; a < 2; ++a)
        for (int f = 0; f < 13; ++f)
          for (int t = 0; t < 13; ++t) {
            StatCell& c = r_.matrix.cell(a, f, t);
            c.count += rec.cell(a, f, t).count;
            c.bytes += rec.cell(a, f, t).bytes;
          }
      ++r_.matrix_runs;
    }
    // A damaged file keeps everything summed before the damage; the note gives the byte offset.
    if (reader.state() == MessageStatsReader::State::kDamaged)
      r_.notes.push_back("TL-MSG.DAT ist besch\x84" "digt ab Byte " +
                         std::to_string(reader.damage_offset()) + "; gelesen bis dahin");
    // No run of the night day: the section is left out and link_names stays empty.
    if (r_.matrix_runs == 0) {
      r_.matrix_missing = "TL-MSG.DAT: kein Lauf vom " + DateTextOfDay(r_.night_day) +
                          " (ohne gez\x84hlte Mitteilungen schreibt Tolvara keinen)";
      return;
    }
    // At most 12 links, so indexes 0..12 give up to 13 names, one per matrix row; link_count 3
    // gives 4 names.
    const int links = std::min<int>(r_.matrix.link_count, 12);
    for (int l = 0; l <= links; ++l) {
      const std::string& num = r_.matrix.link_boxes[static_cast<std::size_t>(l)];
      // An all-digit entry is looked up as a box name; any other entry, or 0, is shown as written.
      const int box = AllDigits(num) && !num.empty() ? std::stoi(num) : 0;
      r_.link_names.push_back(box > 0 ? BoxNameOf(box) : num);
    }
  }

  void ReadGroupStats() {
    std::string why;
    std::optional<std::string> data = ReadFile(paths_.tolvara + "TL-GRU.DAT", &why);
    if (!data) {
      r_.groups_missing = why;
      return;
    }
    std::string netgrp_why;
    const std::optional<std::string> names = ReadFile(paths_.tolvara + "NET-GRP.DAT", &netgrp_why);
    const std::size_t size = GroupStatsLayout::kSize;
    std::optional<GroupStatsRecord> found;
    // Fixed-size records; the last one of the night day wins, and a trailing partial record is not
    // decoded.
    for (std::size_t at = 0; at + size <= data->size(); at += size) {
      std::optional<GroupStatsRecord> rec = DecodeGroupStats(Bytes(*data).subspan(at, size));
      if (rec && rec->day == r_.night_day) found = rec;
    }
    if (data->size() % size != 0)
      r_.notes.push_back("TL-GRU.DAT: L\x84nge kein Vielfaches von 3074 (abgeschnitten)");
    if (!found) {
      r_.groups_missing = "TL-GRU.DAT: kein Satz vom " + DateTextOfDay(r_.night_day);
      return;
    }
    // Groups with neither messages nor bytes are skipped.
    for (int g = 0; g < static_cast<int>(kStatNetGroups); ++g) {
      const GroupStatCell& c = found->groups[static_cast<std::size_t>(g)];
      if (c.count == 0 && c.bytes == 0) continue;
      GroupRow row{g, "", c.count, c.bytes};
      // Group g's name is record g of NET-GRP.DAT, used only when the file is present and long
      // enough; otherwise "Gruppe g".
      const std::size_t rec = static_cast<std::size_t>(g) * net_grp::kRecordSize;
      if (names && rec + net_grp::kRecordSize <= names->size())
        row.name = DecodeNetGrpRecord(
                       std::span<const std::uint8_t, net_grp::kRecordSize>(
                           Bytes(*names).subspan(rec, net_grp::kRecordSize)))
                       .name;
      if (row.name.empty()) row.name = "Gruppe " + std::to_string(g);
      r_.groups.push_back(row);
    }
  }

  // The message base: the sysop's report of the night and the messages
  // entered on the night's day. Read from the files directly, with the shared
  // lock, so a running mailbox program is not held up.
  void ReadMessageBase() {
    // MSG-PERS first: it alone holds the sysop report, and its missing file also sets
    // sysop_missing.
    for (char area : {kAreaPers, kAreaAllg}) {
      const std::string dir = area == kAreaPers ? paths_.mitt_pers : paths_.mitt_allg;
      std::string why;
      std::optional<std::string> par = ReadFile(dir + AreaFileName(area, "PAR"), &why);
      if (!par) {
        // Reasons of both areas are joined with ", ".
        r_.messages_missing += (r_.messages_missing.empty() ? "" : ", ") + why;
        if (area == kAreaPers) r_.sysop_missing = why;
        continue;
      }
      std::optional<ParRecord> report;
      // Stops at the first record that does not decode; deleted records and other days are
      // skipped, and with night day 0 nothing is collected.
      for (std::size_t at = 0; at + ParRecord::kSize <= par->size(); at += ParRecord::kSize) {
        ParRecord rec;
        if (!ParRecord::Decode(Bytes(*par).subspan(at, ParRecord::kSize), &rec)) break;
        if (rec.kind == kKindDeleted || rec.date != r_.night_day || r_.night_day == 0) continue;
        // Every matching report replaces the one before, so the last in the file is used; it is
        // not listed among the messages.
        if (area == kAreaPers && rec.sender == kUserSystem && rec.subject == kSysopReportSubject)
          report = rec;
        else
          r_.messages.push_back({area, rec.date, rec.time, BoxNameOf(rec.msg_id.box), rec.subject});
      }
      if (area != kAreaPers) continue;
      if (!report) {
        r_.sysop_missing = "kein Sysop-Report vom " + DateTextOfDay(r_.night_day) + " in MSG-PERS";
        continue;
      }
      // Only the report's text of the message file, which may be large.
      std::string text(report->text_length, '\0');
      BaseFile dat;
      std::size_t got = 0;
      const std::string dat_path = FindFileNoCase(dir + AreaFileName(area, "DAT"));
      int rc = dat.Open(dat_path, BaseFile::Mode::kRead);
      if (rc == 0) rc = dat.ReadAt(report->text_offset, text.data(), text.size(), &got);
      // A short read means the report points past the end of the file.
      if (rc != 0 || got != text.size()) {
        r_.sysop_missing = rc != 0 ? "MSG-PERS.DAT nicht lesbar (Fehler " + std::to_string(rc) + ")"
                                   : "Text des Sysop-Reports liegt hinter dem Ende von MSG-PERS.DAT";
        continue;
      }
      // Lines are split at '\r' with a leading '\n' removed, so CRLF text works; header lines are
      // skipped up to the first empty line, and with none every line is skipped.
      std::size_t pos = 0;
      bool header = true;  // "Von : ...", "An  : ...", an empty line
      // The <= also yields the text after the last '\r', even an empty one; trailing blank lines
      // are removed after the loop.
      while (pos <= text.size()) {
        std::size_t end = text.find('\r', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.front() == '\n') line.erase(0, 1);
        pos = end + 1;
        if (header) {
          if (line.empty()) header = false;
          continue;
        }
        r_.sysop_lines.push_back(line);
      }
      while (!r_.sysop_lines.empty() && Trim(r_.sysop_lines.back()).empty()) r_.sysop_lines.pop_back();
    }
    // Failures of the night log come first, then failure lines of the sysop report.
    for (const std::string& f : r_.night.failures) r_.failures.push_back(f);
    // A report line is not added again when its part from the eighth character on, trimmed, equals
    // an entry already listed; added lines are trimmed whole.
    for (const std::string& l : r_.sysop_lines)
      if (IsFailureLine(l) && std::find(r_.failures.begin(), r_.failures.end(), Trim(l.size() > 7 ? l.substr(7) : l)) == r_.failures.end())
        r_.failures.push_back(Trim(l));
  }

  // The last nights: one per weekday file (and today's), by the day of its
  // night run.
  void ReadTrend() {
    // Keyed by day, so the trend comes out oldest first and one entry per day is kept.
    std::map<std::uint16_t, TrendNight> nights;
    std::vector<std::string> files = {kLogFileName};
    for (int d = 0; d < 7; ++d) files.push_back(std::string(kRotatedLogPrefix) + DayName2(static_cast<std::uint16_t>(d + 1)));
    for (const std::string& name : files) {
      std::string why;
      std::optional<std::string> text = ReadFile(paths_.log + name, &why);
      if (!text) continue;
      const NightLog n = ReadNightLog(SplitLogRuns(ReadLogLines(*text)));
      // Files whose night log gives day 0 are left out.
      if (n.day == 0) continue;
      TrendNight t;
      t.day = n.day;
      t.calls = static_cast<int>(n.calls.size());
      // Failures here are calls whose status is not Ok.
      for (const NightCall& c : n.calls)
        if (c.status != kStatusOk) ++t.failures;
      // day_totals_ comes from ReadMessageStats, so days without TL-MSG.DAT records keep has_stats
      // false.
      auto it = day_totals_.find(n.day);
      if (it != day_totals_.end()) {
        t.has_stats = true;
        t.messages = it->second.first;
        t.bytes = it->second.second;
      }
      nights[n.day] = t;  // a newer file of the same day replaces nothing older
    }
    if (nights.empty()) {
      r_.trend_missing = "keine Log-Dateien (Tolvara.Log, tlLog.Mo ... tlLog.So)";
      return;
    }
    for (auto& [day, t] : nights) r_.trend.push_back(t);
    // Only the newest o_.nights days stay: with 8 days and nights 7 the oldest is dropped.
    if (static_cast<int>(r_.trend.size()) > o_.nights)
      r_.trend.erase(r_.trend.begin(), r_.trend.end() - o_.nights);
  }

  void ComputePlan() {
    // Without a net definition there are no boxes or level to plan for.
    if (!net_loaded_) {
      r_.plan_missing = net_missing_.empty() ? "NET-ALL.DAT fehlt" : net_missing_;
      return;
    }
    // today in the options overrides the clock, so a report for another date is possible.
    r_.plan_day = o_.today != 0 ? o_.today : TodayDayNumber(clock_);
    // The night run's own check, its log lines caught instead of written.
    CaptureConsole screen;
    // The log writes into the capture, so the check's lines become plan_log and do not reach the
    // screen.
    Log plan_log(screen, clock_);
    r_.plan_table = CheckTimeTable(r_.level, r_.plan_day, settings_.config_times, plan_log);
    for (const std::string& l : screen.Take()) r_.plan_log.push_back(l);
    const TimeTable& t = r_.plan_table;
    // Boxes in call order first, then the rest by number up to BoxCount; seen keeps a box from
    // appearing twice.
    auto names = [this](const BoxSet& set) {
      std::vector<std::string> out;
      std::set<int> seen;
      for (std::uint8_t b : calls_.call_order())
        if (set.Contains(b) && seen.insert(b).second) out.push_back(BoxNameOf(b));
      for (int b = 1; b <= net_.BoxCount(); ++b)
        if (set.Contains(static_cast<std::uint8_t>(b)) && seen.insert(b).second)
          out.push_back(BoxNameOf(b));
      return out;
    };
    for (int p = 1; p <= 4; ++p) {
      PlanPhase ph;
      ph.phase = p;
      // The end of the phase before; for phase 1 the table has none, so AnfangSenden is used.
      const std::uint16_t prev_end = p == 1 ? t[kAnfangSenden] : t[static_cast<std::size_t>(p - 1)];
      // Phase 1 runs from the start of the night run; the table's earliest time
      // stands for it. The call phases wait for AnfangSenden.
      ph.start = p == 1 ? std::min(t[kAnfangSenden], t[kEndeVonUnten])
                        : (p % 2 == 0 ? std::max(prev_end, t[kAnfangSenden]) : prev_end);
      // An end before its start is raised to the start, so no phase has negative length.
      ph.end = std::max(ph.start, t[static_cast<std::size_t>(p)]);
      // Odd phases wait for boxes, even ones call them.
      if (p % 2 == 1) {
        const BoxSet expected = ExpectedBoxesOf(net_, p);
        ph.boxes = names(expected);
        BoxSet skipped;
        // A box not waited for is one that is both expected in this phase and in the DontWaitFor
        // set.
        for (int b = 1; b <= 255; ++b)
          if (expected.Contains(static_cast<std::uint8_t>(b)) &&
              calls_.dont_wait_for().Contains(static_cast<std::uint8_t>(b)))
            skipped.Add(static_cast<std::uint8_t>(b));
        ph.not_waited = names(skipped);
      } else {
        ph.boxes = names(BoxesToCallOf(net_, calls_, p));
      }
      r_.plan.push_back(ph);
    }
  }

  // o_ and r_ are references, so the Loader must not outlive the options and the report; clock_
  // and console_ are declared before config_ and log_ because their initializers take them.
  const ReportOptions& o_;
  BoxReport& r_;
  SystemClock clock_;
  CaptureConsole console_;
  Config config_{console_, clock_, o_.program_path};
  Log log_{console_, clock_};
  IoErrors io_;
  Globals globals_;
  Paths paths_;
  // Each line of the net definition goes to console_ with a newline, so its messages end up in the
  // notes through Take.
  NetDefinition net_{[this](std::string_view l) { console_.Write(std::string(l) + "\n"); }, &io_};
  bool net_loaded_ = false;
  std::string net_missing_;
  CallSettings calls_;
  ConnectionSettings settings_;
  // Per day: (messages, bytes) summed over all TL-MSG.DAT records of that day.
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> day_totals_;
};

}  // namespace

// Returns a report with all sections filled or with reasons; it does not throw for missing files,
// only passes on exceptions from the Loader.
BoxReport LoadBoxReport(const ReportOptions& options) {
  BoxReport r;
  // Remembered so the directory can be restored on every path out.
  const std::string back = CurrentDirectory();
  if (chdir(options.dir.c_str()) != 0) {
    r.dir = options.dir;
    r.notes.push_back("Verzeichnis " + options.dir + " nicht gefunden");
    // Every section gets the same reason, so each page section says why it is left out.
    r.night_missing = r.connections_missing = r.matrix_missing = r.groups_missing =
        r.sysop_missing = r.messages_missing = r.trend_missing = r.plan_missing =
            "Verzeichnis nicht gefunden";
    return r;
  }
  try {
    // The Loader reads relative to the box directory, which is why the chdir comes first.
    Loader(options, r).Run();
  } catch (...) {
    // The directory is restored before the exception is rethrown; a failing chdir back is ignored.
    if (chdir(back.c_str()) != 0) {
    }
    throw;
  }
  if (chdir(back.c_str()) != 0) {
  }
  return r;
}

}  // namespace tolvara::report
