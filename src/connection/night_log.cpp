// Reading the night back from the log.
#include "connection/night_log.h"

#include <string_view>

#include "connection/connection_reports.h"
#include "connection/night_run.h"
#include "support/cp437.h"
#include "support/strings.h"

namespace tolvara {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A line counts as a failure if it starts with the dial error prefix, holds a BEL character
// (0x07), or contains any of the fixed texts; this is checked for every line, apart from the call
// parsing.
bool IsFailure(std::string_view text) {
  static const std::string_view kMarks[] = {"nicht erreicht!", "Kein Anruf von VUSK",
                                            "Keine Verbindung zu VUSK", "I/O Error",
                                            "Defaults werden benutzt"};
  if (StartsWith(text, kLogDialError)) return true;
  if (text.find('\x07') != std::string_view::npos) return true;
  for (std::string_view m : kMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// One pass over the lines: `last` follows the latest stamp and at most one call is open; each
// recognised line opens a call, adds to the open one or closes it.
NightLog ReadNightRun(const LogRun& run) {
  NightLog n;
  n.day = run.day;
  // The call whose report block is still to come (an index: the vector grows).
  std::size_t open_index = 0;
  bool has_open = false;
  auto open_call = [&]() -> NightCall* { return has_open ? &n.calls[open_index] : nullptr; };
  bool dialled = false;       // an "Anwahl" line waits for its CONNECT or error
  std::int32_t last = run.start;
  auto close_phase = [&n](std::int32_t at) {
    if (!n.phases.empty() && n.phases.back().end < 0) n.phases.back().end = at;
  };
  for (const LogLine& l : run.lines) {
    // A line without a stamp (negative second) takes the time of the last stamped line.
    if (l.second >= 0) {
      if (n.start < 0) n.start = l.second;
      last = l.second;
    }
    const std::string_view t = l.text;
    NightCall* open = open_call();
    bool phase_line = false;
    // A title must match the whole line; a new phase closes the one before at the current time,
    // and only phases 1..4 mark a night run.
    for (int p = 0; p < 5; ++p) {
      if (t == kPhaseTitles[p]) {
        close_phase(last);
        n.phases.push_back({p, last, -1});
        if (p > 0) n.night_run = true;
        phase_line = true;
      }
    }
    if (phase_line) continue;
    if (StartsWith(t, kLogDial)) {
      NightCall c;
      c.outgoing = true;
      // The box is the text after the prefix up to the first comma, trimmed.
      std::string box(t.substr(std::string_view(kLogDial).size()));
      const std::size_t comma = box.find(',');
      if (comma != std::string::npos) box.resize(comma);
      c.box = Trim(box);
      c.start = c.end = last;
      n.calls.push_back(c);
      open_index = n.calls.size() - 1;
      has_open = true;
      dialled = true;
    } else if (StartsWith(t, kLogDialError)) {
      // Only an error right after a dial line belongs to that call, and an earlier result is kept.
      if (open != nullptr && dialled) {
        std::string err(t.substr(std::string_view(kLogDialError).size()));
        // The line goes on with "Fehlerkosten: ..." after the comma.
        err = Trim(err.substr(0, err.find(',')));
        if (open->result.empty()) open->result = err;
        open->end = last;
        // Without a connection no report block follows.
        if (!open->connected) has_open = false;
      }
      dialled = false;
    } else if (StartsWith(t, kLogConnect)) {
      // A CONNECT after a dial line completes that call; any other CONNECT opens a new incoming
      // call starting now.
      if (open != nullptr && dialled) {
        open->connected = true;
      } else {
        NightCall c;
        c.connected = true;
        c.start = c.end = last;
        n.calls.push_back(c);
        open_index = n.calls.size() - 1;
        has_open = true;
      }
      dialled = false;
    } else if (StartsWith(t, kLogReportHeading)) {
      // "Verbindungsreport: Anruf von VUSK HB"
      const std::string_view rest = t.substr(std::string_view(kLogReportHeading).size());
      const std::size_t vusk = rest.rfind(" VUSK ");
      if (open != nullptr && vusk != std::string_view::npos) {
        // The box is taken from after the last " VUSK " only when the dial line gave none; the
        // direction is taken from the heading in any case.
        if (open->box.empty()) open->box = Trim(std::string(rest.substr(vusk + 6)));
        open->outgoing = StartsWith(rest, kHeaderOutgoing);
      }
    } else if (StartsWith(t, kLogDuration)) {
      if (open != nullptr) {
        const std::string num = Trim(std::string(t.substr(std::string_view(kLogDuration).size())));
        std::int32_t secs = 0;
        std::size_t i = 0;
        while (i < num.size() && num[i] >= '0' && num[i] <= '9') secs = secs * 10 + (num[i++] - '0');
        if (i > 0) open->seconds = secs;
      }
    } else if (StartsWith(t, kLogStatus)) {
      if (open != nullptr) {
        std::string s = Trim(std::string(t.substr(std::string_view(kLogStatus).size())));
        open->result = s;
        // status stays -1 when none of the texts 0..2 matches.
        for (int k = 0; k <= 2; ++k)
          if (StartsWith(s, StatusText(k)) &&
              (s.size() == StatusText(k).size() || s[StatusText(k).size()] == ' '))
            open->status = k;
        // "Ok" is also the start of nothing else; "Nicht Ok" must not read as "Ok".
        open->end = open->seconds >= 0 && open->start + open->seconds > last
                        ? open->start + open->seconds
                        : last;
        // The end was set to start + seconds when that is later than this line, else to this
        // line's time (start 7200 with 300 s: a line at 7450 gives 7500, a line at 7600 gives
        // 7600). The call is now complete.
        has_open = false;
      }
    } else if (open != nullptr && !dialled && open->end < last && open->status < 0) {
      // Any other line moves the end of an open call that is not mid-dial; during dialling the end
      // waits for the CONNECT or the error.
      open->end = last;
    }
    if (IsFailure(t)) n.failures.push_back(Trim(std::string(t)));
  }
  // When no line was stamped, end stays at run.start.
  n.end = last;
  close_phase(last);
  // A phase runs until the next one starts; the last one until the run's end.
  return n;
}

NightLog ReadNightLog(const std::vector<LogRun>& runs) {
  // Newest run first; the first run with a night phase wins, and the newer runs before it are
  // parsed only to test this.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    NightLog n = ReadNightRun(*it);
    if (n.night_run) return n;
  }
  if (runs.empty()) return {};
  return ReadNightRun(runs.back());
}

}  // namespace tolvara
