// Child programs through fork/exec: the interpreter gets "-c" and the command line;
// a start failure travels back from the child through a close-on-exec pipe, so
// the caller can tell "could not start" from "started and failed".
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>

extern char** environ;

namespace tolvara {

int DosErrorOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM: return 8;
    case ENOSPC: return 101;
    case EWOULDBLOCK: return 162;
    default: return errnum;
  }
}

namespace {

std::vector<std::string> BuildEnvironment(const ProcessRequest& request) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [key, value] : request.environment) {
      if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
          entry[key.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : request.environment) env.push_back(key + "=" + value);
  return env;
}

// The processes below `root` (children, their children, ...), from /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // {pid, ppid}
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (name) state ppid ...": the name may hold blanks and parentheses.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) parent_of.emplace_back(pid, static_cast<pid_t>(ppid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == out[i]) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

// Ends the child and everything it started. The tree is read before the child
// goes (its orphans would leave it), and read again for what was started meanwhile.
void KillTree(pid_t pid) {
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<pid_t> tree = Descendants(pid);
    ::kill(pid, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    if (tree.empty()) break;
  }
}

// Waits for the child while asking keep_running, passing on its output (out_fd,
// -1 when there is none; closed here at its end). True when the child was ended.
bool WatchChild(pid_t pid, int* out_fd, const ProcessRequest& request, int* status) {
  bool reaped = false, stopped = false;
  auto close_out = [out_fd] {
    if (*out_fd >= 0) ::close(*out_fd);
    *out_fd = -1;
  };
  for (;;) {
    if (!reaped && ::waitpid(pid, status, WNOHANG) == pid) reaped = true;
    if (reaped && *out_fd < 0) break;
    if (!stopped && !request.keep_running()) {
      stopped = true;
      if (!reaped) KillTree(pid);
    }
    // After the kill nothing of the child's is waited for any more.
    if (stopped && reaped) break;
    if (*out_fd >= 0) {
      pollfd p{*out_fd, POLLIN, 0};
      if (::poll(&p, 1, kWatchTickMs) > 0) {
        char buf[4096];
        const ssize_t got = ::read(*out_fd, buf, sizeof buf);
        if (got > 0)
          request.output(std::string_view(buf, static_cast<std::size_t>(got)));
        else if (got == 0 || errno != EINTR)
          close_out();
      }
    } else {
      ::poll(nullptr, 0, kWatchTickMs);
    }
  }
  close_out();
  return stopped;
}

}  // namespace

ProcessResult SystemProcessRunner::Run(const ProcessRequest& request) {
  ProcessResult result;
  int null_fd = -1;
  if (!request.visible) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      result.outcome = ProcessResult::Outcome::kRedirectFailed;
      result.dos_error = DosErrorOfErrno(errno);
      return result;
    }
  }

  // Everything the child needs is prepared here: after fork only async-signal-safe
  // calls are made.
  std::vector<std::string> env_strings = BuildEnvironment(request);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string interpreter = request.interpreter;
  std::string dash_c = "-c";
  std::string command = request.command_line;
  std::string working_dir = request.working_dir;
  char* argv[] = {interpreter.data(), dash_c.data(), command.data(), nullptr};
  const std::vector<std::pair<int, int>> moves = request.moved_fds;
  std::vector<int> held(moves.size(), -1);
  // Above every target number, so that parking a descriptor there overwrites none.
  int park = 10;
  for (const auto& [own, target] : moves) park = std::max(park, target + 1);

  int output[2] = {-1, -1};
  if (request.visible && request.output && ::pipe2(output, O_CLOEXEC) != 0) {
    result.outcome = ProcessResult::Outcome::kRedirectFailed;
    result.dos_error = DosErrorOfErrno(errno);
    return result;
  }
  auto close_output = [&output] {
    for (int& fd : output) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.outcome = ProcessResult::Outcome::kStartFailed;
    result.dos_error = DosErrorOfErrno(errno);
    if (null_fd >= 0) ::close(null_fd);
    close_output();
    return result;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    close_output();
    result.outcome = ProcessResult::Outcome::kStartFailed;
    result.dos_error = DosErrorOfErrno(err);
    return result;
  }
  if (pid == 0) {
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    if (output[1] >= 0) {
      ::dup2(output[1], 1);
      ::dup2(output[1], 2);
    }
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      int err = errno;
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    int report_fd = report[1];
    if (!moves.empty()) {
      // Every descriptor to move (and the start report) is parked first, so no
      // move overwrites one that another move still needs.
      if (report_fd < park) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, park);
      for (std::size_t i = 0; i < moves.size(); ++i) {
        held[i] = ::fcntl(moves[i].first, F_DUPFD_CLOEXEC, park);
        if (held[i] < 0) {
          int err = errno;
          ssize_t ignored = ::write(report_fd, &err, sizeof err);
          (void)ignored;
          ::_exit(127);
        }
      }
      // dup2 leaves the new number open across exec.
      for (std::size_t i = 0; i < moves.size(); ++i) ::dup2(held[i], moves[i].second);
    }
    for (int fd : request.inherit_fds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execve(argv[0], argv, envp.data());
    int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  if (request.keep_running) {
    if (output[1] >= 0) ::close(output[1]);
    output[1] = -1;
    result.stopped = WatchChild(pid, &output[0], request, &status);
  } else if (output[0] >= 0) {
    // Until every writer is gone: the child and whatever it started.
    ::close(output[1]);
    output[1] = -1;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(output[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      request.output(std::string_view(buf, static_cast<std::size_t>(got)));
    }
    close_output();
  }

  if (!request.keep_running) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    result.outcome = ProcessResult::Outcome::kStartFailed;
    result.dos_error = DosErrorOfErrno(child_errno);
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = (1 << 8) | (WTERMSIG(status) & 0xFF);
  }
  return result;
}

}  // namespace tolvara
