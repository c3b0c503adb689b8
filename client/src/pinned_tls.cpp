/*
 * Opens TLS connections to a host recognised by the SHA-256 of its certificate rather than by a
 * certificate authority, and reads and writes over them. open_checked does the work for both ways
 * of opening: it connects a socket with timeouts, ties a PinCheck to the SSL object, offers a
 * cached session if there is one, and shakes hands. OpenSSL calls back into check_pin during a
 * full handshake and into keep_session when a ticket arrives, and both find their connection
 * through that PinCheck. One SSL_CTX is shared by the whole process, while sessions live in a
 * SessionCache that the caller supplies. Failures while reading, writing or shutting down pass
 * through io_error, which tells timeouts from other faults.
 */
#include "client/src/pinned_tls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "toolkit/src/digest.h"
#include "toolkit/src/handle.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/openssl.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::client {

namespace detail {
// What the OpenSSL callbacks know about one connection. It is reached through the SSL object's app
// data, so it has to live as long as that object can still run callbacks, which includes later
// reads that bring in tickets.
struct PinCheck {
  // Not consulted when any is set.
  Fingerprint pin{};
  bool any = false;  // accept any certificate, only recording it (pairing)
  // Written by check_pin, so it stays empty when the handshake resumed a session or failed before
  // a certificate came.
  std::optional<Fingerprint> seen;
  std::shared_ptr<SessionCache> sessions;  // where the host's tickets go, if anywhere
};
}  // namespace detail

namespace {

using Kind = ClientError::Kind;

using toolkit::openssl_error_text;

// getaddrinfo's list, released with freeaddrinfo.
using AddrinfoHandle = std::unique_ptr<addrinfo, toolkit::FreeWith<freeaddrinfo>>;

std::optional<Fingerprint> fingerprint_of(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves der at its start; owned
  // then frees it after the hash is taken. The hash covers the whole DER encoding, so it equals
  // certificate_fingerprint of the same certificate.
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return std::nullopt;
  const toolkit::OpensslBytes<unsigned char> owned(der);
  return toolkit::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
}

// Replaces chain building: a pinned host is recognised by its certificate alone. This runs
// inside the handshake, so a mismatch aborts it before any request byte is sent.
int check_pin(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<detail::PinCheck*>(SSL_get_app_data(ssl)) : nullptr;
  // Without a PinCheck there is nothing to compare with, so the certificate is refused.
  if (check == nullptr) return 0;
  // Recorded before the comparison, so that open_checked can name the offending fingerprint after
  // a refusal.
  check->seen = fingerprint_of(X509_STORE_CTX_get0_cert(store));
  if (check->seen && (check->any || *check->seen == check->pin)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// A new session (a TLS 1.3 ticket) arrived: kept only for a pinned connection that keeps
// sessions, and only when its certificate is the pinned one.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* check = static_cast<detail::PinCheck*>(SSL_get_app_data(ssl));
  if (check == nullptr || check->any || !check->sessions) return 0;
  const auto fp = fingerprint_of(SSL_SESSION_get0_peer(session));
  if (!fp || *fp != check->pin) return 0;
  // A copy: OpenSSL marks the connection's own session unresumable when the connection
  // ends without a close alert, which would spoil the cached one too.
  if (toolkit::SslSessionHandle copy(SSL_SESSION_dup(session)); copy) {
    check->sessions->put(std::move(copy));
  }
  // Zero tells OpenSSL that the callback kept no reference to session itself; returning 1 would
  // leak it, as only the copy was stored.
  return 0;
}

// Builds the shared context on first use, and call_once makes concurrent first calls wait for it.
// A setup failure is remembered too: the setup is not tried again, and each later call returns the
// same failure text.
Result<SSL_CTX*, ClientError> client_context() {
  static std::once_flag once;
  static toolkit::SslCtxHandle shared;
  static std::string failure;
  std::call_once(once, [] {
    // A write to a socket the host has closed must come back as EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Held in a local until it is fully configured, so shared stays null if the setup stops early.
    toolkit::SslCtxHandle ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
      failure = "could not set up TLS: " + openssl_error_text();
      return;
    }
    // A host that closes without the TLS close alert has still said everything its
    // Content-Length announced; the HTTP layer checks the length.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sessions are kept by the caller's SessionCache, never in the context.
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), keep_session);
    // On a client, SSL_VERIFY_PEER is what makes a refusal by check_pin abort the handshake; with
    // SSL_VERIFY_NONE the handshake would go on regardless.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), check_pin, nullptr);
    shared = std::move(ctx);
  });
  if (!shared) return unexpected(ClientError{Kind::tls, failure});
  return shared.get();
}

