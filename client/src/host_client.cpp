#include "client/src/host_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"

namespace orrelwick::client {

namespace {

bool is_authorization(const HttpHeader& header) {
  static constexpr std::string_view kName = "authorization";
  return std::equal(header.name.begin(), header.name.end(), kName.begin(), kName.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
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

Result<PinnedConnection, ClientError> HostClient::connect() const {
  return PinnedConnection::open(endpoint_.address, endpoint_.port, endpoint_.pin, options_);
}

Result<HttpResponse, ClientError> HostClient::get(std::string_view path, const BodySink* sink) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::string(path);
  return send(std::move(request), sink);
}

Result<HttpResponse, ClientError> HostClient::post(std::string_view path, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = std::move(body);
  return send(std::move(request));
}

Result<HttpResponse, ClientError> HostClient::post_file(std::string_view path,
                                                        const std::filesystem::path& file) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = FileBody{file};
  return send(std::move(request));
}

Result<HttpResponse, ClientError> HostClient::send(HttpRequest request, const BodySink* sink) {
  BodyDigest digest{};
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    digest = body_digest(*text);
  } else {
    auto hashed = file_digest(std::get<FileBody>(request.body).path);
    if (!hashed) return unexpected(hashed.error());
    digest = *hashed;
  }
  auto authorization = signer_.sign(request.method, request.path, digest);
  if (!authorization) {
    return unexpected(ClientError{ClientError::Kind::io,
                                  "could not draw a nonce: " + authorization.error().display()});
  }
  std::erase_if(request.headers, is_authorization);
  request.headers.push_back({"Authorization", std::move(*authorization)});
  if (run_) request.headers.push_back({"x-orrelwick-run", *run_});

  auto conn = connect();
  if (!conn) return unexpected(conn.error());
  return exchange(*conn, request, sink);
}

}  // namespace orrelwick::client
