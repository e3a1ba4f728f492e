// Local entry of received records: duplicate check and MsgEin.
#include "routing/local_entry.h"

#include "exchange/packet_records.h"
#include "msgbase/message_base.h"
#include "support/cp437.h"
#include "support/strings.h"

namespace tolvara {

// Holds references and pointers to the wired parts without owning them, so they must outlive this
// object.
LocalEntry::LocalEntry(Delivery& delivery, MessageBase& base, const DeliveryNet& net,
                       const DeliveryServices& services, PersonalRouter& personal,
                       FileRecordReceiver& files)
    : delivery_(delivery),
      base_(base),
      net_(&net),
      s_(services),
      personal_(&personal),
      files_(&files) {}

// File records go to the file receiver and personal records straight to MsgEin. Public records are
// entered only if Admits accepts them.
void LocalEntry::Enter(const NetParRecord& record, std::string_view text) {
  if (record.kind == kNetKindFile) {
    files_->ReceiveFile(record, text);
    return;
  }
  if (record.kind == kNetKindPersonal) {
    MsgEin(record, text, 0);
    return;
  }
  if (Admits(record)) EnterAdmitted(record, text);
}

bool LocalEntry::Admits(const NetParRecord& record) {
  // File and personal records are always admitted; the checks below apply to public records only.
  if (record.kind == kNetKindFile || record.kind == kNetKindPersonal) return true;
  // Any pending mass-filter summary is reported before this public record's log line.
  s_.mass_filter_summary();
  const std::uint16_t local_group = net_->Group(record.NetGroup()).local_group;
  // The box does not carry the record's group, so it is refused without setting AlreadyThere.
  if (local_group == kNoGroup) return false;
  if (record.msg_id.box == delivery_.own_box()) {
    s_.log_line("von hier!");
    delivery_.set_already_there(true);
    return false;
  }
  {
    ProfileSection dupcheck(s_, "Dupcek");
    // No value means the MsgId is not stored yet, and AlreadyThere stays as the distribution
    // cleared it. The same MsgId with another subject clears the flag, is logged as a dupe, and
    // the record is still admitted.
    if (std::optional<bool> same = SameSubjectEntered(record)) {
      delivery_.set_already_there(*same);
      if (!*same) {
        // The sysop report hears of a MsgId dupe only when the own box number is 2.
        if (delivery_.own_box() == 2)
          s_.sysop_report("MsgId-Dupe " +
                          FormattedMsgId(*net_, record.msg_id.serial, record.msg_id.box));
        s_.log_write("<MsgId-Dupe>");
      }
    }
  }
  if (delivery_.already_there()) {
    s_.log_line("schon da.");
    return false;
  }
  return true;
}

std::optional<bool> LocalEntry::SameSubjectEntered(const NetParRecord& record) {
  // A message number of 0 means the MsgId was not found.
  const std::uint16_t nr = base_.FindMsgId(kAreaAllg, record.msg_id);
  if (nr == 0) return std::nullopt;
  std::optional<ParRecord> old = base_.GetParByNr(kAreaAllg, nr);
  if (!old) return std::nullopt;
  return old->subject == record.subject;
}

bool LocalEntry::HoldsAlready(const NetParRecord& record) {
  // "Not found" and "different subject" both count as not held. Unlike Admits, nothing is logged
  // and no flag is set.
  return SameSubjectEntered(record).value_or(false);
}

void LocalEntry::EnterAdmitted(const NetParRecord& record, std::string_view text) {
  // File and personal records need no admission, so they take Enter's own path.
  if (record.kind == kNetKindFile || record.kind == kNetKindPersonal) {
    Enter(record, text);
    return;
  }
  MsgEin(record, text, net_->Group(record.NetGroup()).local_group);
}

std::uint16_t LocalEntry::MsgEin(const NetParRecord& record, std::string_view text,
                                 std::uint16_t local_group) {
  ParRecord h;
  // Date and time come from the services' clock, not from the received record.
  h.sender = kUserNetwork;
  h.subject = record.subject;
  h.date = s_.today();
  h.time = static_cast<std::uint16_t>(s_.minute_of_day());
  h.msg_id = record.msg_id;
  h.ref_id = record.ref_id;
  if (record.kind == kNetKindPersonal) {
    h.kind = kKindPersonal;
    // The personal router fills in the rest of the header and enters the message itself, so no
    // message number is known here and 0 is returned.
    personal_->RoutePersonal(record, text, h);
    return 0;
  }
  h.kind = kKindPublic;
  h.group_or_recipient = static_cast<std::int16_t>(local_group);
  h.dist_or_status = record.distribution;
  std::uint16_t nr = 0;
  {
    ProfileSection entry(s_, "MsgEin");
    nr = base_.MsgEintragen(kAreaAllg, h, text);
  }
  s_.log_write("#" + std::to_string(nr) + " ");
  // Counted as travelling from the current source box to the own box.
  s_.count_message(kKindPublic, delivery_.source_box(), delivery_.own_box(),
                   static_cast<std::uint32_t>(text.size()));
  return nr;
}

std::uint16_t EnterPersonalMessage(MessageBase& base, const DeliveryServices& s,
                                   ParRecord& h, std::string_view text, std::uint8_t from,
                                   std::uint8_t to) {
  const std::uint16_t nr = base.MsgEintragen(kAreaPers, h, text);
  s.log_write("#" + std::to_string(nr));
  // When the new message answers an older one, that message is marked answered with today's day
  // and minute. The note is logged only if the change returned the record.
  if (h.answered_nr != 0) {
    const std::optional<ParRecord> answered =
        base.ChangePar(kAreaPers, h.answered_nr, 1, [&s](ParRecord& a) {
          a.dist_or_status = static_cast<std::uint8_t>(kStatusAnswered);
          a.status_day = s.today();
          a.status_time = static_cast<std::uint16_t>(s.minute_of_day());
          return true;
        });
    if (answered) s.log_write("<Beantwortet:" + std::to_string(answered->msg_nr) + ">");
  }
  // Counted with the from and to boxes the caller passes, not those of the delivery.
  s.count_message(kKindPersonal, from, to, static_cast<std::uint32_t>(text.size()));
  return nr;
}

// File records are only logged with their text size; nothing is stored.
void LoggingFileReceiver::ReceiveFile(const NetParRecord& record, std::string_view text) {
  s_.log_line("Datei " + Visible(record.subject) + " (" + std::to_string(text.size()) +
              " Bytes) nicht ausgewertet.");
}

}  // namespace tolvara
