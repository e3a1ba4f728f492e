// Readable names for the cases of a parameterised test: a case's description
// turned into the letters, digits and underscores GoogleTest allows, so that the
// test names stay the same from build to build.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tolvara::test_common {

// "length 15 is more than ..." -> "length_15_is_more_than_...".
inline std::string ParamName(std::string_view text) {
  std::string name;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      name += static_cast<char>(c);
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "empty" : name;
}

}  // namespace tolvara::test_common
