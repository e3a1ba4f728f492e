// Running children through the command interpreter: quoting, the exit-code and
// start-failure lines, standard handles, inherited descriptors and the screen.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/run_program.h"
#include "exec/shell_quote.h"
#include "platform/fake_console.h"
#include "platform/fake_process.h"
#include "platform/process.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory, a real process runner, a fake console and a log that
// collects every line the runner reports.
class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique per test and per test process;
    // removing it first drops anything left by an earlier aborted run.
    dir_ = fs::temp_directory_path() /
           ("tl_exec_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // With an empty interpreter path the runner starts children through /bin/sh, as the fake-runner
  // test checks.
  ProgramRunner Runner(std::string com_spec = "") {
    return ProgramRunner(system_, console_, [this](std::string_view l) { log_.emplace_back(l); },
                         std::move(com_spec));
  }

  fs::path dir_;
  SystemProcessRunner system_;
  FakeConsole console_;
  std::vector<std::string> log_;
};

// Names made only of letters, digits, dashes, dots and slashes pass unchanged; an empty string
// becomes two single quotes; an embedded single quote closes the quoting, adds an escaped quote
// and reopens; any '=', ';' or '$' forces quoting.
TEST(ShellQuoteTest, PlainNamesStayReadableEverythingElseIsQuoted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AC--HB--.ZIP", "AC--HB--.ZIP"},
      {"/box/NET/IO/AC--HB--.ZIP", "/box/NET/IO/AC--HB--.ZIP"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"x;y", "'x;y'"},
      {"A=B", "'A=B'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.out) << c.in;
  // The name is quoted but ".*" is appended outside the quotes, so the shell still expands the
  // wildcard part.
  EXPECT_EQ(ShellGlobAll("a b"), "'a b'.*");
}

// What the shell hands to the program is exactly the text, whatever it holds.
TEST_F(RunProgramTest, QuotedTextReachesTheChildUnchanged) {
  // The texts cover command substitution, separators, globs, option-like text, a backslash, a
  // newline, quotes and a tilde.
  const std::string nasty[] = {"plain",        "two words", "it's",     "$(touch pwned)",
                               "`touch pwned`", "a;touch b", "*",        "-rf",
                               "back\\slash",   "new\nline", "\"dq\" '' ", "~root"};
  ProgramRunner exec = Runner();
  for (const std::string& text : nasty) {
    std::string out = Path("out");
    ChildExtras extras;
    extras.working_dir = dir_.string();
    // printf '%s' prints its argument without adding a newline, so the file must equal the text
    // byte for byte; running in the scratch directory keeps any stray created file where the check
    // below looks.
    exec.Run("printf '%s' " + ShellQuote(text) + " > " + ShellQuote(out), true, false, extras);
    EXPECT_EQ(Read(out), text);
  }
  // "pwned" would exist only if a substitution had run; the log stays empty because a zero exit
  // with no start failure produces no lines.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(RunProgramTest, ExitCodeIsLoggedUnlessQuiet) {
  ProgramRunner exec = Runner();
  // With the defaults a nonzero exit logs two lines: the interpreter arguments ("-c" and the
  // command), then the start error and the exit code.
  exec.Run("exit 3");
  EXPECT_EQ(exec.last_exit_code(), 3);
  EXPECT_EQ(exec.dos_error(), 0);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "-c exit 3");
  EXPECT_EQ(log_[1], "DosError: 0  DosExitCode: 3");

  log_.clear();
  // quiet_exit suppresses both lines for a nonzero exit that started normally.
  exec.Run("exit 1", true, /*quiet_exit=*/true);
  EXPECT_EQ(exec.last_exit_code(), 1);
  EXPECT_TRUE(log_.empty());

  exec.Run("true");
  EXPECT_EQ(exec.last_exit_code(), 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(console_.restores(), 3);  // the screen is put back after every run
}

TEST_F(RunProgramTest, StartFailureIsLoggedEvenWhenQuiet) {
  // An interpreter that cannot be started gives start error 2 and exit code 0, and both lines are
  // logged even though quiet_exit is set.
  ProgramRunner exec = Runner("/nonexistent/interpreter");
  exec.Run("true", true, /*quiet_exit=*/true);
  EXPECT_EQ(exec.dos_error(), 2);
  EXPECT_EQ(exec.last_exit_code(), 0);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "DosError: 2  DosExitCode: 0");

  log_.clear();
  ChildExtras extras;
  // A working directory that does not exist is also a start failure with error 2.
  extras.working_dir = Path("missing");
  Runner().Run("true", true, false, extras);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "DosError: 2  DosExitCode: 0");
}

