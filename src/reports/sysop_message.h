// Entering the sysop report as a personal message from the program to the
// box's sysop at the end of a run, so the sysop finds it in the mailbox program
// like any other mail. The text starts with the header lines
//   "Von : Tolvara @ AC (Mo, 12.03.97 18:32)"
//   "An  : Sysop @ AC"
// and an empty line, followed by the collected report lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvara {

class Clock;
class MessageBase;
class SysopReport;

// WriteSysopReport: takes the collected text out of `report` and enters it with
// MsgEintragen into the personal area (sender -1, recipient -1, status 'N').
// Returns the new MsgNr, 0 when nothing was collected (no message is entered).
std::uint16_t WriteSysopReport(SysopReport& report, MessageBase& base, Clock& clock,
                               std::string_view sender, std::string_view subject);

// The same for a report text given directly; `own_suffix` is " @ " + own box name.
std::uint16_t EnterSysopReport(std::string_view report_text, std::string_view own_suffix,
                               MessageBase& base, Clock& clock, std::string_view sender,
                               std::string_view subject);

// The header lines of the report message (ending in the empty line).
std::string SysopReportHeader(std::string_view sender, std::string_view own_suffix,
                              Clock& clock);

}  // namespace tolvara
