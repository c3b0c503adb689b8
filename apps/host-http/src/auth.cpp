/*
 * Decides whether a signed HTTP request is accepted: it parses the Authorization value, rebuilds
 * the text the signature covers, checks the clock distance and the HMAC, and remembers nonces so
 * that one cannot be accepted again while it is held. A precheck reads the nonce cache without
 * recording, so the full check that follows the body can still record the same nonce. The variants
 * for one key and for a key set share the same templates. AuthGuard puts a lock around the shared
 * cache, and auth_refusal turns a failed outcome into a console line, a report and an HTTP status.
 */
#include "apps/host-http/src/auth.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "toolkit/src/hex.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

// "+5" and "-5" are numbers, "+-5", "+", "" and " 5" are not.
std::optional<std::int64_t> parse_ts(std::string_view text) {
  // std::from_chars takes a minus sign but no plus sign, so one plus is removed here; without the
  // extra test "+-5" would then pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses values outside 64 bits, which set ec, and trailing text such as "5x", where parsing
  // stops before the end.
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

// The key-set counterpart of the overload above; the templates below choose between them by the
// type of `keys` and by whether a signer argument is passed along. The name is copied out, because
// the view found points into `keys`.
bool signature_matches(const SignedRequestHeader& header, std::string_view method,
                       std::string_view path, const Sha256Digest& digest, const SigningKeys& keys,
                       std::string* signer) {
  const auto found =
      keys.signer_of(canonical_string(method, path, header.ts, header.nonce, digest), header.sig);
  // Written as soon as the signature matches, before the nonce is recorded, so a caller must look
  // at the outcome before using the name.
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
  // A declared digest is optional here. When absent, the signature check below still binds the
  // body, since it covers the digest of the body received.
  if (header->body_digest && *header->body_digest != body_digest) {
    return AuthOutcome::auth_digest_mismatch;
  }
  if (!within_signature_window(header->ts, now)) return AuthOutcome::auth_clock_skew;
  // The signature must be checked before the nonce is recorded, so that a request without a valid
  // one neither uses up a nonce nor takes room in the cache.
  if (!signature_matches(*header, method, path, body_digest, keys, signer...)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (!nonces.record(header->nonce, header->ts, now)) {
    // Not added: a nonce still held is a replay; a fresh one met a full cache.
    return nonces.holds_live(header->nonce, now) ? AuthOutcome::auth_replay
                                                 : AuthOutcome::auth_busy;
  }
  return AuthOutcome::ok;
}

// Takes the declared digest on trust for the signature, as the body has not been read; verify_with
// later compares it with the real one. The nonce is not recorded, or that later check would answer
// auth_replay for the same request.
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
  // full() counts expired entries too, so the result is exact only if the cache was pruned for
  // this `now`, as AuthGuard::precheck does.
  if (nonces.full()) return AuthOutcome::auth_busy;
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
  // Without a declared digest the signed text cannot be rebuilt yet, so an ok here may mean that
  // no signature was checked at all; the full check must still follow.
  if (header->body_digest &&
      !signature_matches(*header, method, path, *header->body_digest, keys, signer...)) {
    return AuthOutcome::auth_bad_signature;
  }
  if (nonces.holds_live(header->nonce, now)) return AuthOutcome::auth_replay;
  if (nonces.full()) return AuthOutcome::auth_busy;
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
    case AuthOutcome::auth_busy:
      return "auth_busy";
  }
  // Reached only by a value outside the enumeration. Having no default case lets compilers warn
  // when a new outcome is not handled here.
  return "auth_malformed";
}

// The texts spell out 300 seconds, so they have to change together with kSignatureWindowSeconds.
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
      return "the nonce was already used within 300 seconds";
    case AuthOutcome::auth_bad_signature:
      return "the signature does not match";
    case AuthOutcome::auth_undeclared_digest:
      return "an object upload must declare the SHA-256 digest of its body";
    case AuthOutcome::auth_digest_mismatch:
      return "the declared body digest differs from the body received";
    case AuthOutcome::auth_busy:
      return "the nonce cache is full: more signed requests within 300 seconds than it holds";
  }
  return "the Authorization parameters are malformed";
}

