// The command line and run modes.
#include "driver/command_line.h"

#include <cctype>

#include "platform/clock.h"
#include "platform/console.h"
#include "support/cp437.h"
#include "support/strings.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

constexpr std::size_t kMaxArgLength = 40;
// Each name of a box list is cut to this length before it is looked up.
constexpr std::size_t kMaxBoxNameLength = 20;

}  // namespace

std::vector<std::string> HelpLines() {
  return {
      "",
      "Tolvara-Aufrufparameter:",
      "",
      Cp("Tolvara               Nächtliches Tolvara"),
      "Tolvara /1            1. Teil des Nachtnetz bis Anruf nach oben",
      "Tolvara /2            2. Teil des Nachtnetz ab Anruf von oben",
      "Tolvara /e            Erwarte einen Anruf",
      Cp("Tolvara /e:HB         Erwarte Anruf aus HB (packt nur für HB)"),
      Cp("Tolvara /c            Übernehme Verbindung von VUSK (Event 70)"),
      "Tolvara /m            Mache Anruf nach oben",
      "Tolvara AC            Mache Anruf bei VUSK AC",
      "Tolvara K2,MS         Mache Anruf bei K2 und MS",
      "Tolvara Import        Importiert im Tolvara-Pfad liegende Datenfiles",
      "Tolvara Export        Exportiert neue Msgs an angeschlossene Vusks",
      "Tolvara Export?       Exportiert eigene Msgs ab anzugebender MsgId",
      "",
      Cp("Zusätzliche Parameter:"),
      "",
      "Tolvara .. /x         Lokale Mitteilungen diesmal nicht exportieren",
      "Tolvara .. /t:21:00   TimeOut um 21:00 (Default jetzt +30 Min.)",
      "Tolvara .. /t+15      TimeOut in 15 Minuten",
      "Tolvara .. /p:1       Anruf auf Modemport 1",
      "",
      "Beispiel: Tolvara AC3 /x /t:20:20",
  };
}

CommandLine::CommandLine(Console& console, Clock& clock, LineSink log, const BoxDirectory& boxes,
                         int modem_count, std::string own_box_name)
    : console_(console), clock_(clock), log_(std::move(log)), boxes_(boxes),
      modem_count_(modem_count), own_box_name_(std::move(own_box_name)) {}

void CommandLine::ParameterError(const std::string& arg) {
  log_("Falscher Parameter \"" + arg + "\" - Abbruch!");
  ExitProgram(0);
}

void CommandLine::SetRunMode(RunOptions* opts, RunMode mode, const std::string& arg) {
  // A second argument that gives a mode stops the program, e.g. "IMPORT EXPORT" or "/m AC".
  // Options such as /x, /t or /p set no mode and combine with any of them.
  if (opts->run_mode != RunMode::None) ParameterError(arg);
  opts->run_mode = mode;
}

void CommandLine::Parse(const std::vector<std::string>& args, RunOptions* opts) {
  // Reset first, so only /1 or /2 can set a night part; with no arguments at all the run is a
  // whole night.
  opts->night_part = 0;
  if (args.empty()) {
    opts->run_mode = RunMode::NightRun;
    return;
  }
  // From here on, a run of options only (e.g. "/x /t+15") stays None.
  opts->run_mode = RunMode::None;
  for (const std::string& raw : args) {
    std::string arg = UpCase(raw.substr(0, kMaxArgLength));
    if (!arg.empty() && arg[0] == '-') arg[0] = '/';
    if (!arg.empty() && arg[0] == '/') {
      ParseSwitch(arg, opts);
    } else if (arg == "IMPORT") {
      SetRunMode(opts, RunMode::Import, arg);
    } else if (arg == "EXPORT") {
      SetRunMode(opts, RunMode::Export, arg);
    } else if (arg == "EXPORT?") {
      SetRunMode(opts, RunMode::Export, arg);
      // The start numbers are asked for as soon as the mode is set, before later arguments are
      // read, so a later mode argument still ends the program after the dialogue.
      ExportDialogue(opts);
    } else {
      // Any other word is read as a box list. An unknown name is logged by FindCallableBox and
      // then ends the program, as does a list following another mode.
      if (!ParseBoxList(arg, &opts->command_boxes)) ParameterError(arg);
      SetRunMode(opts, RunMode::CallBoxes, arg);
    }
  }
}

