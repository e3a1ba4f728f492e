// What the main run calls, step by step. The program context fills these in with
// the modules of the program; a step whose module is still to come keeps its
// do-nothing default, so the order of the run is fixed here and a later module
// plugs in by assigning its function in the program context (docs/running.md lists
// them all). MainRun and EndOfRunReport only ever call through this table, which
// is also how the tests watch the order of the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string>
#include <string_view>

#include "util/boxset.h"

namespace tolvara {

class BoxDirectory;

struct OwnBoxInfo {
  std::string long_name;  // LongName of the own box
  std::string name;       // Name
  std::string phone;      // Phone; "0" = no number
};

struct RunServices {
  using Text = std::function<void(std::string_view)>;
  using Action = std::function<void()>;

  // Output. `screen` writes one line to the console only; `log` one line to the
  // log device (screen and Tolvara.Log).
  Text screen = [](std::string_view) {};
  Action clear_screen = [] {};
  Text log = [](std::string_view) {};
  // Watches the steps (the program wires it to stderr under TOLVARA_TRACE=1).
  std::function<void(int step, std::string_view what)> trace;

  // Step 1: break checking on (signal handlers).
  Action enable_break = [] {};
  // The signal whose break ended the run (SIGINT, SIGTERM, SIGHUP; 0 for none).
  std::function<int()> break_signal = [] { return 0; };
  // Step 2: LoadNetDefinition; then the box table for the command line and the
  // own box for the banner.
  Action load_net_definition = [] {};
  std::function<const BoxDirectory*()> boxes = [] { return nullptr; };
  std::function<OwnBoxInfo()> own_box = [] { return OwnBoxInfo{}; };
  // Step 3: the two directories of the banner.
  std::function<std::string()> vusk_path = [] { return std::string(); };
  std::function<std::string()> tolvara_path = [] { return std::string(); };
  // Step 4: more open files for the per-link packet files.
  Action raise_file_limit = [] {};
  // Step 5: number of configured modems (range of /p:n).
  std::function<int()> modem_count = [] { return 0; };
  // Step 7: ReadDialSettings.
  Action read_dial_settings = [] {};
  // Step 8 (night run): CheckTimeTable.
  Action check_time_table = [] {};
  // Steps 9 and 18: NoModem; StartLine.
  std::function<bool()> no_modem = [] { return true; };
  Action start_line = [] {};
  // Step 11: LoadIndexes.
  Action load_indexes = [] {};
  // Step 12, StartRunRecords: profile table, link files, statistics.
  Action clear_profile = [] {};
  Action assign_link_files = [] {};
  Action start_message_stats = [] {};
  Action start_group_stats = [] {};
  // Step 13: the version text in VUSKVAR.DAT (at most 10 characters).
  std::function<std::string()> installed_version = [] { return std::string(); };
  std::function<void(const std::string&)> store_installed_version = [](const std::string&) {};
  // Step 14: ImportLeftovers.
  Action import_leftovers = [] {};
  // Step 15 (night run): the night's statistics record.
  Action start_night_stats = [] {};
  // Step 16: ExportRun (public from, personal from).
  std::function<void(std::uint16_t, std::uint16_t)> export_run = [](std::uint16_t, std::uint16_t) {};
  // Step 17: CloseConfig (ends the program after a fatal configuration error).
  Action close_config = [] {};
  // Step 19: OpenReportFiles.
  Action open_report_files = [] {};
  // Step 20: the modes.
  Action run_night_phases = [] {};
  std::function<std::string(const BoxSet&)> box_list_text;  // "AC, K2" (default: names)
  std::function<void(const BoxSet&, std::int16_t)> call_boxes = [](const BoxSet&, std::int16_t) {};
  std::function<void(const BoxSet&, std::int16_t)> expect_calls = [](const BoxSet&, std::int16_t) {};
  Action take_over_call = [] {};
  // Step 21 and the end-of-run report: CloseAllLinkFiles.
  Action close_all_link_files = [] {};

  // End-of-run report (exit codes 0, 80..89, 255).
  Action profile_report = [] {};
  Action write_message_stats = [] {};
  Action write_group_stats = [] {};
  // The strangers the virtual modems refused in this run, one line per address.
  std::function<std::vector<std::string>()> stranger_report = [] {
    return std::vector<std::string>{};
  };
  // Enters the sysop report as a message (sender, subject); the buffer is taken.
  std::function<void(const std::string&, const std::string&)> write_sysop_message =
      [](const std::string&, const std::string&) {};
};

}  // namespace tolvara
