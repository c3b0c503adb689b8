// The serve loop. One front thread owns every connection that is not being served: it
// accepts, runs the TLS handshakes and reads request heads for all of them at once on
// non-blocking sockets (epoll), and holds keep-alive connections while they wait for their
// next request. A connection whose head is complete goes to a small pool of workers, which
// check the head's signature, read or spool the body, route the request (one handler at a
// time, under the dispatch lock) and write the answer, then hand the connection back to
// the front to wait, to drain, or to be closed. Every time check of a request uses its one
// `now`: read when the TLS session was created, and for each later request on a kept-alive
// connection when the previous answer had been written. Failures are printed and reported
// as refusals; none stops the loop.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/peer.h"
#include "apps/host-http/src/wire.h"
#include "toolkit/src/byte_stream.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/openssl.h"

namespace orrelwick::host {

// A read or a write of a request being served may wait this long for the peer.
inline constexpr std::chrono::seconds kSocketTimeout{15};
// From accept, the TLS handshake and the whole first request head must arrive within this.
inline constexpr std::chrono::seconds kHeadDeadline{15};
// A body must arrive at this rate at least: its whole read is bounded by kSocketTimeout
// plus its length at this rate.
inline constexpr std::uint64_t kBodyMinBytesPerSecond = 16 * 1024;
// A kept-alive connection waits this long for the first byte of its next request; the
// whole next head must then arrive within kHeadDeadline of the previous answer.
inline constexpr std::chrono::seconds kKeepAliveIdle{5};
// A kept-alive connection carries at most this many requests; the last answer closes it.
inline constexpr std::size_t kKeepAliveRequests = 1000;
// Connections open at once; past it, the oldest not yet authenticated is dropped.
inline constexpr std::size_t kMaxConnections = 1024;
// The heap bytes of the request heads the front holds, all connections together; past it,
// the oldest connection not yet authenticated that holds any is dropped.
inline constexpr std::size_t kHeadBytesBuffered = 8 * 1024 * 1024;
// The workers that carry requests from a complete head to the written answer.
inline constexpr std::size_t kWorkerThreads = 8;

using toolkit::SslHandle;

// A server-side TLS session over a non-blocking socket as a byte stream. A read or write
// that would block waits for the socket, at most kSocketTimeout each time (a timeout
// reads as EAGAIN), and the reads of a body announced with begin_body at most as long as
// its length allows. Interrupted calls are repeated; a TLS failure carries OpenSSL's text.
// A peer that closes without the TLS close alert ends the stream.
class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(SSL* ssl);

  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override;
  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override;
  using ByteStream::write_all;
  void begin_body(std::uint64_t length) override;

 private:
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  Result<void, toolkit::OsError> wait(short events);

  SSL* ssl_;
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> body_deadline_;
  std::uint64_t body_length_ = 0;
};

// The remote address of a connected socket; unknown when it cannot be read.
Peer socket_peer(int fd);

// The current Unix time in whole seconds; 0 for a clock before 1970.
std::int64_t connection_now();

// What became of one request and its answer.
struct Exchange {
  bool unread_input = false;   // answered before the whole request was read
  bool keep_alive = false;     // answered `Connection: keep-alive`; the next request may follow
  bool authenticated = false;  // the request passed its signature check
};

// Reads one request, answers it and writes the answer: read_head, the early check (a
// refusal is answered at once), `100 Continue` when the head asks for it, the body, then
// route_request. Streamed bodies that fail or end short are reported. The connection is
// kept alive only when `keep_alive_allowed`, the client asked, the request was read whole
// and authenticated, and its answer was written whole. The request (and its spool file)
// is gone on return.
Exchange serve_exchange(HostState& state, WireReader& reader, ByteSink& sink, std::int64_t now,
                        const Peer& peer, const std::filesystem::path& spool_dir = {},
                        bool keep_alive_allowed = false);

// One exchange over a stream, never kept alive; true when the answer was given before the
// whole request was read (a refused head), so the client may still be sending.
bool serve_stream(HostState& state, ByteStream& stream, std::int64_t now, const Peer& peer,
                  const std::filesystem::path& spool_dir = {});

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later, so
// that only the accept loop takes them.
void block_stop_signals();

// Accepts and serves connections until SIGINT or SIGTERM arrives (both are blocked for
// the process and taken by the loop); then stops accepting, lets the requests being
// served finish, closes every connection and returns.
void accept_loop(int listen_fd, SSL_CTX* tls, HostState& state);

}  // namespace orrelwick::host
