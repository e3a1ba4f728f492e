/*
 * Makes one shell word from any text: text made only of characters in the allowed set is kept as
 * it is, and anything else, including the empty text, is wrapped in single quotes.
 */
#include "exec/shell_quote.h"

namespace tolvara {

namespace {

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '@' ||
         c == '+' || c == ',' || c == '%';
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  // Starts false for empty text so it is quoted and gives ''.
  bool plain = !text.empty();
  for (char c : text) {
    if (!IsPlain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, reopens: a'b gives 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellGlobAll(std::string_view name) { return ShellQuote(name) + ".*"; }

}  // namespace tolvara
