// vusk init, user add/list, group add/list: the box, its users and groups.
#include "msgbase/base_file.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/null_console.h"
#include "support/strings.h"
#include "util/fatal.h"
#include "util/grouplist.h"
#include "support/cp437.h"
#include "vusk_context.h"

namespace tolvara::vusk {

namespace {

// A file error of an append: a lock is waited for by main, anything else ends.
int FileFailed(int rc, const std::string& file) {
  // Any other error code is printed with the file name, and the 1 returned becomes the command's
  // exit status.
  if (rc == kSharingViolation) throw FatalError(rc, "vusk", {});
  Err("vusk: " + file + ": Fehler " + std::to_string(rc) + "\n");
  return 1;
}

// Expects exactly one directory. CreateEmptyBox reports each file it made through created, and on
// a nonzero code it names the file that failed through failed.
int Init(Context&, Args& args) {
  args.ExpectCount(1, 1, "init DIR");
  std::vector<std::string> created;
  std::string failed;
  const BoxDirs dirs = BoxDirs::InDirectory(args.rest()[0]);
  if (int rc = CreateEmptyBox(dirs, &created, &failed)) return FileFailed(rc, failed);
  for (const auto& f : created) Out("angelegt: " + f + "\n");
  Out("Box in " + dirs.vusk + " bereit.\n");
  return 0;
}

int UserAdd(Context& ctx, Args& args) {
  const std::optional<std::string> status = args.Option("--status");
  args.ExpectCount(2, 2, "user add VORNAME NACHNAME [--status S]");
  // A status must be exactly one character. Without --status the record gets a space.
  if (status && status->size() != 1) throw UsageError{"--status braucht einen Buchstaben"};
  // Stored in capitals as the mailbox program does: addresses are resolved by
  // comparing the stored names exactly with the upper-cased given ones.
  const std::string first = UpCase(In(args.rest()[0]));
  const std::string sur = UpCase(In(args.rest()[1]));
  // Lengths are checked after conversion and upper-casing, so they count the stored bytes. For
  // example, "Anna" is stored as "ANNA", which is 4 of the allowed 15.
  if (first.empty() || sur.empty() || first.size() > 15 || sur.size() > 25)
    throw UsageError{"Vorname 1 bis 15, Nachname 1 bis 25 Zeichen"};
  int nr = 0;
  // AppendUser returns the new user's number through nr.
  if (int rc = AppendUser(ctx.dirs().user, sur, first, status ? (*status)[0] : ' ', &nr))
    return FileFailed(rc, ctx.dirs().user + kUserFileName);
  Out("User " + std::to_string(nr) + ": " + first + " " + sur + "\n");
  return 0;
}

// Users are numbered by their position in the file, starting at 1. Every record is counted, so
// these numbers match the ones FindUser in the message commands resolves.
int UserList(Context& ctx, Args& args) {
  args.ExpectCount(0, 0, "user list");
  NullConsole console;  // vusk prints its own results
  SystemClock clock;
  MessageBase base(console, clock, [](std::string_view l) { Err(std::string(l) + "\n"); },
                   ctx.BaseSettings());
  // ResUL rewinds the user list, so NextUserRecord starts at the first record.
  base.ResUL();
  int nr = 0;
  while (auto u = base.NextUserRecord()) {
    ++nr;
    // A status of 0 is shown as a space, like an unset --status.
    Out(PadLeft(std::to_string(nr), 5) + " " + std::string(1, u->status ? u->status : ' ') + " " +
        u->first_name + " " + u->surname + "\n");
  }
  return 0;
}

int GroupAdd(Context& ctx, Args& args) {
  const std::optional<std::string> owner = args.Option("--owner");
  args.ExpectCount(1, 1, "group add NAME [--owner USERNR]");
  const std::string name = In(args.rest()[0]);
  if (name.empty() || name.size() > 40) throw UsageError{"Gruppenname 1 bis 40 Zeichen"};
  GroupList groups;
  std::vector<std::string> warnings;
  // Load warnings are collected but not printed, so only the duplicate-name warning reaches the
  // user.
  LoadGroupFile(ctx.dir, &groups, [&](std::string_view l) { warnings.emplace_back(l); });
  // Names beginning with "EX-" in any case are never checked for duplicates. A duplicate name only
  // warns and is still appended.
  if (UpCase(Left(name, 3)) != "EX-" && groups.Find(name) >= 0)
    Err("vusk: Warnung: Gruppe " + std::to_string(groups.Find(name)) + Cp(" heißt schon so\n"));
  int nr = 0;
  // Without --owner the owner is -1. Text that is not a number gives 0 through atoi.
  const int owner_nr = owner ? std::atoi(owner->c_str()) : -1;
  if (int rc = AppendGroup(ctx.dir, name, static_cast<std::int16_t>(owner_nr), &nr)) {
    // Code 201 from AppendGroup is reported as the group limit rather than as a file error.
    if (rc == 201) throw UsageError{"mehr als 511 Gruppen"};
    return FileFailed(rc, ctx.dir + kGroupFileName);
  }
  Out("Gruppe " + std::to_string(nr) + ": " + name + "\n");
  return 0;
}

// The trailing underscore keeps the function apart from the GroupList type used inside it.
int GroupList_(Context& ctx, Args& args) {
  args.ExpectCount(0, 0, "group list");
  GroupList groups;
  LoadGroupFile(ctx.dir, &groups, [](std::string_view l) { Err(std::string(l) + "\n"); });
  // count() is the highest group number, not the number of entries, so the loop is inclusive. A
  // count of 3 prints groups 0 to 3.
  for (int g = 0; g <= groups.count(); ++g)
    Out(PadLeft(std::to_string(g), 4) + " " + groups.Name(g) + " (Chef " +
        std::to_string(groups.Owner(g)) + ")\n");
  return 0;
}

}  // namespace

// Each entry holds the command words, the usage text and the handler.
void RegisterBoxCommands(CommandTable& table) {
  table.push_back({{"init"}, "init DIR", Init});
  table.push_back({{"user", "add"}, "user add VORNAME NACHNAME [--status S]", UserAdd});
  table.push_back({{"user", "list"}, "user list", UserList});
  table.push_back({{"group", "add"}, "group add NAME [--owner USERNR]", GroupAdd});
  table.push_back({{"group", "list"}, "group list", GroupList_});
}

}  // namespace tolvara::vusk
