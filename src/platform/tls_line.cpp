// TLS sessions and box keys through OpenSSL.
#include "platform/tls_line.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvara::tls {
namespace {

// Fill stops decrypting once this many unread bytes (1 MiB) are held; the rest stays in the
// socket, so TCP flow control slows the sender.
constexpr std::size_t kReadAheadMax = 1 << 20;  // decrypted bytes held before TCP pushes back
// Validity in days; MakeCertificate multiplies it by 86400 seconds per day.
constexpr long kCertificateDays = 36500;
constexpr std::size_t kRecord = 16384;  // the most a TLS record carries

// Drains the whole error queue, so later calls do not see stale entries, and returns the text of
// the last entry.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;  // the last one is the most specific
    e = ERR_get_error();
  }
  return text.empty() ? "unknown error" : text;
}

// Two lowercase digits per byte, high nibble first: the byte 0xa5 becomes "a5".
std::string Hex(const unsigned char* data, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

// Hashes the DER SubjectPublicKeyInfo with SHA-256, so one key gives the same fingerprint whether
// it comes from a private key, a public key or a certificate. The result is "SHA256:" and 64
// lowercase hex digits, the form NormaliseFingerprint produces; it is empty on failure.
std::string FingerprintOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok = EVP_Digest(der, static_cast<std::size_t>(len), md, &md_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return ok ? "SHA256:" + Hex(md, md_len) : std::string();
}

// Sets *error only when opening fails; an empty file returns "" with *error untouched, and callers
// check for that case.
std::string ReadWholeFile(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return {};
  }
  std::string data;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

EVP_PKEY* ReadPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The certificate TLS wants around the key: self-signed, never checked by anyone.
X509* MakeCertificate(EVP_PKEY* key) {
  // Issuer set equal to subject makes it self-signed. The null digest in X509_sign is what Ed25519
  // keys need, since they sign without a separate hash. Version 2 is X.509 v3, and validity starts
  // one day back.
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateDays * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tolvara"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_set_pubkey(cert, key) != 1 || X509_sign(cert, key, nullptr) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

// Matches the prefix case-insensitively, drops every colon after it and lowercases the hex.
// "Sha256:0A:1b:…" with 32 pairs becomes "SHA256:0a1b…"; any other character, or a count other
// than 64 digits, gives "".
std::string NormaliseFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size()) return {};
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i]) return {};
  std::string hex;
  for (char c : text.substr(kPrefix.size())) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) return {};
  return "SHA256:" + hex;
}

// Makes an Ed25519 key and writes it as unencrypted PEM. O_EXCL refuses to overwrite an existing
// file, and mode 0600 satisfies the permission check in Identity::Load. *fingerprint is set even
// when writing fails.
bool MakeKey(const std::string& path, std::string* fingerprint, std::string* error) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) {
    *error = "no key made: " + OpenSslError();
    return false;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(bio, &pem);
  *fingerprint = FingerprintOf(key);
  EVP_PKEY_free(key);
  if (ok) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = path + ": " + std::strerror(errno);
      ok = false;
    } else {
      // A short write counts as a failure; the file is removed after any failed write, fsync or
      // close.
      ok = write(fd, pem, static_cast<std::size_t>(pem_len)) == pem_len && fsync(fd) == 0;
      if (!ok) *error = path + ": " + std::strerror(errno);
      if (close(fd) != 0) ok = false;
      if (!ok) unlink(path.c_str());
    }
  } else {
    *error = "key not written: " + OpenSslError();
  }
  // Wipes the PEM text in the memory BIO before it is freed.
  OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_len));
  BIO_free(bio);
  return ok;
}

bool FingerprintOfFile(const std::string& path, std::string* fingerprint, std::string* error) {
  std::string pem = ReadWholeFile(path, error);
  if (pem.empty()) {
    if (error->empty()) *error = path + ": empty file";
    return false;
  }
  // Tries, in turn, a private key, a public key and a certificate, each from a fresh memory BIO
  // over the same text.
  EVP_PKEY* key = ReadPrivateKey(pem);
  if (key == nullptr) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (key == nullptr) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert != nullptr) {
      key = X509_get_pubkey(cert);
      X509_free(cert);
    }
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  // Failed parse attempts leave entries in the OpenSSL error queue; clearing them keeps them out
  // of later OpenSslError texts.
  ERR_clear_error();
  if (key == nullptr) {
    *error = path + ": no key or certificate in PEM form";
    return false;
  }
  *fingerprint = FingerprintOf(key);
  EVP_PKEY_free(key);
  return true;
}

// ---------------------------------------------------------------------------
// Identity

