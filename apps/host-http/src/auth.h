// Request signatures: the Authorization header of scheme Orrelwick1-HMAC-SHA256, the
// canonical text it signs, the HMAC-SHA256 check with the host secret, the clock window
// and the single-use nonces. verify_request and precheck_streamed_put are free functions
// over a header, a body digest, a key, the connection's `now` and a NonceCache, so they
// can be tested without a socket. AuthGuard holds the cache under the auth lock, which is
// held for one verification and nothing else. A failed check is an AuthOutcome code; the
// client only ever sees kAuthRefusalMessage, the code goes to standard error and the trail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/host-http/src/refusals.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

inline constexpr std::string_view kAuthScheme = "Orrelwick1-HMAC-SHA256";
inline constexpr std::int64_t kSignatureWindowSeconds = 300;
// More nonces than the host can serve signed requests in 600 s at its fastest: measured
// at about 5,600 a second (kept-alive /health from 8 and 16 clients), this holds 600 s at
// 10,485 a second. It is 3/4 of 8 Mi table slots, so a full cache never doubles the table.
inline constexpr std::size_t kNonceCacheCapacity = 6'291'456;
// The answer when the nonce cache is full: a fresh request is not a replay.
inline constexpr std::string_view kAuthBusyMessage = "the host is busy; retry shortly";
inline constexpr std::string_view kAuthRefusalMessage =
    "this host requires a signed request: Authorization: Orrelwick1-HMAC-SHA256 "
    "ts=<unix seconds>, nonce=<32 hex>, body=<64 hex sha256 of the body>, sig=<64 hex>, "
    "signed within 300 seconds";

enum class AuthOutcome {
  ok,
  auth_missing,            // no Authorization header
  auth_wrong_scheme,       // does not begin with the scheme
  auth_malformed,          // the parameter list breaks the grammar
  auth_clock_skew,         // ts more than 300 s away from now
  auth_replay,             // nonce used within 300 s
  auth_bad_signature,      // the signature does not match
  auth_undeclared_digest,  // an object upload without a body parameter
  auth_digest_mismatch,    // the declared body digest differs from the body received
  auth_busy,               // the nonce cache is full: answered 503, not as a replay
};

// The reason word ("auth_replay"; "ok" for ok).
std::string_view auth_reason(AuthOutcome outcome);
// A one-line description for operators ("the nonce was already used").
std::string_view auth_message(AuthOutcome outcome);

// SHA-256 of a body: toolkit::sha256 of the in-memory bytes, or the spooled digest.
using Sha256Digest = toolkit::Sha256Digest;

struct SignedRequestHeader {
  std::int64_t ts = 0;
  std::string nonce;
  std::vector<std::uint8_t> sig;
  std::optional<Sha256Digest> body_digest;
};

inline constexpr std::string_view kPrimarySigner = "primary";

// The keys a request may be signed with: the host secret (the signer "primary"), then each
// paired client's secret (the signer is the client's id8). A set never changes once built;
// the host builds a new one when a client pairs or is revoked or the secret is rotated, so
// a verification in flight keeps the set it started with.
class SigningKeys {
 public:
  struct ClientKey {
    std::string id8;
    std::span<const std::uint8_t> secret;
  };
  SigningKeys(std::span<const std::uint8_t> primary, std::span<const ClientKey> clients = {});

  // The first signer whose HMAC over `canonical` equals `sig`, trying the host secret first;
  // each comparison takes the same time whatever the bytes. Nothing when none matches.
  std::optional<std::string_view> signer_of(std::string_view canonical,
                                            std::span<const std::uint8_t> sig) const;
  std::size_t client_count() const { return keys_.size() - 1; }

 private:
  struct Prepared {
    std::string signer;
    toolkit::HmacSha256Key key;
  };
  std::vector<Prepared> keys_;  // the primary first
};

// Parses the header value; refuses with auth_missing, auth_wrong_scheme or auth_malformed.
Result<SignedRequestHeader, AuthOutcome> parse_authorization(std::optional<std::string_view> value);

// The six lines the signature covers, joined by line feeds, the digest in lower-case hex.
std::string canonical_string(std::string_view method, std::string_view path, std::int64_t ts,
                             std::string_view nonce, const Sha256Digest& body_digest);

// |ts - now| <= 300, computed without overflow.
bool within_signature_window(std::int64_t ts, std::int64_t now);

// The nonces seen within the window, at most `capacity` of them. An entry lives while its
// ts is within 300 s of now, so one from the future may stay up to 600 s. Not thread-safe.
// A nonce is kept as a keyed 64-bit digest (SipHash, a key drawn when the cache is made,
// so no client can aim collisions) with its ts: 16 bytes in an open-addressing table that
// grows and shrinks with use (at most 3/4 full, at least 1/8 once grown), plus 8 bytes in
// the list of its ts's second, by which whole seconds are dropped at once as they age out.
// Full at kNonceCacheCapacity: a table of 8 Mi slots (128 MiB) and the lists (about
// 50 MiB), about 180 MiB in all; idle, the table shrinks back to 16 KiB.
class NonceCache {
 public:
  explicit NonceCache(std::size_t capacity = kNonceCacheCapacity);

