// The configuration reader: files, typed readers, messages and the request file.
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "config/temp_dir.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "support/cp437.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

// Put, Get, Lines and Exists work on names relative to dir_, and the tests expect paths resolved
// against dir_ as the current directory.
class ConfigTest : public TempDirTest {
 protected:
  // Writes tolvara.cfg and opens a configuration on it; the program lives
  // elsewhere, so only the current directory holds a main file.
  Config& OpenWith(const std::string& cfg, const std::string& program = "/nonexistent/tolvara") {
    // An empty cfg writes nothing, which lets a test prepare or omit tolvara.cfg by hand.
    if (!cfg.empty()) Put("tolvara.cfg", cfg);
    // Replacing config_ destroys the previous Config, so a reference returned by an earlier call
    // must not be used after the next OpenWith.
    config_ = std::make_unique<Config>(console_, clock_, program);
    config_->Open();
    return *config_;
  }
  // TOLVARA.Req is the request file Config writes in its request directory, read back as lines.
  std::vector<std::string> Req() const { return Lines("TOLVARA.Req"); }
  // The request file's lines from the first one that starts with `from`.
  std::vector<std::string> ReqFrom(const std::string& from) const {
    // rfind with position 0 can only match at the start, so this is a prefix test; with no match
    // the result is empty and the comparison against the expected lines shows the difference.
    std::vector<std::string> all = Req();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(from, 0) == 0) return {all.begin() + static_cast<long>(i), all.end()};
    return {};
  }

  FakeConsole console_;
  // The fixed clock lets a test measure the pause Close makes, through the seconds of Now().
  FakeClock clock_{DateTime{2026, 3, 14, 10, 0, 0, 0, 0}};
  std::unique_ptr<Config> config_;
};

// Every spelling of the same setting, with tabs, comment and carriage return, reads as 5 without
// any console output.
TEST_F(ConfigTest, LineFormsDefineTheSameKey) {
  for (const char* line : {"Key:=5", "Key := 5 ; comment", "KEY := 5", "\tkey\t:=\t5\t\r"}) {
    Config& c = OpenWith(std::string(line) + "\n");
    EXPECT_EQ(c.ReadInteger("Key", 0), 5) << line;
    EXPECT_TRUE(c.ok()) << line;
    EXPECT_EQ(console_.text(), "") << line;
  }
}

TEST_F(ConfigTest, FirstFileErrorsShowLineNumberAndLine) {
  Config& c = OpenWith("; comment\nKey = 5\nLeer :=\nOk := 1\n");
  std::string file = dir_ + "tolvara.cfg";
  EXPECT_EQ(console_.text(),
            "\aFehler beim Lesen des Config-Files <" + file + ">!\n"
            "Zeile Nr. 2 - Kein Label deklariert.\n"
            "Zeile: <Key = 5>\n"
            "\aFehler beim Lesen des Config-Files <" + file + ">!\n"
            "Zeile Nr. 3 - LEER: Undefinierte Zuweisung.\n"
            "Zeile: <Leer :=>\n");
  EXPECT_TRUE(c.ok());  // warnings only
  EXPECT_EQ(c.ReadInteger("Ok", 0), 1);
  EXPECT_EQ(c.ReadInteger("Leer", 7), 7);
}

// Errors in a file named by CONFIGFILE carry no line number; the relative name more.cfg is found
// in dir_.
TEST_F(ConfigTest, LaterFileErrorsCarryNoLineNumber) {
  Put("more.cfg", "X := 1\nbroken\n");
  OpenWith("CONFIGFILE := 'more.cfg'\n");
  EXPECT_EQ(console_.text(),
            "\aFehler beim Lesen des Config-Files <" + dir_ + "more.cfg>!\n"
            "Kein Label deklariert.\n"
            "Zeile: <broken>\n");
}

