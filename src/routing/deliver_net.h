// The network as delivery and distribution see it: box names and routes, the
// links with their carry bytes per net group, the boxes whose mail stays here
// (LocalBoxSet), the uplink and the NoExpTo set. Built once from the loaded net
// definition (and the call settings, when read), so the per-record work never
// goes back to the definition's tables; tests build it by hand.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netdef/net_all_file.h"
#include "util/boxset.h"

namespace tolvara {

class CallSettings;
class NetDefinition;

struct DeliveryNet {
  struct Box {
    std::string name;            // "" for an unused number
    std::uint8_t route_box = 0;  // the neighbour towards the box; 0 unreachable
    std::uint8_t link_nr = 0;    // 1..12 for a direct neighbour
    bool is_uplink = false;
    bool is_downlink = false;
    bool link_off = false;
  };

  std::uint8_t own_box = 0;
  std::array<Box, 256> boxes{};
  // links[i - 1] is the box of link i (i = 1..LinkCount).
  std::vector<std::uint8_t> links;
  // Net groups 0..511: carry byte per link and the local group (511 = not here).
  std::vector<NetGroupEntry> groups = std::vector<NetGroupEntry>(kNoGroup + 1);
  // OwnBox and every switched-off downlink: mail for them stays in this box.
  BoxSet local_box_set;
  // Links that get no file records unless they carry net group 1.
  BoxSet no_exp_to;
  // The last uplink not switched off; 0 when none.
  std::uint8_t uplink = 0;

  // From the loaded definition; `calls` may be null (then NoExpTo is empty).
  static DeliveryNet From(const NetDefinition& net, const CallSettings* calls);
  // Derives local_box_set and uplink from the box table (after filling boxes).
  void DeriveSets();

  const std::string& Name(std::uint8_t box) const { return boxes[box].name; }
  // The box's name, "#<n>" for a number without a name.
  std::string NameOrNumber(std::uint8_t box) const;
  const NetGroupEntry& Group(std::uint16_t g) const { return groups[g <= kNoGroup ? g : kNoGroup]; }
  int LinkCount() const { return static_cast<int>(links.size()); }
};

// The MsgId as the import's reports show it: the serial right-aligned in 5
// columns, "@", the box name padded to 8 columns; 9 blanks for box number 0.
std::string FormattedMsgId(const DeliveryNet& net, std::uint16_t serial, std::uint8_t box);

// Mail routed to a switched-off link is held in that link's export files and
// leaves with the first packet after the link is switched on again; the sysop
// hears of each such message. `what` names it ("PM an <address>").
std::string HeldForLinkText(const DeliveryNet& net, std::string_view what, std::uint8_t link_box);
// The log's note behind the link's name.
inline constexpr const char* kHeldLogNote = "(Link abgeschaltet, wartet)";

}  // namespace tolvara