TEST_F(RunProgramTest, ChildKilledBySignalReportsKindInHighByte) {
  ProgramRunner exec = Runner();
  // The shell kills itself, so the runner reports a signal death as 0x100 plus the signal: 256 + 9
  // = 265.
  exec.Run("kill -9 $$");
  EXPECT_EQ(exec.last_exit_code(), 0x100 | 9);
  EXPECT_EQ(log_.back(), "DosError: 0  DosExitCode: 265");
}

TEST_F(RunProgramTest, InvisibleChildHasNullDevice) {
  ProgramRunner exec = Runner();
  std::string out = Path("fds");
  // The second argument false makes the child invisible; $$ is the shell, so its descriptors 0 and
  // 2 are inspected, while 1 goes to the file.
  exec.Run("{ readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; } > " + ShellQuote(out), false);
  EXPECT_EQ(Read(out), "/dev/null\n/dev/null\n");
}

TEST_F(RunProgramTest, WithPlainOutputTheChildWritesThroughTheConsole) {
  console_.SetPlainOutput(true);
  ProgramRunner exec = Runner();
  // Standard output and error, a UTF-8 umlaut, a last line without its end; and
  // a grandchild that writes after the shell is gone is waited for.
  exec.Run("printf 'inflating: a.dat   \\n\\303\\274'; echo fehler >&2; "
           "(sleep 0.2; echo spaet) &");
  // stderr follows stdout in order; the UTF-8 bytes of ü arrive as 0x81, its code page 437 form;
  // the unterminated last line is kept and "fehler" follows it directly; "spaet", written after
  // the shell has exited, proves Run waited for the pipe to close.
  EXPECT_EQ(console_.text(), "inflating: a.dat   \n\x81" "fehler\nspaet\n");
  EXPECT_EQ(exec.last_exit_code(), 0);
  console_.ClearText();
  // An invisible child's output goes to the null device, so the console receives nothing.
  exec.Run("echo nul", false);  // a child on "nul" writes nowhere
  EXPECT_EQ(console_.text(), "");
}

