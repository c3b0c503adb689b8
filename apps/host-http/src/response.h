// The answer to one request, as every handler builds it and the wire layer writes it: a
// status, a content type and a body that is either in memory or streamed (a copy operation
// run while the response is written, with the length it announces). JSON bodies are
// compact, members in the order given; json_error and json_error_with_code are the error
// bodies every refusal and failure carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "toolkit/src/byte_stream.h"
#include "toolkit/src/json.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

// The toolkit's byte streams, under the names the serving code uses.
using toolkit::ByteSink;
using toolkit::ByteSource;
using toolkit::ByteStream;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kOctetStreamContentType = "application/octet-stream";

// A body copied into the connection while the response is written. `copy` writes exactly
// `length` bytes into the sink and returns how many it wrote, or the failure's text. A
// chunked body has no length known in advance: it travels in chunks, and one that fails
// midway is left without its last chunk, so the client sees it cut short.
struct StreamedBody {
  std::uint64_t length = 0;
  std::function<Result<std::uint64_t, std::string>(ByteSink&)> copy;
  bool chunked = false;
};

using ResponseBody = std::variant<std::string, StreamedBody>;

struct Response {
  std::uint16_t status = 200;
  std::string content_type = std::string(kJsonContentType);
  ResponseBody body;
  // Further header lines (name, value), written after Content-Type.
  std::vector<std::pair<std::string, std::string>> headers;
  // Run once the dispatch lock is released and before the answer is written: a put waits
  // here for the shared directory flush that makes it durable, and its answer becomes a
  // failure if that flush fails. Empty for most answers.
  std::function<void(Response&)> after_dispatch = nullptr;
};

// JSON objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

// Compact JSON text, or the serialiser's message (text values must be UTF-8).
inline Result<std::string, std::string> to_compact_json(const Json& value) {
  return toolkit::dump_json(value);
}

// 200 with a JSON body already serialised.
Response json_response(std::string body, std::uint16_t status = 200);

// {"error": message}
Response json_error(std::uint16_t status, std::string_view message);
// {"error": message, "code": code}
Response json_error_with_code(std::uint16_t status, std::string_view message,
                              std::string_view code);

// The body of an in-memory response (empty for a streamed one); handy for tests and logs.
std::string_view body_text(const Response& response);

}  // namespace orrelwick::host
