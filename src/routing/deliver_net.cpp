// Building the delivery's view of the network.
#include "routing/deliver_net.h"

#include "netdef/call_settings.h"
#include "netdef/net_definition.h"
#include "support/strings.h"

namespace tolvara {

// Box slot 0 keeps its default values, because only boxes 1..255 are copied. DeriveSets must run
// after the box table is filled. A null `calls` leaves no_exp_to empty.
DeliveryNet DeliveryNet::From(const NetDefinition& net, const CallSettings* calls) {
  DeliveryNet v;
  v.own_box = net.OwnBox();
  for (int b = 1; b <= 255; ++b) {
    const BoxRecord& r = net.BoxTable(b);
    Box& box = v.boxes[static_cast<std::size_t>(b)];
    box.name = r.name;
    box.route_box = r.route_box;
    box.link_nr = r.link_nr;
    box.is_uplink = r.is_uplink;
    box.is_downlink = r.is_downlink;
    box.link_off = r.link_off;
  }
  for (int i = 1; i <= net.LinkCount(); ++i) v.links.push_back(net.LinkBox(i));
  for (int g = 0; g <= kNoGroup; ++g) v.groups[static_cast<std::size_t>(g)] = net.NetGroupTable(g);
  v.DeriveSets();
  if (calls != nullptr) v.no_exp_to = calls->no_exp_to();
  return v;
}

void DeliveryNet::DeriveSets() {
  // Reset first, so a second DeriveSets call after editing boxes does not keep stale members.
  local_box_set = BoxSet();
  // An own box of 0 is left out of the set.
  if (own_box != 0) local_box_set.Add(own_box);
  uplink = 0;
  for (int b = 1; b <= 255; ++b) {
    const Box& box = boxes[static_cast<std::size_t>(b)];
    if (box.is_downlink && box.link_off) local_box_set.Add(static_cast<std::uint8_t>(b));
    // With several active uplinks, the highest box number wins. For example, with boxes 3 and 7 it
    // is 7.
    if (box.is_uplink && !box.link_off) uplink = static_cast<std::uint8_t>(b);
  }
}

// An unnamed box 17 is shown as "#17".
std::string DeliveryNet::NameOrNumber(std::uint8_t box) const {
  const std::string& n = boxes[box].name;
  if (!n.empty()) return n;
  std::string number = "#";
  number += std::to_string(box);
  return number;
}

std::string FormattedMsgId(const DeliveryNet& net, std::uint16_t serial, std::uint8_t box) {
  // Box 0 gets 9 blanks in place of "@" plus the 8 name columns, so both forms have the same
  // width.
  if (box == 0) return PadLeft(std::to_string(serial), 5) + std::string(9, ' ');
  return PadLeft(std::to_string(serial), 5) + "@" + PadRight(net.NameOrNumber(box), 8);
}

std::string HeldForLinkText(const DeliveryNet& net, std::string_view what, std::uint8_t link_box) {
  return std::string(what) + ": Link zu " + net.NameOrNumber(link_box) +
         " abgeschaltet, Msg wartet dort.";
}

}  // namespace tolvara