// Splits the timeout into whole seconds and the remaining microseconds: 2500 ms gives 2 s and
// 500000 us. Zero gives a zero timeval, which the socket options take as no time limit.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// An IPv6 address is bracketed so that its colons stay apart from the port's: "::1" with port 8443
// gives "[::1]:8443".
std::string authority_of(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// What a person is told when the host is silent: where, and for how long.
std::string no_answer(const std::string& authority, std::chrono::milliseconds timeout) {
  // Rounds up to whole seconds, so 1500 ms reads as 2 s and 200 ms as 1 s rather than 0 s.
  return "the host at " + authority + " did not answer within " +
         std::to_string((timeout.count() + 999) / 1000) + " s";
}

// Tries the resolved addresses in the order getaddrinfo gives them and returns the first socket
// that connects. The timeout applies to each attempt, so two silent addresses at 5 s each can take
// 10 s, on top of the name lookup.
Result<toolkit::UniqueFd, ClientError> connect_tcp(const std::string& address, std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  const int rc = getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    return unexpected(ClientError{
        Kind::connect, "could not resolve " + address + ": " + std::string(gai_strerror(rc))});
  }
  const AddrinfoHandle list(found);
  toolkit::OsError last = toolkit::OsError::from_code(ECONNREFUSED);
  // Once one address has timed out, the final error is the timeout, even if a later address failed
  // for another reason.
  bool timed_out = false;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    toolkit::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = toolkit::OsError::last();
      continue;
    }
    // On Linux the send timeout also bounds connect().
    const timeval tv = to_timeval(timeout);
    const int one = 1;
    // A socket that cannot be given its timeouts is skipped, since it could block for good in the
    // handshake or a read.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      last = toolkit::OsError::last();
      continue;
    }
    // One small request and one answer: do not wait for Nagle's delayed acknowledgement.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = toolkit::OsError::last();
      // The send timeout ends a connect that has no answer with EINPROGRESS.
      if (errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT) timed_out = true;
      continue;
    }
    return fd;
  }
  if (timed_out) {
    ClientError error{Kind::connect, no_answer(authority_of(address, port), timeout)};
    error.timed_out = true;
    return unexpected(std::move(error));
  }
  return unexpected(ClientError{
      Kind::connect, "could not connect to " + address + ":" + port_text + ": " + last.display()});
}

}  // namespace

// New sessions go to the back, so the front is the oldest and is dropped when the cache is full.
void SessionCache::put(toolkit::SslSessionHandle session) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() == kKept) sessions_.erase(sessions_.begin());
  sessions_.push_back(std::move(session));
}

// Hands out the newest session and removes it, so one ticket is not offered by two connections;
// TLS 1.3 tickets are best used once. An empty cache gives null, and the caller then makes a full
// handshake.
toolkit::SslSessionHandle SessionCache::take() {
  std::lock_guard lock(mutex_);
  if (sessions_.empty()) return nullptr;
  toolkit::SslSessionHandle session = std::move(sessions_.back());
  sessions_.pop_back();
  return session;
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> cert_der) {
  return toolkit::sha256(cert_der);
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
  return toolkit::to_grouped_hex(fingerprint);
}

// Accepts 64 hex digits in a row, or 16 groups of four joined by dashes, which is 64 + 15 = 79
// characters. Any other length gives nothing.
std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
  std::string digits;
  if (text.size() == 79) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // In the grouped form the dashes sit at indexes 4, 9 and so on up to 74, which are the ones
      // that leave 4 when divided by 5.
      if (i % 5 == 4) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 64) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  auto bytes = toolkit::from_hex(digits);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Fingerprint fp{};
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return fp;
}

