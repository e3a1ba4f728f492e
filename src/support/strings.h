// The text routines every module shares, on CP437 bytes: upper-casing with the
// German umlauts, trims and pads, the two-letter umlaut form, the normalised form
// used to compare group and box names, the wildcard match for modem responses and
// a generic quicksort over positions.
//
// Positions are 1-based where a routine takes or returns one (FromPos, LastPos),
// as in the rest of the program's texts; 0 means "not found".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvara {

// The longest text a length-prefixed string field can hold.
constexpr std::size_t kShortStrMax = 255;

// a-z to A-Z and the CP437 letters with a capital (ü é ä å ç æ ö ñ); ß and every
// other byte stay.
char UpCaseChar(char c);
std::string UpCase(std::string_view s);

// Blanks and tabs removed at the start, the end, both.
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string Trim(std::string_view s);

// s followed by blanks up to n characters, or s cut to n.
std::string PadRight(std::string_view s, std::size_t n);
// Blanks then s, n characters in all; a longer s is cut to its first n.
std::string PadLeft(std::string_view s, std::size_t n);

// First n characters; from position p (1-based) to the end; last n characters.
std::string Left(std::string_view s, std::size_t n);
std::string FromPos(std::string_view s, std::size_t p);
std::string Right(std::string_view s, std::size_t n);

// The low n hexadecimal digits (1..8) of value, lower case, leading zeros.
std::string HexText(std::uint32_t value, int n);
// Decimal text of value.
std::string IntText(std::int32_t value);

// 1-based position of the last occurrence of part in s, 0 if none (or part empty).
std::size_t LastPos(std::string_view part, std::string_view s);

bool IsDigit(char c);
// Every character is 0..9 (true for the empty string).
bool AllDigits(std::string_view s);

// A text from outside (a subject, a name, a header line, a file name) as the log
// and the screen may show it: every control character (0..31 and 127) becomes a
// visible caret form ("^J" for a line feed, "^[" for ESC, "^?" for 127), so no
// such text can start a line of its own, ring, or drive the terminal. Bytes from
// 128 up are CP437 letters and signs and stay.
std::string Visible(std::string_view s);

// ü ä Ä ö Ö Ü ß written as ue ae Ae oe Oe Ue ss. The result never exceeds max_len:
// each replacement that would make the text longer drops its last character.
std::string SpellUmlauts(std::string_view s, std::size_t max_len = kShortStrMax);

// The form in which group and box names are compared: umlauts spelt out, upper
// case, and every character that is not a letter, digit or pattern character
// turned into "." ("Computer-Club Süd" -> "COMPUTER.CLUB.SUED").
std::string NormaliseName(std::string_view s);

// a = b, or their normalised forms are equal.
bool SameName(std::string_view a, std::string_view b);

// Wildcard match, case-sensitive: "?" one character, "*" any rest, "[...]" a set
// with ranges x-y and "^" for negation, "\" takes the next character literally.
// The empty pattern matches nothing; the text must not be empty unless the
// pattern reaches a "*" at its end.
bool WildMatch(std::string_view pattern, std::string_view text);

// Quicksort of the positions first..last through two callbacks: less(i, j)
// compares the items at positions i and j, swap(i, j) exchanges them. The pivot is
// taken at the middle and followed when it moves; the smaller part is sorted by
// recursion, the larger by iteration, so the stack stays shallow. Not stable: the
// order of equal items is that of this algorithm, the same on every run.
template <typename Less, typename Swap>
void SortRange(long first, long last, Less&& less, Swap&& swap) {
  while (first < last) {
    long i = first;
    long j = last;
    long pivot = first + (last - first) / 2;
    while (i <= j) {
      while (less(i, pivot)) ++i;
      while (less(pivot, j)) --j;
      if (i <= j) {
        if (i != j) {
          swap(i, j);
          if (pivot == i) pivot = j;
          else if (pivot == j) pivot = i;
        }
        ++i;
        --j;
      }
    }
    if (j - first < last - i) {
      SortRange(first, j, less, swap);
      first = i;
    } else {
      SortRange(i, last, less, swap);
      last = j;
    }
  }
}

}  // namespace tolvara
