// What delivery, local entry, import and export hand on, captured for tests:
// log text, sysop report lines and message counts of DeliveryServices, the
// records appended to neighbours' packets, and a hand-made delivery net.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/packet_records.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"

namespace tolvara::test_common {

// Wires the log (pieces and line ends into `log`), the sysop report and report
// lines (into `sysop`; report lines also into `log`) and the message counts
// (as "<kind><from>><to>:<bytes>", e.g. "P5>1:120" into `counts`).
inline void CaptureServices(DeliveryServices& s, std::string& log,
                            std::vector<std::string>& sysop, std::vector<std::string>& counts) {
  s.log_write = [&log](std::string_view t) { log += t; };
  s.log_line = [&log](std::string_view t) { log += std::string(t) + "\n"; };
  s.log_kept_line = s.log_line;
  s.sysop_report = [&sysop](std::string_view t) { sysop.emplace_back(t); };
  s.report_line = [&log, &sysop](std::string_view t) {
    sysop.emplace_back(t);
    log += std::string(t) + "\n";
  };
  s.count_message = [&counts](char k, std::uint8_t f, std::uint8_t t, std::uint32_t n) {
    counts.push_back(std::string(1, k) + std::to_string(f) + ">" + std::to_string(t) + ":" +
                     std::to_string(n));
  };
}

inline bool AnyContains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& s : lines)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

// Records delivered to neighbours, without files.
class CaptureAppender : public PacketAppender {
 public:
  struct Item {
    std::uint8_t from, to;
    NetParRecord record;
    std::string text;
  };
  void AppendToPacket(std::uint8_t from, std::uint8_t to, const NetParRecord& r,
                      std::string_view text) override {
    appended.push_back({from, to, r, std::string(text)});
  }
  // The boxes the record with this MsgId went to, in order.
  std::vector<std::uint8_t> Targets(MsgId id) const {
    std::vector<std::uint8_t> out;
    for (const auto& a : appended)
      if (a.record.msg_id == id) out.push_back(a.to);
    return out;
  }
  // The boxes the records with this subject (a file name) went to, in order.
  std::vector<std::uint8_t> Targets(std::string_view subject) const {
    std::vector<std::uint8_t> out;
    for (const auto& a : appended)
      if (a.record.subject == subject) out.push_back(a.to);
    return out;
  }
  std::vector<Item> appended;
};

// A LocalReceiver for the moment between building Delivery and LocalEntry.
struct NoLocalReceiver : LocalReceiver {
  void Enter(const NetParRecord&, std::string_view) override {}
};

// One box of a hand-made delivery net.
inline void SetNetBox(DeliveryNet& net, std::uint8_t b, const char* name, std::uint8_t route,
                      std::uint8_t link, bool up, bool down, bool off) {
  DeliveryNet::Box& x = net.boxes[b];
  x.name = name;
  x.route_box = route;
  x.link_nr = link;
  x.is_uplink = up;
  x.is_downlink = down;
  x.link_off = off;
}

}  // namespace tolvara::test_common
