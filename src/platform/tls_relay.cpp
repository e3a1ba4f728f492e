// The relay between a TLS session and the transfer program's socket pair.
#include "platform/tls_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tls_line.h"

namespace tolvara::tls {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kFlushGiveUpMs = 60000;

}  // namespace

std::unique_ptr<Relay> Relay::Start(Session& session, std::string* error) {
  std::unique_ptr<Relay> r(new Relay(session));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("relay: ") + std::strerror(errno);
    return nullptr;
  }
  r->own_fd_ = pair[0];
  r->child_fd_ = pair[1];
  int flags = fcntl(r->own_fd_, F_GETFL);
  fcntl(r->own_fd_, F_SETFL, flags | O_NONBLOCK);
  try {
    r->thread_ = std::thread([p = r.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    *error = std::string("relay: ") + e.what();
    return nullptr;
  }
  return r;
}

Relay::~Relay() { Stop(); }

void Relay::Run() {
  std::uint8_t buf[kChunk];
  bool child_done = false;
  while (!stop_.load()) {
    bool moved = true;
    while (moved && !stop_.load()) {
      moved = false;
      if (to_pair_.empty() && !session_ended_) {
        long n = session_.Receive(buf, sizeof buf, false);
        if (n > 0) {
          to_pair_.assign(buf, buf + n);
          moved = true;
        } else if (n < 0) {
          // The far end hung up or the line was tampered with: the child sees
          // its line end, as with a lost carrier.
          session_ended_ = true;
          shutdown(own_fd_, SHUT_WR);
        }
      }
      if (!to_pair_.empty()) {
        ssize_t n = send(own_fd_, to_pair_.data(), to_pair_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          to_pair_.erase(to_pair_.begin(), to_pair_.begin() + n);
          to_child_ += static_cast<std::uint64_t>(n);
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          to_pair_.clear();
        }
      }
      if (to_session_.empty() && !child_done) {
        ssize_t n = recv(own_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          to_session_.assign(buf, buf + n);
          from_child_ += static_cast<std::uint64_t>(n);
          moved = true;
        } else if (n == 0) {
          child_done = true;
        }
      }
      if (!to_session_.empty() && !session_ended_) {
        long n = session_.SendSome(to_session_.data(), to_session_.size());
        if (n > 0) {
          to_session_.erase(to_session_.begin(), to_session_.begin() + n);
          moved = true;
        } else if (n < 0) {
          session_ended_ = true;
          shutdown(own_fd_, SHUT_WR);
        }
      }
    }
    pollfd p[3] = {{session_.fd(), 0, 0}, {own_fd_, 0, 0}, {wake_[0], POLLIN, 0}};
    if (!session_ended_) {
      if (to_pair_.empty()) p[0].events |= POLLIN;
      if (!to_session_.empty()) p[0].events |= POLLOUT;
    }
    if (to_session_.empty() && !child_done) p[1].events |= POLLIN;
    if (!to_pair_.empty()) p[1].events |= POLLOUT;
    if (p[0].events == 0) p[0].fd = -1;
    if (p[1].events == 0) p[1].fd = -1;
    poll(p, 3, -1);
  }
}

// Sends what the child left for the far end, waiting for room as a modem's
// Deinit does.
void Relay::FlushToSession(int give_up_ms) {
  int waited = 0;
  std::uint8_t buf[kChunk];
  for (;;) {
    if (to_session_.empty()) {
      ssize_t n = recv(own_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      to_session_.assign(buf, buf + n);
      from_child_ += static_cast<std::uint64_t>(n);
    }
    if (session_ended_) {
      to_session_.clear();
      continue;
    }
    long n = session_.SendSome(to_session_.data(), to_session_.size());
    if (n < 0) {
      session_ended_ = true;
      continue;
    }
    if (n > 0) {
      to_session_.erase(to_session_.begin(), to_session_.begin() + n);
      waited = 0;
      continue;
    }
    if (waited >= give_up_ms) return;
    pollfd p{session_.fd(), POLLOUT, 0};
    poll(&p, 1, 100);
    waited += 100;
  }
}

void Relay::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  const char b = 1;
  (void)!write(wake_[1], &b, 1);
  thread_.join();
  FlushToSession(kFlushGiveUpMs);
  // Bytes the child did not read: those still in its end of the pair came first,
  // then those the pair did not take yet, then what the session still holds.
  std::vector<std::uint8_t> unread;
  std::uint8_t buf[kChunk];
  for (ssize_t n; (n = recv(child_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    unread.insert(unread.end(), buf, buf + n);
  unread.insert(unread.end(), to_pair_.begin(), to_pair_.end());
  to_pair_.clear();
  session_.Unread(unread.data(), unread.size());
  for (int* fd : {&own_fd_, &child_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace tolvara::tls
