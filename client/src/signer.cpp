/*
 * Turns a request's method, path, time, nonce and body digest into a header value by running
 * HMAC-SHA256 over their newline-joined text. The sign overloads feed one another: the form that
 * takes body text hashes it, the digest form adds a random nonce and the current second, and
 * sign_at hands everything with the held secret to authorization_value. Nothing is kept between
 * calls, so equal inputs, time and nonce included, give an equal value.
 */
#include "client/src/signer.h"

#include <chrono>
#include <string>

#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::client {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BodyDigest body_digest(std::span<const std::uint8_t> body) { return toolkit::sha256(body); }

BodyDigest body_digest(std::string_view body) { return toolkit::sha256(body); }

Result<std::string, toolkit::OsError> random_nonce() {
  // Each byte becomes two hex digits, so 16 bytes give the 32 digits of the nonce.
  std::array<std::uint8_t, 16> bytes{};
  auto filled = toolkit::random_bytes(bytes);
  if (!filled) return unexpected(filled.error());
  return toolkit::to_hex(bytes);
}

std::string authorization_value(std::span<const std::uint8_t> secret, std::string_view method,
                                std::string_view path, std::int64_t ts, std::string_view nonce,
                                const BodyDigest& digest, DeclareBody declare) {
  // The digest and the time are turned into text once, so the header repeats exactly the
  // characters that were signed.
  const std::string digest_hex = toolkit::to_hex(digest);
  const std::string ts_text = std::to_string(ts);
  std::string signed_text;
  // Each of these five parts is followed by a newline; the digest appended afterwards ends the
  // text without one. A stray newline would change the signature.
  for (const std::string_view line :
       {kSignatureScheme, method, path, std::string_view(ts_text), nonce}) {
    signed_text.append(line).push_back('\n');
  }
  signed_text.append(digest_hex);
  const std::string sig = toolkit::to_hex(toolkit::hmac_sha256(secret, signed_text));

  std::string value(kSignatureScheme);
  value.append(" ts=").append(ts_text);
  value.append(", nonce=").append(nonce);
  // The digest is signed either way; declare decides only whether the header also spells it out.
  if (declare == DeclareBody::yes) value.append(", body=").append(digest_hex);
  value.append(", sig=").append(sig);
  return value;
}

Result<std::string, toolkit::OsError> RequestSigner::sign(std::string_view method,
                                                          std::string_view path,
                                                          const BodyDigest& digest,
                                                          DeclareBody declare) const {
  auto nonce = random_nonce();
  if (!nonce) return unexpected(nonce.error());
  return sign_at(method, path, unix_now(), *nonce, digest, declare);
}

Result<std::string, toolkit::OsError> RequestSigner::sign(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view body,
                                                          DeclareBody declare) const {
  return sign(method, path, body_digest(body), declare);
}

std::string RequestSigner::sign_at(std::string_view method, std::string_view path, std::int64_t ts,
                                   std::string_view nonce, const BodyDigest& digest,
                                   DeclareBody declare) const {
  return authorization_value(secret_, method, path, ts, nonce, digest, declare);
}

}  // namespace orrelwick::client