// An unquoted string value is only refused when it is read. ReadString then returns the default
// and clears ok(), and the message quotes the last line loaded (the Crlf line), not the Raw line.
// "#256" likewise falls back to "d".
TEST_F(ConfigTest, StringValues) {
  Config& c = OpenWith(
      "Text := 'a;b' ; comment\nRaw := a;b\nQ := 'It''s'\nCodes := #65#66'C'\nBad := #256\n"
      "Crlf := 'ab'#13#10\n");
  EXPECT_EQ(c.ReadString("Text", 80, "d"), "a;b");
  EXPECT_EQ(c.ReadString("Q", 80, "d"), "It's");
  EXPECT_EQ(c.ReadString("Codes", 80, "d"), "ABC");
  EXPECT_EQ(c.ReadString("Crlf", 80, "d"), "ab\r\n");
  EXPECT_TRUE(c.ok());
  console_.ClearText();
  EXPECT_EQ(c.ReadString("Raw", 80, "d"), "d");
  EXPECT_FALSE(c.ok());
  // After loading, the message names the last file and line read.
  EXPECT_EQ(console_.text(),
            "\aFehler beim Lesen des Config-Files <" + dir_ + "tolvara.cfg>!\n"
            "<Raw>: Falsches String-Format.\n"
            "Zeile: <Crlf := 'ab'#13#10>\n");
  EXPECT_EQ(c.ReadString("Bad", 80, "d"), "d");
}

// Each row reads with its type and default 3. A refused value returns the default and prints which
// type was requested. INTEGER refuses -32768 even though ParseNumber accepts it, but takes $7FFF =
// 32767. WORD takes 65535 and refuses 65536 and -1, and LONGINT takes INT32_MIN.
TEST_F(ConfigTest, NumbersAndTheirErrors) {
  Config& c = OpenWith(
      "Min := -32768\nHex := $7FFF\nJunk := 12a\nWmax := 65535\nWover := 65536\n"
      "Wneg := -1\nLmin := -2147483648\nLover := 2147483648\n");
  struct Case {
    int kind;  // 0 integer, 1 word, 2 long
    const char* key;
    std::int64_t expect;
    const char* error;  // "" none
  } cases[] = {
      {0, "Min", 3, ">>> vkConfig: <Min>: Typ INTEGER angefordert.\n"},
      {0, "Hex", 32767, ""},
      {0, "Junk", 3, ">>> vkConfig: <Junk>: Typ INTEGER angefordert.\n"},
      {1, "Wmax", 65535, ""},
      {1, "Wover", 3, ">>> vkConfig: <Wover>: Typ WORD angefordert.\n"},
      {1, "Wneg", 3, ">>> vkConfig: <Wneg>: Typ WORD angefordert.\n"},
      {2, "Lmin", INT32_MIN, ""},
      {2, "Lover", 3, ">>> vkConfig: <Lover>: Typ WORD angefordert.\n"},
  };
  for (const Case& k : cases) {
    console_.ClearText();
    // The nested conditional picks the reader by kind, and every result is widened to int64 so
    // that one comparison serves all three.
    std::int64_t got = k.kind == 0   ? c.ReadInteger(k.key, 3)
                       : k.kind == 1 ? c.ReadWord(k.key, 3)
                                     : c.ReadLongInt(k.key, 3);
    EXPECT_EQ(got, k.expect) << k.key;
    EXPECT_EQ(console_.text(), k.error) << k.key;
  }
  // One refused value leaves ok() false for the rest of the configuration.
  EXPECT_FALSE(c.ok());
}

// A boolean needs true or false, and a char needs exactly one character, quoted or as #n. A
// refused value returns whatever default was passed, so B3 gives true because its default is true,
// and the four refusals print in the order they were read.
TEST_F(ConfigTest, BooleansAndChars) {
  Config& c = OpenWith("B1 := true\nB2 := 1\nB3 := ja\nC1 := 'x'\nC2 := 'xy'\nC3 := #65\nC4 := ''\n");
  EXPECT_TRUE(c.ReadBoolean("B1", false));
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.ReadChar("C1", 'F'), 'x');
  EXPECT_EQ(c.ReadChar("C3", 'F'), 'A');
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(c.ReadBoolean("B2", false));
  EXPECT_TRUE(c.ReadBoolean("B3", true));
  EXPECT_EQ(c.ReadChar("C2", 'F'), 'F');
  EXPECT_EQ(c.ReadChar("C4", 'F'), 'F');
  EXPECT_EQ(console_.text(),
            ">>> vkConfig: <B2>: Typ BOOLEAN angefordert.\n"
            ">>> vkConfig: <B3>: Typ BOOLEAN angefordert.\n"
            ">>> vkConfig: <C2>: Typ CHAR angefordert.\n"
            ">>> vkConfig: <C4>: Typ CHAR angefordert.\n");
  EXPECT_FALSE(c.ok());
}

