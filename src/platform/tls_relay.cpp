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

// Room for four TLS records (16 KB each), passed on in few system calls; larger
// buffers cost more than they save (the relays' buffers no longer stay in cache).
constexpr std::size_t kBuffer = 64 * 1024;
constexpr int kFlushGiveUpMs = 60000;

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

std::size_t Relay::Buffer::room_size() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == data_.size() && begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return data_.size() - end_;
}

void Relay::Buffer::Took(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

Relay::Relay(Session& session) : session_(session), to_session_(kBuffer), to_pair_(kBuffer) {}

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

// Reads what the child wrote into the free room: false when nothing was there.
bool Relay::FromChild() {
  std::size_t room = to_session_.room_size();
  if (room == 0) return false;
  ssize_t n = recv(own_fd_, to_session_.room(), room, MSG_DONTWAIT);
  if (n == 0) child_done_ = true;
  if (n <= 0) return false;
  to_session_.Put(static_cast<std::size_t>(n));
  from_child_ += static_cast<std::uint64_t>(n);
  return true;
}

void Relay::Run() {
  while (!stop_.load()) {
    bool moved = true;
    while (moved && !stop_.load()) {
      moved = false;
      if (!session_ended_) {
        std::size_t room = to_pair_.room_size();
        long n = room == 0 ? 0 : session_.Receive(to_pair_.room(), room, false);
        if (n > 0) {
          to_pair_.Put(static_cast<std::size_t>(n));
          moved = true;
        } else if (n < 0) {
          // The far end hung up or the line was tampered with: the child sees
          // its line end, as with a lost carrier.
          session_ended_ = true;
          if (to_pair_.empty()) shutdown(own_fd_, SHUT_WR);
        }
      }
      if (!to_pair_.empty()) {
        ssize_t n = send(own_fd_, to_pair_.pending(), to_pair_.pending_size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          to_pair_.Took(static_cast<std::size_t>(n));
          to_child_ += static_cast<std::uint64_t>(n);
          moved = true;
          if (to_pair_.empty() && session_ended_) shutdown(own_fd_, SHUT_WR);
        } else if (n < 0 && !WouldBlock()) {
          to_pair_.Clear();  // the child has gone
        }
      }
      if (!child_done_ && FromChild()) moved = true;
      if (!to_session_.empty() && !session_ended_) {
        long n = session_.SendSome(to_session_.pending(), to_session_.pending_size());
        if (n > 0) {
          to_session_.Took(static_cast<std::size_t>(n));
          moved = true;
        } else if (n < 0) {
          session_ended_ = true;
          if (to_pair_.empty()) shutdown(own_fd_, SHUT_WR);
        }
      }
    }
    pollfd p[3] = {{session_.fd(), 0, 0}, {own_fd_, 0, 0}, {wake_[0], POLLIN, 0}};
    if (!session_ended_) {
      if (to_pair_.room_size() > 0) p[0].events |= POLLIN;
      if (!to_session_.empty()) p[0].events |= POLLOUT;
    }
    if (!child_done_ && to_session_.room_size() > 0) p[1].events |= POLLIN;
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
  for (;;) {
    if (to_session_.empty() && (child_done_ || !FromChild())) return;
    if (session_ended_) {
      to_session_.Clear();
      continue;
    }
    long n = session_.SendSome(to_session_.pending(), to_session_.pending_size());
    if (n < 0) {
      session_ended_ = true;
      continue;
    }
    if (n > 0) {
      to_session_.Took(static_cast<std::size_t>(n));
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
  std::uint8_t buf[65536];
  for (ssize_t n; (n = recv(child_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    unread.insert(unread.end(), buf, buf + n);
  unread.insert(unread.end(), to_pair_.pending(), to_pair_.pending() + to_pair_.pending_size());
  to_pair_.Clear();
  session_.Unread(unread.data(), unread.size());
  for (int* fd : {&own_fd_, &child_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace tolvara::tls
