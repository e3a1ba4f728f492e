// Code page 437 is the character set of every text inside the program and in its
// files. Source files are UTF-8, so literals with umlauts pass through Cp() once;
// output to a UTF-8 terminal passes through Cp437ToUtf8().
#pragma once

#include <string>
#include <string_view>

namespace tolvara {

// UTF-8 text to CP437 bytes; characters CP437 lacks become '?'.
std::string Utf8ToCp437(std::string_view utf8);

// CP437 bytes to UTF-8 (bytes below 128 pass unchanged).
std::string Cp437ToUtf8(std::string_view cp437);

// Shorthand for program literals: Cp("Zusätzliche Parameter:").
inline std::string Cp(std::string_view utf8) { return Utf8ToCp437(utf8); }

}  // namespace tolvara
