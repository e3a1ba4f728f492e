// The line and value syntax of the configuration files.
#include "config/config_syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace tolvara {
namespace {

using Kind = ConfigLine::Kind;

// Each row gives a raw line and the kind, upper-cased key and value that ParseConfigLine must
// return. The first ":=" splits key from value, so "A:=B:=C" gives key A and value "B:=C". An
// unquoted value ends at ";", so "a;b" gives "a". A value starting with a quote is kept whole up
// to the end of the line, trailing comment included. A missing key is kNoLabel, and a key with
// nothing after ":=" is kEmptyValue.
TEST(ConfigLineTest, Table) {
  struct Case {
    const char* line;
    Kind kind;
    const char* key;
    const char* value;
  } cases[] = {
      {"Key:=5", Kind::kSetting, "KEY", "5"},
      {"Key := 5 ; comment", Kind::kSetting, "KEY", "5"},
      {"  KEY := 5\t\r", Kind::kSetting, "KEY", "5"},
      {"Key = 5", Kind::kNoLabel, "", ""},
      {":= 5", Kind::kNoLabel, "", ""},
      {"  ; Key := 5", Kind::kComment, "", ""},
      {"", Kind::kComment, "", ""},
      {"Key :=", Kind::kEmptyValue, "KEY", ""},
      {"Key := ; only a comment", Kind::kEmptyValue, "KEY", ""},
      {"Text := 'a;b' ; comment", Kind::kSetting, "TEXT", "'a;b' ; comment"},
      {"Text := a;b", Kind::kSetting, "TEXT", "a"},
      {"Modem1.ComPort := 2", Kind::kSetting, "MODEM1.COMPORT", "2"},
      {"A:=B:=C", Kind::kSetting, "A", "B:=C"},
      {"Gr\x94\xE1" "e := 1", Kind::kSetting, "GR\x99\xE1" "E", "1"},  // öß: Ö, ß stays
  };
  for (const Case& c : cases) {
    ConfigLine l = ParseConfigLine(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.key, c.key) << c.line;
    EXPECT_EQ(l.value, c.value) << c.line;
  }
}

// A 90-character key comes back as exactly 80 upper-case letters, so an over-long key is cut, not
// refused.
TEST(ConfigLineTest, KeyCutTo80) {
  ConfigLine l = ParseConfigLine(std::string(90, 'k') + " := 1");
  EXPECT_EQ(l.key, std::string(80, 'K'));
}

// Quoted runs and #n codes may follow each other in any order, with spaces between. Inside quotes,
// '' is one quote. A missing closing quote is still accepted. A code above 255, a bare "#", or
// text glued to a closed quote ("'a'x") makes the value invalid, while a ";" after a closed quote
// ends the value.
TEST(StringValueTest, Table) {
  struct Case {
    const char* value;
    bool valid;
    std::string result;
  } cases[] = {
      {"'a;b' ; comment", true, "a;b"},
      {"a", false, ""},
      {"'It''s'", true, "It's"},
      {"#65#66'C'", true, "ABC"},
      {"#256", false, ""},
      {"#", false, ""},
      {"# 65 'x'", true, "Ax"},
      {"'abc'#13#10'x'", true, std::string("abc\r\nx")},
      {"''", true, ""},
      {"'open end", true, "open end"},
      {"'a' 'b'", true, "ab"},
      {"'a';rest is comment", true, "a"},
      {"#0", true, std::string(1, '\0')},
      {"'a'x", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> r = ParseStringValue(c.value);
    // ASSERT, not EXPECT, ends the test on a mismatch, so the dereference below only runs when the
    // optional really holds a value.
    ASSERT_EQ(r.has_value(), c.valid) << c.value;
    if (c.valid) {
      EXPECT_EQ(*r, c.result) << c.value;
    }
  }
}

// The rows cover decimal with an optional sign, "$" hex (also after a minus: "-$10" is -16) and
// leading spaces. Trailing junk, inner spaces, a lone "$" or "-", empty text and a number beyond
// the 64-bit range give nullopt.
TEST(NumberTest, Table) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> n;
  } cases[] = {
      {"5", 5},        {"-32768", -32768}, {"$7FFF", 32767}, {"$ff", 255},
      {"+12", 12},     {"  7", 7},         {"12a", {}},      {"$", {}},
      {"-", {}},       {"", {}},           {"1 2", {}},      {"-$10", -16},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.value), c.n) << c.value;
}

// Only the words true and false, in any letter case, are booleans; "1" and other words are not.
TEST(BooleanTest, Table) {
  EXPECT_EQ(ParseBoolean("true"), true);
  EXPECT_EQ(ParseBoolean("FaLsE"), false);
  EXPECT_EQ(ParseBoolean("1"), std::nullopt);
  EXPECT_EQ(ParseBoolean("ja"), std::nullopt);
}

// Runs of plain characters go inside quotes, with embedded quotes doubled. Control bytes such as
// 13, 10 and 9 are written as #n outside the quotes, and an empty value becomes ''. Some bytes
// above 127 stay inside the quotes, while byte 130 is written as #130.
TEST(QuoteValueTest, Table) {
  EXPECT_EQ(QuoteValue("ab\r\n"), "'ab'#13#10");
  EXPECT_EQ(QuoteValue(""), "''");
  EXPECT_EQ(QuoteValue("It's"), "'It''s'");
  EXPECT_EQ(QuoteValue("\r"), "#13");
  EXPECT_EQ(QuoteValue("a\tb"), "'a'#9'b'");
  EXPECT_EQ(QuoteValue("\x84\x94\x81\xE1\x8E\x99\x9A"), "'\x84\x94\x81\xE1\x8E\x99\x9A'");
  EXPECT_EQ(QuoteValue("\x82"), "#130");  // é is no umlaut of the list
}

// All 256 byte values, in one string, survive QuoteValue followed by ParseStringValue unchanged.
TEST(QuoteValueTest, RoundTripsThroughStringSyntax) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(ParseStringValue(QuoteValue(all)), all);
}

// The lambda replaces the process environment and returns nullptr for names not in the map. Only
// the first %NAME% pair is expanded: "%TEMP%%B%" keeps "%B%". An unset or empty variable leaves
// the text as it stands, and no later pair is tried ("%UNSET%%B%"). "%%B%" gives "%bee", and a
// name with no closing "%" stays literal.
TEST(EnvironmentTest, FirstPairOnly) {
  std::map<std::string, std::string> env = {{"TEMP", "/tmp"}, {"EMPTY", ""}, {"B", "bee"}};
  auto lookup = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%TEMP%\\NET", "/tmp\\NET"},
      {"%UNSET%\\NET", "%UNSET%\\NET"},
      {"%EMPTY%x", "%EMPTY%x"},
      {"%TEMP%%B%", "/tmp%B%"},
      {"%%B%", "%bee"},
      {"a%B", "a%B"},
      {"%UNSET%%B%", "%UNSET%%B%"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvironment(c.in, lookup), c.out) << c.in;
  // The lambda captures env by reference, so a name added after the table is seen by the next
  // call.
  env["LONG"] = std::string(200, 'x');
  // Kept whole: the reader refuses an over-long value instead of using a cut one.
  EXPECT_EQ(ExpandEnvironment("%LONG%", lookup).size(), 200u);
}

}  // namespace
}  // namespace tolvara
