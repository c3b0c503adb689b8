// The Authorization header parser and the two verifications. The first byte picks the
// method, the path and how far the connection's clock stands from the signed time (the
// extremes included); the rest is the header value. When the header parses, the target
// signs the same parameters correctly and checks the verifier's promises: a good
// signature passes once and is a replay the second time, the early check of an upload
// changes nothing, and a long-lived small cache keeps its bound.
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "apps/host-http/src/auth.h"
#include "fuzz/fuzz_check.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;
using host::AuthOutcome;

const std::vector<std::uint8_t> kKey(32, 0x33);

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t clock_for(std::uint8_t selector, std::int64_t ts) {
  switch (selector % 8) {
    case 0:
      return ts;
    case 1:
      return kMin;
    case 2:
      return kMax;
    case 3:
      return 0;
    case 4:
      return ts > kMin + 300 ? ts - 300 : kMin;
    case 5:
      return ts < kMax - 301 ? ts + 301 : kMax;
    case 6:
      return 1'700'000'000;
    default:
      return ts == kMin ? 0 : -ts;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view value = orrelwick::fuzz::as_text(data + 1, size - 1);
  const bool upload = (selector & 0x40) != 0;
  const std::string_view method = (selector & 0x80) ? "GET" : "POST";
  const std::string_view path = upload ? "/backup/object/put/a/b" : "/health";
  const auto empty_digest = toolkit::sha256(std::string_view());

  auto parsed = host::parse_authorization(value);
  const std::int64_t now = clock_for(selector, parsed ? parsed->ts : 0);

  host::NonceCache fresh;
  const AuthOutcome first =
      host::verify_request(value, method, path, empty_digest, kKey, now, fresh);
  (void)host::precheck_streamed_put(value, method, path, kKey, now, fresh);
  FUZZ_CHECK(host::auth_reason(first).size() > 0);
  if (!parsed) {
    FUZZ_CHECK(first == parsed.error());
    return 0;
  }
  FUZZ_CHECK(!parsed->nonce.empty());
  FUZZ_CHECK(!parsed->sig.empty());

  // A long-lived cache with room for few entries: pruning and the bound over many runs.
  static host::NonceCache small(16);
  (void)small.record(parsed->nonce, parsed->ts, now);
  FUZZ_CHECK(small.size() <= 16);

  // The same parameters, signed as a client would sign them.
  const auto digest = parsed->body_digest.value_or(empty_digest);
  const auto sig = toolkit::hmac_sha256(
      kKey, host::canonical_string(method, path, parsed->ts, parsed->nonce, digest));
  std::string good = fmt::format("{} ts={}, nonce={}, sig={}", host::kAuthScheme, parsed->ts,
                                 parsed->nonce, toolkit::to_hex(sig));
  if (parsed->body_digest) good += fmt::format(", body={}", toolkit::to_hex(digest));
  auto reparsed = host::parse_authorization(good);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->ts == parsed->ts && reparsed->nonce == parsed->nonce);

  const bool in_window = host::within_signature_window(parsed->ts, now);
  host::NonceCache cache;
  const AuthOutcome pre = host::precheck_streamed_put(good, method, path, kKey, now, cache);
  const AuthOutcome once = host::verify_request(good, method, path, digest, kKey, now, cache);
  const AuthOutcome twice = host::verify_request(good, method, path, digest, kKey, now, cache);
  if (in_window) {
    FUZZ_CHECK(once == AuthOutcome::ok);
    FUZZ_CHECK(twice == AuthOutcome::auth_replay);
    FUZZ_CHECK(pre ==
               (parsed->body_digest ? AuthOutcome::ok : AuthOutcome::auth_undeclared_digest));
    if (parsed->body_digest) {
      FUZZ_CHECK(host::precheck_streamed_put(good, method, path, kKey, now, cache) ==
                 AuthOutcome::auth_replay);
    }
  } else {
    FUZZ_CHECK(once == AuthOutcome::auth_clock_skew);
    FUZZ_CHECK(cache.size() == 0);
  }
  return 0;
}
