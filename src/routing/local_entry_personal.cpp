// The simple routing of received personal messages (until the full routing of
// personal mail is wired): enter here for the named user, or pass towards the
// destination box.
#include "exchange/packet_records.h"
#include "msgbase/message_base.h"
#include "routing/local_entry.h"
#include "support/cp437.h"
#include "support/strings.h"
#include "util/header_lines.h"

namespace tolvara {

namespace {

// Addresses handed to HeaderFromTo are cut to this many characters, both the "Von" line and the
// "AN" line.
constexpr std::size_t kAddressMax = 128;

// The user part of an address ("Anna Berg @ HB" -> "Anna Berg").
std::string UserPart(const std::string& address) {
  // With no '@', find returns npos and substr takes the whole string, so an address without a box
  // part is all user name.
  return Trim(address.substr(0, address.find('@')));
}

}  // namespace

SimplePersonalRouter::SimplePersonalRouter(Delivery& delivery, MessageBase& base,
                                           const DeliveryNet& net,
                                           const DeliveryServices& services)
    : delivery_(delivery), base_(base), net_(&net), s_(services) {}

std::int16_t SimplePersonalRouter::FindUser(const std::string& name) {
  // An empty name or "SYSOP" goes to kUserSystem without scanning the users. Any other name is
  // compared in upper case against "first surname", the surname alone and "surname first". The
  // lowest user number that matches wins, and entries with status 'X' are skipped.
  const std::string want = UpCase(Trim(name));
  if (want.empty() || want == "SYSOP") return kUserSystem;
  for (int nr = 1; nr <= base_.UserRecordCount(); ++nr) {
    std::optional<UserIndexEntry> e = base_.GetUserEntry(nr);
    if (!e || e->status == 'X') continue;
    if (UpCase(e->first_name + " " + e->surname) == want || UpCase(e->surname) == want ||
        UpCase(e->surname + " " + e->first_name) == want)
      return static_cast<std::int16_t>(nr);
  }
  // 0 means no user was found; RoutePersonal then hands the message to the sysop.
  return 0;
}

void SimplePersonalRouter::RoutePersonal(const NetParRecord& record, std::string_view text,
                                         ParRecord& h) {
  const DeliveryNet& net = *net_;
  const std::uint8_t own = delivery_.own_box();
  h.kind = kKindPersonal;
  s_.log_write("P" + FormattedMsgId(net, record.msg_id.serial, record.msg_id.box) + " ");

  std::string from, to;
  std::size_t pos = 0;
  HeaderFromTo(text, &pos, &from, kAddressMax, &to, kAddressMax);

  // The box the sender resolved; else the box part of the address, none = here.
  std::uint8_t target = record.target;
  if (target == 0) {
    const std::size_t at = to.find('@');
    if (at == std::string::npos) {
      target = own;
    } else {
      const std::string box = UpCase(Trim(to.substr(at + 1)));
      // Box names are compared in upper case and boxes without a name are skipped. The loop stops
      // at the first match, so the lowest numbered box with that name wins. When nothing matches,
      // target stays 0 and the message is reported as undeliverable.
      for (int b = 1; b <= 255 && target == 0; ++b)
        if (!net.boxes[static_cast<std::size_t>(b)].name.empty() &&
            UpCase(net.boxes[static_cast<std::size_t>(b)].name) == box)
          target = static_cast<std::uint8_t>(b);
    }
  }
  s_.log_write("Von: " + Visible(from) + " an: " + Visible(to) + " -> ");

  if (target == 0) {
    s_.log_line(" = #0");
    s_.sysop_report("PM an " + Visible(to) + ": NICHT zustellbar!");
    return;
  }
  // Only boxes in the local set are entered here; any other box is handed to its route neighbour,
  // and route 0 means there is no way there.
  if (!net.local_box_set.Contains(target)) {
    const std::uint8_t route = net.boxes[target].route_box;
    if (route == 0) {
      s_.sysop_report("PM an " + Visible(to) + ": keine Verbindung!");
      s_.log_line("Keine Verbindung zur Adressat-Box!");
      return;
    }
    delivery_.Deliver(route, record, text);
    s_.log_line("");
    // A route leading back to the box the packet came from is delivered all the same, but it is
    // noted in the report.
    if (route == delivery_.source_box()) s_.report_line("PM an " + Visible(to) + Cp(": zurückgeroutet."));
    return;
  }

  // The duplicate check uses only the MsgId in the personal area, and it applies only to messages
  // that stay on this box.
  if (base_.FindMsgId(kAreaPers, record.msg_id) != 0) {
    s_.log_line("schon da.");
    return;
  }
  std::int16_t user = 0;
  if (target == own) {
    user = FindUser(UserPart(to));
    if (user == 0) {
      // No such user here: the sysop gets it rather than nobody.
      s_.sysop_report("PM an " + Visible(to) + Cp(": Empfänger unbekannt, an Sysop."));
      user = kUserSystem;
    }
  } else {
    // A recipient on a local-set box other than this one is stored as -1000 minus its route box;
    // for example, route box 7 gives -1007.
    user = static_cast<std::int16_t>(-1000 - net.boxes[target].route_box);
  }
  h.group_or_recipient = user;
  h.dist_or_status = static_cast<std::uint8_t>(kStatusUnread);
  h.status_day = s_.today();
  h.status_time = static_cast<std::uint16_t>(s_.minute_of_day());
  s_.log_write("(User#" + std::to_string(user) + ") ");
  // The personal-mail count runs from the box the packet came from to this box.
  EnterPersonalMessage(base_, s_, h, text, delivery_.source_box(), own);
  s_.log_line("");
}

}  // namespace tolvara