struct Identity::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Client-side (dialling) and server-side (answering) contexts; both carry the same key and
  // certificate.
  SSL_CTX* dial_ctx = nullptr;
  SSL_CTX* answer_ctx = nullptr;
  ~Impl() {
    SSL_CTX_free(dial_ctx);
    SSL_CTX_free(answer_ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Identity::~Identity() = default;

namespace {

SSL_CTX* MakeContext(bool dialling, EVP_PKEY* key, X509* cert, SSL_verify_cb verify) {
  SSL_CTX* ctx = SSL_CTX_new(dialling ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // TLS 1.3 only. Partial writes let SSL_write return after part of the data, which SendSome
  // reports. A moving write buffer allows a retry after WANT_WRITE from another address holding
  // the same bytes.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // One call, one session: nothing to resume, so no tickets and no cache.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With read-ahead and a 66560-byte buffer (4 × 16384 + 1024), one socket read can take several
  // records.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * kRecord + 1024);
  // Both ends show a key, and both decide on the other's key themselves.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::unique_ptr<Identity> Identity::Load(const std::string& path, std::string* error) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Any group or other permission bit refuses the key: mode 0644 gives 0644 & 077 = 044, reported
  // as "0644".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + ": permissions " + mode +
             " are too open, the key must be readable by its owner only (chmod 600)";
    return nullptr;
  }
  std::string pem = ReadWholeFile(path, error);
  if (pem.empty() && error->empty()) *error = path + ": empty file";
  if (pem.empty()) return nullptr;
  std::unique_ptr<Identity> id(new Identity);
  id->impl_ = std::make_unique<Impl>();
  id->impl_->key = ReadPrivateKey(pem);
  // Wipes the in-memory PEM copy as soon as the key is parsed, whether parsing succeeded or not.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (id->impl_->key == nullptr) {
    ERR_clear_error();
    *error = path + ": no private key in PEM form";
    return nullptr;
  }
  id->fingerprint_ = FingerprintOf(id->impl_->key);
  id->impl_->cert = MakeCertificate(id->impl_->key);
  SSL_verify_cb verify = &VerifyPeer;
  if (id->impl_->cert != nullptr) {
    id->impl_->dial_ctx = MakeContext(true, id->impl_->key, id->impl_->cert, verify);
    id->impl_->answer_ctx = MakeContext(false, id->impl_->key, id->impl_->cert, verify);
  }
  // Also covers a failed certificate, since both contexts then stay null.
  if (id->impl_->dial_ctx == nullptr || id->impl_->answer_ctx == nullptr) {
    *error = path + ": key not usable for TLS: " + OpenSslError();
    return nullptr;
  }
  return id;
}

// ---------------------------------------------------------------------------
// Session

struct Session::Impl {
  SSL* ssl = nullptr;
  ~Impl() { SSL_free(ssl); }
};

// The Session takes over `fd` and closes it when destroyed. The socket is made non-blocking so
// that the handshake, reads and writes report WANT_READ or WANT_WRITE instead of waiting. When
// SSL_new fails, the session starts ended with failure_ set, so Handshake returns kFailed.
Session::Session(int fd, const Identity& own, KeyCheck check, bool dialling)
    : impl_(std::make_unique<Impl>()), fd_(fd), check_(std::move(check)) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  impl_->ssl = SSL_new(dialling ? own.impl_->dial_ctx : own.impl_->answer_ctx);
  if (impl_->ssl == nullptr) {
    failure_ = "TLS: " + OpenSslError();
    ended_ = true;
    return;
  }
  // Lets VerifyPeer find this Session from the SSL object during the handshake.
  SSL_set_app_data(impl_->ssl, this);
  SSL_set_fd(impl_->ssl, fd);
  if (dialling) {
    SSL_set_connect_state(impl_->ssl);
  } else {
    SSL_set_accept_state(impl_->ssl);
  }
}

Session::~Session() {
  // The TLS state is freed before the descriptor under it is closed.
  impl_.reset();
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Session> Session::Dial(int fd, const Identity& own, KeyCheck check) {
  return std::unique_ptr<Session>(new Session(fd, own, std::move(check), true));
}

std::unique_ptr<Session> Session::Answer(int fd, const Identity& own, KeyCheck check) {
  return std::unique_ptr<Session>(new Session(fd, own, std::move(check), false));
}

// Called by OpenSSL for every certificate of the far end's chain: only the key of
// the first one counts, and only whether it is one this side knows.
int VerifyPeer(int, X509_STORE_CTX* store) {
  // Certificates deeper in the chain are passed, so only the first one's key decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<Session*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (self == nullptr || cert == nullptr) return 0;
  self->peer_fingerprint_ = FingerprintOf(X509_get0_pubkey(cert));
  if (!self->peer_fingerprint_.empty() && self->check_ && self->check_(self->peer_fingerprint_))
    return 1;
  // Returning 0 aborts the handshake; key_refused_ lets Fail report the refused key instead of a
  // generic TLS error.
  self->key_refused_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Checked in order: a refused key, then a TLS protocol error (both mark the call refused), then a
// clean close_notify, then a socket error or end of stream. Callers zero errno before each OpenSSL
// call, so "closed" shows when nothing set it.
void Session::Fail(int ssl_error, const char* what) {
  ended_ = true;
  if (key_refused_) {
    refused_ = true;
    failure_ = "key " + (peer_fingerprint_.empty() ? std::string("?") : peer_fingerprint_) +
               " not accepted";
  } else if (ssl_error == SSL_ERROR_SSL) {
    refused_ = true;
    failure_ = std::string("TLS ") + what + ": " + OpenSslError();
  } else if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    failure_ = "TLS: the far end closed the session";
  } else {
    failure_ = std::string("TLS ") + what + ": connection " +
               (errno != 0 ? std::strerror(errno) : "closed");
  }
  ERR_clear_error();
}

// Called again, typically after the socket turns readable or writable, until it returns kDone or
// kFailed.
Session::Step Session::Handshake() {
  if (ended_) return Step::kFailed;
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(impl_->ssl);
  if (r == 1) {
    // The check runs inside the handshake; a session without a key of the far
    // end never comes here, but the fingerprint is what the box relies on.
    if (peer_fingerprint_.empty()) {
      key_refused_ = true;
      Fail(SSL_ERROR_SSL, "handshake");
      return Step::kFailed;
    }
    return Step::kDone;
  }
  int e = SSL_get_error(impl_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::kPending;
  Fail(e, "handshake");
  return Step::kFailed;
}

std::size_t Session::ReadRecords(std::uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size && !ended_) {
    ERR_clear_error();
    errno = 0;
    // Reads at most 2^30 bytes per call, so the length fits an int.
    int n = SSL_read(impl_->ssl, buf + got,
                     static_cast<int>(std::min<std::size_t>(size - got, 1 << 30)));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    int e = SSL_get_error(impl_->ssl, n);
    // Bytes read before a failure are still returned; the caller sees the failure in ended_.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) Fail(e, "read");
    break;
  }
  return got;
}

void Session::Fill() {
  // What was read is dropped from the front only now and then, not at every read.
  if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
  std::uint8_t buf[kRecord];
  while (buffered() < kReadAheadMax) {
    std::size_t n = ReadRecords(buf, sizeof buf);
    in_.insert(in_.end(), buf, buf + n);
    // A short read means nothing more is ready right now (or the session ended).
    if (n < sizeof buf) return;
  }
}

long Session::Receive(std::uint8_t* buf, std::size_t size, bool peek) {
  // With no bytes held, no peek and room for a whole record, data is decrypted straight into `buf`
  // without passing through in_.
  if (buffered() == 0 && !peek && size >= kRecord) {
    // Nothing held back and room for whole records (the relay's reads): they
    // are decrypted straight into `buf`.
    std::size_t got = ReadRecords(buf, size);
    if (got > 0) return static_cast<long>(got);
    return ended_ ? -1 : 0;
  }
  if (buffered() < size) Fill();
  // -1 comes only once the session has ended and nothing is held, so bytes decrypted before a
  // failure are still delivered.
  if (buffered() == 0) return ended_ ? -1 : 0;
  std::size_t n = std::min(size, buffered());
  std::memcpy(buf, in_.data() + in_pos_, n);
  if (!peek) {
    in_pos_ += n;
    // Once everything is consumed the buffer is reset, so in_pos_ goes back to 0.
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
  }
  return static_cast<long>(n);
}

long Session::SendSome(const std::uint8_t* data, std::size_t size) {
  if (ended_) return -1;
  if (size == 0) return 0;
  ERR_clear_error();
  errno = 0;
  int n = SSL_write(impl_->ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  // With partial writes enabled, n may be less than `size`; the caller sends the rest later.
  // Want-read and want-write give 0.
  if (n > 0) return n;
  int e = SSL_get_error(impl_->ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  Fail(e, "write");
  return -1;
}

void Session::Unread(const std::uint8_t* data, std::size_t size) {
  // Puts bytes back in front of the unread ones, so the next Receive returns them first.
  in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), data, data + size);
}

void Session::Close() {
  // close_notify is sent only for a completed handshake on a session that has not failed; a
  // non-blocking shutdown is not retried.
  if (impl_ && impl_->ssl != nullptr && !ended_ && SSL_is_init_finished(impl_->ssl)) {
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  ended_ = true;
  impl_.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Session::Detach() {
  ended_ = true;
  // Frees the TLS state without a shutdown and hands the descriptor back open; it stays
  // non-blocking, as the constructor set it.
  impl_.reset();
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Session::Reject() {
  ended_ = true;
  impl_.reset();
  if (fd_ < 0) return;
  linger l{1, 0};
  // Like tcp::Reject: a zero linger makes close() send a reset.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

}  // namespace tolvara::tls
