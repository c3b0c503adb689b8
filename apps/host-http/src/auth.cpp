#include "apps/host-http/src/auth.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "toolkit/src/hex.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

// "+5" and "-5" are numbers, "+-5", "+", "" and " 5" are not.
std::optional<std::int64_t> parse_ts(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool signature_matches(const SignedRequestHeader& header, std::string_view method,
                       std::string_view path, const Sha256Digest& digest,
                       std::span<const std::uint8_t> key) {
  const Sha256Digest expected =
      toolkit::hmac_sha256(key, canonical_string(method, path, header.ts, header.nonce, digest));
  return toolkit::constant_time_equal(expected, header.sig);
}

}  // namespace

std::string_view auth_reason(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::ok:
      return "ok";
    case AuthOutcome::auth_missing:
      return "auth_missing";
    case AuthOutcome::auth_wrong_scheme:
      return "auth_wrong_scheme";
    case AuthOutcome::auth_malformed:
      return "auth_malformed";
    case AuthOutcome::auth_clock_skew:
      return "auth_clock_skew";
    case AuthOutcome::auth_replay:
      return "auth_replay";
    case AuthOutcome::auth_bad_signature:
      return "auth_bad_signature";
    case AuthOutcome::auth_undeclared_digest:
      return "auth_undeclared_digest";
    case AuthOutcome::auth_digest_mismatch:
      return "auth_digest_mismatch";
  }
  return "auth_malformed";
}

std::string_view auth_message(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::ok:
      return "the request is authenticated";
    case AuthOutcome::auth_missing:
      return "the request carries no Authorization header";
    case AuthOutcome::auth_wrong_scheme:
      return "the Authorization header does not use the Orrelwick1-HMAC-SHA256 scheme";
    case AuthOutcome::auth_malformed:
      return "the Authorization parameters are malformed";
    case AuthOutcome::auth_clock_skew:
      return "the signature's timestamp is more than 300 seconds away from the host's clock";
    case AuthOutcome::auth_replay:
      return "the nonce was already used within 300 seconds, or the nonce cache is full";
    case AuthOutcome::auth_bad_signature:
      return "the signature does not match";
    case AuthOutcome::auth_undeclared_digest:
      return "an object upload must declare the SHA-256 digest of its body";
    case AuthOutcome::auth_digest_mismatch:
      return "the declared body digest differs from the body received";
  }
  return "the Authorization parameters are malformed";
}

Result<SignedRequestHeader, AuthOutcome> parse_authorization(
    std::optional<std::string_view> value) {
  if (!value) return unexpected(AuthOutcome::auth_missing);
  if (!value->starts_with(kAuthScheme)) return unexpected(AuthOutcome::auth_wrong_scheme);
  std::string_view rest = value->substr(kAuthScheme.size());

  std::optional<std::int64_t> ts;
  std::optional<std::string_view> nonce;
  std::optional<std::vector<std::uint8_t>> sig;
  std::optional<Sha256Digest> body;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = toolkit::trim_unicode_whitespace(rest.substr(0, comma));
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return unexpected(AuthOutcome::auth_malformed);
    const std::string_view key = toolkit::trim_unicode_whitespace(part.substr(0, equals));
    const std::string_view text = toolkit::trim_unicode_whitespace(part.substr(equals + 1));
    if (key == "ts") {
      ts = parse_ts(text);
      if (!ts) return unexpected(AuthOutcome::auth_malformed);
    } else if (key == "nonce") {
      nonce = text;
    } else if (key == "sig") {
      auto bytes = toolkit::from_hex(text);
      if (!bytes) return unexpected(AuthOutcome::auth_malformed);
      sig = std::move(*bytes);
    } else if (key == "body") {
      auto bytes = toolkit::from_hex(text);
      if (!bytes || bytes->size() != Sha256Digest{}.size()) {
        return unexpected(AuthOutcome::auth_malformed);
      }
      Sha256Digest digest{};
      std::copy(bytes->begin(), bytes->end(), digest.begin());
      body = digest;
    } else {
      return unexpected(AuthOutcome::auth_malformed);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!ts || !nonce || nonce->empty() || !sig || sig->empty()) {
    return unexpected(AuthOutcome::auth_malformed);
  }
  return SignedRequestHeader{*ts, std::string(*nonce), std::move(*sig), body};
}

