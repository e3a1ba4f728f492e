// What the night report shows, gathered from a box directory without changing
// any of its files: the night from the log, the connections from TL-IN.LOG and
// TL-OUT.LOG, the message volume from TL-MSG.DAT and TL-GRU.DAT, the sysop's
// report message and the messages of the night from the message base, the
// trend of the last nights from the weekday logs, and tonight's plan from the
// timetable settings. Texts are kept in CP437 as the files hold them; a section
// whose files are missing or damaged keeps a line (`missing`) saying why.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "connection/night_log.h"
#include "connection/timetable.h"
#include "log/statistics_records.h"

namespace tolvara::report {

struct ConnectionRow {
  std::uint16_t day = 0;
  int minute = 0;
  std::string box;
  int direction = 0;         // 1 we called, -1 we were called, 0 unknown
  bool has_sent = false, has_received = false;
  std::int64_t bytes_sent = 0, bytes_received = 0;  // records x 128
  std::int32_t cps_sent = 0, cps_received = 0;
  std::int32_t seconds = 0;
  std::string result;        // status text; "Nicht Ok" marks an error
  bool ok = false;
};

struct GroupRow {
  int group = 0;
  std::string name;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

struct MessageRow {
  char area = 'A';
  std::uint16_t day = 0;
  std::uint16_t minute = 0;
  std::string from_box;      // the issuing box of its MsgId
  std::string subject;
};

struct TrendNight {
  std::uint16_t day = 0;
  int calls = 0;
  int failures = 0;          // calls without "Ok" and failure lines of the log
  bool has_stats = false;
  std::uint64_t messages = 0, bytes = 0;  // from TL-MSG.DAT of that day
};

struct PlanPhase {
  int phase = 0;             // 1..4
  std::uint16_t start = 0, end = 0;  // minutes of the day
  std::vector<std::string> boxes;    // expected (1, 3) or to call (2, 4), in call order
  std::vector<std::string> not_waited;  // DontWaitFor of a wait phase
};

struct BoxReport {
  std::string dir;           // the box directory as given
  std::string box_name, box_long_name;
  int own_box = 0, level = 0;
  std::uint16_t night_day = 0;  // the day the report is about
  std::vector<std::string> notes;  // general remarks (configuration, paths)

  std::string night_missing;
  NightLog night;

  std::string connections_missing;
  std::vector<ConnectionRow> connections;

  std::string matrix_missing;
  MessageStatsRecord matrix;        // the runs of the night's day added up
  int matrix_runs = 0;
  std::vector<std::string> link_names;  // link 0..link_count

  std::string groups_missing;
  std::vector<GroupRow> groups;     // groups with traffic on the night's day

  std::string sysop_missing;
  std::vector<std::string> sysop_lines;
  std::vector<std::string> failures;  // log and sysop report

  std::string messages_missing;
  std::vector<MessageRow> messages;   // entered on the night's day

  std::string trend_missing;
  std::vector<TrendNight> trend;      // oldest first

  std::string plan_missing;
  std::uint16_t plan_day = 0;
  TimeTable plan_table{};
  std::vector<std::string> plan_log;  // what the timetable check logged
  std::vector<PlanPhase> plan;
};

struct ReportOptions {
  std::string dir = ".";     // the box directory (where tolvara runs)
  int nights = 7;
  std::uint16_t today = 0;   // day number of "tonight" for the plan; 0 = the clock's
  std::string program_path;  // for the configuration's second search place
};

// Gathers the report. Changes the current directory to `options.dir` while it
// reads (the box's paths are relative to it) and back.
BoxReport LoadBoxReport(const ReportOptions& options);

}  // namespace tolvara::report