// A later line with the same key, in any case, overwrites the earlier one. Bytes above ASCII in a
// key are upper-cased too, so the upper-case spelling finds the key written in lower case.
TEST_F(ConfigTest, LaterDefinitionWinsAndKeysIgnoreCase) {
  Config& c = OpenWith("Wert := 1\nWERT := 2\nGr\x94\xE1" "e := 3\n");
  EXPECT_EQ(c.ReadInteger("wert", 0), 2);
  EXPECT_EQ(c.ReadInteger("GR\x99\xE1" "E", 0), 3);  // CP437 upper case
  EXPECT_EQ(console_.text(), "");
}

TEST_F(ConfigTest, EnvironmentExpansion) {
  // Unusual variable names keep the test away from the real environment. The unset variable is
  // left literal in the value, and ReadString keeps the backslash.
  setenv("TL_CFG_TEST_TEMP", "/var/tmp", 1);
  unsetenv("TL_CFG_TEST_UNSET");
  Config& c = OpenWith("P1 := '%TL_CFG_TEST_TEMP%\\NET'\nP2 := '%TL_CFG_TEST_UNSET%\\NET'\n");
  EXPECT_EQ(c.ReadString("P1", 80, ""), "/var/tmp\\NET");
  EXPECT_EQ(c.ReadString("P2", 80, ""), "%TL_CFG_TEST_UNSET%\\NET");
  unsetenv("TL_CFG_TEST_TEMP");
}

// ReadPath turns backslashes into slashes and resolves relative paths against dir_. It drops "."
// and "x/.." segments, appends "/", and uses the default "A\\B" when the key is missing. With
// mustExist true the whole chain is created; with false nothing is made.
TEST_F(ConfigTest, ReadPathCreatesTheChain) {
  Config& c = OpenWith("Rel := 'x\\y'\nAbs := '" + dir_ + "abs/./q/../r'\n");
  std::string p;
  EXPECT_TRUE(c.ReadPath(&p, 255, "Missing", "A\\B", true));
  EXPECT_EQ(p, dir_ + "A/B/");
  EXPECT_TRUE(Exists("A/B"));
  EXPECT_TRUE(c.ReadPath(&p, 255, "Rel", "", false));
  EXPECT_EQ(p, dir_ + "x/y/");
  EXPECT_FALSE(Exists("x"));  // without mustExist nothing is created
  EXPECT_TRUE(c.ReadPath(&p, 255, "Abs", "", true));
  EXPECT_EQ(p, dir_ + "abs/r/");
  EXPECT_TRUE(c.ok());
}

// ReadPath returns false for a path that names a file, for a path longer than the given maximum
// (67) and for a malformed value. Even then p receives the resolved default ("dflt/"), and each
// case prints its own message.
TEST_F(ConfigTest, ReadPathErrors) {
  Put("plain", "a file");
  Config& c = OpenWith("File := 'plain'\nBad := x\nLong := '" + std::string(100, 'd') + "'\n");
  std::string p;
  console_.ClearText();
  EXPECT_FALSE(c.ReadPath(&p, 255, "File", "", true));  // not a directory
  EXPECT_FALSE(c.ReadPath(&p, 67, "Long", "", false));  // longer than 67 when expanded
  EXPECT_FALSE(c.ReadPath(&p, 255, "Bad", "dflt", false));
  EXPECT_EQ(p, dir_ + "dflt/");
  EXPECT_NE(console_.text().find("<File>: Illegaler Pfad.\n"), std::string::npos);
  EXPECT_NE(console_.text().find("<Long>: Illegaler Pfad.\n"), std::string::npos);
  EXPECT_NE(console_.text().find("<Bad>: Falsches String-Format.\n"), std::string::npos);
  EXPECT_FALSE(c.ok());
}

