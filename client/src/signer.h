// The client side of request signatures: builds the Authorization header value of scheme
// Orrelwick1-HMAC-SHA256 for one request, keyed with the host secret a client received
// when it was paired. The signed text is the scheme, the method, the path, ts, the nonce
// and the body's SHA-256 in lower-case hex, one per line. A RequestSigner is immutable
// and may be shared between threads; only the fresh nonce can fail (the random source).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::client {

inline constexpr std::string_view kSignatureScheme = "Orrelwick1-HMAC-SHA256";

using BodyDigest = std::array<std::uint8_t, 32>;

BodyDigest body_digest(std::span<const std::uint8_t> body);
BodyDigest body_digest(std::string_view body);

// 32 lower-case hexadecimal digits from the system's random source.
Result<std::string, toolkit::OsError> random_nonce();

// Whether the header names the body digest. The host requires it for object uploads (it
// checks the signature before it reads the body); elsewhere it is checked when present.
enum class DeclareBody { yes, no };

// "Orrelwick1-HMAC-SHA256 ts=<ts>, nonce=<nonce>, body=<64 hex>, sig=<64 hex>" (without
// the body parameter for DeclareBody::no).
std::string authorization_value(std::span<const std::uint8_t> secret, std::string_view method,
                                std::string_view path, std::int64_t ts, std::string_view nonce,
                                const BodyDigest& digest, DeclareBody declare = DeclareBody::yes);

class RequestSigner {
 public:
  explicit RequestSigner(toolkit::SecretBytes secret) : secret_(std::move(secret)) {}

  // Signed now (the system clock) with a fresh nonce.
  Result<std::string, toolkit::OsError> sign(std::string_view method, std::string_view path,
                                             const BodyDigest& digest,
                                             DeclareBody declare = DeclareBody::yes) const;
  Result<std::string, toolkit::OsError> sign(std::string_view method, std::string_view path,
                                             std::string_view body,
                                             DeclareBody declare = DeclareBody::yes) const;
  // With a given time and nonce (tests, replays on purpose).
  std::string sign_at(std::string_view method, std::string_view path, std::int64_t ts,
                      std::string_view nonce, const BodyDigest& digest,
                      DeclareBody declare = DeclareBody::yes) const;

  std::span<const std::uint8_t> secret() const { return secret_; }

 private:
  toolkit::SecretBytes secret_;
};

}  // namespace orrelwick::client