// Defaulted here, where PinCheck is a complete type, as a unique_ptr needs in order to delete it.
PinnedConnection::PinnedConnection(PinnedConnection&&) noexcept = default;
PinnedConnection& PinnedConnection::operator=(PinnedConnection&&) noexcept = default;
PinnedConnection::~PinnedConnection() = default;

Result<PinnedConnection, ClientError> PinnedConnection::open(std::string_view address,
                                                             std::uint16_t port,
                                                             const Fingerprint& pin,
                                                             ConnectOptions options) {
  return open_checked(address, port, &pin, options);
}

Result<PinnedConnection, ClientError> PinnedConnection::open_unpinned(std::string_view address,
                                                                      std::uint16_t port,
                                                                      ConnectOptions options) {
  return open_checked(address, port, nullptr, options);
}

// The common path of open and open_unpinned: a null pin means that any certificate is accepted and
// only recorded.
Result<PinnedConnection, ClientError> PinnedConnection::open_checked(std::string_view address,
                                                                     std::uint16_t port,
                                                                     const Fingerprint* pin,
                                                                     ConnectOptions options) {
  auto ctx = client_context();
  if (!ctx) return unexpected(ctx.error());
  const std::string host(address);

  PinnedConnection conn;
  conn.authority_ = authority_of(host, port);
  conn.timeout_ = options.timeout;
  auto socket = connect_tcp(host, port, options.timeout);
  if (!socket) return unexpected(socket.error());
  conn.socket_ = std::move(*socket);

  // OpenSSL's error queue belongs to the thread, so an entry left by earlier work could be taken
  // for a failure of this connection.
  ERR_clear_error();
  conn.ssl_.reset(SSL_new(*ctx));
  if (!conn.ssl_ || SSL_set_fd(conn.ssl_.get(), conn.socket_.get()) != 1) {
    return unexpected(
        ClientError{Kind::tls, "could not start a TLS session: " + openssl_error_text()});
  }
  conn.check_ = std::make_unique<detail::PinCheck>();
  if (pin) {
    conn.check_->pin = *pin;
  } else {
    conn.check_->any = true;
  }
  // The SSL object stores the bare pointer. PinCheck is on the heap, so the pointer stays good
  // when conn is moved to the caller.
  SSL_set_app_data(conn.ssl_.get(), conn.check_.get());
  // An unpinned connection neither offers nor keeps sessions.
  if (pin && options.sessions) {
    conn.check_->sessions = options.sessions;
    if (const toolkit::SslSessionHandle session = options.sessions->take()) {
      // OpenSSL takes its own reference, so the handle may go out of scope. The result is not
      // checked because a session that cannot be used only costs a full handshake.
      SSL_set_session(conn.ssl_.get(), session.get());
    }
  }

  int rc = 0;
  // Repeats the handshake call when a signal interrupted it. errno is zeroed each time so that an
  // old EINTR cannot keep the loop going.
  do {
    errno = 0;
    rc = SSL_connect(conn.ssl_.get());
  } while (rc <= 0 && SSL_get_error(conn.ssl_.get(), rc) == SSL_ERROR_SYSCALL && errno == EINTR);
  // Tested before rc, because a refusal by check_pin also makes SSL_connect fail and would
  // otherwise be reported as a general TLS error.
  if (pin && conn.check_->seen && *conn.check_->seen != *pin) {
    ERR_clear_error();
    return unexpected(ClientError{Kind::pin_mismatch,
                                  "the host at " + conn.authority_ +
                                      " presented a certificate with fingerprint " +
                                      fingerprint_text(*conn.check_->seen) + ", not the pinned " +
                                      fingerprint_text(*pin) + "; refusing to talk to it"});
  }
  if (rc != 1) {
    // io_error labels its result Kind::io. Only the kind is replaced, so the timed_out flag of a
    // silent host survives.
    ClientError error = conn.io_error("complete the TLS handshake with", rc);
    error.kind = Kind::tls;
    return unexpected(std::move(error));
  }
  // The callback has run for every full handshake; a resumed one has none, and its
  // certificate is the session's: check the pin again either way.
  const auto seen = fingerprint_of(SSL_get0_peer_certificate(conn.ssl_.get()));
  if (pin && (!seen || *seen != *pin)) {
    return unexpected(
        ClientError{Kind::pin_mismatch, "the host at " + conn.authority_ +
                                            " did not present the pinned certificate " +
                                            fingerprint_text(*pin)});
  }
  if (!seen) {
    return unexpected(
        ClientError{Kind::tls, "the host at " + conn.authority_ + " presented no certificate"});
  }
  conn.peer_fingerprint_ = *seen;
  return conn;
}

