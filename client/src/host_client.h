// A client of one paired host: its address, port and certificate pin, and the secret every
// request is signed with. Each call opens a fresh pinned TLS connection, sends one signed
// request and reads the response (the host closes every connection after one answer).
// Usable from one thread at a time; independent HostClients may run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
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

class HostClient {
 public:
  HostClient(HostEndpoint endpoint, std::vector<std::uint8_t> secret, ConnectOptions options = {})
      : endpoint_(std::move(endpoint)), signer_(std::move(secret)), options_(options) {}

  // Sent as x-orrelwick-run with every request while set.
  void set_run_id(std::optional<std::string> run) { run_ = std::move(run); }

  Result<HttpResponse, ClientError> get(std::string_view path, const BodySink* sink = nullptr);
  Result<HttpResponse, ClientError> post(std::string_view path, std::string body);
  // Streams the file as the body, declaring its SHA-256 (read once before sending).
  Result<HttpResponse, ClientError> post_file(std::string_view path,
                                              const std::filesystem::path& file);
  // Signs and sends any request; an Authorization header already in it is replaced.
  Result<HttpResponse, ClientError> send(HttpRequest request, const BodySink* sink = nullptr);

  Result<PinnedConnection, ClientError> connect() const;
  const HostEndpoint& endpoint() const { return endpoint_; }
  const RequestSigner& signer() const { return signer_; }

 private:
  HostEndpoint endpoint_;
  RequestSigner signer_;
  ConnectOptions options_;
  std::optional<std::string> run_;
};

// The SHA-256 of a file's contents, read in 64 KiB pieces.
Result<BodyDigest, ClientError> file_digest(const std::filesystem::path& file);

}  // namespace orrelwick::client