// In read-only mode ReadPath still resolves and returns true without creating V. No request file
// is written, and request_dir stays empty.
TEST_F(ConfigTest, ReadOnlyWritesNoRequestFileAndMakesNoDirectory) {
  Put("tolvara.cfg", "VuskPath := 'V'\nCount := 3\n");
  Config c(console_, clock_, "/nonexistent/tolvara");
  c.SetReadOnly(true);
  c.Open();
  std::string p;
  EXPECT_TRUE(c.ReadPath(&p, 255, "VuskPath", "", true));
  EXPECT_EQ(p, dir_ + "V/");
  EXPECT_FALSE(Exists("V"));
  EXPECT_EQ(c.ReadInteger("Count", 1), 3);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(Exists("TOLVARA.Req"));
  EXPECT_EQ(c.request_dir(), "");
}

// A value longer than its field used to be cut to 160 characters (or with its line
// at 255) and then used: an over-long path created a directory under the cut name.
TEST_F(ConfigTest, OverLongValueIsRefusedBeforeItIsUsed) {
  // Three values go past the 160-character limit. The message counts the whole value with its
  // quotes, and the uncut length for a line over 255. For the third case that is 150 expanded
  // characters plus "/n" plus two quotes, dir_.size() + 154.
  const std::string deep = dir_ + std::string(150, 'v') + "/" + std::string(50, 'w');
  setenv("TL_CFG_TEST_LONG", std::string(150, 'e').c_str(), 1);
  struct Case {
    std::string line;
    std::size_t length;  // of the whole value, as the message shows it
  } cases[] = {
      {"VuskPath := '" + deep + "'", deep.size() + 2},                        // quotes count
      {"VuskPath := '" + dir_ + std::string(300, 'x') + "'", dir_.size() + 302},  // line cut at 255
      {"VuskPath := '" + dir_ + "%TL_CFG_TEST_LONG%/n'", dir_.size() + 154},  // by expansion
  };
  for (const Case& k : cases) {
    // The following "Zahl := 7" shows that a refused value does not stop loading.
    Config& c = OpenWith(k.line + "\nZahl := 7\n");
    EXPECT_FALSE(c.ok()) << k.line;
    const std::string text = console_.text();
    EXPECT_NE(text.find("Zeile Nr. 1 - <VUSKPATH>: Wert zu lang ("), std::string::npos) << text;
    EXPECT_NE(text.find("(" + std::to_string(k.length) + Cp(" Zeichen, höchstens 160).")),
              std::string::npos)
        << text;
    console_.ClearText();
    std::string p;
    // A refused value then behaves as unusable: ReadPath returns false and prints nothing new, and
    // ReadString returns its default.
    EXPECT_FALSE(c.ReadPath(&p, 255, "VuskPath", "VUSK/", true));
    EXPECT_EQ(console_.text(), "");  // said once, when it was read
    EXPECT_EQ(c.ReadString("VuskPath", 255, "dflt"), "dflt");
    EXPECT_EQ(c.ReadInteger("Zahl", 0), 7);
    // Nothing was created: not the cut name, not the default.
    std::vector<std::string> entries;
    // Only the configuration and the request file may exist: neither a cut name nor the default
    // VUSK/ was created.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"TOLVARA.Req", "tolvara.cfg"})) << k.line;
  }
  unsetenv("TL_CFG_TEST_LONG");
}

