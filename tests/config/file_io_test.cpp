// Guarded file operations: sharing locks, error codes, the report line, copying,
// deleting and the case-blind lookups.
#include "config/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/dir_util.h"
#include "config/temp_dir.h"
#include "log/log.h"
#include "platform/fault_point.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "util/fatal.h"

namespace tolvara {
namespace {

class FileIoTest : public TempDirTest {
 protected:
  FakeConsole console_;
  // The clock is fixed, so every time printed in the log and console comes out the same on each
  // run.
  FakeClock clock_{DateTime{2026, 3, 14, 10, 0, 0, 0, 0}};
  // Members are initialised in declaration order: log_ needs console_ and clock_ before it, and
  // io_ takes log_'s sink. Moving a field above the one it uses leaves it bound to an object that
  // is not yet constructed.
  Log log_{console_, clock_};
  IoErrors io_{log_.sink()};
};

// A read-write open locks the file against every other open. That covers a different spelling of
// the name, found through the case-blind lookup, and a Create, which must not truncate the file it
// was refused.
TEST_F(FileIoTest, WriterExcludesEveryOtherOpen) {
  Put("MSG-PERS.DAT", "data");
  File writer(io_);
  ASSERT_TRUE(writer.OpenChecked("MSG-PERS.DAT", File::Access::kReadWrite));

  File second(io_);
  EXPECT_FALSE(second.OpenChecked("MSG-PERS.DAT", File::Access::kReadWrite));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
  // The report line gives the code, then the errno and further figures in brackets, then the name
  // as it was passed in.
  EXPECT_EQ(io_.ReportText(), "I/O Error 162 [" + std::to_string(EWOULDBLOCK) +
                                  " 10 2 2] File=MSG-PERS.DAT");
  // Clear resets the recorded error, so the next check only passes if the read-only open sets
  // kIoSharingViolation again.
  io_.Clear();
  EXPECT_FALSE(second.OpenChecked("msg-pers.dat", File::Access::kRead));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
  EXPECT_FALSE(second.Create("MSG-PERS.DAT"));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
  EXPECT_EQ(Get("MSG-PERS.DAT"), "data");  // the refused Create emptied nothing

  writer.Close();
  EXPECT_TRUE(second.OpenChecked("MSG-PERS.DAT", File::Access::kReadWrite));
}

// Read-only opens share the file with each other, but one of them is enough to refuse a read-write
// open.
TEST_F(FileIoTest, ReadersShareButKeepWritersOut) {
  Put("MUSER.DAT", "u");
  File r1(io_), r2(io_), w(io_);
  ASSERT_TRUE(r1.OpenChecked("MUSER.DAT"));
  EXPECT_TRUE(r2.OpenChecked("MUSER.DAT"));
  EXPECT_FALSE(w.OpenChecked("MUSER.DAT", File::Access::kReadWrite));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
}

// A missing file maps to code 2, a missing directory on the way to it to 3, and a directory opened
// as a file to access denied (5).
TEST_F(FileIoTest, OpenErrorsAndTheirReportLines) {
  File f(io_);
  EXPECT_FALSE(f.OpenChecked("NOPE.DAT"));
  EXPECT_EQ(io_.ReportText(), "I/O Error 2 [2 8 3 2] File=NOPE.DAT");
  EXPECT_FALSE(f.OpenChecked(dir_ + "nodir/NOPE.DAT"));
  EXPECT_EQ(io_.ReportText(), "I/O Error 3 [2 8 3 2] File=" + dir_ + "nodir/NOPE.DAT");
  mkdir((dir_ + "adir").c_str(), 0755);
  EXPECT_FALSE(f.OpenChecked("adir"));
  EXPECT_EQ(io_.code(), kIoAccessDenied);
  // Only the call with true writes to the console; the console then holds exactly the one line,
  // ending in CR LF.
  EXPECT_TRUE(io_.ReportIO(true));
  EXPECT_FALSE(io_.ReportIO(false));
  EXPECT_EQ(console_.text(), "I/O Error 5 [13 3 3 2] File=adir\r\n");
}

TEST(IoCodeTest, ErrnoMapping) {
  struct Case {
    int err;
    int code;
  } cases[] = {{ENOENT, 2},   {ENOTDIR, 3},  {EMFILE, 4},       {ENFILE, 4},
               {EACCES, 5},   {EPERM, 5},    {EROFS, 5},        {ENOSPC, 101},
               {EDQUOT, 101}, {EWOULDBLOCK, 162}, {EBADF, EBADF}, {ELOOP, ELOOP}};
  // Mapped errno values turn into the small codes; EBADF and ELOOP have no entry, come back
  // unchanged and so show the pass-through. The second argument is the file name, which the
  // mapping here does not affect.
  for (const Case& c : cases) EXPECT_EQ(DosCodeOfErrno(c.err, "x"), c.code) << c.err;
}

TEST_F(FileIoTest, ReportLineIsCutAndCarriesTheVolume) {
  // A default-built IoErrors is used because this test only reads ReportText and never prints.
  IoErrors io;
  io.RecordErrno(ENOENT, std::string(100, 'n'));
  IoErrorInfo info = io.last();
  // A 100-character name is stored cut to its first 80 characters.
  EXPECT_EQ(info.file.size(), 80u);
  info.volume = "BOX1";
  // Restore puts back an edited record; the volume then appears inside the brackets after the four
  // figures.
  io.Restore(info);
  EXPECT_EQ(io.ReportText(), "I/O Error 2 [2 8 3 2 BOX1] File=" + std::string(80, 'n'));
}

TEST_F(FileIoTest, CheckIOEndsTheProgramWithTheCode) {
  File f(io_);
  // CheckIO(true) returns quietly; CheckIO(false) prints the report line and throws FatalError
  // carrying the code, here 2 for a missing file.
  EXPECT_NO_THROW(io_.CheckIO(true));
  try {
    io_.CheckIO(f.OpenChecked("FEHLT.DAT"));
    // Reached only if CheckIO returned, which must not happen for a failed open.
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.code(), 2);
  }
  EXPECT_EQ(console_.text(), "I/O Error 2 [2 8 3 2] File=FEHLT.DAT\r\n");
}

// The crash tests' fault point: armed with n, the process is killed (as by
// kill -9) before its nth change of a file, and that change is not made.
TEST_F(FileIoTest, FaultPointKillsBeforeTheNthChange) {
  // Changes: the truncation of Create, two writes, the deletion.
  const struct {
    long n;
    bool killed;
    const char* left;  // nullptr: no file
  } cases[] = {{1, true, ""}, {2, true, ""}, {3, true, "a"}, {4, true, "ab"}, {5, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Each case runs in its own child process, so only the child is killed. The parent then
    // inspects the same current directory, which the fork shares.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ArmFaultPoint(c.n);
      File f(io_);
      // The && chain stops at the first failure, and exit code 1 would make the WEXITSTATUS check
      // fail.
      const bool ok = f.Create("crash.dat") && f.Write("a") && f.Write("b") && f.Close() &&
                      DeleteChecked(io_, "crash.dat");
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    if (c.left == nullptr) {
      EXPECT_FALSE(std::filesystem::exists("crash.dat"));
    } else {
      File r(io_);
      ASSERT_TRUE(r.OpenChecked("crash.dat"));
      char buf[8];
      std::size_t got = 0;
      ASSERT_TRUE(r.Read(buf, sizeof buf, &got));
      EXPECT_EQ(std::string(buf, got), c.left);
    }
  }
}

TEST_F(FileIoTest, ReadWriteSeekSize) {
  File f(io_);
  ASSERT_TRUE(f.Create("new.dat"));
  EXPECT_TRUE(f.Write("0123456789"));
  std::uint64_t size = 0;
  EXPECT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(f.Seek(4));
  char buf[8] = {};
  std::size_t got = 0;
  // From offset 4 only six of the ten bytes remain, so Read asks for 8 but reports 6 through got
  // and still succeeds.
  EXPECT_TRUE(f.Read(buf, 8, &got));
  EXPECT_EQ(std::string(buf, got), "456789");
  EXPECT_TRUE(f.Seek(8));
  // From offset 8 just two bytes remain, so ReadExact of 3 fails with kIoReadPastEnd instead of
  // returning a short result.
  EXPECT_FALSE(f.ReadExact(buf, 3));
  EXPECT_EQ(io_.code(), kIoReadPastEnd);
  EXPECT_TRUE(f.Close());
  // After Close the object stays usable but every write fails with kIoFileNotOpen.
  EXPECT_FALSE(f.Write("x"));
  EXPECT_EQ(io_.code(), kIoFileNotOpen);

  File a(io_);
  ASSERT_TRUE(a.OpenAppend("NEW.DAT"));  // the existing file, in any case
  EXPECT_TRUE(a.Write("AB"));
  a.Close();
  EXPECT_EQ(Get("new.dat"), "0123456789AB");
  // OpenAppend found the existing lower-case file, so no upper-case file was made beside it.
  EXPECT_FALSE(Exists("NEW.DAT"));
}

TEST_F(FileIoTest, CreateReusesAnExistingCaseVariant) {
  Put("vuskvar.dat", "old contents");
  File f(io_);
  // Create finds "vuskvar.dat" case-blind and truncates it instead of adding a second, upper-case
  // file.
  ASSERT_TRUE(f.Create("VUSKVAR.DAT"));
  f.Write("new");
  f.Close();
  EXPECT_EQ(Get("vuskvar.dat"), "new");
  EXPECT_FALSE(Exists("VUSKVAR.DAT"));
}

TEST_F(FileIoTest, CopyKeepsContentAndTime) {
  std::string big(100000, 'z');
  // The single different byte deep in the 100000 bytes makes any lost or reordered part of the
  // copy show in the comparison.
  big[77777] = 'q';
  Put("src.zip", big);
  // For utimensat the second entry is the modification time, which the copy must carry over to
  // dst.zip.
  timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "src.zip", times, 0), 0);
  // The source is named in other letters than on disk, so the copy also goes through the
  // case-blind lookup.
  EXPECT_TRUE(CopyFileChecked(io_, "SRC.ZIP", "dst.zip"));
  EXPECT_EQ(Get("dst.zip"), big);
  struct stat st {};
  ASSERT_EQ(stat("dst.zip", &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
}

TEST_F(FileIoTest, FailedCopyLeavesNoTarget) {
  Put("src.zip", "abc");
  File holder(io_);
  Put("held.zip", "keep");
  ASSERT_TRUE(holder.OpenChecked("held.zip", File::Access::kReadWrite));
  // A target locked by another open makes the copy fail with a sharing violation, and the target
  // keeps its old contents.
  EXPECT_FALSE(CopyFileChecked(io_, "src.zip", "held.zip"));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
  EXPECT_EQ(Get("held.zip"), "keep");
  EXPECT_FALSE(CopyFileChecked(io_, "src.zip", dir_ + "nodir/x.zip"));
  EXPECT_EQ(io_.code(), kIoPathNotFound);
  EXPECT_FALSE(CopyFileChecked(io_, "missing.zip", "x.zip"));
  EXPECT_EQ(io_.code(), kIoFileNotFound);
  // None of the failed copies may leave a target file behind.
  EXPECT_FALSE(Exists("x.zip"));
}

TEST_F(FileIoTest, DeleteChecked) {
  Put("AC.ZIP", "z");
  File holder(io_);
  ASSERT_TRUE(holder.OpenChecked("AC.ZIP", File::Access::kReadWrite));
  // A delete by a name in other letters still hits the locked AC.ZIP and is refused while holder
  // has it open.
  EXPECT_FALSE(DeleteChecked(io_, "ac.zip"));
  EXPECT_EQ(io_.code(), kIoSharingViolation);
  holder.Close();
  EXPECT_TRUE(DeleteChecked(io_, "ac.zip"));
  EXPECT_FALSE(Exists("AC.ZIP"));
  // A second delete of the now missing file fails with kIoFileNotFound.
  EXPECT_FALSE(DeleteChecked(io_, "ac.zip"));
  EXPECT_EQ(io_.code(), kIoFileNotFound);
}

TEST_F(FileIoTest, ChangeDir) {
  std::filesystem::create_directories(dir_ + "VUSK/NET");
  EXPECT_TRUE(ChangeDir(io_, dir_ + "VUSK/NET/"));
  // CurrentDirectory ends in "/", and the root stays a single "/".
  EXPECT_EQ(CurrentDirectory(), dir_ + "VUSK/NET/");
  EXPECT_TRUE(ChangeDir(io_, "/"));
  EXPECT_EQ(CurrentDirectory(), "/");
  EXPECT_FALSE(ChangeDir(io_, dir_ + "nicht/da/"));
  EXPECT_EQ(io_.code(), kIoPathNotFound);
}

TEST_F(FileIoTest, FindEntryAndDirectorySearch) {
  Put("AC.zip", "1");
  Put("ac.PAR", "22");
  Put("AC", "");
  Put("ACX.dat", "");
  Put("bc.par", "");
  // The lookup returns the name as spelled on disk, and std::nullopt when nothing matches.
  EXPECT_EQ(FindEntryNoCase("ac.zip"), std::string("AC.zip"));
  EXPECT_EQ(FindEntryNoCase(dir_ + "AC.PAR"), dir_ + "ac.PAR");
  EXPECT_EQ(FindEntryNoCase("ac.sta"), std::nullopt);

  std::vector<std::string> names;
  for (const DirEntry& e : FindFilesNoCase(dir_, "ac.*")) names.push_back(e.name);
  // "ac.*" also matches "AC", which has no extension, but not "ACX.dat". The expected names are in
  // byte order, so upper case comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"AC", "AC.zip", "ac.PAR"}));
  names.clear();
  // "?" stands for exactly one character, so both ac.PAR and bc.par match.
  for (const DirEntry& e : FindFilesNoCase(dir_, "?C.PAR")) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ac.PAR", "bc.par"}));
  // The first match is ac.PAR, written as "22", so its size is 2.
  EXPECT_EQ(FindFilesNoCase(dir_, "*.PAR")[0].size, 2u);
  EXPECT_TRUE(FindFilesNoCase(dir_ + "none/", "*").empty());
}

TEST_F(FileIoTest, FullPathAndEnsureDirectory) {
  // Backslashes become slashes, and ".." drops the part before it: a/b/../c under /base/ gives
  // /base/a/c.
  EXPECT_EQ(FullPath("a\\b\\..\\c", "/base/"), "/base/a/c");
  EXPECT_EQ(FullPath("", "/base/"), "/base/");
  EXPECT_EQ(FullPath("/x/./y/", "/base/"), "/x/y/");
  // ".." above the root stays at "/".
  EXPECT_EQ(FullPath("../../..", "/a/"), "/");
  EXPECT_TRUE(EnsureDirectory(dir_ + "n1/n2/n3/"));
  EXPECT_TRUE(Exists("n1/n2/n3"));
  EXPECT_TRUE(EnsureDirectory(dir_ + "n1/"));
  EXPECT_TRUE(EnsureDirectory("/"));
  Put("datei", "");
  // A plain file where a directory is needed makes EnsureDirectory fail, both for the file itself
  // and for anything below it.
  EXPECT_FALSE(EnsureDirectory(dir_ + "datei/"));
  EXPECT_FALSE(EnsureDirectory(dir_ + "datei/unter/"));
}

}  // namespace
}  // namespace tolvara
