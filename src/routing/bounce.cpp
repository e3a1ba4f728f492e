// The text of a bounce.
#include "routing/bounce.h"

#include "reports/address.h"
#include "support/cp437.h"
#include "support/datetime.h"

namespace tolvara {

// Each line is built with a CR. Status 2 and 3 get their own body, and every other status value
// gets the "unknown" lines.
std::string BounceText(const BounceInput& in) {
  const std::string cr(1, '\r');
  std::string t = "Von: Tolvara @ " + in.own_box_name + " (" + DayName2(in.day) + ", " +
                  DateTextOfDay(in.day) + " " + ClockText(in.minute) + ")" + cr;
  t += "An : " + in.from + cr;
  t += cr;
  switch (in.status) {
    case kUserNotUnique:
      t += Cp("Empfänger ") + in.to + " nicht eindeutig!" + cr;
      t += "User " + in.to + " not unique!" + cr;
      break;
    case kGroupUnknown:
      t += "Gruppe " + in.group + " unbekannt!" + cr;
      break;
    default:
      t += Cp("Empfänger ") + in.to + " unbekannt!" + cr;
      t += "User " + in.to + " unknown!" + cr;
      break;
  }
  return t;
}

}  // namespace tolvara
