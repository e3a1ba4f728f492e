// Routing of received personal mail: RoutePersonal, EnterPersonal, bounces.
#include "routing/personal.h"

#include "config/config.h"
#include "msgbase/message_base.h"
#include "reports/address.h"
#include "routing/bounce.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "routing/mass_filter.h"
#include "support/cp437.h"
#include "support/strings.h"
#include "util/header_lines.h"

namespace tolvara {

namespace {

// How far into a text the "An" line and the route suffix are looked for.
constexpr std::size_t kPatchWindow = 1000;

// Bounce serials already used by messages of this box are skipped; the search
// gives up after this many and takes the next serial as it is.
constexpr int kBounceSerialTries = 100;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetterIgnoringCase(char a, char b) { return UpCaseChar(a) == UpCaseChar(b); }

// The first place at or after `from`, below `limit`, where `s` stands in the
// text: its first character ("-") exactly, the rest in either case.
std::size_t FindSuffix(std::string_view text, std::string_view s, std::size_t from,
                       std::size_t limit) {
  limit = std::min(limit, text.size());
  for (std::size_t p = from; p + s.size() <= limit; ++p) {
    if (text[p] != s[0]) continue;
    bool same = true;
    for (std::size_t k = 1; k < s.size() && same; ++k)
      same = SameLetterIgnoringCase(text[p + k], s[k]);
    if (same) return p;
  }
  return std::string_view::npos;
}

}  // namespace

PersonalRouting::PersonalRouting(Delivery& delivery, MessageBase& base, const DeliveryNet& net,
                                 const DeliveryServices& services, Addresses& addresses,
                                 const GroupList& groups, MassFilter& filter)
    : delivery_(delivery),
      base_(base),
      net_(&net),
      s_(services),
      addresses_(addresses),
      groups_(groups),
      filter_(filter) {}

void PersonalRouting::Start(Config& config) {
  settings_.lange_pers_msg = config.ReadInteger("LangePersMsg", 5000);
  filter_.Start(config);
  StartBounceSerial(s_.today());
}

void PersonalRouting::RoutePersonal(const NetParRecord& record, std::string_view text,
                                    ParRecord& header) {
  const DeliveryNet& net = *net_;
  const std::uint8_t own = delivery_.own_box();
  PersonalMessage msg{record, std::string(text), &header, {}, {}, 0, 0};
  msg.record.text_length = static_cast<std::uint16_t>(msg.text.size());
  header.kind = kKindPersonal;
  s_.log_write("P" + FormattedMsgId(net, record.msg_id.serial, record.msg_id.box) + " ");

  std::size_t pos = 0;
  HeaderFromTo(msg.text, &pos, &msg.from, kAddressMax, &msg.to, kAddressMax);

  // The box the sender resolved counts unless it is this box: then the "An"
  // line decides whether the message stays here or the sender's view is stale.
  const std::uint8_t sender_target = record.target;
  if (sender_target == 0) {
    const Resolution r = addresses_.ResolveAddress(msg.to);
    msg.target = r.box;
    msg.user = r.code;
  } else if (sender_target != own) {
    msg.target = sender_target;
  } else {
    const Resolution r = addresses_.ResolveAddress(msg.to);
    msg.target = own;
    if (r.box != own) {
      msg.record.target = 0;
      msg.user = 0;
    } else {
      msg.user = r.code;
      PatchRouteSuffix(msg);
    }
  }

  const bool filtered = filter_.Check(msg.from, msg.to, static_cast<std::uint32_t>(msg.text.size()));
  std::string line = "Von: " + Visible(msg.from) + " an: " + Visible(msg.to) + " -> ";
  if (static_cast<std::int32_t>(msg.text.size()) > settings_.lange_pers_msg)
    line += " [" + std::to_string(msg.text.size()) + " Bytes] ";
  s_.log_write(line);
  if (filtered) {
    msg.to = "Sysop @ " + net.Name(own);
    msg.target = own;
    msg.user = 0;
  }

  if (msg.target == 0) {
    s_.log_line(" = #0");
    s_.sysop_report("PM an " + Visible(msg.to) + ": NICHT zustellbar!");
    return;
  }
  if (msg.target == own || net.local_box_set.Contains(msg.target)) {
    EnterPersonal(msg, filtered);
    s_.log_line("");
    return;
  }
  // A route through the own box would hand the message straight back to this
  // routing; a box table saying so is as good as no route.
  const std::uint8_t route = net.boxes[msg.target].route_box;
  if (route == 0 || route == own) {
    s_.sysop_report("PM an " + Visible(msg.to) + ": keine Verbindung!");
    s_.log_line("Keine Verbindung zur Adressat-Box!");
    return;
  }
  delivery_.Deliver(route, msg.record, msg.text);
  if (net.boxes[route].link_off) {
    s_.log_line(kHeldLogNote);
    s_.sysop_report(HeldForLinkText(net, "PM an " + Visible(msg.to), route));
  } else {
    s_.log_line("");
  }
  if (route == delivery_.source_box())
    s_.report_line("PM an " + Visible(msg.to) + Cp(": zurückgeroutet."));
}

void PersonalRouting::PatchRouteSuffix(PersonalMessage& msg) {
  const std::string own_name = net_->Name(delivery_.own_box());
  if (own_name.empty()) return;
  const std::string a = UpCase(msg.to);
  const std::string s = "-" + own_name;
  const std::size_t at = a.find(UpCase(s));
  if (at == std::string::npos || at + s.size() != a.size()) return;

  std::string& text = msg.text;
  const std::size_t window = std::min(kPatchWindow, text.size());
  std::size_t an = std::string::npos;
  for (std::size_t p = 0; p + 1 < window; ++p) {
    if (text[p] == 'A' && Lower(text[p + 1]) == 'n') {
      an = p;
      break;
    }
  }
  if (an == std::string::npos) return;
  // The suffix lies at least as far behind the "A" as it lies inside the address.
  const std::size_t from = an + at + 1;
  const std::size_t found = FindSuffix(text, s, from, from + kPatchWindow);
  if (found == std::string::npos) return;
  text.replace(found, s.size(), s.size(), ' ');
  s_.log_write("<" + Visible(s) + " weggepatcht> ");
}

void PersonalRouting::EnterPersonal(PersonalMessage& msg, bool filtered) {
  const DeliveryNet& net = *net_;
  const std::uint8_t own = delivery_.own_box();
  ParRecord& h = *msg.header;
  int status = kUserFound;
  std::int16_t user = 0;
  std::string group;
  if (msg.target == own) {
    user = msg.user;
    if (user == 0) {
      const AddressParts parts = SplitAddress(msg.to);
      const LocalUser found = FindLocalUser(parts.first_name, parts.surname, base_, groups_);
      user = found.user;
      status = found.status;
      group = parts.surname;
    }
  } else {
    user = static_cast<std::int16_t>(-1000 - net.boxes[msg.target].route_box);
  }
  h.group_or_recipient = user;
  h.dist_or_status = static_cast<std::uint8_t>(filtered ? kStatusRead : kStatusUnread);
  h.status_day = s_.today();
  h.status_time = static_cast<std::uint16_t>(s_.minute_of_day());
  s_.log_write("(User#" + std::to_string(user) + ") ");

  if (status != kUserFound) {
    Bounce(msg, status, group);
    return;
  }
  if (base_.FindMsgId(kAreaPers, msg.record.msg_id) != 0) {
    s_.log_write("schon da.");
    return;
  }
  EnterPersonalMessage(base_, s_, h, msg.text, delivery_.source_box(), own);
  // Mail the mass filter redirected was never seen by its recipient: its 'G'
  // must not travel back to the writer as a read status. A clear changed flag
  // tells the export that there is no status to pass on.
  if (filtered) base_.ChangePar(kAreaPers, h.msg_nr, 2, [](ParRecord&) { return true; });
}

void PersonalRouting::Bounce(const PersonalMessage& msg, int status, const std::string& group) {
  const DeliveryNet& net = *net_;
  const std::uint8_t own = delivery_.own_box();
  const std::uint8_t writer = msg.record.msg_id.box;
  const std::uint8_t route = writer == 0 ? 0 : net.boxes[writer].route_box;
  if (route == 0 || route == own) {
    s_.report_line("Bounce an " + Visible(msg.from) + Cp(" nicht möglich!"));
    return;
  }
  s_.log_write(" Bounce -> ");
  NetParRecord b;
  b.kind = kNetKindPersonal;
  b.msg_id = MsgId{NextBounceSerial(), own};
  b.subject = msg.header->subject;
  b.target = 0;
  b.ref_id = msg.record.msg_id;
  BounceInput in;
  in.own_box_name = net.Name(own);
  in.day = s_.today();
  in.minute = s_.minute_of_day();
  in.from = msg.from;
  in.to = msg.to;
  in.group = group;
  in.status = status;
  const std::string text = BounceText(in);
  b.text_length = static_cast<std::uint16_t>(text.size());
  delivery_.Deliver(route, b, text);
  if (net.boxes[route].link_off) {
    s_.log_write(std::string(kHeldLogNote) + " ");
    s_.sysop_report(HeldForLinkText(net, "Bounce an " + Visible(msg.from), route));
  }
}

std::uint16_t PersonalRouting::NextBounceSerial() {
  // Serials of messages written here would make the bounce look like one of
  // them to the duplicate check at its destination; skip those still present.
  const std::uint8_t own = delivery_.own_box();
  for (int i = 0; i < kBounceSerialTries; ++i) {
    ++bounce_serial_;
    if (bounce_serial_ == 0) ++bounce_serial_;  // serial 0 means "none"
    if (base_.FindMsgId(kAreaPers, MsgId{bounce_serial_, own}) == 0) break;
  }
  return bounce_serial_;
}

}  // namespace tolvara
