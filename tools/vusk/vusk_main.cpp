// vusk: a small command-line stand-in for the mailbox program. It creates an
// empty box, adds users and groups, posts public and personal messages exactly
// as the mailbox program would, lists and reads them and marks them read. It
// honours the same file locks as tolvara; a base that is locked is waited for.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "driver/version.h"
#include "msgbase/base_file.h"
#include "util/fatal.h"
#include "support/cp437.h"
#include "vusk_context.h"

namespace {

using tolvara::vusk::Command;
using tolvara::vusk::CommandTable;

// The usage text to standard output (--help) or standard error (a wrong call).
void Usage(const CommandTable& table, void (*write)(std::string_view)) {
  write(tolvara::Cp(
      "vusk - Mailbox-Ersatz für Tolvara\n"
      "Aufruf: vusk [--dir VUSKDIR] [--net NET-ALL.DAT] [--own-box N] [--wait SEK] BEFEHL ...\n"
      "       vusk --help | --version\n"
      "  VUSKDIR: Verzeichnis der Box (Vorgabe: $VUSK_DIR oder VUSK/)\n\nBefehle:\n"));
  for (const Command& c : table) write(tolvara::Cp("  vusk " + c.usage + "\n"));
}

}  // namespace

int main(int argc, char** argv) {
  CommandTable table;
  tolvara::vusk::RegisterBoxCommands(table);
  tolvara::vusk::RegisterMessageCommands(table);
  tolvara::vusk::RegisterStatsCommands(table);
  tolvara::vusk::RegisterAnswerCommand(table);
  tolvara::vusk::RegisterPacketCommand(table);

  tolvara::vusk::Context ctx;
  if (const char* d = std::getenv("VUSK_DIR")) ctx.dir = d;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The options of vusk itself come before the command; after it, an option
    // of the same name is the command's (answer --wait).
    const bool has_value = i + 1 < argc && words.empty();
    if (a == "--dir" && has_value) ctx.dir = argv[++i];
    else if (a == "--net" && has_value) ctx.net_file = argv[++i];
    else if (a == "--own-box" && has_value) ctx.own_box = std::atoi(argv[++i]);
    else if (a == "--wait" && has_value) ctx.wait_seconds = std::atof(argv[++i]);
    else if (a == "--help" || a == "-h") { Usage(table, tolvara::vusk::Out); return 0; }
    else if (a == "--version") {
      tolvara::vusk::Out(std::string("vusk ") + tolvara::kVersionText + "\n");
      return 0;
    }
    else words.push_back(a);
  }
  if (!ctx.dir.empty() && ctx.dir.back() != '/') ctx.dir += '/';

  // The longest command whose words start the argument list.
  const Command* cmd = nullptr;
  for (const Command& c : table) {
    if (c.words.size() > words.size()) continue;
    if (!std::equal(c.words.begin(), c.words.end(), words.begin())) continue;
    if (cmd == nullptr || c.words.size() > cmd->words.size()) cmd = &c;
  }
  if (cmd == nullptr) {
    if (!words.empty())
      tolvara::vusk::Err(tolvara::Cp("vusk: unbekannter Befehl '" + words.front() + "'\n"));
    Usage(table, tolvara::vusk::Err);
    return 2;
  }
  const std::vector<std::string> rest(words.begin() + static_cast<long>(cmd->words.size()),
                                      words.end());
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(ctx.wait_seconds * 1000));
  for (;;) {
    try {
      tolvara::vusk::Args args(rest);
      return cmd->run(ctx, args);
    } catch (const tolvara::vusk::UsageError& e) {
      tolvara::vusk::Err("vusk: " + e.text + "\n");
      return 2;
    } catch (const tolvara::FatalError& e) {
      // A locked file is opened before anything is written: try again.
      if (e.code() == tolvara::kSharingViolation && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      if (e.code() == tolvara::kSharingViolation)
        tolvara::vusk::Err(tolvara::Cp("vusk: Nachrichtenbasis ist gesperrt (läuft tolvara?)\n"));
      else
        tolvara::vusk::Err("vusk: Fehler " + std::to_string(e.code()) + "\n");
      return 1;
    } catch (const tolvara::ProgramExit& e) {
      return e.code();
    }
  }
}