// Splits the text after the scheme at commas and each part at its first equals sign. Parameters
// may come in any order, a repeated one replaces the earlier value, and an unknown one is refused.
// ts, nonce and sig are required, body is not.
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
    // When no comma is left, substr(0, npos) takes the whole rest. After a trailing comma the last
    // part is empty, has no equals sign and is refused.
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
      // A SHA-256 digest has 32 bytes, so the value must be 64 hex digits; the size test also
      // keeps the copy below within the array.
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
  // The nonce was a view into the header value until here; copying it lets the result outlive that
  // text.
  return SignedRequestHeader{*ts, std::string(*nonce), std::move(*sig), body};
}

std::string canonical_string(std::string_view method, std::string_view path, std::int64_t ts,
                             std::string_view nonce, const Sha256Digest& body_digest) {
  std::string out;
  // The fixed allowance covers 64 hex digits, 5 line feeds and at most 20 characters of timestamp,
  // 89 in all, so the appends need no second allocation.
  out.reserve(kAuthScheme.size() + method.size() + path.size() + nonce.size() + 96);
  out.append(kAuthScheme).push_back('\n');
  out.append(method).push_back('\n');
  out.append(path).push_back('\n');
  // The timestamp is written from its parsed number, so a header with ts=+5 must have been signed
  // over "5".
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
  // The bound is inclusive: with now = 1300 a ts of 1000 is accepted and 999 is not.
  return distance <= static_cast<std::uint64_t>(kSignatureWindowSeconds);
}

namespace {
// Must be a power of two: find masks with the table size minus one, and the table changes only by
// doubling and halving from this size.
constexpr std::size_t kMinSlots = 1024;
}  // namespace

NonceCache::NonceCache(std::size_t capacity) : capacity_(capacity) {
  // sodium_init returns a negative value only on failure; 1 means that the library was already
  // initialised.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
  slots_.assign(kMinSlots, Slot{});
}

std::uint64_t NonceCache::digest_of(std::string_view nonce) const {
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
  static_assert(crypto_shorthash_KEYBYTES == 16);
  std::uint64_t digest = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&digest),
                   reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), key_.data());
  // A nonce hashing to 0 shares digest 1, so it would at worst collide with a nonce that hashes to
  // 1 and be refused as held.
  return digest == 0 ? 1 : digest;  // 0 marks an empty slot
}

// Linear probing: in 1024 slots digest 1500 starts at 1500 & 1023 = 476 and moves on past slots
// held by other digests, wrapping at the end. The loop ends because record keeps at least a
// quarter of the slots empty.
std::size_t NonceCache::find(std::uint64_t digest) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = static_cast<std::size_t>(digest) & mask;
  while (slots_[at].digest != 0 && slots_[at].digest != digest) at = (at + 1) & mask;
  return at;
}

// Expects an occupied slot. It leaves by_second_ alone; prune removes the matching list.
void NonceCache::erase_at(std::size_t at) {
  // Backward shift: later members of the probe run move up, so no tombstone is left.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask; slots_[next].digest != 0; next = (next + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(slots_[next].digest) & mask;
    // An entry stays if its home lies after the hole and up to its own slot, going round the
    // table. With hole 5 and next 7, home 6 stays but home 5 moves, since a search from 5 would
    // stop at the hole. With hole 1022 and next 1 the range wraps, so homes 1023, 0 and 1 stay.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  // The last entry moved up is still present in its old slot, so that slot is the one to clear.
  slots_[hole] = Slot{};
  --size_;
}

// `slots` must be a power of two larger than size_. The new table is in place before the loop, so
// find probes it and not the old one. by_second_ lists digests rather than positions and stays
// valid.
void NonceCache::resize(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& slot : old) {
    if (slot.digest != 0) slots_[find(slot.digest)] = slot;
  }
}

void NonceCache::prune(std::int64_t now) {
  // Whole seconds leave the window at once, from its old end and (after the clock went
  // back) from its future end.
  auto drop = [&](std::map<std::int64_t, std::vector<std::uint64_t>>::iterator second) {
    for (std::uint64_t digest : second->second) {
      const std::size_t at = find(digest);
      // A digest listed under a second is held with that ts, or not at all.
      if (slots_[at].digest == digest && slots_[at].ts == second->first) erase_at(at);
    }
    return by_second_.erase(second);
  };
  // The map is sorted by timestamp, so the loop can stop at the first second still in the window.
  // With now = 1000 it drops seconds below 700, and the loop after it those above 1300.
  while (!by_second_.empty() && !within_signature_window(by_second_.begin()->first, now) &&
         by_second_.begin()->first < now) {
    drop(by_second_.begin());
  }
  while (!by_second_.empty() && !within_signature_window(by_second_.rbegin()->first, now) &&
         by_second_.rbegin()->first > now) {
    drop(std::prev(by_second_.end()));
  }
  std::size_t slots = slots_.size();
  while (slots > kMinSlots && size_ * 8 < slots) slots /= 2;
  if (slots != slots_.size()) resize(slots);
}

