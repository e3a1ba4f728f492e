// Deriving the per-box call settings (call_settings.h).
#include "netdef/call_settings.h"

#include <algorithm>

#include "netdef/net_definition.h"
#include "util/fatal_handler.h"

namespace tolvara {

namespace {

constexpr std::size_t kPasswordLen = 8;

// Only leading and trailing spaces and tabs are removed; inner blanks stay.
std::string StripBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool Callable(const BoxRecord& r) { return r.IsNeighbour() && !r.link_off; }

}  // namespace

std::size_t CallSettings::Link(int link) {
  return static_cast<std::size_t>(CheckedRange<int>(link, 0, kMaxLinks));
}

// Items are split at commas and trimmed, and only those that FindBox resolves to a nonzero box are
// kept, in text order. Empty or unknown items are dropped, and duplicates are kept. A trailing
// comma ends the loop, because start then equals the size.
std::vector<std::uint8_t> CallSettings::ListBoxes(std::string_view text,
                                                  const NetDefinition& net) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (std::uint8_t b = net.FindBox(StripBlanks(text.substr(start, comma - start))))
      out.push_back(b);
    start = comma + 1;
  }
  return out;
}

// The setting is echoed on screen only when at least one box was recognised.
BoxSet CallSettings::BoxSetting(std::string_view key, std::string_view text,
                                const NetDefinition& net, const LineSink& screen) {
  BoxSet set;
  for (std::uint8_t b : ListBoxes(text, net)) set.Add(b);
  if (!set.Empty()) screen(std::string(key) + " := '" + net.BoxListText(set) + "'");
  return set;
}

// Every output is cleared and rebuilt, so calling Derive again replaces the previous settings
// entirely.
void CallSettings::Derive(const CallSettingsInput& in, const NetDefinition& net,
                          const LineSink& screen) {
  const int links = net.LinkCount();

  shown_.fill(false);
  // Slot 0 and links without a box are always shown; a link is hidden only when its box is a
  // downlink whose link is off.
  for (int i = 0; i <= links; ++i) {
    const std::uint8_t b = net.LinkBox(i);
    shown_[static_cast<std::size_t>(i)] =
        b == 0 || !(net.BoxTable(b).is_downlink && net.BoxTable(b).link_off);
  }

  call_order_.clear();
  // Boxes listed in CallOrder come first, in the listed order, followed by the remaining callable
  // boxes by number. Non-callable boxes and duplicates are skipped. Example: CallOrder "C,A" with
  // A, B and C callable gives C, A, B.
  auto add = [&](std::uint8_t b) {
    if (!Callable(net.BoxTable(b))) return;
    if (std::find(call_order_.begin(), call_order_.end(), b) != call_order_.end()) return;
    call_order_.push_back(b);
  };
  for (std::uint8_t b : ListBoxes(in.call_order, net)) add(b);
  for (int b = 1; b <= net.BoxCount(); ++b) add(static_cast<std::uint8_t>(b));
  std::string names;
  for (std::uint8_t b : call_order_) {
    if (!names.empty()) names += ", ";
    names += net.BoxName(b);
  }
  screen("CallOrder := '" + names + "'");

  dont_wait_for_ = BoxSetting("DontWaitFor", in.dont_wait_for, net, screen);
  dont_call_ = BoxSetting("DontCall", in.dont_call, net, screen);

  // Slots that are not configured, including slot 0 and those beyond LinkCount, keep 'Z'.
  protocol_.fill('Z');
  for (int i = 1; i <= links; ++i)
    protocol_[static_cast<std::size_t>(i)] = in.protocol[static_cast<std::size_t>(i)];
  bidirect_ = in.bidirect.substr(0, 10);

  no_exp_to_ = BoxSetting("NoExpTo", in.no_exp_to, net, screen);

  password_.fill(std::string());
  min_baud_.fill(0);
  for (int i = 1; i <= links; ++i) {
    const auto li = static_cast<std::size_t>(i);
    // A password is cut or padded with blanks to exactly 8 characters; for example "abc" becomes
    // "abc" followed by five blanks. An empty password stays empty.
    if (!in.password[li].empty())
      password_[li] = (in.password[li].substr(0, kPasswordLen) + std::string(7, ' '))
                          .substr(0, kPasswordLen);
    if (in.min_baud[li]) {
      min_baud_[li] = *in.min_baud[li];
      screen("MinBaud" + net.BoxName(net.LinkBox(i)) + " := " + std::to_string(min_baud_[li]));
    }
  }

  // local_box_set_ holds the own box plus every downlink whose link is off. If several uplinks are
  // active, uplink_box_ ends up as the one with the highest number.
  local_box_set_.Clear();
  neighbour_boxes_.Clear();
  uplink_box_ = 0;
  if (net.OwnBox() != 0) local_box_set_.Add(net.OwnBox());
  for (int n = 1; n <= net.BoxCount(); ++n) {
    const BoxRecord& r = net.BoxTable(n);
    const auto b = static_cast<std::uint8_t>(n);
    if (r.link_off && r.is_downlink) local_box_set_.Add(b);
    if (Callable(r)) neighbour_boxes_.Add(b);
    if (r.is_uplink && !r.link_off) uplink_box_ = b;
  }

  own_address_suffix_ = " @ " + net.BoxName(net.OwnBox());
}

}  // namespace tolvara
