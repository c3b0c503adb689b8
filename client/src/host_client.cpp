/*
 * Signs requests and carries them over pinned connections to one host, reusing an idle connection
 * where it can. get, post, post_file and the sink overload of send end in the send that takes
 * SendOptions. That one settles the body digest once, then loops: sign, take the idle connection
 * or open a new one, run the exchange through a CountingChannel, and return or try again. idle_
 * carries a connection from one call to the next.
 */
#include "client/src/host_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"

namespace orrelwick::client {

namespace {

// kName is lower case already, so one side alone is folded; the four-iterator std::equal also
// compares the lengths.
bool is_authorization(const HttpHeader& header) {
  static constexpr std::string_view kName = "authorization";
  return std::equal(header.name.begin(), header.name.end(), kName.begin(), kName.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Counts the bytes read through it: an attempt that read none got no part of an answer.
class CountingChannel final : public ByteChannel {
 public:
  // Holds a reference, so the wrapped channel must outlive this object.
  explicit CountingChannel(ByteChannel& inner) : inner_(inner) {}
  Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) override {
    return inner_.write_all(bytes);
  }
  Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) override {
    auto got = inner_.read_some(out);
    // A failed read adds nothing, so a count of zero means that no read delivered a byte.
    if (got) read_ += *got;
    return got;
  }
  std::string authority() const override { return inner_.authority(); }
  std::uint64_t bytes_read() const { return read_; }

 private:
  ByteChannel& inner_;
  std::uint64_t read_ = 0;
};

// Leaves digest and exchanger unset, so send hashes the body itself and runs exchange.
SendOptions with_idempotence(const BodySink* sink, Idempotent idempotent) {
  SendOptions options;
  options.sink = sink;
  options.idempotent = idempotent;
  return options;
}

}  // namespace

Result<BodyDigest, ClientError> file_digest(const std::filesystem::path& file) {
  auto fd = toolkit::open_fd(file, O_RDONLY);
  if (!fd) {
    return unexpected(ClientError{ClientError::Kind::file,
                                  "could not read " + file.string() + ": " + fd.error().display()});
  }
  toolkit::Sha256 hasher;
  std::vector<std::uint8_t> piece(kBodyPiece);
  while (true) {
    const ssize_t got = ::read(fd->get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(ClientError{
          ClientError::Kind::file,
          "could not read " + file.string() + ": " + toolkit::OsError::last().display()});
    }
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

// The idle connection and the count of opened connections are not carried over; the new client
// starts without either.
HostClient HostClient::sibling() const {
  HostClient other(endpoint_, toolkit::SecretBytes(signer_.secret()), options_);
  other.run_ = run_;
  other.keep_alive_ = keep_alive_;
  return other;
}

void HostClient::set_keep_alive(bool on) {
  keep_alive_ = on;
  if (!on) idle_.reset();
}

Result<PinnedConnection, ClientError> HostClient::connect() const {
  return PinnedConnection::open(endpoint_.address, endpoint_.port, endpoint_.pin, options_);
}

Result<HttpResponse, ClientError> HostClient::get(std::string_view path, const BodySink* sink) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::string(path);
  return send(std::move(request), with_idempotence(sink, Idempotent::yes));
}

Result<HttpResponse, ClientError> HostClient::post(std::string_view path, std::string body,
                                                   Idempotent idempotent) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = std::move(body);
  return send(std::move(request), with_idempotence(nullptr, idempotent));
}

// The file is read twice, by file_digest and again while sending, so it must not change until the
// call returns; otherwise the signed digest and the sent bytes differ.
Result<HttpResponse, ClientError> HostClient::post_file(std::string_view path,
                                                        const std::filesystem::path& file,
                                                        Idempotent idempotent) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = FileBody{file};
  return send(std::move(request), with_idempotence(nullptr, idempotent));
}

Result<HttpResponse, ClientError> HostClient::send(HttpRequest request, const BodySink* sink) {
  return send(std::move(request), with_idempotence(sink, Idempotent::no));
}

Result<HttpResponse, ClientError> HostClient::send(HttpRequest request,
                                                   const SendOptions& options) {
  BodyDigest digest{};
  if (options.digest) {
    digest = *options.digest;
  } else if (const auto* text = std::get_if<std::string>(&request.body)) {
    digest = body_digest(*text);
  } else {
    auto hashed = file_digest(std::get<FileBody>(request.body).path);
    if (!hashed) return unexpected(hashed.error());
    digest = *hashed;
  }
  std::erase_if(request.headers, is_authorization);
  // Added before the loop, so a resend does not repeat the header.
  if (run_) request.headers.push_back({"x-orrelwick-run", *run_});
  request.keep_alive = keep_alive_;

  while (true) {
    // Every attempt is signed anew: the host may have recorded the earlier nonce.
    auto authorization = signer_.sign(request.method, request.path, digest);
    if (!authorization) {
      return unexpected(ClientError{ClientError::Kind::io,
                                    "could not draw a nonce: " + authorization.error().display()});
    }
    // Drops the signature of the previous attempt, so a resent request carries a single
    // Authorization header.
    std::erase_if(request.headers, is_authorization);
    request.headers.push_back({"Authorization", std::move(*authorization)});

    // Taking the connection out of idle_ means that an early return or a failed exchange drops it
    // instead of leaving it for the next request.
    std::optional<PinnedConnection> conn = std::exchange(idle_, std::nullopt);
    const bool reused = conn && conn->idle_and_open();
    if (!reused) {
      conn.reset();
      auto opened = connect();
      if (!opened) return unexpected(opened.error());
      ++connections_opened_;
      conn.emplace(std::move(*opened));
    }
    CountingChannel counted(*conn);
    auto response = options.exchanger ? options.exchanger(counted, request)
                                      : exchange(counted, request, options.sink);
    if (!response) {
      // A file error comes from the local file or the sink and says nothing about a closed
      // connection, so it does not count as unanswered.
      const bool unanswered =
          counted.bytes_read() == 0 && response.error().kind != ClientError::Kind::file;
      // idle_ was emptied above, so the next round opens a fresh connection and reused is false: a
      // second failure is returned, not retried.
      if (reused && unanswered && options.idempotent == Idempotent::yes) continue;
      return unexpected(response.error());
    }
    // Otherwise conn is destroyed on return, and the next request opens a new connection.
    if (keep_alive_ && response->reusable) idle_ = std::move(conn);
    return response;
  }
}

}  // namespace orrelwick::client
