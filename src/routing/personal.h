// Routing of received personal mail, hop by hop. The "An" line of the text
// names the recipient; the box the sender resolved (byte 37 of the record) is
// taken when it names another box. A message for this box (or for a switched-off
// downlink whose mail this box keeps) is entered into the personal area for the
// right user; one for another box goes onto the packet of the neighbour on the
// route; one that cannot be routed is reported to the sysop. A message for this
// box whose user cannot be found goes back to its writer as a bounce that
// Tolvara composes (routing/bounce.h).
//
// Wiring: LocalEntry::MsgEin hands every personal record to RoutePersonal
// (routing/local_entry.h, PersonalRouter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/packet_records.h"
#include "msgbase/records.h"
#include "routing/local_entry.h"
#include "util/header_lines.h"

namespace tolvara {

class Addresses;
class Config;
class Delivery;
class GroupList;
class MassFilter;
class MessageBase;
struct DeliveryNet;
struct DeliveryServices;

struct PersonalSettings {
  std::int16_t lange_pers_msg = 5000;  // LangePersMsg: longer texts show their length
};

// The message on its way through the routing.
struct PersonalMessage {
  NetParRecord record;     // as received (byte 37 may be cleared)
  std::string text;        // the route suffix may be blanked out in place
  ParRecord* header;       // the new local header H made by MsgEin
  std::string from;        // "Von" line, at most 128 characters
  std::string to;          // "An" line, at most 128 characters
  std::uint8_t target = 0;   // the box the message is for; 0 unresolvable
  std::int16_t user = 0;     // local recipient from the resolution; 0 = look up
};

class PersonalRouting : public PersonalRouter {
 public:
  static constexpr std::size_t kAddressMax = kHeaderAddressMax;

  PersonalRouting(Delivery& delivery, MessageBase& base, const DeliveryNet& net,
                  const DeliveryServices& services, Addresses& addresses,
                  const GroupList& groups, MassFilter& filter);

  // Start-up (the caller has named the module): LangePersMsg; the bounce serial
  // starts at (today mod 100) * 100.
  void Start(Config& config);
  void SetSettings(const PersonalSettings& s) { settings_ = s; }
  const PersonalSettings& settings() const { return settings_; }
  void StartBounceSerial(std::uint16_t today) {
    bounce_serial_ = static_cast<std::uint16_t>((today % 100) * 100);
  }
  std::uint16_t bounce_serial() const { return bounce_serial_; }

  void set_net(const DeliveryNet& net) { net_ = &net; }

  // RoutePersonal: called by MsgEin for every personal record.
  void RoutePersonal(const NetParRecord& record, std::string_view text,
                     ParRecord& header) override;

  // EnterPersonal: local delivery for the own box or a switched-off downlink;
  // a bounce when the local user cannot be found.
  void EnterPersonal(PersonalMessage& msg, bool filtered);

 private:
  void PatchRouteSuffix(PersonalMessage& msg);
  void Bounce(const PersonalMessage& msg, int status, const std::string& group);
  std::uint16_t NextBounceSerial();

  Delivery& delivery_;
  MessageBase& base_;
  const DeliveryNet* net_;
  const DeliveryServices& s_;
  Addresses& addresses_;
  const GroupList& groups_;
  MassFilter& filter_;
  PersonalSettings settings_;
  std::uint16_t bounce_serial_ = 0;
};

}  // namespace tolvara
