// vusk post, list, read, mark-read: messages written, shown and read as the
// mailbox program does it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/null_console.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/grouplist.h"
#include "util/header_lines.h"
#include "support/cp437.h"
#include "vusk_context.h"

namespace tolvara::vusk {

namespace {

// Accepts "p" or "a" in either case and maps it to the personal or public area.
char AreaArg(const std::string& a) {
  const std::string u = UpCase(a);
  if (u == "P") return kAreaPers;
  if (u == "A") return kAreaAllg;
  throw UsageError{Cp("Bereich ist P (persönlich) oder A (öffentlich), nicht \"") + a + "\""};
}

int NumberArg(const std::string& a, const char* what) {
  // At most five digits, so the largest accepted value, 99999, fits an int without overflow in
  // atoi.
  if (a.empty() || !AllDigits(a) || a.size() > 5) throw UsageError{std::string(what) + " ist keine Zahl: " + a};
  return std::atoi(a.c_str());
}

// One base per command, kept open for its duration (a single operation of the
// mailbox program), closed at the end.
struct OpenBase {
  // Declared before base, so these are constructed first and are alive when base is given
  // references to them.
  NullConsole console;  // vusk prints its own results
  SystemClock clock;
  MessageBase base;
  explicit OpenBase(const Context& ctx)
      : base(console, clock, [](std::string_view l) { Err(std::string(l) + "\n"); },
             ctx.BaseSettings()) {
    // Keeps the base files open across the calls of this one command.
    base.set_keep_open(true);
  }
  // Runs on every exit, including when a UsageError unwinds the command.
  ~OpenBase() { base.End(1); }
};

// Line ends of the terminal to CR, as in the message texts.
std::string ToCrLines(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CR LF collapses to one CR, a lone LF becomes CR, and a lone CR is kept. For example,
    // "a\r\nb\nc" becomes "a\rb\rc\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? '\r' : text[i];
  }
  // A nonempty text always ends with CR. An empty text stays empty.
  if (!out.empty() && out.back() != '\r') out += '\r';
  return out;
}

struct User {
  // The 1-based position in the user file, as UserList prints it.
  int number = 0;
  std::string first, sur;
};

std::optional<User> FindUser(MessageBase& base, const std::string& who) {
  // An all-digit argument selects by position. Anything else is compared with "FIRST SURNAME"
  // ignoring case, after trimming.
  const bool by_number = AllDigits(who) && !who.empty();
  base.ResUL();
  int nr = 0;
  while (auto u = base.NextUserRecord()) {
    ++nr;
    // Deleted records are skipped but still counted, so the numbers of the remaining users do not
    // shift.
    if (u->status == kKindDeleted) continue;
    if (by_number ? nr == std::atoi(who.c_str())
                  : UpCase(u->first_name + " " + u->surname) == UpCase(Trim(who)))
      return User{nr, u->first_name, u->surname};
  }
  return std::nullopt;
}

int Post(Context& ctx, Args& args) {
  const char* usage =
      "post --from USER (--group GRUPPE | --to ADRESSE) --subject BETREFF "
      "[--text TEXT | --file DATEI] [--reply NR]";
  const auto from = args.Option("--from");
  const auto group = args.Option("--group");
  const auto to = args.Option("--to");
  const auto subject = args.Option("--subject");
  const auto text_arg = args.Option("--text");
  const auto file_arg = args.Option("--file");
  const auto reply = args.Option("--reply");
  args.ExpectCount(0, 0, usage);
  // --from and --subject are required, and exactly one of --group and --to must be given.
  if (!from || !subject || (group.has_value() == to.has_value()))
    throw UsageError{std::string("Aufruf: ") + usage};
  // Not caught here, unlike list and read: a post needs the own box to be defined.
  ctx.RequireOwnBox();

  std::string body;
  // The body comes from --text first, then --file, and otherwise from standard input until end of
  // input.
  if (text_arg) {
    body = *text_arg;
  } else if (file_arg) {
    std::ifstream f(*file_arg, std::ios::binary);
    if (!f) throw UsageError{"Datei nicht lesbar: " + *file_arg};
    body.assign(std::istreambuf_iterator<char>(f), {});
  } else {
    body.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  body = ToCrLines(In(body));

  OpenBase ob(ctx);
  MessageBase& base = ob.base;
  const std::optional<User> sender = FindUser(base, In(*from));
  if (!sender) throw UsageError{"Kein User \"" + *from + "\""};
  const std::string suffix = ctx.own_box_name.empty() ? "" : " @ " + ctx.own_box_name;

  ParRecord rec;
  std::string an;
  char area;
  if (group) {
    GroupList groups;
    LoadGroupFile(ctx.dir, &groups, [](std::string_view) {});
    const std::string g = In(*group);
    // A number selects the group directly. Otherwise Find looks up the name and gives a negative
    // value when there is none. Valid numbers run from 0 to count() inclusive.
    const int nr = AllDigits(g) && !g.empty() ? std::atoi(g.c_str()) : groups.Find(g);
    if (nr < 0 || nr > groups.count()) throw UsageError{"Keine Gruppe \"" + *group + "\""};
    area = kAreaAllg;
    rec.kind = kKindPublic;
    rec.group_or_recipient = static_cast<std::int16_t>(nr);
    rec.dist_or_status = 0;  // decided at export
    an = groups.Name(nr);
  } else {
    const std::string address = In(*to);
    // The address is split at the first '@'. For example, "Anna Berg @ NORD" gives the name "Anna
    // Berg" and the box "NORD". Without an '@' the whole text is the name and the box is empty.
    const std::size_t at = address.find('@');
    const std::string name = Trim(address.substr(0, at));
    const std::string box = at == std::string::npos ? "" : Trim(address.substr(at + 1));
    area = kAreaPers;
    rec.kind = kKindPersonal;
    rec.dist_or_status = static_cast<std::uint8_t>(kStatusUnread);
    // Any box other than the own box name marks the message for the network. When no own box name
    // is set, every given box counts as foreign.
    if (!box.empty() && UpCase(box) != UpCase(ctx.own_box_name)) {
      rec.group_or_recipient = kUserNetwork;
      an = name + " @ " + box;
    } else if (UpCase(name) == "SYSOP") {
      rec.group_or_recipient = kUserSystem;
      an = "Sysop" + suffix;
    } else {
      const std::optional<User> r = FindUser(base, name);
      if (!r) throw UsageError{"Kein User \"" + name + "\" in dieser Box"};
      rec.group_or_recipient = static_cast<std::int16_t>(r->number);
      an = r->first + " " + r->sur + suffix;
    }
  }
  const DateTime now = ob.clock.Now();
  rec.sender = static_cast<std::int16_t>(sender->number);
  rec.date = DayNumberOf(now.year, now.month, now.day);
  // Minutes since midnight. For example, 14:05 is stored as 845.
  rec.time = static_cast<std::uint16_t>(now.hour * 60 + now.minute);
  // The subject is cut to 30 characters.
  rec.subject = Left(In(*subject), 30);
  if (reply) rec.answered_nr = static_cast<std::uint16_t>(NumberArg(*reply, "--reply"));
  // The own box number is set on the base before MsgEintragen. rec.msg_id is printed only after
  // MsgEintragen has run.
  base.set_own_box(static_cast<std::uint8_t>(ctx.own_box));

  // The stored text starts with a VON line and an AN line, then a blank line, then the body, each
  // line ended by CR.
  std::string text = "VON: " + sender->first + " " + sender->sur + suffix + DateStampText(ob.clock);
  text += kCR;
  text += "AN: " + an;
  text += kCR;
  text += kCR;
  text += body;
  // The limit includes the header lines. A text must stay at least one byte below the buffer size.
  if (text.size() >= MessageBase::kTextBufferSize)
    throw UsageError{Cp("Text zu lang (höchstens 16383 Bytes mit Kopfzeilen)")};
  const std::uint16_t nr = base.MsgEintragen(area, rec, text);
  Out(std::string("Msg ") + area + " " + std::to_string(nr) + ": " +
      MsgIdText(rec.msg_id, ctx.own_box_name.empty() ? std::to_string(ctx.own_box)
                                                     : ctx.own_box_name) +
      "\n");
  return 0;
}

std::string StatusText(const ParRecord& r) {
  // A personal record shows its status letter, or "?" when the value is a control code.
  if (r.kind == kKindPersonal)
    return r.dist_or_status >= 32 ? std::string(1, static_cast<char>(r.dist_or_status)) : "?";
  // Other records show the value as a number.
  return std::to_string(r.dist_or_status);
}

std::string IdText(Context& ctx, MsgId id) {
  const std::string name = ctx.BoxName(id.box);
  // A box with no known name is shown as "#" followed by its number.
  return MsgIdText(id, name.empty() ? "#" + std::to_string(id.box) : name);
}

int List(Context& ctx, Args& args) {
  args.ExpectCount(1, 1, "list AREA");
  const char area = AreaArg(args.rest()[0]);
  // Without a net definition the command still lists, and IdText then falls back to box numbers.
  try { ctx.RequireOwnBox(); } catch (const UsageError&) {}  // names are a nicety here
  OpenBase ob(ctx);
  ob.base.ResPar(area);
  Out(Cp(" Nr   Art MsgId        Datum    Zeit  Von    An/Gr  St Ä Betreff\n"));
  while (auto r = ob.base.NextPar()) {
    // A record kind of 0 is shown as "?".
    Out(PadLeft(std::to_string(r->msg_nr), 5) + " " + std::string(1, r->kind ? r->kind : '?') +
        "   " + PadRight(IdText(ctx, r->msg_id), 12) + " " + DateTextOfDay(r->date) + " " +
        ClockText(r->time) + " " + PadLeft(std::to_string(r->sender), 5) + "  " +
        PadLeft(std::to_string(r->group_or_recipient), 5) + "  " + StatusText(*r) + " " +
        std::to_string(r->changed) + " " + r->subject + "\n");
  }
  return 0;
}

int Read(Context& ctx, Args& args) {
  args.ExpectCount(2, 2, "read AREA NR");
  const char area = AreaArg(args.rest()[0]);
  const int nr = NumberArg(args.rest()[1], "NR");
  try { ctx.RequireOwnBox(); } catch (const UsageError&) {}
  OpenBase ob(ctx);
  auto r = ob.base.GetParDir(area, 'N', static_cast<std::uint16_t>(nr));
  // The record found is compared with nr, so a missing record and one with another number are both
  // reported as not found.
  if (!r || r->msg_nr != nr) {
    Err("vusk: keine Msg " + std::to_string(nr) + " in " + std::string(1, area) + "\n");
    return 1;
  }
  if (r->kind == kKindDeleted) {
    Err("vusk: Msg " + std::to_string(nr) + Cp(" ist gelöscht\n"));
    return 1;
  }
  Out("Msg " + std::string(1, area) + " " + std::to_string(nr) + "  MsgId " + IdText(ctx, r->msg_id) +
      "  " + DateTextOfDay(r->date) + " " + ClockText(r->time) + "  Betreff: " + r->subject + "\n");
  if (!r->ref_id.empty())
    Out("Antwort auf " + IdText(ctx, r->ref_id) + " (Msg " + std::to_string(r->answered_nr) + ")\n");
  Out("----\n");
  // CR line ends are turned into LF for the terminal, and a final newline is added when the text
  // lacks one.
  std::string text(ob.base.GetData(*r));
  for (char& c : text)
    if (c == '\r') c = '\n';
  Out(text);
  if (!text.empty() && text.back() != '\n') Out("\n");
  return 0;
}

int MarkRead(Context& ctx, Args& args) {
  args.ExpectCount(1, 1, "mark-read NR");
  const int nr = NumberArg(args.rest()[0], "NR");
  OpenBase ob(ctx);
  const DateTime now = ob.clock.Now();
  // Read and written under one lock: a status tolvara sets meanwhile is not lost.
  const auto r = ob.base.ChangePar(kAreaPers, static_cast<std::uint16_t>(nr), 1,
                                   [&now](ParRecord& m) {
                                     // Only the personal area is searched. The status is set to
                                     // read and stamped with the current day and minutes since
                                     // midnight.
                                     m.dist_or_status = static_cast<std::uint8_t>(kStatusRead);
                                     m.status_day = DayNumberOf(now.year, now.month, now.day);
                                     m.status_time =
                                         static_cast<std::uint16_t>(now.hour * 60 + now.minute);
                                     return true;
                                   });
  // An empty result means no personal message with this number was found.
  if (!r) {
    Err(Cp("vusk: keine persönliche Msg ") + std::to_string(nr) + "\n");
    return 1;
  }
  Out("Msg P " + std::to_string(nr) + " gelesen.\n");
  return 0;
}

}  // namespace

// The usage texts here are the ones shown for each command.
void RegisterMessageCommands(CommandTable& table) {
  table.push_back({{"post"},
                   "post --from USER (--group GRUPPE | --to ADRESSE) --subject BETREFF "
                   "[--text TEXT | --file DATEI] [--reply NR]",
                   Post});
  table.push_back({{"list"}, "list AREA          (AREA: P oder A)", List});
  table.push_back({{"read"}, "read AREA NR", Read});
  table.push_back({{"mark-read"}, "mark-read NR       (persönliche Msg als gelesen)", MarkRead});
}

}  // namespace tolvara::vusk
