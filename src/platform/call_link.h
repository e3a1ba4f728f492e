// The line of one virtual-modem call: a connected TCP socket, plain or with a TLS
// session on it. The modem speaks to both alike; only here is the difference.
//
// For the transfer program the line is lent out: a plain line as the socket
// itself, a TLS line as one end of a socket pair whose bytes a relay carries
// through the session (tls_relay.h) until the line is taken back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/tcp_line.h"

namespace tolvara {

namespace tls {
class Relay;
class Session;
}  // namespace tls

class CallLink {
 public:
  explicit CallLink(int fd);                              // plain
  explicit CallLink(std::unique_ptr<tls::Session> session);  // TLS, handshake done
  ~CallLink();
  CallLink(const CallLink&) = delete;
  CallLink& operator=(const CallLink&) = delete;

  bool secure() const { return session_ != nullptr; }
  // The far end's key (TLS), else empty.
  std::string peer_fingerprint() const;
  // Why a TLS line failed, and whether it was a refusal (not just a hang-up).
  std::string failure() const;
  bool refused() const;

  // As the tcp_line.h helpers of the same names.
  long Receive(std::uint8_t* buf, std::size_t size, bool peek);
  tcp::ReadState Peek();
  bool ReadByte(std::uint8_t* b);  // waits for the byte
  long SendSome(const std::uint8_t* data, std::size_t size);
  bool WaitWritable(int ms);
  // Reads and drops what has arrived. False when the far end has hung up.
  bool Discard();

  // The descriptor a child program gets as its line (-1 when none can be made).
  int Lend();
  // After the child: the line is the modem's again.
  void TakeBack();
  bool lent() const { return lent_fd_ >= 0; }
  // The bytes the line has carried both ways: the relay's count while a TLS line
  // is lent (its socket pair keeps none), else the socket's own.
  std::optional<std::uint64_t> BytesCarried() const;

  // Hang-up; Reject() resets the connection (the caller hears busy).
  void Close();
  void Reject();

 private:
  void End(bool reset);

  int fd_ = -1;
  std::unique_ptr<tls::Session> session_;
  std::unique_ptr<tls::Relay> relay_;
  int lent_fd_ = -1;
};

}  // namespace tolvara
