#include "apps/host-http/src/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/src/routes.h"
#include "apps/host-http/src/startup.h"
#include "apps/host-http/src/wire.h"
#include "toolkit/src/clock.h"

namespace orrelwick::host {

namespace {

// After an early refusal, the client may still be sending a body the host refused to
// read. Closing with unread bytes makes the kernel send a reset, which can destroy the
// answer before the client reads it; so the host stops writing and discards what arrives,
// for a short while, until the client closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// A pause after a failed accept, so that a persistent failure (no descriptors left) does
// not spin the loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// The TLS session's receive buffer with read-ahead: four full records.
constexpr std::size_t kTlsReadBufferBytes = 4 * (16384 + 256);

// OpenSSL's error queue as one text (the oldest error first), then emptied.
std::string tls_error_text() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("TLS failure") : text;
}

// The error of a failed SSL_read_ex or SSL_write_ex; nothing when the call is to be repeated.
std::optional<toolkit::OsError> tls_call_error(SSL* ssl, int result) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return toolkit::OsError::with_message(tls_error_text());
      if (saved_errno == EINTR) return std::nullopt;
      if (saved_errno == 0) return toolkit::OsError::with_message("the connection was closed");
      return toolkit::OsError::from_code(saved_errno);
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket reports its timeout this way.
      return toolkit::OsError::from_code(saved_errno == EINTR ? EINTR : EAGAIN);
    case SSL_ERROR_SSL:
      return toolkit::OsError::with_message(tls_error_text());
    default:
      return toolkit::OsError::with_message(tls_error_text());
  }
}

Result<void, toolkit::OsError> set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kSocketTimeout.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return unexpected(toolkit::OsError::last());
  }
  return {};
}

void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  char buffer[16 * 1024];
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void report_connection_refusal(HostState& state, std::string_view reason, const Peer& peer) {
  report_refusal(state.refusals, connection_now(), RefusalLayer::connection, reason, 0, kRouteNone,
                 peer);
}

}  // namespace

Result<std::size_t, toolkit::OsError> TlsStream::read(std::span<std::uint8_t> out) {
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, out.data(), out.size(), &got);
    if (result == 1) return got;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (auto error = tls_call_error(ssl_, result)) return unexpected(*error);
  }
}

Result<void, toolkit::OsError> TlsStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    int result = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (result == 1) {
      data = data.subspan(written);
      continue;
    }
    if (auto error = tls_call_error(ssl_, result)) return unexpected(*error);
  }
  return {};
}

Peer socket_peer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

std::int64_t connection_now() { return std::max<std::int64_t>(0, toolkit::unix_seconds_now()); }

bool serve_stream(HostState& state, ByteStream& stream, std::int64_t now, const Peer& peer,
                  const std::filesystem::path& spool_dir) {
  WireReader reader(stream);
  auto outcome = read_request(reader, state, now, peer, spool_dir);
  std::optional<Request> request;
  Response response;
  // A read error leaves nothing worth waiting for; a refused head may leave a body coming.
  bool unread_input = false;
  if (!outcome) {
    const WireError& error = outcome.error();
    const bool io = error.kind == WireErrorKind::wire_io;
    const std::uint16_t status = wire_error_status(error.kind);
    report_refusal(state.refusals, now, io ? RefusalLayer::connection : RefusalLayer::parse,
                   wire_error_word(error.kind), status, kRouteUnparsed, peer);
    response = json_error(
        status, io ? fmt::format("could not read the request: {}", error.message) : error.message);
    unread_input = !io;
  } else if (auto* ready = std::get_if<Response>(&*outcome)) {
    response = std::move(*ready);
    unread_input = true;
  } else {
    request.emplace(std::move(std::get<Request>(*outcome)));
    response = route_request(state, *request, now, peer);
  }

  auto streamed = write_response(stream, response);
  if (streamed && (streamed->error || streamed->copied < streamed->announced)) {
    report_refusal(state.refusals, now, RefusalLayer::route,
                   streamed->error ? "body_failed" : "body_short", response.status, kRouteStreamed,
                   peer);
  }
  return unread_input;
}

void handle_connection(HostState& state, SSL_CTX* tls, toolkit::UniqueFd socket) {
  const Peer peer = socket_peer(socket.get());
  ERR_clear_error();
  SslHandle ssl(SSL_new(tls));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    print_console_error(fmt::format("could not start a TLS session: {}", tls_error_text()));
    report_connection_refusal(state, "tls_session_unavailable", peer);
    return;
  }
  SSL_set_accept_state(ssl.get());
  // A client that closes without the TLS close alert has still sent what it sent; the
  // body's length decides whether that was a whole request.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Without read-ahead every TLS record costs two receive calls (its header, then the rest);
  // with it, one call takes in whatever has arrived, up to a few records.
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_default_read_buffer_len(ssl.get(), kTlsReadBufferBytes);
  const std::int64_t now = connection_now();

  TlsStream stream(ssl.get());
  const bool unread_input = serve_stream(state, stream, now, peer);

  // Sends the close alert; every response byte has already been written.
  ERR_clear_error();
  SSL_shutdown(ssl.get());
  ssl.reset();
  ERR_clear_error();
  if (unread_input) linger_close(socket.get());
}

void accept_loop(int listen_fd, SSL_CTX* tls, HostState& state) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      auto error = toolkit::OsError::last();
      print_console_error(fmt::format("refused a connection: {}", error.display()));
      report_connection_refusal(state, "accept_failed", std::nullopt);
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    toolkit::UniqueFd socket(fd);
    const Peer peer = peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
    if (auto set = set_timeout(fd, SO_RCVTIMEO); !set) {
      print_console_error(fmt::format("could not set a read timeout: {}", set.error().display()));
      report_connection_refusal(state, "read_timeout_unset", peer);
      continue;
    }
    if (auto set = set_timeout(fd, SO_SNDTIMEO); !set) {
      print_console_error(fmt::format("could not set a write timeout: {}", set.error().display()));
      report_connection_refusal(state, "write_timeout_unset", peer);
      continue;
    }
    // Each answer leaves in as few segments as it takes, without waiting for the client's ACK.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    handle_connection(state, tls, std::move(socket));
    flush_refusals(state.refusals, connection_now());
  }
}

}  // namespace orrelwick::host
