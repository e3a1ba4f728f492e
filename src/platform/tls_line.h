// TLS 1.3 over the virtual modem's TCP line, through OpenSSL (docs/tls.md).
//
// Every box has one key pair (Ed25519). A box is known by the fingerprint of its
// public key, "SHA256:" and the 64 lower-case hex digits of the SHA-256 of the
// key's DER SubjectPublicKeyInfo. There are no certificate authorities: each end
// checks the other's key against the fingerprints it was given (pinned keys).
// A certificate is only the envelope TLS wants around the key; it is made anew
// from the key at every start and its contents are never looked at.
//
// A session runs on a non-blocking connected socket and is driven by polling,
// like the modem itself: Handshake() until it is done, then Receive/SendSome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace tolvara::tls {

int VerifyPeer(int ok, x509_store_ctx_st* store);

// The canonical form of a fingerprint given as text: "SHA256:" (any case) and 64
// hex digits, colons between them allowed. Empty when `text` is none.
std::string NormaliseFingerprint(std::string_view text);

// Makes a new key pair and writes its private key to `path` (PEM, mode 0600; an
// existing file is never replaced). *fingerprint gets its fingerprint.
bool MakeKey(const std::string& path, std::string* fingerprint, std::string* error);

// The fingerprint of the key in a PEM file holding a private key, a public key or
// a certificate.
bool FingerprintOfFile(const std::string& path, std::string* fingerprint, std::string* error);

// A box's own key, loaded for its calls.
class Identity {
 public:
  // Loads a private key file. Refused when the file can be read or written by
  // anyone but its owner, as a key others can read is no secret any more.
  static std::unique_ptr<Identity> Load(const std::string& path, std::string* error);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& fingerprint() const { return fingerprint_; }

 private:
  Identity() = default;
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string fingerprint_;
};

// The first byte of every TLS connection (a handshake record); a plain virtual
// modem begins with a NUL.
inline constexpr std::uint8_t kHandshakeRecord = 0x16;

class Session {
 public:
  // Decides on the far end's key (its fingerprint): true accepts it.
  using KeyCheck = std::function<bool(const std::string& fingerprint)>;

  // A session on the connected socket `fd`, which it owns from now on (and sets
  // non-blocking). The dialling side checks the answering side's key, the
  // answering side the caller's; each shows its own key.
  static std::unique_ptr<Session> Dial(int fd, const Identity& own, KeyCheck check);
  static std::unique_ptr<Session> Answer(int fd, const Identity& own, KeyCheck check);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Step { kDone, kPending, kFailed };
  // Drives the handshake without waiting.
  Step Handshake();

  // The far end's key, once its certificate arrived.
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }
  // Why the session failed, in words; empty while it has not.
  const std::string& failure() const { return failure_; }
  // The failure was a refusal (a key refused here or there, a protocol error), not
  // a connection that simply ended.
  bool refused() const { return refused_; }

  // Reads (or with `peek` only looks at) up to `size` bytes that have arrived,
  // without waiting: the number of bytes, 0 when nothing is there yet, -1 when
  // the far end has ended the call or the session failed (and nothing is left).
  long Receive(std::uint8_t* buf, std::size_t size, bool peek);
  // Sends what the line takes without waiting: the number of bytes taken, -1 when
  // the session is gone. After 0 the next call must offer the same bytes again.
  long SendSome(const std::uint8_t* data, std::size_t size);
  // Puts bytes back in front of what Receive() returns next.
  void Unread(const std::uint8_t* data, std::size_t size);
  // Bytes that arrived and were decrypted but not read yet.
  std::size_t buffered() const { return in_.size() - in_pos_; }

  int fd() const { return fd_; }
  // Ends the session with a closing alert (as far as the socket takes it at once)
  // and closes the socket; Reject() resets the connection without a word.
  void Close();
  void Reject();
  // Ends the session without a word and hands its socket back to the caller.
  int Detach();

 private:
  Session(int fd, const Identity& own, KeyCheck check, bool dialling);
  void Fill();
  // Decrypts what has arrived into `buf` until it is full: the number of bytes.
  std::size_t ReadRecords(std::uint8_t* buf, std::size_t size);
  void Fail(int ssl_error, const char* what);
  friend int VerifyPeer(int ok, x509_store_ctx_st* store);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int fd_ = -1;
  KeyCheck check_;
  std::string peer_fingerprint_;
  std::string failure_;
  bool refused_ = false;
  bool key_refused_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> in_;  // decrypted, read from in_pos_ on
  std::size_t in_pos_ = 0;
};

}  // namespace tolvara::tls