// The request file opens with the reader's own keys and a "*** File" line, then a dashed separator
// line each time the module changes. A section header is ";" followed by dashes and the title,
// filling 38 characters: 32 dashes + "Modem-" = 38, and a 40-character title is cut to 37 plus
// "-". Found keys are written as "KEY := value; [default]" with the requested spelling, and
// missing keys as "; KEY := ; [default]".
TEST_F(ConfigTest, RequestFileLines) {
  Config& c = OpenWith("ModemPorts := 2\nSwapPath := 'C:\\TMP\\'\n");
  c.SetModule("vkraw");
  c.Section("Modem");
  EXPECT_EQ(c.ReadInteger("ModemPorts", 1), 2);
  EXPECT_FALSE(c.ReadBoolean("FlushLog", false));
  EXPECT_EQ(c.ReadString("SwapPath", 79, ""), "C:\\TMP\\");
  c.Section("Netz-Pfade");
  c.Section(std::string(40, 'T'));
  c.SetModule("vkdisk");
  EXPECT_EQ(c.ReadChar("SwapMethod", 'F'), 'F');
  // Req() is read after Close, when every line is in the file.
  c.Close();
  std::vector<std::string> expect = {
      "; ConfigFile := ; ['']",
      ";*** File " + dir_ + "tolvara.cfg",
      "; ConfigRequestFile := ; [TRUE]",
      "; ConfigVerbose := ; [FALSE]",
      "; -------------------------------------",
      ";",
      ";" + std::string(32, '-') + "Modem-",
      "ModemPorts := 2; [1]",
      "; FlushLog := ; [FALSE]",
      "SwapPath := 'C:\\TMP\\'; ['']",
      ";",
      ";" + std::string(27, '-') + "Netz-Pfade-",
      ";",
      ";" + std::string(37, 'T') + "-",
      "; -------------------------------------",
      "; SwapMethod := ; ['F']",
  };
  EXPECT_EQ(Req(), expect);
  EXPECT_EQ(c.request_dir(), dir_);
}

// A value longer than the given maximum is cut to it (50 to 40), and its request line says so.
TEST_F(ConfigTest, TruncatedStringAndItsNote) {
  std::string fifty(50, 'x');
  Config& c = OpenWith("Lang := '" + fifty + "'\n");
  EXPECT_EQ(c.ReadString("Lang", 40, ""), std::string(40, 'x'));
  c.Close();
  EXPECT_EQ(Req().back(), "Lang := '" + std::string(40, 'x') + "'; ['']" +
                              Cp(" (auf 40 Stellen gekürzt)"));
}

// A found non-empty secret is written as '***' and an empty one as ''. A missing key shows its
// default as ['***'], and the secret text appears nowhere in the file.
TEST_F(ConfigTest, SecretsAreMaskedInTheRequestFile) {
  Config& c = OpenWith("PasswordAC := 'geheim'\nPasswordK2 := ''\n");
  EXPECT_EQ(c.ReadSecretString("PasswordAC", 20, ""), "geheim");
  EXPECT_EQ(c.ReadSecretString("PasswordK2", 20, ""), "");
  EXPECT_EQ(c.ReadSecretString("PasswordXY", 20, "default"), "default");
  c.Close();
  EXPECT_EQ(ReqFrom("PasswordAC"),
            (std::vector<std::string>{"PasswordAC := '***'; ['']", "PasswordK2 := ''; ['']",
                                      "; PasswordXY := ; ['***']"}));
  EXPECT_EQ(Get("TOLVARA.Req").find("geheim"), std::string::npos);
}

// The error message quotes the last line loaded, here the password line; in the request file that
// quote is masked as well. Close then throws ProgramExit because of the refused value.
TEST_F(ConfigTest, ErrorLinesInTheRequestFileHideSecrets) {
  Config& c = OpenWith("Bad := x\nPasswordAC := 'geheim'\n");
  c.ReadString("Bad", 10, "");  // shows the last line read, the password line
  EXPECT_THROW(c.Close(), ProgramExit);
  EXPECT_EQ(Get("TOLVARA.Req").find("geheim"), std::string::npos);
  EXPECT_EQ(ReqFrom(";***Zeile:")[0], ";***Zeile: <PasswordAC := '***'>");
}

// The type error comes before the key's line, which shows the default 4 that was used; the fatal
// line follows at Close.
TEST_F(ConfigTest, TypeErrorIsWrittenBeforeTheKeyLine) {
  Config& c = OpenWith("Zahl := abc\n");
  c.ReadInteger("Zahl", 4);
  EXPECT_THROW(c.Close(), ProgramExit);
  EXPECT_EQ(ReqFrom(";***>>> vkConfig: <Zahl>"),
            (std::vector<std::string>{";***>>> vkConfig: <Zahl>: Typ INTEGER angefordert.",
                                      "Zahl := 4; [4]",
                                      ";***>>> vkConfig: Fataler Fehler im .CFG-File "
                                      "aufgetreten. Programm bricht ab."}));
}