TEST_F(RunProgramTest, OnlyTheHandedDescriptorReachesTheChild) {
  int handed[2], other[2];
  // Both pipes are close-on-exec; only handed[1] is listed in inherit_fds, so only it should
  // survive into the child.
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  ChildExtras extras;
  extras.inherit_fds = {handed[1]};
  extras.environment = {{"TOLVARA_LINE_FD", std::to_string(handed[1])},
                        {"OTHER_FD", std::to_string(other[1])}};
  std::string out = Path("other");
  // The subshell's write to OTHER_FD fails because that descriptor is closed in the child, its
  // error is silenced, and "closed" is written to the file.
  Runner().Run("echo line >&$TOLVARA_LINE_FD; (echo x >&$OTHER_FD) 2>/dev/null || echo closed > " +
                   ShellQuote(out),
               true, false, extras);
  ::close(handed[1]);
  ::close(other[1]);
  // The buffer is zeroed and at most 15 bytes are read; a failed read (n < 0) is turned into an
  // empty string.
  char buf[16] = {};
  ssize_t n = ::read(handed[0], buf, sizeof buf - 1);
  ::close(handed[0]);
  ::close(other[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "line\n");
  EXPECT_EQ(Read(out), "closed\n");
}

// The line's number in the program is above 9, where a shell cannot redirect;
// moved to 3 it is usable even when the program holds another descriptor there.
TEST_F(RunProgramTest, MovedDescriptorReachesTheChildUnderItsNewNumber) {
  int handed[2], low[2];
  ASSERT_EQ(::pipe2(low, O_CLOEXEC), 0);  // takes the low numbers, 3 among them
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  // F_DUPFD_CLOEXEC returns the lowest free number from 20 upward; the original is closed next so
  // only `high` refers to the write end.
  int high = ::fcntl(handed[1], F_DUPFD_CLOEXEC, 20);
  ASSERT_GE(high, 20);
  ::close(handed[1]);
  ChildExtras extras;
  // In the child only, the descriptor at `high` is placed at 3; /bin/sh is given explicitly as the
  // interpreter.
  extras.moved_fds = {{high, 3}};
  extras.environment = {{"TOLVARA_LINE_FD", "3"}};
  ProgramRunner exec = Runner("/bin/sh");
  exec.Run("echo line >&$TOLVARA_LINE_FD", true, false, extras);
  EXPECT_EQ(exec.last_exit_code(), 0);
  ::close(high);
  ::close(low[1]);
  // After the parent's copies of the write end are closed, the pipe holds only what the child
  // wrote.
  char buf[16] = {};
  ssize_t n = ::read(handed[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "line\n");
  // The program's own descriptor under that number is left as it was.
  EXPECT_EQ(::read(low[0], buf, sizeof buf), 0);
  ::close(handed[0]);
  ::close(low[0]);
}

TEST_F(RunProgramTest, DescriptorThatIsNotOpenIsAStartFailure) {
  ChildExtras extras;
  // 987 is not open in this process, so the start fails, logged with error 9 and exit code 0.
  extras.moved_fds = {{987, 3}};
  Runner().Run("true", true, false, extras);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "DosError: 9  DosExitCode: 0");
}

TEST_F(RunProgramTest, WorkingDirectoryIsTheChildsOnly) {
  std::string before = fs::current_path().string();
  ChildExtras extras;
  extras.working_dir = dir_.string();
  // The relative "here" lands in the child's working directory; the test process's own directory
  // is checked unchanged afterwards.
  Runner().Run("pwd > here", true, false, extras);
  EXPECT_EQ(Read(Path("here")), dir_.string() + "\n");
  EXPECT_EQ(fs::current_path().string(), before);
}

// A watched child runs as any other while it may; once told to stop, it ends
// with everything it started, also a program in the background that holds the
// output pipe.
TEST_F(RunProgramTest, WatchedChildEndsWithAllItStartedWhenToldToStop) {
  console_.SetPlainOutput(true);
  ProgramRunner exec = Runner();
  ChildExtras free_run;
  int asked = 0;
  // Always true, so the child ends on its own; stopped() stays false and the exit code survives.
  free_run.keep_running = [&asked] { return ++asked > 0; };
  exec.Run("echo done; exit 3", true, true, free_run);
  EXPECT_FALSE(exec.stopped());
  EXPECT_EQ(exec.last_exit_code(), 3);
  EXPECT_NE(console_.text().find("done"), std::string::npos);

  ChildExtras stop;
  int calls = 0;
  // True for the first two polls and false on the third; calls == 3 shows polling stops once the
  // child is told to stop.
  stop.keep_running = [&calls] { return ++calls < 3; };
  const std::string pid_file = Path("pid");
  // The shell records the background sleep's pid and waits, so stopping must also end that
  // grandchild.
  exec.Run("sleep 60 & echo $! > " + ShellQuote(pid_file) + "; wait", true, true, stop);
  EXPECT_TRUE(exec.stopped());
  EXPECT_EQ(calls, 3);
  const pid_t grandchild = std::stoi(Read(pid_file));
  // Gone, or a zombie waiting for its new parent.
  auto alive = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    // The third field of /proc/<pid>/stat is the state; the process counts as alive if that file
    // reads and the state is not 'Z'.
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  // Polls up to 100 times at 50 ms, allowing five seconds for the kill to take effect.
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive());
}

TEST(RunProgramFakeTest, NullDeviceThatCannotBeOpenedEndsTheProgram) {
  FakeProcessRunner fake;
  // The fake child reports that redirection failed, with error 5, without running anything.
  fake.SetChild([](const ProcessRequest&) {
    ProcessResult r;
    r.outcome = ProcessResult::Outcome::kRedirectFailed;
    r.dos_error = 5;
    return r;
  });
  FakeConsole console;
  std::vector<std::string> log;
  ProgramRunner exec(fake, console, [&](std::string_view l) { log.emplace_back(l); }, "");
  try {
    // An invisible run needs the null device; its failure must end the program with a FatalError
    // carrying the child's error code.
    exec.Run("zip x", false);
    FAIL() << "no fatal end";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 5);
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "I/O-Umlenkung von/auf \"nul\" klappt nicht!");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].interpreter, "/bin/sh");
  EXPECT_FALSE(fake.requests()[0].visible);
}

}  // namespace
}  // namespace tolvara
