// The serve loop: connections are accepted and served strictly one at a time on the calling
// thread, each one TLS session, one request and one response, then closed (no keep-alive).
// Every socket gets 15-second receive and send timeouts, so a silent or stalled client holds
// the loop for at most that long per blocked read or write. Every time check of a request
// uses the connection's one `now`, read when its TLS session was created. Failures are
// printed and reported as refusals; none stops the loop.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "apps/host-http/src/byte_stream.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/refusals.h"
#include "toolkit/src/fs.h"

namespace orrelwick::host {

inline constexpr std::chrono::seconds kSocketTimeout{15};

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;

// A server-side TLS session as a byte stream; the handshake runs on the first read.
// Interrupted calls are repeated; a timeout reads as EAGAIN, a TLS failure carries
// OpenSSL's text. A peer that closes without the TLS close alert ends the stream.
class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override;
  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override;
  using ByteStream::write_all;

 private:
  SSL* ssl_;
};

// The remote address of a connected socket; unknown when it cannot be read.
Peer socket_peer(int fd);

// The current Unix time in whole seconds; 0 for a clock before 1970.
std::int64_t connection_now();

// Reads one request from the stream, answers it and writes the answer; streamed bodies
// that fail or end short are reported. The request (and its spool file) is gone on return.
// True when the answer was given before the whole request was read (a refused head), so
// the client may still be sending.
bool serve_stream(HostState& state, ByteStream& stream, std::int64_t now, const Peer& peer,
                  const std::filesystem::path& spool_dir = {});

// Serves one accepted connection completely and closes it.
void handle_connection(HostState& state, SSL_CTX* tls, toolkit::UniqueFd socket);

// Accepts and serves connections forever.
[[noreturn]] void accept_loop(int listen_fd, SSL_CTX* tls, HostState& state);

}  // namespace orrelwick::host
