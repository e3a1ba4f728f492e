// Local entry: what Delivery hands over for the own box. Public records are
// checked against the message base (a record that came back to the box that
// wrote it, or whose MsgId and subject are already there, is neither entered nor
// passed on: AlreadyThere), then entered with a fresh local header (MsgEin).
// Personal records go to the personal-mail routing, file records to the receiver
// of configuration records; both are plug-ins so that their modules can replace
// the simple forms built here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/records.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"

namespace tolvara {

class MessageBase;
struct NetParRecord;

// The routing of a received personal message. `header` is the new local header
// H that MsgEin made (sender -2, subject, entry date and time, MsgId and
// reference MsgId set, kind 'P'); the router decides where the message goes.
class PersonalRouter {
 public:
  virtual ~PersonalRouter() = default;
  virtual void RoutePersonal(const NetParRecord& record, std::string_view text,
                             ParRecord& header) = 0;
};

// The receiver of file records (configuration data sent between boxes).
class FileRecordReceiver {
 public:
  virtual ~FileRecordReceiver() = default;
  virtual void ReceiveFile(const NetParRecord& record, std::string_view text) = 0;
};

class LocalEntry : public LocalReceiver {
 public:
  // `net` must outlive the entry (set_net replaces it once the box table is loaded).
  LocalEntry(Delivery& delivery, MessageBase& base, const DeliveryNet& net,
             const DeliveryServices& services, PersonalRouter& personal,
             FileRecordReceiver& files);

  // LocalEntry (record, text).
  void Enter(const NetParRecord& record, std::string_view text) override;
  // The checks of a public record (mass-mail summary, net group, "von hier!",
  // duplicate check with "schon da.") without the entry.
  bool Admits(const NetParRecord& record) override;
  bool HoldsAlready(const NetParRecord& record) override;
  void EnterAdmitted(const NetParRecord& record, std::string_view text) override;

  // MsgEin (record, text, local group): builds the local header and enters a
  // public message, or hands a personal one to the router. Returns the new MsgNr
  // of a public message (0 for personal ones).
  std::uint16_t MsgEin(const NetParRecord& record, std::string_view text,
                       std::uint16_t local_group);

  void set_net(const DeliveryNet& net) { net_ = &net; }
  void set_personal(PersonalRouter& personal) { personal_ = &personal; }
  void set_files(FileRecordReceiver& files) { files_ = &files; }

 private:
  // The duplicate check: whether the message the index finds under the
  // record's MsgId has its subject; nullopt when there is none.
  std::optional<bool> SameSubjectEntered(const NetParRecord& record);

  Delivery& delivery_;
  MessageBase& base_;
  const DeliveryNet* net_;
  const DeliveryServices& s_;
  PersonalRouter* personal_;
  FileRecordReceiver* files_;
};

// Enters the personal message `h` with `text` into MSG-PERS (logging "#" and
// the new MsgNr), marks the message it answers, if any, as answered now
// (logging "<Beantwortet:n>") and counts it as personal mail from `from` to `to`.
// Returns the new MsgNr.
std::uint16_t EnterPersonalMessage(MessageBase& base, const DeliveryServices& services,
                                   ParRecord& h, std::string_view text, std::uint8_t from,
                                   std::uint8_t to);

// The simple personal routing used until the full routing module is wired: a
// message for this box (the box the sender resolved, else the box part of the
// "AN" line, else this box) is entered for the user its "AN" line names (the
// sysop when no user has that name), once per MsgId; a message for another box
// is appended to the packet of the neighbour on its route.
class SimplePersonalRouter : public PersonalRouter {
 public:
  SimplePersonalRouter(Delivery& delivery, MessageBase& base, const DeliveryNet& net,
                       const DeliveryServices& services);
  void RoutePersonal(const NetParRecord& record, std::string_view text,
                     ParRecord& header) override;
  void set_net(const DeliveryNet& net) { net_ = &net; }

 private:
  std::int16_t FindUser(const std::string& name);

  Delivery& delivery_;
  MessageBase& base_;
  const DeliveryNet* net_;
  const DeliveryServices& s_;
};

// File records are logged and left alone until the configuration receiver is
// wired.
class LoggingFileReceiver : public FileRecordReceiver {
 public:
  explicit LoggingFileReceiver(const DeliveryServices& services) : s_(services) {}
  void ReceiveFile(const NetParRecord& record, std::string_view text) override;

 private:
  const DeliveryServices& s_;
};

}  // namespace tolvara
