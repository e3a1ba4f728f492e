// The text of a bounce: the message Tolvara writes back to the writer of a
// personal message whose recipient cannot be found on this box.
//
//   Von: Tolvara @ K2 (Mo, 12.03.97 18:32)
//   An : Anna Berg @ AC
//   <empty line>
//   Empfänger Karl Weber unbekannt!        (status 1; "nicht eindeutig!" for 2)
//   User Karl Weber unknown!               ("not unique!" for 2)
//
// For status 3 (CHEF of a group that does not exist) the last two lines are
// the single line "Gruppe <group> unbekannt!". Every line ends with a CR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvara {

struct BounceInput {
  std::string own_box_name;
  std::uint16_t day = 0;     // day number of now
  int minute = 0;            // minute of the day of now
  std::string from;          // the bounced message's sender: the bounce's recipient
  std::string to;            // the recipient that was not found
  std::string group;         // status 3: the group name after "CHEF"
  int status = 1;            // FindLocalUser's status: 1, 2 or 3
};

std::string BounceText(const BounceInput& in);

}  // namespace tolvara