// Keys nobody requested are only reported with ConfigVerbose := TRUE. "Close OK." then goes to the
// console and the request file, and the clock moves from 10:00:00 to second 3.
TEST_F(ConfigTest, UnrequestedKeysOnlyInVerboseMode) {
  {
    Config& c = OpenWith("Niemand := 1\n");
    c.Close();
    EXPECT_EQ(console_.text(), "");
  }
  console_.ClearText();
  Config& c = OpenWith("Niemand := 1\nConfigVerbose := TRUE\n");
  c.Close();
  EXPECT_EQ(console_.text(),
            ">>> vkConfig: Variable NIEMAND nicht angefordert.\n>>> vkConfig: Close OK.\n");
  EXPECT_EQ(Req().back(), ";***>>> vkConfig: Close OK.");
  EXPECT_EQ(clock_.Now().second, 3);  // the pause after "Close OK."
}

// With missing keys not allowed, a missing key is reported at once but still returns its default.
// Close reports the unrequested key, writes the fatal line and ends with ProgramExit code 0.
TEST_F(ConfigTest, MissingNotAllowedIsFatal) {
  Config& c = OpenWith("Modem1.Init := 'ATZ'\nModem1.Extra := 1\n");
  c.SetMissingAllowed(false);
  EXPECT_EQ(c.ReadString("Modem1.Init", 80, ""), "ATZ");
  EXPECT_EQ(c.ReadString("Modem1.Dial", 80, "ATD"), "ATD");
  EXPECT_EQ(console_.text(),
            ">>> vkConfig: <MODEM1.DIAL> wurde angefordert, aber nicht gefunden.\n");
  console_.ClearText();
  try {
    c.Close();
    FAIL() << "Close must end the program";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code(), 0);
  }
  EXPECT_EQ(console_.text(),
            ">>> vkConfig: Variable MODEM1.EXTRA nicht angefordert.\n"
            ">>> vkConfig: Fataler Fehler im .CFG-File aufgetreten. Programm bricht ab.\n");
}

// After Close every read returns its default, reports the access and clears ok(). A second Close
// does nothing, not even throw.
TEST_F(ConfigTest, ReadsAfterCloseGiveDefaultsAndError30) {
  Config& c = OpenWith("A := 5\n");
  c.Close();
  console_.ClearText();
  EXPECT_EQ(c.ReadInteger("a", 9), 9);
  EXPECT_EQ(console_.text(), ">>> vkConfig: <A> angefordert - Zugriff nach CloseConfig nicht " +
                                 Cp("zulässig.\n"));
  EXPECT_FALSE(c.ok());
  c.Close();  // no second close, no exit
}

// Message only prints, while Fatal also clears ok(). Both appear on the console and in the request
// file after the key lines, and Close then throws.
TEST_F(ConfigTest, MessagesAndFatal) {
  Config& c = OpenWith("X := 1\n");
  c.ReadInteger("X", 0);
  c.Message("RedirectOk := FALSE gesetzt, da ComPort > 4");
  EXPECT_TRUE(c.ok());
  c.Fatal("ModemPorts nicht in 1..3");
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(console_.text(),
            ">>> vkConfig: RedirectOk := FALSE gesetzt, da ComPort > 4\n"
            ">>> vkConfig: ModemPorts nicht in 1..3\n");
  EXPECT_THROW(c.Close(), ProgramExit);
  EXPECT_EQ(ReqFrom("X :="), (std::vector<std::string>{
                                 "X := 1; [0]",
                                 ";***>>> vkConfig: RedirectOk := FALSE gesetzt, da ComPort > 4",
                                 ";***>>> vkConfig: ModemPorts nicht in 1..3",
                                 ";***>>> vkConfig: Fataler Fehler im .CFG-File aufgetreten. "
                                 "Programm bricht ab."}));
}