ClientError PinnedConnection::io_error(std::string_view action, int ssl_result) const {
  // Has to come first, as the OpenSSL and string calls below may change errno.
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl_.get(), ssl_result);
  // A socket timeout shows as "want read/write" (or a bare EAGAIN): the host said nothing.
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ||
      (kind == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK))) {
    ERR_clear_error();
    ClientError error{Kind::io, no_answer(authority_, timeout_)};
    error.timed_out = true;
    return error;
  }
  std::string detail;
  switch (kind) {
    // OpenSSL's own queue is preferred and errno is the fallback. An errno of 0 means that the
    // peer closed without a system error; the handshake, write_all and read_some zero it before
    // their calls so that it can be trusted to mean this.
    case SSL_ERROR_SYSCALL:
      detail = openssl_error_text();
      if (detail.empty()) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
          detail = "timed out";
        } else if (saved_errno == 0) {
          detail = "the connection was closed";
        } else {
          detail = toolkit::OsError::from_code(saved_errno).display();
        }
      }
      break;
    case SSL_ERROR_ZERO_RETURN:
      detail = "the connection was closed";
      break;
    default:
      detail = openssl_error_text();
      if (detail.empty()) detail = "TLS error " + std::to_string(kind);
      break;
  }
  return ClientError{Kind::io,
                     "could not " + std::string(action) + " " + authority_ + ": " + detail};
}

// Loops until all the bytes are accepted: if 60 of 100 are written, the next turn sends the other
// 40. An interrupted call is repeated with the same span, as OpenSSL requires of a retry. After an
// error part of the data may already have gone out.
Result<void, ClientError> PinnedConnection::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    if (rc == 1) {
      bytes = bytes.subspan(written);
      continue;
    }
    if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    return unexpected(io_error("write to", rc));
  }
  return {};
}

Result<void, ClientError> PinnedConnection::write_all(std::string_view bytes) {
  return write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Returns at least one byte, or 0 at the end of the stream. An empty span also returns 0, without
// touching the connection, so callers must pass room to be able to recognise the end.
Result<std::size_t, ClientError> PinnedConnection::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  while (true) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &got);
    if (rc == 1) return got;
    const int kind = SSL_get_error(ssl_.get(), rc);
    // Also the result when the host closes without a close alert, because the context sets
    // SSL_OP_IGNORE_UNEXPECTED_EOF.
    if (kind == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    return unexpected(io_error("read from", rc));
  }
}

Result<void, ClientError> PinnedConnection::close_write() {
  ERR_clear_error();
  // Returns 0 when our close alert is sent but the host's has not arrived, and 1 when both have
  // passed. Both count as success, as this does not wait for the host.
  const int rc = SSL_shutdown(ssl_.get());
  if (rc < 0) return unexpected(io_error("close the connection to", rc));
  return {};
}

// Tells whether a kept connection can carry another request. Decrypted bytes still pending, or
// anything waiting on the socket, rule it out, and so does a recv of 0, which means the host has
// closed. Only "would block" counts as quiet and open. MSG_PEEK leaves a waiting byte in place,
// since taking it would break the TLS record stream.
bool PinnedConnection::idle_and_open() const {
  if (!ssl_ || SSL_pending(ssl_.get()) > 0) return false;
  char byte = 0;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool PinnedConnection::resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

std::string PinnedConnection::protocol_version() const { return SSL_get_version(ssl_.get()); }

}  // namespace orrelwick::client
