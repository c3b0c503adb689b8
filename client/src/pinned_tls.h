// A TLS client connection to one host, pinned by the SHA-256 fingerprint of the host's
// certificate: the certificate is self-signed and names no host, so its fingerprint is
// the only thing checked, during the handshake, and a mismatch ends the handshake before
// any request byte is sent. TLS 1.2 or 1.3, no SNI. One connection is used by one thread;
// connections share one client TLS context (created on first use, when the process also
// starts ignoring SIGPIPE so that a write to a closed socket is an error, not a signal).
// Every failure is a ClientError with a kind and a message that says what happened.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/fs.h"
#include "toolkit/src/openssl.h"
#include "toolkit/src/result.h"

namespace orrelwick::client {

using Fingerprint = std::array<std::uint8_t, 32>;

namespace detail {
struct PinCheck;
}

// SHA-256 of the certificate's DER bytes.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> cert_der);
// 16 groups of four lower-case hex digits joined by "-" (79 characters).
std::string fingerprint_text(const Fingerprint& fingerprint);
// The 79-character grouped form or 64 plain hex digits, either case.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

struct ClientError {
  enum class Kind {
    connect,       // resolving or connecting the TCP socket
    tls,           // the TLS context or handshake
    pin_mismatch,  // the host's certificate is not the pinned one
    io,            // reading or writing an established connection (timeouts included)
    protocol,      // the response is not HTTP/1.x as expected
    file,          // a local file to send or to receive into
  };
  Kind kind = Kind::io;
  std::string message;
  // The host did not answer within the timeout: worth trying again later.
  bool timed_out = false;

  const std::string& display() const { return message; }
};

// TLS 1.3 sessions a host handed out (its tickets), kept in memory only, so that a later
// connection to the same pinned host can resume instead of running a full handshake. Only
// a session whose peer certificate is the pinned one is kept, and a resumed connection's
// certificate is checked against the pin again. Shared by the connections of one host, from
// any thread. A ticket is used once; the newest few are kept.
class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  void put(toolkit::SslSessionHandle session);
  // A session to resume, or null.
  toolkit::SslSessionHandle take();
  std::size_t size() const;

 private:
  static constexpr std::size_t kKept = 16;
  mutable std::mutex mutex_;
  std::vector<toolkit::SslSessionHandle> sessions_;
};

struct ConnectOptions {
  // Connect, send and receive timeout of the socket.
  std::chrono::milliseconds timeout{15'000};
  // Where sessions are resumed from and kept; none: every connection runs a full handshake.
  std::shared_ptr<SessionCache> sessions;
};

// What the HTTP helper reads from and writes to.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  virtual Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Up to out.size() bytes; 0 at the end of the stream.
  virtual Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) = 0;
  // The Host header's value ("127.0.0.1:7345").
  virtual std::string authority() const = 0;
};

class PinnedConnection final : public ByteChannel {
 public:
  // Connects to a numeric address or a name (the first address that accepts), then runs
  // the handshake and checks the pin.
  static Result<PinnedConnection, ClientError> open(std::string_view address, std::uint16_t port,
                                                    const Fingerprint& pin,
                                                    ConnectOptions options = {});
  // Connects without a pin, accepting whatever certificate the host presents and recording
  // its fingerprint (peer_fingerprint). Only for the pairing exchange, whose transcript binds
  // that fingerprint, so that a substituted certificate cannot complete it.
  static Result<PinnedConnection, ClientError> open_unpinned(std::string_view address,
                                                             std::uint16_t port,
                                                             ConnectOptions options = {});

  PinnedConnection(PinnedConnection&&) noexcept;
  PinnedConnection& operator=(PinnedConnection&&) noexcept;
  ~PinnedConnection() override;

  Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) override;
  Result<void, ClientError> write_all(std::string_view bytes);
  Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) override;
  std::string authority() const override { return authority_; }

  // Sends the TLS close alert; reading may go on (the host's answer to a cut-short request).
  Result<void, ClientError> close_write();

  // Whether an idle connection still looks usable for another request: nothing is waiting
  // to be read (a host that ends an idle connection sends its close alert and closes).
  bool idle_and_open() const;

  const Fingerprint& peer_fingerprint() const { return peer_fingerprint_; }
  // Whether the handshake resumed an earlier session.
  bool resumed() const;
  // "TLSv1.3" or "TLSv1.2".
  std::string protocol_version() const;

 private:
  PinnedConnection() = default;
  // open() with a pin, open_unpinned() with none.
  static Result<PinnedConnection, ClientError> open_checked(std::string_view address,
                                                            std::uint16_t port,
                                                            const Fingerprint* pin,
                                                            ConnectOptions options);
  ClientError io_error(std::string_view action, int ssl_result) const;

  // Torn down in reverse order: the TLS session before the socket it uses.
  toolkit::UniqueFd socket_;
  toolkit::SslHandle ssl_;
  std::string authority_;
  std::chrono::milliseconds timeout_{};
  Fingerprint peer_fingerprint_{};
  // Where the verify callback finds the pin and leaves what it saw (heap-held, so that a
  // move keeps the address the TLS session holds).
  std::unique_ptr<detail::PinCheck> check_;
};

}  // namespace orrelwick::client
