// The CP437 string routines: upper case with umlauts, the two-letter form, name
// normalisation, the wildcard match and the sort.
#include "support/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/cp437.h"

namespace tolvara {
namespace {

TEST(UpCase, MapsUmlautsAndLeavesSharpS) {
  EXPECT_EQ(UpCase(Cp("straße")), Cp("STRAßE"));
  EXPECT_EQ(UpCase(Cp("süß")), Cp("SÜß"));
  EXPECT_EQ(UpCase(Cp("äöüéåçæñ")), Cp("ÄÖÜÉÅÇÆÑ"));
  EXPECT_EQ(UpCase(Cp("àÄ{z}")), Cp("àÄ{Z}"));  // à has no capital in the mapping
}

TEST(Trim, BlanksAndTabsOnly) {
  EXPECT_EQ(TrimLeft(" \t a b \t"), "a b \t");
  EXPECT_EQ(TrimRight(" \t a b \t"), " \t a b");
  EXPECT_EQ(Trim(" \t a b \t"), "a b");
  EXPECT_EQ(Trim("\r x\n"), "\r x\n");
  EXPECT_EQ(Trim("   "), "");
}

TEST(Pad, FillsOrCuts) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcd");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadLeft("abcdef", 4), "abcd");
  EXPECT_EQ(PadLeft("", 0), "");
}

TEST(Substrings, LeftFromPosRightLastPos) {
  EXPECT_EQ(Left("abcdef", 2), "ab");
  EXPECT_EQ(Left("ab", 5), "ab");
  EXPECT_EQ(FromPos("abcdef", 3), "cdef");
  EXPECT_EQ(FromPos("abc", 4), "");
  EXPECT_EQ(FromPos("abc", 0), "abc");
  EXPECT_EQ(Right("abcdef", 2), "ef");
  EXPECT_EQ(Right("ab", 5), "ab");
  EXPECT_EQ(LastPos("ab", "xabyab"), 5u);
  EXPECT_EQ(LastPos("ab", "xyz"), 0u);
  EXPECT_EQ(LastPos("", "xyz"), 0u);
  EXPECT_EQ(LastPos("xyzw", "xyz"), 0u);
}

TEST(Numbers, HexAndDecimalAndDigits) {
  EXPECT_EQ(HexText(4711, 4), "1267");
  EXPECT_EQ(HexText(0xABCDEF12u, 8), "abcdef12");
  EXPECT_EQ(HexText(0xABCDEF12u, 2), "12");
  EXPECT_EQ(HexText(0x1F, 4), "001f");
  EXPECT_EQ(IntText(-2147483647 - 1), "-2147483648");
  EXPECT_TRUE(AllDigits(""));
  EXPECT_TRUE(AllDigits("0123456789"));
  EXPECT_FALSE(AllDigits("12a"));
  EXPECT_FALSE(IsDigit('/'));
  EXPECT_FALSE(IsDigit(':'));
}

TEST(SpellUmlauts, TwoLettersAndMaximumLength) {
  EXPECT_EQ(SpellUmlauts(Cp("Köln")), "Koeln");
  EXPECT_EQ(SpellUmlauts(Cp("ÄÖÜäöüß")), "AeOeUeaeoeuess");
  EXPECT_EQ(SpellUmlauts(Cp("Müll"), 4), "Muel");
  EXPECT_EQ(SpellUmlauts(Cp("Mü"), 2), "Mu");    // the umlaut itself is the last character
  EXPECT_EQ(SpellUmlauts(Cp("éñ")), Cp("éñ"));  // no two-letter form
  std::string full(255, 'x');
  full[0] = static_cast<char>(0x84);
  std::string spelt = SpellUmlauts(full);
  EXPECT_EQ(spelt.size(), 255u);
  EXPECT_EQ(spelt.substr(0, 3), "aex");
}

TEST(NormaliseName, ExampleAndBrackets) {
  EXPECT_EQ(NormaliseName(Cp("Computer-Club Süd")), "COMPUTER.CLUB.SUED");
  EXPECT_EQ(NormaliseName("a*b?c\\d"), "A*B?C\\D");
  // Inside brackets "-" and "^" stay, outside "*" and "?" stay; "]" ends the part.
  EXPECT_EQ(NormaliseName("x[a-z^*]-y"), "X[A-Z^.].Y");
  EXPECT_EQ(NormaliseName(Cp("Café")), "CAF.");  // É is no letter A..Z
}

TEST(SameName, ComparesNormalisedForms) {
  EXPECT_TRUE(SameName("Computer-Club", "COMPUTER CLUB"));
  EXPECT_TRUE(SameName(Cp("Süd"), "SUED"));
  EXPECT_TRUE(SameName("", ""));
  EXPECT_FALSE(SameName("Club1", "Club2"));
}

struct WildCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(WildMatch, Table) {
  const WildCase cases[] = {
      {"CONNECT*", "CONNECT 9600/ARQ", true},
      {"CONNECT*", "CONNEC", false},
      {"CONNECT*", "CONNECT", true},
      {"?", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", false},
      {"", "x", false},
      {"[0-9]x", "5x", true},
      {"[^0-9]x", "5x", false},
      {"[^0-9]x", "ax", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"a\\", "a", false},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"a?c", "abc", true},
      {"*9600", "CONNECT 9600", true},
      {"*9600", "9600", true},
      {"*x*", "abxcd", true},
      {"*x", "x", true},
      {"[abc]", "b", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[-z]", "z", false},   // a range at the start of the set matches nothing
      {"[-z]", "-", false},
      {"[a-]", "-", true},    // a "-" before "]" is a plain character
      {"[0-9", "5", true},    // an unclosed set ends with the pattern
      {"[0-9]", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(SortRange, SortsThroughCallbacks) {
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 10, 257}) {
    std::vector<int> v(n);
    for (int& x : v) x = static_cast<int>(rng() % 50);
    std::vector<int> want = v;
    std::sort(want.begin(), want.end());
    long calls = 0;
    SortRange(0, n - 1,
              [&](long i, long j) { ++calls; return v[i] < v[j]; },
              [&](long i, long j) { std::swap(v[i], v[j]); });
    EXPECT_EQ(v, want) << n;
  }
  // Sorting a sub-range leaves the rest alone (positions may start at 1).
  std::vector<int> w = {9, 5, 4, 3, 2, 1, 0};
  SortRange(1, 5, [&](long i, long j) { return w[i] < w[j]; },
            [&](long i, long j) { std::swap(w[i], w[j]); });
  EXPECT_EQ(w, (std::vector<int>{9, 1, 2, 3, 4, 5, 0}));
}

// Control characters from outside become visible; CP437 letters and box
// drawing above 127 are text and stay.
TEST(Visible, ControlCharactersShownAsCaretForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Betreff", "Betreff"},
      {"a\nb\rc", "a^Jb^Mc"},
      {"\x1b]0;T\x07\x1b[2J", "^[]0;T^G^[[2J"},
      {std::string("\0x\x7f", 3), "^@x^?"},
      {"Gr\x81\xe1" "e \xc4\xcd\xbb", "Gr\x81\xe1" "e \xc4\xcd\xbb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Visible(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tolvara