// Expects a ts within the window of `now`, which verify_with has checked; the next prune would
// drop any other. The timestamp is not part of the lookup, so a held nonce is refused even with a
// new ts.
bool NonceCache::record(std::string_view nonce, std::int64_t ts, std::int64_t now) {
  prune(now);
  const std::uint64_t digest = digest_of(nonce);
  // After the prune every entry held is within the window.
  if (slots_[find(digest)].digest == digest || full()) return false;
  // Keeps the table at most three quarters full: 1024 slots take 768 entries, and the 769th
  // doubles them, as 769 * 4 = 3076 exceeds 3072. The slot is looked up again below because a
  // resize moves entries.
  if ((size_ + 1) * 4 > slots_.size() * 3) resize(slots_.size() * 2);
  slots_[find(digest)] = Slot{digest, ts};
  ++size_;
  by_second_[ts].push_back(digest);
  return true;
}

bool NonceCache::holds_live(std::string_view nonce, std::int64_t now) const {
  const std::uint64_t digest = digest_of(nonce);
  const Slot& slot = slots_[find(digest)];
  // Tests the window itself because a const call cannot prune: an expired entry may still sit in
  // the table and must not count as a replay.
  return slot.digest == digest && within_signature_window(slot.ts, now);
}

SigningKeys::SigningKeys(std::span<const std::uint8_t> primary,
                         std::span<const ClientKey> clients) {
  keys_.reserve(1 + clients.size());
  // The primary has to come first: signer_of returns the first match, and client_count subtracts
  // this one entry.
  keys_.push_back(Prepared{std::string(kPrimarySigner), toolkit::HmacSha256Key(primary)});
  for (const ClientKey& client : clients) {
    keys_.push_back(Prepared{client.id8, toolkit::HmacSha256Key(client.secret)});
  }
}

// Computes one HMAC per key until one matches, so a wrong signature costs as many as there are
// keys. The view returned points into keys_ and is valid only as long as this set.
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
  // The null signer is needed to select the key-set overload of signature_matches, which has no
  // default for it; the name is left to the full check.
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
  // One lock spans the lookup and the recording, so of two simultaneous requests with the same
  // nonce only one can be accepted. Pruning is left to record.
  std::lock_guard hold(lock_);
  return verify_request(authorization, method, path, body_digest, key, now, nonces_);
}

AuthOutcome AuthGuard::precheck(std::optional<std::string_view> authorization,
                                std::string_view method, std::string_view path,
                                std::span<const std::uint8_t> key, std::int64_t now, bool upload) {
  std::lock_guard hold(lock_);
  // The prechecks see the cache as const, so expired entries must go first or full() could answer
  // auth_busy without need. An ok reserves nothing: the lock is released afterwards, and verify
  // may still find the nonce used.
  nonces_.prune(now);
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
  nonces_.prune(now);
  if (!upload) return precheck_body(authorization, method, path, keys, now, nonces_);
  return precheck_streamed_put(authorization, method, path, keys, now, nonces_);
}

// The precise code goes into the console line and the report, while the returned refusal carries a
// fixed message that is the same for each 401.
AuthRefusal auth_refusal(RefusalReporter& refusals, std::string_view method,
                         std::string_view route_label, AuthOutcome outcome, std::int64_t now,
                         const Peer& peer) {
  const std::string_view code = auth_reason(outcome);
  std::string line = "[orrelwick-host] refused ";
  line.append(method).append(" ").append(route_label).append(": ").append(code).append("\n");
  // The console line goes with the refusal, under the same per-minute limit.
  if (outcome == AuthOutcome::auth_busy) {
    report_refusal(refusals, now, RefusalLayer::auth, code, 503, route_label, peer, line);
    return AuthRefusal{503, kAuthBusyMessage};
  }
  report_refusal(refusals, now, RefusalLayer::auth, code, 401, route_label, peer, line);
  return AuthRefusal{};
}

}  // namespace orrelwick::host
