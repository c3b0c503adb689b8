// One kept-alive connection's requests, answered one after another as the serve loop does,
// from memory. Every header line "Authorization: @" is replaced by a valid signature for the
// request line before it (a fresh nonce, the digest of an empty body, not declared), so that
// signed requests, keep-alive and `Expect: 100-continue` are reached; the first byte picks
// the piece size the stream hands out.
// Properties: every answer has a well-formed head; `Connection: keep-alive` is answered only
// when the loop goes on and `100 Continue` only to a head that asked for it; the exchanges
// end within as many as the input has lines.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/serve.h"
#include "apps/host-http/src/wire.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "test-support/src/memory_stream.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;

using fuzz::fuzz_host_state;
const std::vector<std::uint8_t>& kKey = fuzz::kFuzzKey;

// The input with each "Authorization: @" line signed for the request line before it.
std::string with_signatures(std::string_view text, std::int64_t now) {
  static unsigned counter = 0;
  std::string out;
  std::string method = "GET";
  std::string path = "/";
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed == std::string_view::npos ? text.size() : feed + 1);
    text.remove_prefix(line.size());
    if (line.starts_with("Authorization: @")) {
      const std::string nonce = fmt::format("{:032x}", ++counter);
      const auto digest = toolkit::sha256(std::string_view());
      const auto sig =
          toolkit::hmac_sha256(kKey, host::canonical_string(method, path, now, nonce, digest));
      out += fmt::format("Authorization: {} ts={}, nonce={}, sig={}\r\n", host::kAuthScheme, now,
                         nonce, toolkit::to_hex(sig));
      continue;
    }
    const std::size_t space1 = line.find(' ');
    const std::size_t space2 =
        space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if ((line.starts_with("GET ") || line.starts_with("POST ")) &&
        space2 != std::string_view::npos) {
      method = std::string(line.substr(0, space1));
      path = std::string(line.substr(space1 + 1, space2 - space1 - 1));
    }
    out += line;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  const std::int64_t now = host::connection_now();
  const std::string input = with_signatures(fuzz::as_text(data + 1, size - 1), now);
  const std::size_t bound =
      static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;

  test_support::MemoryStream stream(input, piece);
  host::WireReader reader(stream);
  std::size_t exchanges = 0;
  for (;;) {
    const std::size_t before = stream.output().size();
    const auto exchange =
        host::serve_exchange(fuzz_host_state(), reader, stream, now, std::nullopt, {}, true);
    ++exchanges;
    FUZZ_CHECK(exchanges <= bound);
    std::string_view answer = std::string_view(stream.output()).substr(before);
    if (answer.starts_with(host::kContinueAnswer))
      answer.remove_prefix(host::kContinueAnswer.size());
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
    const std::size_t head_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos);
    const std::string_view head = answer.substr(0, head_end + 4);
    FUZZ_CHECK(head.find("100 Continue") == std::string_view::npos);
    const bool kept = head.ends_with("\r\nConnection: keep-alive\r\n\r\n");
    FUZZ_CHECK(kept == exchange.keep_alive);
    FUZZ_CHECK(kept || head.ends_with("\r\nConnection: close\r\n\r\n"));
    if (!exchange.keep_alive) break;
  }
  return 0;
}
