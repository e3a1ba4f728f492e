// The readable description of a whole network (docs/network-description.md) and
// what tlnet derives from it: for any one box, the NET-ALL.DAT contents as that
// box sees the network (uplink, downlinks, link numbers, levels, the neighbour
// through which every other box is reached, the net groups carried on each link),
// and the NET-GRP.DAT catalogue.
//
// A description is one text file of statements, one per line:
//
//   box      NUMBER NAME PARENT PHONE LONG-NAME [key=SHA256:...]
//   linkoff  BOX NEIGHBOUR
//   netgroup NUMBER NAME [BOX:LOCAL ...] [carry=EDGE,... | carry=all | carry=none]
//   netgrp   NUMBER NAME [text=...] [text2=...] [boxes=BOX,...|all]
//            [changed=DD.MM.YY] [time=HH:MM]
//   address  PATTERN CODE
//
// Parse() checks everything (tree shape, names, numbers, ranges) and reports each
// problem with its line number; a description that parsed is always buildable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netdef/net_all_file.h"
#include "netdef/net_grp_file.h"
#include "netdef/net_keys.h"

namespace tolvara {

struct DescriptionError {
  int line = 0;  // 1-based; 0 = the description as a whole
  std::string message;
};

class NetworkDescription {
 public:
  struct Box {
    std::uint8_t number = 0;
    std::string name;       // CP437
    std::string long_name;  // CP437
    std::string phone;
    std::uint8_t parent = 0;  // 0 = the root
    std::string fingerprint;  // its key ("SHA256:..."), empty when it has none
    int line = 0;
  };
  struct NetGroup {
    std::uint16_t number = 0;
    std::string name;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> locals;  // box, local group
    // Tree edges carrying the group, each named by its lower (child) box.
    std::vector<std::uint8_t> carry_edges;
    int line = 0;
  };
  struct Address {
    AddressEntry entry;
    int line = 0;
  };
  struct NetGrp {
    std::uint16_t number = 0;
    NetGrpRecord record;
    int line = 0;
  };

  // Parses a description (UTF-8 text; names and texts are stored as CP437). On
  // any error returns nullopt and fills *errors, sorted by line.
  static std::optional<NetworkDescription> Parse(std::string_view text,
                                                 std::vector<DescriptionError>* errors);

  // Highest box number in use (BoxCount of every box's NET-ALL.DAT).
  std::uint8_t box_count() const { return box_count_; }
  // Boxes in ascending number.
  const std::vector<Box>& boxes() const { return boxes_; }
  const std::vector<NetGroup>& net_groups() const { return net_groups_; }
  const std::vector<Address>& addresses() const { return addresses_; }
  const std::vector<NetGrp>& net_grp_records() const { return net_grps_; }

  // The box with this exact name, or 0.
  std::uint8_t FindBox(std::string_view name) const;
  const Box* box(std::uint8_t number) const;
  // Depth in the tree, the root being 1.
  std::uint8_t Level(std::uint8_t number) const;
  // The direct neighbours of a box in link order: its parent first (link 1), then
  // its children by ascending number.
  std::vector<std::uint8_t> Links(std::uint8_t number) const;

  // NET-ALL.DAT as `own_box` (an existing box number) sees the network.
  NetAllFile BuildNetAll(std::uint8_t own_box) const;
  // The whole NET-GRP.DAT image (records not described are all zero).
  std::vector<std::uint8_t> BuildNetGrp() const;
  // An empty BOX-GRP.DAT image.
  static std::vector<std::uint8_t> EmptyBoxGrp();
  // NET-KEYS.TXT for `own_box`: the keys of every box that has one.
  NetKeys BuildNetKeys(std::uint8_t own_box) const;

 private:
  // The neighbour of `from` on the path to `to` (from != to).
  std::uint8_t NextHop(std::uint8_t from, std::uint8_t to) const;
  bool IsAncestor(std::uint8_t ancestor, std::uint8_t box) const;
  bool EdgeCarries(const NetGroup& g, std::uint8_t a, std::uint8_t b) const;

  std::uint8_t box_count_ = 0;
  std::vector<Box> boxes_;
  std::vector<int> index_of_;  // box number -> index in boxes_, -1 if unused
  std::vector<NetGroup> net_groups_;
  std::vector<Address> addresses_;
  std::vector<NetGrp> net_grps_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> link_off_;  // (box, neighbour)

  friend class DescriptionParser;
};

}  // namespace tolvara