void CommandLine::ParseSwitch(const std::string& arg, RunOptions* opts) {
  // "/" alone gives '\0', which falls through to the length check below and ends the program.
  char letter = arg.size() > 1 ? arg[1] : '\0';
  switch (letter) {
    case 'E':
      SetRunMode(opts, RunMode::ExpectCalls, arg);
      // "/E:list" restricts the expected callers; without the colon the set is emptied.
      if (arg.size() > 2 && arg[2] == ':') {
        if (!ParseBoxList(std::string_view(arg).substr(3), &opts->command_boxes))
          ParameterError(arg);
      } else {
        opts->command_boxes.Clear();  // any neighbour may call
      }
      return;
    case 'T': {
      // "/T:HH:MM" is exactly eight characters, e.g. "/T:21:00" gives 1260. "/T:9:00" has seven,
      // fails the "+" test below and ends the program.
      if (arg.size() == 8 && arg[2] == ':') {
        std::string_view t = std::string_view(arg).substr(3);  // hh:mm
        if (!AllDigits(t.substr(0, 2)) || t[2] != ':' || !AllDigits(t.substr(3, 2)))
          ParameterError(arg);
        int hh = (t[0] - '0') * 10 + (t[1] - '0');
        int mm = (t[3] - '0') * 10 + (t[4] - '0');
        opts->run_deadline = static_cast<std::int16_t>(hh * 60 + mm);
        return;
      }
      if (arg.size() > 2 && arg[2] == '+') {
        // At most 30000 minutes ahead: at 23:59 that is 1439 + 30000 = 31439, still below the
        // int16 limit of 32767.
        std::string_view n = std::string_view(arg).substr(3);
        // The deadline may lie beyond midnight but must stay a 16-bit value.
        if (n.empty() || !AllDigits(n) || n.size() > 5 || std::stol(std::string(n)) > 30000)
          ParameterError(arg);
        DateTime now = clock_.Now();
        // At 20:50, "/T+15" gives 1250 + 15 = 1265, the minute of 21:05.
        opts->run_deadline =
            static_cast<std::int16_t>(now.hour * 60 + now.minute + std::stol(std::string(n)));
        return;
      }
      ParameterError(arg);
    }
    case 'P': {
      // Only one digit is read: "/P:2" selects modem 2 when at least two modems are configured.
      if (arg.size() != 4 || arg[2] != ':') ParameterError(arg);
      int n = arg[3] - '0';
      if (n < 1 || n > modem_count_) ParameterError(arg);
      opts->modem_choice = static_cast<std::uint8_t>(n);
      return;
    }
    default:
      break;
  }
  // The switches left must be exactly two characters, so "/XX" or "/1A" end the program.
  if (arg.size() != 2) ParameterError(arg);
  switch (letter) {
    case 'C':
      SetRunMode(opts, RunMode::TakeOver, arg);
      return;
    case '1':
    case '2':
      SetRunMode(opts, RunMode::NightRun, arg);
      opts->night_part = static_cast<std::uint8_t>(letter - '0');
      return;
    case 'M':
      SetRunMode(opts, RunMode::CallBoxes, arg);
      opts->command_boxes.Clear();
      // Numbers above 255 are not looked at, since BoxSet holds 8-bit box numbers. The set gets
      // every uplink of the box table; none at all ends the program.
      for (int b = 1; b <= boxes_.BoxCount() && b <= 255; ++b)
        if (boxes_.IsUplink(b)) opts->command_boxes.Add(static_cast<std::uint8_t>(b));
      if (opts->command_boxes.Empty()) ParameterError(arg);
      return;
    case 'X':
      opts->export_local_messages = false;
      return;
    case '?':
    case 'H':
      // ShowHelp never returns, so the case below is reached only for other letters.
      ShowHelp();
    default:
      ParameterError(arg);
  }
}

std::uint8_t CommandLine::FindCallableBox(std::string_view name) {
  // The first entry with that exact name wins. Names are compared exactly, so the upper-cased
  // argument matches only names stored in upper case.
  for (int b = 1; b <= boxes_.BoxCount() && b <= 255; ++b) {
    if (boxes_.Name(b) == name && (boxes_.IsUplink(b) || boxes_.IsDownlink(b)) &&
        !boxes_.LinkOff(b))
      return static_cast<std::uint8_t>(b);
  }
  log_("VUSK " + std::string(name) + Cp(": keine Verbindung möglich !") + "\x07");
  // Box numbers start at 1, so 0 is free to mean no callable box.
  return 0;
}

bool CommandLine::ParseBoxList(std::string_view text, BoxSet* set) {
  set->Clear();
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    // Without a comma the rest becomes empty and the loop ends after this piece; "K2,MS" yields
    // K2, then MS.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::uint8_t box = FindCallableBox(piece.substr(0, kMaxBoxNameLength));
    // The set keeps the boxes found before the failing name.
    if (box == 0) return false;
    set->Add(box);
  }
  return true;
}

std::uint16_t CommandLine::ReadNumber(std::string_view prompt) {
  console_.Write(prompt);
  for (;;) {
    std::optional<std::string> line = console_.ReadLine();
    if (!line) return 0;  // no keyboard: the empty answer
    std::string s = *line;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    if (s.empty()) return 0;
    // "70000" has five digits but exceeds 65535 and, like "12a", is read again without a new
    // prompt.
    if (AllDigits(s) && s.size() <= 5) {
      long v = std::stol(s);
      if (v <= 65535) return static_cast<std::uint16_t>(v);
    }
  }
}

void CommandLine::ExportDialogue(RunOptions* opts) {
  console_.Write("Export lokaler Msgs ab bestimmter Nummer (MsgId)\n");
  console_.Write("\n");
  console_.Write("Bitte NUR die Nummer eingeben, bei 12345@AC also 12345\n");
  console_.Write(Cp("Leereingabe steht für neu eingetragene Msgs\n"));
  console_.Write("\n");
  opts->export_allg_from = ReadNumber("Allg-Msgs ab: ");
  opts->export_pers_from = ReadNumber("Pers-Msgs ab: ");
  console_.Write("\n");
  if (opts->export_allg_from > 0)
    log_("Export Allg ab " + std::to_string(opts->export_allg_from) + "@" + own_box_name_);
  if (opts->export_pers_from > 0)
    log_("Export Pers ab " + std::to_string(opts->export_pers_from) + "@" + own_box_name_);
  clock_.SleepMs(1000);
}

void CommandLine::ShowHelp() {
  for (const auto& line : HelpLines()) console_.Write(line + "\n");
  ExitProgram(0);
}

}  // namespace tolvara
