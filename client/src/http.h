// A small HTTP/1.1 client over a ByteChannel: one request (head, then a body from memory
// or streamed from a file in 64 KiB pieces) and one response (status, headers, and a body
// read to memory or streamed to a sink). A request asks for the connection to be closed
// afterwards, or kept open for the next request; the response says whether it may be.
// Failures are ClientError values: io for the channel, file for a local file, protocol
// for a response that is not HTTP/1.x or ends before its Content-Length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/src/pinned_tls.h"
#include "toolkit/src/result.h"

namespace orrelwick::client {

struct HttpHeader {
  std::string name;
  std::string value;
};

// A body sent from a file, read while it is sent.
struct FileBody {
  std::filesystem::path path;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  // Sent after Host and before Content-Length and Connection.
  std::vector<HttpHeader> headers;
  std::variant<std::string, FileBody> body;
  // Replaces the announced length (a test of a body cut short); by default it is the
  // body's size. No Content-Length is sent for a GET with an empty body.
  std::optional<std::uint64_t> content_length;
  // Sends "Connection: keep-alive" instead of "Connection: close".
  bool keep_alive = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // names as received
  std::string body;                 // empty when the body went to a sink
  std::uint64_t body_bytes = 0;     // bytes of the body received
  // The host answered "Connection: keep-alive" with a Content-Length, and nothing arrived
  // past the body: the connection may carry the next request.
  bool reusable = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body piece by piece; an error text stops the reading.
using BodySink = std::function<Result<void, std::string>(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
inline constexpr std::size_t kBodyPiece = 64 * 1024;

Result<void, ClientError> write_request(ByteChannel& channel, const HttpRequest& request);
// Without a Content-Length the body runs to the end of the stream.
Result<HttpResponse, ClientError> read_response(ByteChannel& channel,
                                                const BodySink* sink = nullptr);
Result<HttpResponse, ClientError> exchange(ByteChannel& channel, const HttpRequest& request,
                                           const BodySink* sink = nullptr);

}  // namespace orrelwick::client