std::string canonical_string(std::string_view method, std::string_view path, std::int64_t ts,
                             std::string_view nonce, const Sha256Digest& body_digest) {
  std::string out;
  out.reserve(kAuthScheme.size() + method.size() + path.size() + nonce.size() + 96);
  out.append(kAuthScheme).push_back('\n');
  out.append(method).push_back('\n');
  out.append(path).push_back('\n');
  out.append(std::to_string(ts)).push_back('\n');
  out.append(nonce).push_back('\n');
  out.append(toolkit::to_hex(body_digest));
  return out;
}

bool within_signature_window(std::int64_t ts, std::int64_t now) {
  // The difference of two 64-bit values fits in an unsigned 64-bit value once ordered.
  const std::uint64_t distance =
      ts >= now ? static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(now)
                : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(ts);
  return distance <= static_cast<std::uint64_t>(kSignatureWindowSeconds);
}

void NonceCache::prune(std::int64_t now) {
  // The live entries form one interval of ts; everything outside it sits at either end.
  auto drop = [this](std::multimap<std::int64_t, const std::string*>::iterator at) {
    const std::string* nonce = at->second;
    by_ts_.erase(at);
    by_nonce_.erase(*nonce);
  };
  while (!by_ts_.empty() && !within_signature_window(by_ts_.begin()->first, now)) {
    drop(by_ts_.begin());
  }
  while (!by_ts_.empty() && !within_signature_window(std::prev(by_ts_.end())->first, now)) {
    drop(std::prev(by_ts_.end()));
  }
}

bool NonceCache::record(std::string_view nonce, std::int64_t ts, std::int64_t now) {
  prune(now);
  const std::string key(nonce);
  if (by_nonce_.contains(key) || by_nonce_.size() >= capacity_) return false;
  const auto [entry, inserted] = by_nonce_.emplace(key, ts);
  by_ts_.emplace(ts, &entry->first);
  return inserted;
}

bool NonceCache::holds_live(std::string_view nonce, std::int64_t now) const {
  const auto entry = by_nonce_.find(std::string(nonce));
  return entry != by_nonce_.end() && within_signature_window(entry->second, now);
}

AuthOutcome verify_request(std::optional<std::string_view> authorization, std::string_view method,
                           std::string_view path, const Sha256Digest& body_digest,
                           std::span<const std::uint8_t> key, std::int64_t now,
                           NonceCache& nonces) {
  auto header = parse_authorization(authorization);
  if (!header) return header.error();
  if (header->body_digest && *header->body_digest != body_digest) {
    return AuthOutcome::auth_digest_mismatch;
  }
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  if (!signature_matches(*header, method, path, body_digest, key)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (!nonces.record(header->nonce, header->ts, now)) return AuthOutcome::auth_replay;
  return AuthOutcome::ok;
}

AuthOutcome precheck_streamed_put(std::optional<std::string_view> authorization,
                                  std::string_view method, std::string_view path,
                                  std::span<const std::uint8_t> key, std::int64_t now,
                                  const NonceCache& nonces) {
  auto header = parse_authorization(authorization);
  if (!header) return header.error();
  if (!header->body_digest) return AuthOutcome::auth_undeclared_digest;
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  if (!signature_matches(*header, method, path, *header->body_digest, key)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (nonces.holds_live(header->nonce, now)) return AuthOutcome::auth_replay;
  return AuthOutcome::ok;
}

AuthOutcome AuthGuard::verify(std::optional<std::string_view> authorization,
                              std::string_view method, std::string_view path,
                              const Sha256Digest& body_digest, std::span<const std::uint8_t> key,
                              std::int64_t now) {
  std::lock_guard hold(lock_);
  return verify_request(authorization, method, path, body_digest, key, now, nonces_);
}

AuthOutcome AuthGuard::precheck(std::optional<std::string_view> authorization,
                                std::string_view method, std::string_view path,
                                std::span<const std::uint8_t> key, std::int64_t now) {
  std::lock_guard hold(lock_);
  return precheck_streamed_put(authorization, method, path, key, now, nonces_);
}

AuthRefusal auth_refusal(RefusalReporter& refusals, std::string_view method,
                         std::string_view route_label, AuthOutcome outcome, std::int64_t now,
                         const Peer& peer) {
  const std::string_view code = auth_reason(outcome);
  std::string line = "[orrelwick-host] refused ";
  line.append(method).append(" ").append(route_label).append(": ").append(code).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  report_refusal(refusals, now, RefusalLayer::auth, code, 401, route_label, peer);
  return AuthRefusal{};
}

}  // namespace orrelwick::host
