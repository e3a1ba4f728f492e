// One call's line, plain or TLS.
#include "platform/call_link.h"

#include <poll.h>

#include "platform/tls_line.h"
#include "platform/line_counter.h"
#include "platform/tls_relay.h"

namespace tolvara {

CallLink::CallLink(int fd) : fd_(fd) {}

// fd_ is declared before session_, so it is filled from the session before the pointer is moved
// into session_.
CallLink::CallLink(std::unique_ptr<tls::Session> session)
    : fd_(session->fd()), session_(std::move(session)) {}

CallLink::~CallLink() { Close(); }

std::string CallLink::peer_fingerprint() const {
  return session_ ? session_->peer_fingerprint() : std::string();
}

std::string CallLink::failure() const { return session_ ? session_->failure() : std::string(); }

bool CallLink::refused() const { return session_ && session_->refused(); }

// After End() fd_ is -1, so each call on a closed line returns -1 without touching the session or
// socket.
long CallLink::Receive(std::uint8_t* buf, std::size_t size, bool peek) {
  if (fd_ < 0) return -1;
  return session_ ? session_->Receive(buf, size, peek) : tcp::Receive(fd_, buf, size, peek);
}

// Peeks a single byte without consuming it: a positive count means data, 0 means nothing yet, and
// a negative count means the line has closed.
tcp::ReadState CallLink::Peek() {
  std::uint8_t b;
  long n = Receive(&b, 1, true);
  if (n > 0) return tcp::ReadState::kData;
  return n == 0 ? tcp::ReadState::kNothing : tcp::ReadState::kClosed;
}

bool CallLink::ReadByte(std::uint8_t* b) {
  if (!session_) return fd_ >= 0 && tcp::ReadByte(fd_, b);
  // A TLS receive of 0 means no byte yet. The loop polls the socket for up to 100 ms and tries
  // again, so it returns only with a byte (true) or on close or failure (false).
  for (;;) {
    long n = session_->Receive(b, 1, false);
    if (n != 0) return n == 1;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 100);
  }
}

long CallLink::SendSome(const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0) return -1;
  return session_ ? session_->SendSome(data, size) : tcp::SendSome(fd_, data, size);
}

bool CallLink::WaitWritable(int ms) { return fd_ >= 0 && tcp::WaitWritable(fd_, ms); }

bool CallLink::Discard() {
  if (!session_) return fd_ >= 0 && tcp::Discard(fd_);
  std::uint8_t buf[4096];
  // Drains in 4096-byte reads until nothing is left (true) or the session reports close or failure
  // (false).
  for (;;) {
    long n = session_->Receive(buf, sizeof buf, false);
    if (n <= 0) return n == 0;
  }
}

int CallLink::Lend() {
  if (!session_) return fd_;
  // The relay is started once and later calls return the same descriptor. If Start fails, relay_
  // stays empty and lent_fd_ is -1, so the next call tries again.
  if (!relay_) {
    std::string why;
    relay_ = tls::Relay::Start(*session_, &why);
    lent_fd_ = relay_ ? relay_->child_fd() : -1;
  }
  return lent_fd_;
}

std::optional<std::uint64_t> CallLink::BytesCarried() const {
  if (relay_) return relay_->bytes_to_child() + relay_->bytes_from_child();
  return LineBytesCarried(fd_);
}

void CallLink::TakeBack() {
  // The relay is stopped before it is dropped, and lent_fd_ goes back to -1 so lent() reads false.
  if (relay_) relay_->Stop();
  relay_.reset();
  lent_fd_ = -1;
}

void CallLink::Close() { End(false); }

void CallLink::Reject() { End(true); }

void CallLink::End(bool reset) {
  // Any relay is stopped before the session beneath it is closed or rejected.
  TakeBack();
  if (session_) {
    if (reset) {
      session_->Reject();
    } else {
      session_->Close();
    }
    session_.reset();
  } else if (reset) {
    tcp::Reject(fd_);
  } else {
    tcp::Close(fd_);
  }
  fd_ = -1;
}

}  // namespace tolvara
