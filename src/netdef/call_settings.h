// The per-box call settings: the order in which neighbours are called, the boxes
// not called, not waited for or not exported to, and per link the transfer
// protocol, password and lowest connect rate; plus the sets derived from the box
// table that the connection and routing code uses (LocalBoxSet, NeighbourBoxes,
// UplinkBox, LinkShown).
//
// ReadCallSettings (Read) runs once at start-up after the box table is loaded and
// before the configuration is closed. It reads the settings in this order:
//   CallOrder, DontWaitFor, DontCall, "Protokoll." + box (per link),
//   Protokoll.Bidirect, NoExpTo, "Password" + box and "MinBaud" + box (per link)
// and writes the screen lines "CallOrder := '...'", "<key> := '...'" for each
// non-empty box set, and "MinBaud<box> := <n>" for each MinBaud key set (the
// configuration cannot tell a key set to 0 from a missing one, so a value of 0,
// the default, shows no line).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netdef/net_all_file.h"
#include "util/boxset.h"

namespace tolvara {

class Config;
class NetDefinition;

// The settings as read, before anything is derived from them (per-link arrays
// are indexed by link number 1..12; index 0 is unused).
struct CallSettingsInput {
  std::string call_order;
  std::string dont_wait_for;
  std::string dont_call;
  std::string no_exp_to;
  std::string bidirect = "H";
  std::array<char, 1 + kMaxLinks> protocol;
  std::array<std::string, 1 + kMaxLinks> password{};
  // nullopt: the key is not in the configuration (then 0 applies, no screen line).
  std::array<std::optional<std::uint16_t>, 1 + kMaxLinks> min_baud{};

  CallSettingsInput() { protocol.fill('Z'); }
};

class CallSettings {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // ReadCallSettings: reads the settings through `config` and derives everything;
  // screen lines go to `screen`.
  void Read(Config& config, const NetDefinition& net, const LineSink& screen);

  // The derivation alone, from settings already read.
  void Derive(const CallSettingsInput& in, const NetDefinition& net, const LineSink& screen);

  // The boxes of a list of names separated by ",": each part, stripped of blanks
  // and tabs, looked up exactly (FindBox); parts that name no box are skipped.
  static std::vector<std::uint8_t> ListBoxes(std::string_view text, const NetDefinition& net);

  // ReadBoxSetting: the set of boxes named by `text`; when it is not empty the
  // screen line "<key> := '<names in box order>'".
  static BoxSet BoxSetting(std::string_view key, std::string_view text, const NetDefinition& net,
                           const LineSink& screen);

  // CallOrder: every callable neighbour once, the configured ones first.
  const std::vector<std::uint8_t>& call_order() const { return call_order_; }
  std::size_t call_order_count() const { return call_order_.size(); }
  const BoxSet& dont_wait_for() const { return dont_wait_for_; }
  const BoxSet& dont_call() const { return dont_call_; }
  const BoxSet& no_exp_to() const { return no_exp_to_; }
  // Per link 1..12.
  char link_protocol(int link) const { return protocol_[Link(link)]; }
  const std::string& bidirect_protocols() const { return bidirect_; }
  // Exactly 8 characters (blank-padded) or empty for no password.
  const std::string& link_password(int link) const { return password_[Link(link)]; }
  std::uint16_t min_baud(int link) const { return min_baud_[Link(link)]; }
  // Per link 0..12 (0 = the own box): false only for a switched-off downlink.
  bool link_shown(int link) const { return shown_[Link(link)]; }
  const BoxSet& local_box_set() const { return local_box_set_; }
  const BoxSet& neighbour_boxes() const { return neighbour_boxes_; }
  // The highest-numbered uplink not switched off; 0 when none.
  std::uint8_t uplink_box() const { return uplink_box_; }
  // " @ " + the own box's name.
  const std::string& own_address_suffix() const { return own_address_suffix_; }

 private:
  static std::size_t Link(int link);

  std::vector<std::uint8_t> call_order_;
  BoxSet dont_wait_for_, dont_call_, no_exp_to_;
  std::array<char, 1 + kMaxLinks> protocol_{};
  std::string bidirect_;
  std::array<std::string, 1 + kMaxLinks> password_{};
  std::array<std::uint16_t, 1 + kMaxLinks> min_baud_{};
  std::array<bool, 1 + kMaxLinks> shown_{};
  BoxSet local_box_set_, neighbour_boxes_;
  std::uint8_t uplink_box_ = 0;
  std::string own_address_suffix_;
};

}  // namespace tolvara