  // Drops the entries out of the window, then adds (nonce, ts) unless the nonce is still
  // held or the cache is full; false means it was not added.
  bool record(std::string_view nonce, std::int64_t ts, std::int64_t now);
  // True when the nonce is held with a ts within the window of now. Changes nothing.
  bool holds_live(std::string_view nonce, std::int64_t now) const;
  // Drops the entries out of the window of now.
  void prune(std::int64_t now);
  // True when no further nonce can be added (the caller pruned first).
  bool full() const { return size_ >= capacity_; }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t digest = 0;  // 0: empty
    std::int64_t ts = 0;
  };

  std::uint64_t digest_of(std::string_view nonce) const;
  // The slot holding the digest, or the empty slot where it would go.
  std::size_t find(std::uint64_t digest) const;
  void erase_at(std::size_t at);
  void resize(std::size_t slots);

  std::size_t capacity_;
  std::array<std::uint8_t, 16> key_{};
  std::vector<Slot> slots_;  // linear probing; a power of two in size
  std::size_t size_ = 0;
  std::map<std::int64_t, std::vector<std::uint64_t>> by_second_;  // ts -> digests
};

// The full check of a request whose body digest is known (SHA-256 of the in-memory body,
// or the digest recorded while spooling): parse, declared digest, clock, signature, then
// the nonce is recorded. Only an ok outcome changes the cache.
AuthOutcome verify_request(std::optional<std::string_view> authorization, std::string_view method,
                           std::string_view path, const Sha256Digest& body_digest,
                           std::span<const std::uint8_t> key, std::int64_t now, NonceCache& nonces);

// The early check of an object upload, before its body is read: parse, a body digest must
// be declared, clock, signature over the declared digest, nonce not live. Changes nothing.
AuthOutcome precheck_streamed_put(std::optional<std::string_view> authorization,
                                  std::string_view method, std::string_view path,
                                  std::span<const std::uint8_t> key, std::int64_t now,
                                  const NonceCache& nonces);

// The same two checks against a set of keys; on ok, `signer` (when given) names who signed.
AuthOutcome verify_request(std::optional<std::string_view> authorization, std::string_view method,
                           std::string_view path, const Sha256Digest& body_digest,
                           const SigningKeys& keys, std::int64_t now, NonceCache& nonces,
                           std::string* signer = nullptr);
AuthOutcome precheck_streamed_put(std::optional<std::string_view> authorization,
                                  std::string_view method, std::string_view path,
                                  const SigningKeys& keys, std::int64_t now,
                                  const NonceCache& nonces);

// The early check of any other request with a body, before the body is read: parse,
// clock, the signature over the declared digest when one is declared, nonce not live.
// Changes nothing; the full check after the body decides the rest.
AuthOutcome precheck_body(std::optional<std::string_view> authorization, std::string_view method,
                          std::string_view path, std::span<const std::uint8_t> key,
                          std::int64_t now, const NonceCache& nonces);
AuthOutcome precheck_body(std::optional<std::string_view> authorization, std::string_view method,
                          std::string_view path, const SigningKeys& keys, std::int64_t now,
                          const NonceCache& nonces);

// The NonceCache under the auth lock, as HostState holds it. Each call takes the lock for
// the one verification only.
class AuthGuard {
 public:
  explicit AuthGuard(std::size_t capacity = kNonceCacheCapacity) : nonces_(capacity) {}

  AuthOutcome verify(std::optional<std::string_view> authorization, std::string_view method,
                     std::string_view path, const Sha256Digest& body_digest,
                     std::span<const std::uint8_t> key, std::int64_t now);
  // The early check of an upload (`upload`), or of another request's declared body.
  AuthOutcome precheck(std::optional<std::string_view> authorization, std::string_view method,
                       std::string_view path, std::span<const std::uint8_t> key, std::int64_t now,
                       bool upload = true);
  AuthOutcome verify(std::optional<std::string_view> authorization, std::string_view method,
                     std::string_view path, const Sha256Digest& body_digest,
                     const SigningKeys& keys, std::int64_t now, std::string* signer);
  AuthOutcome precheck(std::optional<std::string_view> authorization, std::string_view method,
                       std::string_view path, const SigningKeys& keys, std::int64_t now,
                       bool upload = true);

 private:
  std::mutex lock_;
  NonceCache nonces_;
};

// The refusal of a failed check: prints "[orrelwick-host] refused {method} {route label}:
// {code}" on standard error, reports the refusal (layer auth, status 401) to `refusals`
// and returns the 401 status with kAuthRefusalMessage, which the caller answers with
// json_error(status, message). The body never says which check failed. A full nonce
// cache (auth_busy) is answered 503 with kAuthBusyMessage instead.
struct AuthRefusal {
  std::uint16_t status = 401;
  std::string_view message = kAuthRefusalMessage;
};
AuthRefusal auth_refusal(RefusalReporter& refusals, std::string_view method,
                         std::string_view route_label, AuthOutcome outcome, std::int64_t now,
                         const Peer& peer);

}  // namespace orrelwick::host