TEST_F(ConfigTest, ConfigFileListAndIncludes) {
  Put("A.CFG", "AusA := 1\nCONFIGINCLUDE := 'inc1.cfg'\n");
  Put("inc1.cfg", "AusInc1 := 2\nCONFIGINCLUDE := 'inc2.cfg'\n");
  Put("inc2.cfg", "AusInc2 := 3\nAusA := 4\n");
  Config& c = OpenWith("CONFIGFILE := 'a.cfg,,b.cfg'\nCONFIGINCLUDE := 'fehlt.cfg'\n");
  EXPECT_EQ(c.ReadInteger("AusA", 0), 4);  // the include is read after the files
  EXPECT_EQ(c.ReadInteger("AusInc1", 0), 2);
  EXPECT_EQ(c.ReadInteger("AusInc2", 0), 3);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(console_.text(), "");
  c.Close();
  std::vector<std::string> expect = {
      "ConfigFile := 'a.cfg,,b.cfg'; ['']",
      ";*** File " + dir_ + "tolvara.cfg",
      ";*** File " + dir_ + "A.CFG",
      ";*** File b.cfg nicht gefunden",
      ";*** Include fehlt.cfg nicht gefunden",
      ";*** Include " + dir_ + "inc1.cfg",
      ";*** Include " + dir_ + "inc2.cfg",
  };
  std::vector<std::string> req = Req();
  ASSERT_GE(req.size(), expect.size());
  EXPECT_EQ(std::vector<std::string>(req.begin(), req.begin() + 7), expect);
}

// Eleven names in CONFIGFILE, or 21 CONFIGINCLUDE lines, exceed the limit. Each prints the same
// error and clears ok().
TEST_F(ConfigTest, TooManyFilesIsError22) {
  std::string names;
  for (int i = 1; i <= 11; ++i) names += (i > 1 ? "," : "") + std::string("f") + std::to_string(i);
  Config& c = OpenWith("CONFIGFILE := '" + names + "'\n");
  EXPECT_EQ(console_.text(), ">>> vkConfig: Zuviele Config-Files.\n");
  EXPECT_FALSE(c.ok());

  console_.ClearText();
  std::string includes;
  for (int i = 1; i <= 21; ++i) includes += "CONFIGINCLUDE := 'i" + std::to_string(i) + "'\n";
  Config& d = OpenWith(includes);
  EXPECT_EQ(console_.text(), ">>> vkConfig: Zuviele Config-Files.\n");
  EXPECT_FALSE(d.ok());
}

// CONFIGFILE must be a valid quoted string like any other string value.
TEST_F(ConfigTest, BadConfigFileValue) {
  Config& c = OpenWith("CONFIGFILE := a.cfg\n");
  EXPECT_NE(console_.text().find("<CONFIGFILE>: Falsches String-Format."), std::string::npos);
  EXPECT_FALSE(c.ok());
}

// With no tolvara.cfg in dir_, the main file is looked for in the program's directory under any
// letter case, and the request file is put beside it.
TEST_F(ConfigTest, MainFileInProgramDirectoryAnyCase) {
  Put("prog/TOLVARA.CFG", "Wo := 'prog'\n");
  Config& c = OpenWith("", dir_ + "prog/tolvara");
  EXPECT_EQ(c.ReadString("Wo", 10, ""), "prog");
  EXPECT_EQ(c.main_file(), dir_ + "prog/TOLVARA.CFG");
  EXPECT_EQ(c.request_dir(), dir_ + "prog/");  // beside the main file
  EXPECT_TRUE(Exists("prog/TOLVARA.Req"));
}

// With no main file anywhere, every read gets its default without error. The request file goes to
// dir_ and notes the program-directory path as not found.
TEST_F(ConfigTest, NoMainFileRunsOnDefaults) {
  std::filesystem::create_directories(dir_ + "prog");
  Config& c = OpenWith("", dir_ + "prog/tolvara");
  EXPECT_EQ(c.ReadInteger("Irgendwas", 42), 42);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(console_.text(), "");
  EXPECT_EQ(c.request_dir(), dir_);
  EXPECT_EQ(Req()[1], ";*** File " + dir_ + "prog/tolvara.cfg nicht gefunden");
}

