// Sockets for the virtual modem's telephone line.
#include "platform/tcp_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvara::tcp {
namespace {

// Resolves host:port for stream sockets of any address family. An empty host passes null, which
// with `passive` yields the wildcard addresses for listening. On success the caller owns the list
// and must free it with freeaddrinfo. On failure it returns null and, when `why` is given, fills
// it, taking the errno text for EAI_SYSTEM.
addrinfo* Resolve(const std::string& host, std::uint16_t port, bool passive,
                  std::string* why = nullptr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (why) *why = host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return nullptr;
  }
  return res;
}

// Changes only O_NONBLOCK and keeps the other status flags; when the flags cannot be read the
// descriptor is left as it is.
void SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Classifies an errno from connect() or from SO_ERROR: 0 is connected, the in-progress codes are
// pending, ECONNREFUSED is refused, and every other code counts as unreachable.
ConnectState StateOfError(int err) {
  if (err == 0) return ConnectState::kConnected;
  if (err == EINPROGRESS || err == EALREADY || err == EAGAIN) return ConnectState::kPending;
  if (err == ECONNREFUSED) return ConnectState::kRefused;
  return ConnectState::kUnreachable;
}

}  // namespace

int Listen(const std::string& host, std::uint16_t port, std::string* error, int backlog) {
  addrinfo* res = Resolve(host, port, true, error);
  if (res == nullptr) return -1;
  int fd = -1;
  std::string reason = "no address";
  // Tries the resolved addresses in order and keeps the first that both binds and listens;
  // `reason` holds the error of the last attempt that failed.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) { reason = std::strerror(errno); continue; }
    int one = 1;
    // Lets a restarted listener bind the port again while earlier connections on it are still
    // closing.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for every caller of one moment: a queued caller hears busy at once
    // when the line starts ringing, one left out waits for a SYN retry.
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, backlog) == 0) break;
    reason = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0 && error) *error = host + ":" + std::to_string(port) + ": " + reason;
  return fd;
}

int Accept(int listen_fd) {
  if (listen_fd < 0) return -1;
  // The listening socket is non-blocking, so this returns -1 at once when no caller waits. The new
  // socket gets only SOCK_CLOEXEC and so stays blocking, as the header requires for connected
  // lines.
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

// Only the first resolved address is tried. *state is set to kUnreachable first, so every early
// return leaves it defined.
int StartConnect(const std::string& host, std::uint16_t port, ConnectState* state,
                 std::string* why) {
  *state = ConnectState::kUnreachable;
  addrinfo* res = Resolve(host, port, false, why);
  if (res == nullptr) return -1;
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0 && why) *why = std::strerror(errno);
  if (fd >= 0) {
    // Non-blocking only for connect(), so the call returns at once with EINPROGRESS instead of
    // waiting. A connection that completes at once goes back to blocking here; a pending one is
    // switched back in CheckConnect.
    SetNonBlocking(fd, true);
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    *state = StateOfError(rc == 0 ? 0 : errno);
    if (*state == ConnectState::kConnected) {
      SetNonBlocking(fd, false);
      NoDelay(fd);
    }
  }
  freeaddrinfo(res);
  return fd;
}

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  char host[NI_MAXHOST] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "?";
  std::string h = host;
  if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h.erase(0, 7);
  return h;
}

ConnectState CheckConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A zero timeout never blocks; until the socket turns writable the connection is still pending.
  if (poll(&p, 1, 0) <= 0) return ConnectState::kPending;
  int err = 0;
  socklen_t len = sizeof err;
  // When SO_ERROR cannot be read, the errno of getsockopt itself is classified instead.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  ConnectState s = StateOfError(err);
  if (s == ConnectState::kConnected) {
    SetNonBlocking(fd, false);
    NoDelay(fd);
  }
  return s;
}

ReadState Peek(int fd) {
  std::uint8_t b;
  // MSG_PEEK leaves the byte queued for ReadByte. A return of 0 is an orderly hangup and, like any
  // other error, reads as kClosed.
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ReadState::kData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return ReadState::kNothing;
  return ReadState::kClosed;
}

bool ReadByte(int fd, std::uint8_t* b) {
  for (;;) {
    // Blocks, since the connected socket is blocking and no MSG_DONTWAIT is passed; EINTR is
    // retried, and a hangup (0) or an error gives false.
    ssize_t n = recv(fd, b, 1, 0);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

long Receive(int fd, std::uint8_t* buf, std::size_t size, bool peek) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    // Would-block gives 0, while a hangup (recv returns 0) and any other error give -1, so callers
    // can tell "nothing yet" from "gone".
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

bool Discard(int fd) {
  std::uint8_t buf[4096];
  for (;;) {
    // Drains in 4096-byte chunks until the socket would block (true); a hangup or an error gives
    // false.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

long SendSome(int fd, const std::uint8_t* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error (-1 here) instead of a
    // SIGPIPE. A full send buffer gives 0.
    ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool WaitWritable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLOUT) != 0;
}

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // Any event counts, so a hangup or an error also wakes the caller, while WaitWritable needs
  // POLLOUT itself.
  return poll(&p, 1, ms) > 0;
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

void EndSending(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_WR);
}

void Reject(int fd) {
  if (fd < 0) return;
  // Lingering on with a zero timeout makes close() send a reset instead of an orderly FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool IsConnectedStream(int fd) {
  struct stat st{};
  // Three checks in turn: the descriptor is a socket, it is a stream socket, and it has a peer, so
  // a listening or unconnected socket gives false.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}

int TakeDescriptorFromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The variable is removed whenever it is set and non-empty, even when its value is then
  // rejected.
  unsetenv(name);
  // Only a whole decimal number from 0 to 65535 is taken: "7" gives 7, while "7x" fails because
  // `end` stops at 'x', and "" never reaches this line.
  if (end == v || *end != '\0' || n < 0 || n > 65535) return -1;
  int fd = static_cast<int>(n);
  // Ours from now on: a later child gets it only when handed over on purpose.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return fd;
}

}  // namespace tolvara::tcp
