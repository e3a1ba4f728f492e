// The sysop report entered as a personal message.
#include "reports/sysop_message.h"

#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "reports/sysop_report.h"
#include "support/datetime.h"
#include "util/header_lines.h"

namespace tolvara {

std::string SysopReportHeader(std::string_view sender, std::string_view own_suffix,
                              Clock& clock) {
  // The date stamp follows the suffix directly, with nothing added in between. Every header line
  // ends in a CR, and the last CR gives the empty line before the report text.
  std::string h = "Von : " + std::string(sender) + std::string(own_suffix) + DateStampText(clock);
  h += kCR;
  h += "An  : Sysop" + std::string(own_suffix);
  h += kCR;
  h += kCR;
  return h;
}

std::uint16_t EnterSysopReport(std::string_view report_text, std::string_view own_suffix,
                               MessageBase& base, Clock& clock, std::string_view sender,
                               std::string_view subject) {
  // An empty report enters nothing and returns 0, the value callers read as "no message".
  if (report_text.empty()) return 0;
  const DateTime now = clock.Now();
  ParRecord rec;
  rec.kind = kKindPersonal;
  rec.sender = kUserSystem;
  rec.group_or_recipient = kUserSystem;  // the sysop
  rec.date = DayNumberOf(now.year, now.month, now.day);
  // Minutes since midnight, for example 18:32 gives 18*60+32 = 1112.
  rec.time = static_cast<std::uint16_t>(now.hour * 60 + now.minute);
  // The subject is cut to its first 30 characters.
  rec.subject = std::string(subject.substr(0, 30));
  rec.dist_or_status = static_cast<std::uint8_t>(kStatusUnread);
  const std::string text = SysopReportHeader(sender, own_suffix, clock) + std::string(report_text);
  return base.MsgEintragen(kAreaPers, rec, text);
}

std::uint16_t WriteSysopReport(SysopReport& report, MessageBase& base, Clock& clock,
                               std::string_view sender, std::string_view subject) {
  const std::string suffix = report.own_box_suffix();
  // Take empties the report, so a second call finds no text and, through EnterSysopReport, enters
  // no second message.
  const std::string text = report.Take();
  return EnterSysopReport(text, suffix, base, clock, sender, subject);
}

}  // namespace tolvara
