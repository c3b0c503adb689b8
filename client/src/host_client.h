// A client of one paired host: its address, port and certificate pin, and the secret every
// request is signed with, each request with its own fresh nonce. By default each request
// goes over a fresh pinned TLS connection that the host closes after its answer. With
// keep-alive on, requests ask the host to keep the connection open, and it carries the next
// request while the host agrees ("Connection: keep-alive"); otherwise, or once the host has
// closed an idle connection, a new one is opened. A request is sent again (signed anew, on a
// fresh connection) only when it is idempotent and a reused connection failed before any
// byte of the answer arrived: an idle connection the host closed just as it was reused.
// Usable from one thread at a time; independent HostClients (sibling()) may run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "client/src/signer.h"
#include "toolkit/src/result.h"

namespace orrelwick::client {

struct HostEndpoint {
  std::string address;  // "127.0.0.1", "::1" or a name
  std::uint16_t port = 7345;
  Fingerprint pin{};
};

// Whether a request may be sent a second time when its first attempt may have reached the
// host: reads, and writes whose repetition leaves the same state (storing the same bytes
// under a key, deleting a key).
enum class Idempotent { no, yes };

// Runs one request over a channel (by default `exchange` with the options' sink); a caller
// may wrap the channel to watch the bytes go by. Called again for a resent request.
using Exchanger =
    std::function<Result<HttpResponse, ClientError>(ByteChannel&, const HttpRequest&)>;

struct SendOptions {
  const BodySink* sink = nullptr;
  // The body's SHA-256 when the caller knows it already (else it is computed).
  std::optional<BodyDigest> digest;
  Idempotent idempotent = Idempotent::no;
  Exchanger exchanger;
};

class HostClient {
 public:
  HostClient(HostEndpoint endpoint, toolkit::SecretBytes secret, ConnectOptions options = {})
      : endpoint_(std::move(endpoint)), signer_(std::move(secret)), options_(options) {}
  HostClient(HostClient&&) noexcept = default;
  HostClient& operator=(HostClient&&) noexcept = default;

  // Another client of the same host with the same settings, and no connection of its own.
  HostClient sibling() const;

  // Sent as x-orrelwick-run with every request while set.
  void set_run_id(std::optional<std::string> run) { run_ = std::move(run); }
  // Asks for keep-alive from the next request on; off closes the idle connection.
  void set_keep_alive(bool on);

  Result<HttpResponse, ClientError> get(std::string_view path, const BodySink* sink = nullptr);
  Result<HttpResponse, ClientError> post(std::string_view path, std::string body,
                                         Idempotent idempotent = Idempotent::no);
  // Streams the file as the body, declaring its SHA-256 (read once before sending).
  Result<HttpResponse, ClientError> post_file(std::string_view path,
                                              const std::filesystem::path& file,
                                              Idempotent idempotent = Idempotent::no);
  // Signs and sends any request; an Authorization header already in it is replaced.
  Result<HttpResponse, ClientError> send(HttpRequest request, const BodySink* sink = nullptr);
  Result<HttpResponse, ClientError> send(HttpRequest request, const SendOptions& options);

  Result<PinnedConnection, ClientError> connect() const;
  const HostEndpoint& endpoint() const { return endpoint_; }
  const RequestSigner& signer() const { return signer_; }
  // TLS connections this client has opened so far.
  std::uint64_t connections_opened() const { return connections_opened_; }

 private:
  HostEndpoint endpoint_;
  RequestSigner signer_;
  ConnectOptions options_;
  std::optional<std::string> run_;
  bool keep_alive_ = false;
  std::optional<PinnedConnection> idle_;
  std::uint64_t connections_opened_ = 0;
};

// The SHA-256 of a file's contents, read in 64 KiB pieces.
Result<BodyDigest, ClientError> file_digest(const std::filesystem::path& file);

}  // namespace orrelwick::client