// A directory named tolvara.cfg fails to open with I/O error 5, and the file in the program
// directory is read instead.
TEST_F(ConfigTest, MainFileThatDoesNotOpenIsError21) {
  mkdir((dir_ + "tolvara.cfg").c_str(), 0755);  // opens as nothing, even for root
  Put("prog/tolvara.cfg", "Wo := 'prog'\n");
  Config& c = OpenWith("", dir_ + "prog/tolvara");
  EXPECT_EQ(console_.text(), ">>> vkConfig: I/O-Fehler Nr. 5\n");
  EXPECT_EQ(c.ReadString("Wo", 10, ""), "prog");
}

// Load reads without writing. Peek returns a key's string value, case-insensitively, or nullopt
// when the key is missing or not a valid string, and it does not count as a request. StartRequests
// then creates the request file, and verbose Close reports VUSKPATH as never requested.
TEST_F(ConfigTest, LoadWritesNothingAndPeekRequestsNothing) {
  // What tolvara does before it knows there is a box: read the paths only.
  Put("tolvara.cfg", "VuskPath := 'MB/'\nOpen := #256\nConfigVerbose := TRUE\n");
  Config c(console_, clock_, "/nonexistent/tolvara");
  c.Load();
  EXPECT_FALSE(Exists("TOLVARA.Req"));
  EXPECT_EQ(c.Peek("vuskpath"), std::optional<std::string>("MB/"));
  EXPECT_EQ(c.Peek("TolvaraPath"), std::nullopt);
  EXPECT_EQ(c.Peek("Open"), std::nullopt);  // no valid string
  c.StartRequests();
  EXPECT_TRUE(Exists("TOLVARA.Req"));
  c.Close();
  EXPECT_NE(console_.text().find("Variable VUSKPATH nicht angefordert."), std::string::npos)
      << console_.text();
}

// ConfigRequestFile := FALSE in the file itself stops the request file from being created.
TEST_F(ConfigTest, RequestFileCanBeSwitchedOff) {
  Config& c = OpenWith("ConfigRequestFile := FALSE\n");
  EXPECT_FALSE(Exists("TOLVARA.Req"));
  EXPECT_EQ(c.request_dir(), "");
}

// Calling SetModule again with the same name adds no separator; only a change of module does.
TEST_F(ConfigTest, ModuleSeparatorOnlyOnChange) {
  Config& c = OpenWith("");
  c.SetModule("vkraw");
  c.ReadInteger("A", 1);
  c.ReadInteger("B", 1);
  c.SetModule("vkraw");
  c.ReadInteger("C", 1);
  c.SetModule("tlDef");
  c.ReadInteger("D", 1);
  c.Close();
  EXPECT_EQ(ReqFrom("; -"), (std::vector<std::string>{
                                "; -------------------------------------", "; A := ; [1]",
                                "; B := ; [1]", "; C := ; [1]",
                                "; -------------------------------------", "; D := ; [1]"}));
}

// Keys AK..ZK hold their first letter's code (MK is 77), and AKX shares the prefix AK. Reads jump
// in both directions and must all hit, while ZZ and A are absent and return -1.
TEST_F(ConfigTest, LookupOrderDoesNotMatter) {
  // Requests jump back and forth around the cursor.
  std::string cfg;
  for (char k = 'A'; k <= 'Z'; ++k) cfg += std::string(1, k) + "K := " + std::to_string(k) + "\n";
  cfg += "AKX := 1\n";
  Config& c = OpenWith(cfg);
  for (const char* k : {"MK", "MK", "ZK", "AK", "AKX", "QK", "BK", "ZZ", "A"}) {
    std::int16_t want = std::string(k) == "AKX" ? 1
                        : (std::string(k).size() == 2 && k[1] == 'K') ? k[0]
                                                                      : -1;
    EXPECT_EQ(c.ReadInteger(k, -1), want) << k;
  }
}

}  // namespace
}  // namespace tolvara
