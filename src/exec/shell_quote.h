// Quoting for the command interpreter: every file name, path or other value that
// goes into a command line passes through ShellQuote, so that a box name, a file
// name from a peer or a configured path can never change what the command does.
#pragma once

#include <string>
#include <string_view>

namespace tolvara {

// `text` as one word for /bin/sh. Text made only of characters the shell never
// treats specially (letters, digits and - _ . / : @ + , %) is returned as it is,
// so ordinary names stay readable in log lines; anything else is put in single
// quotes, an embedded single quote written as '\''. The empty text gives ''.
std::string ShellQuote(std::string_view text);

// A file name pattern "<name>.*" whose name part is quoted and whose ".*" is left
// to the shell's file name expansion ("'a b'.*").
std::string ShellGlobAll(std::string_view name);

}  // namespace tolvara
