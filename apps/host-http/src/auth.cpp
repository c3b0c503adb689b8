#include "apps/host-http/src/auth.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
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

bool signature_matches(const SignedRequestHeader& header, std::string_view method,
                       std::string_view path, const Sha256Digest& digest, const SigningKeys& keys,
                       std::string* signer) {
  const auto found =
      keys.signer_of(canonical_string(method, path, header.ts, header.nonce, digest), header.sig);
  if (found && signer != nullptr) signer->assign(*found);
  return found.has_value();
}

// The checks of verify_request and precheck_streamed_put, over one key or a set of keys.
template <typename Keys, typename... Signer>
AuthOutcome verify_with(std::optional<std::string_view> authorization, std::string_view method,
                        std::string_view path, const Sha256Digest& body_digest, const Keys& keys,
                        std::int64_t now, NonceCache& nonces, Signer... signer) {
  auto header = parse_authorization(authorization);
  if (!header) return header.error();
  if (header->body_digest && *header->body_digest != body_digest) {
    return AuthOutcome::auth_digest_mismatch;
  }
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  if (!signature_matches(*header, method, path, body_digest, keys, signer...)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (!nonces.record(header->nonce, header->ts, now)) return AuthOutcome::auth_replay;
  return AuthOutcome::ok;
}

template <typename Keys, typename... Signer>
AuthOutcome precheck_with(std::optional<std::string_view> authorization, std::string_view method,
                          std::string_view path, const Keys& keys, std::int64_t now,
                          const NonceCache& nonces, Signer... signer) {
  auto header = parse_authorization(authorization);
  if (!header) return header.error();
  if (!header->body_digest) return AuthOutcome::auth_undeclared_digest;
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  if (!signature_matches(*header, method, path, *header->body_digest, keys, signer...)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (nonces.holds_live(header->nonce, now)) return AuthOutcome::auth_replay;
  return AuthOutcome::ok;
}

// The early check of a request with a body that need not declare its digest.
template <typename Keys, typename... Signer>
AuthOutcome precheck_body_with(std::optional<std::string_view> authorization,
                               std::string_view method, std::string_view path, const Keys& keys,
                               std::int64_t now, const NonceCache& nonces, Signer... signer) {
  auto header = parse_authorization(authorization);
  if (!header) return header.error();
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  if (header->body_digest &&
      !signature_matches(*header, method, path, *header->body_digest, keys, signer...)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (nonces.holds_live(header->nonce, now)) return AuthOutcome::auth_replay;
  return AuthOutcome::ok;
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

NonceCache::Entry::Entry(std::string_view nonce, std::int64_t entry_ts, std::size_t entry_hash)
    : ts(entry_ts), hash(entry_hash), size(static_cast<std::uint32_t>(nonce.size())) {
  char* out = inline_text.data();
  if (nonce.size() > kInlineNonce) {
    long_text = std::make_unique<char[]>(nonce.size());
    out = long_text.get();
  }
  std::copy(nonce.begin(), nonce.end(), out);
}

NonceCache::NonceCache(std::size_t capacity) : capacity_(capacity) {
  entries_.reserve(capacity_);
  std::size_t slots = 8;
  while (slots < 2 * capacity_) slots *= 2;
  index_.assign(slots, kEmptySlot);
}

std::uint32_t NonceCache::find(std::string_view nonce, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t position = index_[at];
    if (position == kEmptySlot) return kEmptySlot;
    const Entry& entry = entries_[position];
    if (entry.hash == hash && entry.text() == nonce) return position;
  }
}

void NonceCache::index_entry(std::uint32_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = entries_[position].hash & mask;
  while (index_[at] != kEmptySlot) at = (at + 1) & mask;
  index_[at] = position;
}

void NonceCache::prune(std::int64_t now) {
  if (entries_.empty() ||
      (within_signature_window(min_ts_, now) && within_signature_window(max_ts_, now))) {
    return;
  }
  // Something has left the window: keep what is still in it and index it afresh. With a
  // clock that only moves forward this happens at most once per second.
  std::erase_if(entries_,
                [now](const Entry& entry) { return !within_signature_window(entry.ts, now); });
  std::fill(index_.begin(), index_.end(), kEmptySlot);
  for (std::uint32_t position = 0; position < entries_.size(); ++position) {
    index_entry(position);
  }
  if (entries_.empty()) return;
  const auto [low, high] = std::minmax_element(
      entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.ts < b.ts; });
  min_ts_ = low->ts;
  max_ts_ = high->ts;
}

bool NonceCache::record(std::string_view nonce, std::int64_t ts, std::int64_t now) {
  prune(now);
  const std::size_t hash = std::hash<std::string_view>{}(nonce);
  if (entries_.size() >= capacity_ || find(nonce, hash) != kEmptySlot) return false;
  if (entries_.empty()) {
    min_ts_ = ts;
    max_ts_ = ts;
  } else {
    min_ts_ = std::min(min_ts_, ts);
    max_ts_ = std::max(max_ts_, ts);
  }
  entries_.emplace_back(nonce, ts, hash);
  index_entry(static_cast<std::uint32_t>(entries_.size() - 1));
  return true;
}

bool NonceCache::holds_live(std::string_view nonce, std::int64_t now) const {
  const std::uint32_t position = find(nonce, std::hash<std::string_view>{}(nonce));
  return position != kEmptySlot && within_signature_window(entries_[position].ts, now);
}

SigningKeys::SigningKeys(std::span<const std::uint8_t> primary,
                         std::span<const ClientKey> clients) {
  keys_.reserve(1 + clients.size());
  keys_.push_back(Prepared{std::string(kPrimarySigner), toolkit::HmacSha256Key(primary)});
  for (const ClientKey& client : clients) {
    keys_.push_back(Prepared{client.id8, toolkit::HmacSha256Key(client.secret)});
  }
}

std::optional<std::string_view> SigningKeys::signer_of(std::string_view canonical,
                                                       std::span<const std::uint8_t> sig) const {
  for (const Prepared& prepared : keys_) {
    if (toolkit::constant_time_equal(prepared.key.mac(canonical), sig)) return prepared.signer;
  }
  return std::nullopt;
}

AuthOutcome verify_request(std::optional<std::string_view> authorization, std::string_view method,
                           std::string_view path, const Sha256Digest& body_digest,
                           std::span<const std::uint8_t> key, std::int64_t now,
                           NonceCache& nonces) {
  return verify_with(authorization, method, path, body_digest, key, now, nonces);
}

AuthOutcome verify_request(std::optional<std::string_view> authorization, std::string_view method,
                           std::string_view path, const Sha256Digest& body_digest,
                           const SigningKeys& keys, std::int64_t now, NonceCache& nonces,
                           std::string* signer) {
  return verify_with(authorization, method, path, body_digest, keys, now, nonces, signer);
}

AuthOutcome precheck_streamed_put(std::optional<std::string_view> authorization,
                                  std::string_view method, std::string_view path,
                                  std::span<const std::uint8_t> key, std::int64_t now,
                                  const NonceCache& nonces) {
  return precheck_with(authorization, method, path, key, now, nonces);
}

AuthOutcome precheck_streamed_put(std::optional<std::string_view> authorization,
                                  std::string_view method, std::string_view path,
                                  const SigningKeys& keys, std::int64_t now,
                                  const NonceCache& nonces) {
  return precheck_with(authorization, method, path, keys, now, nonces, nullptr);
}

AuthOutcome precheck_body(std::optional<std::string_view> authorization, std::string_view method,
                          std::string_view path, std::span<const std::uint8_t> key,
                          std::int64_t now, const NonceCache& nonces) {
  return precheck_body_with(authorization, method, path, key, now, nonces);
}

AuthOutcome precheck_body(std::optional<std::string_view> authorization, std::string_view method,
                          std::string_view path, const SigningKeys& keys, std::int64_t now,
                          const NonceCache& nonces) {
  return precheck_body_with(authorization, method, path, keys, now, nonces, nullptr);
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
                                std::span<const std::uint8_t> key, std::int64_t now, bool upload) {
  std::lock_guard hold(lock_);
  if (!upload) return precheck_body(authorization, method, path, key, now, nonces_);
  return precheck_streamed_put(authorization, method, path, key, now, nonces_);
}

AuthOutcome AuthGuard::verify(std::optional<std::string_view> authorization,
                              std::string_view method, std::string_view path,
                              const Sha256Digest& body_digest, const SigningKeys& keys,
                              std::int64_t now, std::string* signer) {
  std::lock_guard hold(lock_);
  return verify_request(authorization, method, path, body_digest, keys, now, nonces_, signer);
}

AuthOutcome AuthGuard::precheck(std::optional<std::string_view> authorization,
                                std::string_view method, std::string_view path,
                                const SigningKeys& keys, std::int64_t now, bool upload) {
  std::lock_guard hold(lock_);
  if (!upload) return precheck_body(authorization, method, path, keys, now, nonces_);
  return precheck_streamed_put(authorization, method, path, keys, now, nonces_);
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
