/*
 * Exercises the host's request signing rules from the raw Authorization value to the refusal sent
 * back. Table cases cover parsing; the verification tests build headers with the helpers sign_hex
 * and header, then pass them to verify_request or the early checks along with a chosen clock. Time
 * is a parameter nearly everywhere, so window edges are tested exactly and without waiting.
 * Accepted requests leave their nonce in a NonceCache that later steps of the same test see, so
 * the order of calls within a test matters. The last tests cover the guard that holds its own
 * cache, the reported refusal, and the client's signer against the host's verifier.
 */
#include "apps/host-http/src/auth.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/src/signer.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The bytes 0x00 to 0x1f. The first fixed signature in KnownSignaturesAreAccepted was computed
// with exactly this key, so changing it here invalidates that vector.
std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The signed text written out by hand, so that the verifier is checked against the rule
// rather than against its own helper.
std::string sign_hex(const std::vector<std::uint8_t>& key, std::string_view method,
                     std::string_view path, std::int64_t ts, std::string_view nonce,
                     const Sha256Digest& digest) {
  // Six fields joined by five line feeds, with none after the digest. The HMAC still comes from
  // the toolkit, so a fault in that primitive is left to the fixed vectors to catch.
  const std::string text = "Orrelwick1-HMAC-SHA256\n" + std::string(method) + "\n" +
                           std::string(path) + "\n" + std::to_string(ts) + "\n" +
                           std::string(nonce) + "\n" + toolkit::to_hex(digest);
  return toolkit::to_hex(toolkit::hmac_sha256(key, text));
}

// Writes sig last, after the optional body parameter. ChecksTheHeadBeforeTheBodyIsRead relies on
// that order: it alters the signature by changing the last character of the header.
std::string header(std::int64_t ts, std::string_view nonce, std::string_view sig,
                   std::optional<std::string> body = std::nullopt) {
  std::string out =
      "Orrelwick1-HMAC-SHA256 ts=" + std::to_string(ts) + ", nonce=" + std::string(nonce);
  if (body) out += ", body=" + *body;
  return out + ", sig=" + std::string(sig);
}

// One Authorization value and what parsing it must give. The fields after outcome are compared
// only when outcome is ok, so refused cases leave them at their defaults. An absent header
// (nullopt) differs from an empty one: the first is auth_missing, the second auth_wrong_scheme.
struct ParseCase {
  const char* name;
  std::optional<std::string_view> value;
  AuthOutcome outcome;  // ok when it parses
  std::int64_t ts = 0;
  std::string_view nonce = "";
  // Counted after hex decoding: "ab" gives 1 and "abcd" gives 2.
  std::size_t sig_bytes = 0;
  bool has_body = false;
};

// Well-formed as a digest (64 hex digits, 32 bytes), so it gets through the parser and is refused
// only when compared with the real body digest.
const std::string kDigestHex(64, 'a');
const std::string kDigestUpper(64, 'A');

// The scheme acts as a bare prefix: "SHA256ts=1" parses, and "SHA256X ts=1" is malformed rather
// than a wrong scheme. A parameter splits at its first equals sign, so "nonce=a=b" yields "a=b".
// An empty nonce is refused only if it is the final value, which is why "nonce=, nonce=m" passes,
// whereas a bad hex value fails at once even when a good one follows.
const ParseCase kParseCases[] = {
    {"absent", std::nullopt, AuthOutcome::auth_missing},
    {"empty", "", AuthOutcome::auth_wrong_scheme},
    {"scheme cut short", "Orrelwick1-HMAC-SHA25", AuthOutcome::auth_wrong_scheme},
    {"lower-case scheme", "orrelwick1-hmac-sha256 ts=1, nonce=n, sig=ab",
     AuthOutcome::auth_wrong_scheme},
    {"other scheme", "Bearer abc", AuthOutcome::auth_wrong_scheme},
    {"no parameters", "Orrelwick1-HMAC-SHA256", AuthOutcome::auth_malformed},
    {"only spaces", "Orrelwick1-HMAC-SHA256   ", AuthOutcome::auth_malformed},
    {"well formed", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab", AuthOutcome::ok, 1, "n", 1},
    {"no space after scheme", "Orrelwick1-HMAC-SHA256ts=1,nonce=n,sig=abcd", AuthOutcome::ok, 1,
     "n", 2},
    {"white space everywhere", "Orrelwick1-HMAC-SHA256 \t ts = 7 ,nonce=  n2 ,\tsig =AB ",
     AuthOutcome::ok, 7, "n2", 1},
    {"trailing comma", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab,",
     AuthOutcome::auth_malformed},
    {"leading comma", "Orrelwick1-HMAC-SHA256 ,ts=1, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"empty part", "Orrelwick1-HMAC-SHA256 ts=1,, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"part without equals", "Orrelwick1-HMAC-SHA256 ts=1, nonce, sig=ab",
     AuthOutcome::auth_malformed},
    {"unknown key", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, extra=1",
     AuthOutcome::auth_malformed},
    {"key in upper case", "Orrelwick1-HMAC-SHA256 TS=1, nonce=n, sig=ab",
     AuthOutcome::auth_malformed},
    {"scheme glued to a word", "Orrelwick1-HMAC-SHA256X ts=1, nonce=n, sig=ab",
     AuthOutcome::auth_malformed},
    {"nonce holding equals", "Orrelwick1-HMAC-SHA256 ts=1, nonce=a=b, sig=ab", AuthOutcome::ok, 1,
     "a=b", 1},
    // ts
    {"ts with plus", "Orrelwick1-HMAC-SHA256 ts=+5, nonce=n, sig=ab", AuthOutcome::ok, 5, "n", 1},
    {"negative ts", "Orrelwick1-HMAC-SHA256 ts=-5, nonce=n, sig=ab", AuthOutcome::ok, -5, "n", 1},
    {"ts with leading zeros", "Orrelwick1-HMAC-SHA256 ts=007, nonce=n, sig=ab", AuthOutcome::ok, 7,
     "n", 1},
    {"largest ts", "Orrelwick1-HMAC-SHA256 ts=9223372036854775807, nonce=n, sig=ab",
     AuthOutcome::ok, kMax, "n", 1},
    {"smallest ts", "Orrelwick1-HMAC-SHA256 ts=-9223372036854775808, nonce=n, sig=ab",
     AuthOutcome::ok, kMin, "n", 1},
    {"ts past 64 bits", "Orrelwick1-HMAC-SHA256 ts=9223372036854775808, nonce=n, sig=ab",
     AuthOutcome::auth_malformed},
    {"ts plus minus", "Orrelwick1-HMAC-SHA256 ts=+-5, nonce=n, sig=ab",
     AuthOutcome::auth_malformed},
    {"ts plus alone", "Orrelwick1-HMAC-SHA256 ts=+, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"ts empty", "Orrelwick1-HMAC-SHA256 ts=, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"ts fraction", "Orrelwick1-HMAC-SHA256 ts=1.5, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"ts hex", "Orrelwick1-HMAC-SHA256 ts=0x10, nonce=n, sig=ab", AuthOutcome::auth_malformed},
    // required parameters
    {"no ts", "Orrelwick1-HMAC-SHA256 nonce=n, sig=ab", AuthOutcome::auth_malformed},
    {"no nonce", "Orrelwick1-HMAC-SHA256 ts=1, sig=ab", AuthOutcome::auth_malformed},
    {"empty nonce", "Orrelwick1-HMAC-SHA256 ts=1, nonce=, sig=ab", AuthOutcome::auth_malformed},
    {"no sig", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n", AuthOutcome::auth_malformed},
    {"empty sig", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=", AuthOutcome::auth_malformed},
    // hexadecimal
    {"sig of odd length", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=abc",
     AuthOutcome::auth_malformed},
    {"sig not hex", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=zz", AuthOutcome::auth_malformed},
    {"body of 62 digits",
     "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, body="
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     AuthOutcome::auth_malformed},
    {"body of 63 digits",
     "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, body="
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     AuthOutcome::auth_malformed},
    {"body not hex",
     "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, body="
     "gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     AuthOutcome::auth_malformed},
    {"body in upper case",
     "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, body="
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
     AuthOutcome::ok, 1, "n", 1, true},
    // repeated keys: the later value wins, but each value must be valid
    {"repeated ts", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, ts=2, sig=ab", AuthOutcome::ok, 2, "n",
     1},
    {"repeated nonce", "Orrelwick1-HMAC-SHA256 ts=1, nonce=, nonce=m, sig=ab", AuthOutcome::ok, 1,
     "m", 1},
    {"repeated sig", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=ab, sig=abcd", AuthOutcome::ok, 1,
     "n", 2},
    {"repeated sig, first invalid", "Orrelwick1-HMAC-SHA256 ts=1, nonce=n, sig=zz, sig=ab",
     AuthOutcome::auth_malformed},
};

TEST(AuthHeaderTest, ParsesTheParameterList) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_authorization(c.value);
    if (c.outcome != AuthOutcome::ok) {
      ASSERT_FALSE(parsed.has_value());
      // Compared as reason words, so that a failure names both outcomes. The continue below is
      // needed because a failed parse has no fields to look at.
      EXPECT_EQ(auth_reason(parsed.error()), auth_reason(c.outcome));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << auth_reason(parsed.error());
    EXPECT_EQ(parsed->ts, c.ts);
    EXPECT_EQ(parsed->nonce, c.nonce);
    EXPECT_EQ(parsed->sig.size(), c.sig_bytes);
    EXPECT_EQ(parsed->body_digest.has_value(), c.has_body);
  }
}

// A negative ts and a nonce with a space go into the text unchanged, and the digest bytes 0xAB
// must come out as "ab". Client and host have to agree on this text byte for byte, or no signature
// matches.
TEST(AuthHeaderTest, CanonicalStringHasSixLinesAndLowerCaseDigest) {
  Sha256Digest digest{};
  digest.fill(0xAB);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(canonical_string("POST", "/x", -5, "n n", digest),
            "Orrelwick1-HMAC-SHA256\nPOST\n/x\n-5\nn n\n" + hex);
}

// Vectors computed with an independent HMAC-SHA256 implementation.
TEST(AuthVerifyTest, KnownSignaturesAreAccepted) {
  NonceCache nonces;
  // A request without a body still signs a digest, that of zero bytes, rather than leaving the
  // sixth line empty.
  EXPECT_EQ(verify_request(
                header(kNow, "00112233445566778899aabbccddeeff",
                       "a9eb4dc3763564da7af0a81a739d8ba3efe3e85aef552a4d3f6540f236a75d5b"),
                "GET", "/health", toolkit::sha256(std::string_view()), test_key(), kNow, nonces),
            AuthOutcome::ok);

  // A key longer than a block (100 bytes) is hashed first; ts given as -5.
  std::vector<std::uint8_t> long_key(100);
  for (std::size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<std::uint8_t>(i);
  const std::string body = R"({"path":"/tmp/nb"})";
  // The clock is 0 here, so a ts of -5 is five seconds old and inside the window. The signature is
  // in upper case and is still accepted, since its decoded bytes are what counts.
  EXPECT_EQ(verify_request(
                header(-5, "n", "03D5740FC1A3A01F558F7CCB5AEB5807D9A5D6BB1C17A12EC9D256727719D5B0",
                       "a475c07bdbd2fc2acfb30801981773606f55c31cfdb34db61c846a3c937a086b"),
                "POST", "/notebook/open", toolkit::sha256(body), long_key, 0, nonces),
            AuthOutcome::ok);
}

// GoogleTest builds a new fixture object for each test, so nonces_ starts empty every time but is
// shared by all calls within one test. A nonce accepted once is therefore refused later in the
// same test, unless the clock has moved past its window.
class VerifyFixture : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> key_ = test_key();
  NonceCache nonces_;
  Sha256Digest empty_ = toolkit::sha256(std::string_view());

  // The signature is right for whatever ts and path are given, even a ts far outside the window. A
  // refusal then comes from the clock, the cache, or a difference between what was signed and what
  // is passed to verify.
  std::string signed_get(std::int64_t ts, std::string_view nonce,
                         std::string_view path = "/health") {
    return header(ts, nonce, sign_hex(key_, "GET", path, ts, nonce, empty_));
  }
  // The method and path here are those of the request as received. Passing others than signed_get
  // used is how a test presents a header on the wrong request.
  AuthOutcome verify(const std::string& value, std::int64_t now = kNow,
                     std::string_view method = "GET", std::string_view path = "/health") {
    return verify_request(value, method, path, empty_, key_, now, nonces_);
  }
};

TEST_F(VerifyFixture, SignatureMustCoverMethodPathAndKey) {
  const std::string good = signed_get(kNow, "n1");
  EXPECT_EQ(verify(good, kNow, "POST"), AuthOutcome::auth_bad_signature);
  EXPECT_EQ(verify(good, kNow, "GET", "/health/"), AuthOutcome::auth_bad_signature);
  NonceCache other_cache;
  std::vector<std::uint8_t> other_key = key_;
  // Turns the first key byte from 0x00 into 0x01; a single differing bit must be enough to fail.
  other_key[0] ^= 1;
  EXPECT_EQ(verify_request(good, "GET", "/health", empty_, other_key, kNow, other_cache),
            AuthOutcome::auth_bad_signature);
  // The same header against another body digest.
  EXPECT_EQ(verify_request(good, "GET", "/health", toolkit::sha256("x"), key_, kNow, other_cache),
            AuthOutcome::auth_bad_signature);
  // Refusals leave no nonce behind, so the genuine request still passes.
  EXPECT_EQ(nonces_.size(), 0u);
  // Has to come last: once accepted, "n1" is recorded, and a further use would be a replay instead
  // of the refusal under test.
  EXPECT_EQ(verify(good), AuthOutcome::ok);
}

TEST_F(VerifyFixture, SignatureLengthAndCase) {
  const std::string sig = sign_hex(key_, "GET", "/health", kNow, "n", empty_);
  // 63 digits do not form whole bytes, so parsing fails. The 62 digits on the next line decode to
  // 31 valid bytes, which parse and then fail as a signature; with "00" added there are 33 bytes,
  // which fail the same way. All of these share the nonce "n", which works because refusals do not
  // record it.
  EXPECT_EQ(verify(header(kNow, "n", sig.substr(0, 63))), AuthOutcome::auth_malformed);
  EXPECT_EQ(verify(header(kNow, "n", sig.substr(0, 62))), AuthOutcome::auth_bad_signature);
  EXPECT_EQ(verify(header(kNow, "n", sig + "00")), AuthOutcome::auth_bad_signature);
  std::string upper = sig;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(header(kNow, "n", upper)), AuthOutcome::ok);
}

TEST_F(VerifyFixture, DeclaredDigestIsComparedBeforeTheSignature) {
  const std::string body = R"({"node_id":"x"})";
  const Sha256Digest digest = toolkit::sha256(body);
  const std::string sig = sign_hex(key_, "POST", "/hierarchy/get-node", kNow, "n", digest);
  // No body parameter: the signature over the actual body's digest suffices.
  EXPECT_EQ(verify_request(header(kNow, "n", sig), "POST", "/hierarchy/get-node", digest, key_,
                           kNow, nonces_),
            AuthOutcome::ok);
  // Declared in upper case: accepted, the signed text carries it in lower case.
  std::string upper = toolkit::to_hex(digest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uses its own nonce because "n" was recorded by the acceptance above. sign_hex always writes
  // the digest in lower case, so this passes only if the verifier normalises the declared digest
  // instead of copying its text.
  EXPECT_EQ(
      verify_request(header(kNow, "n2", sign_hex(key_, "POST", "/p", kNow, "n2", digest), upper),
                     "POST", "/p", digest, key_, kNow, nonces_),
      AuthOutcome::ok);
  // A wrong declared digest with a signature that is wrong too, and a stale ts: the digest
  // check comes first.
  EXPECT_EQ(verify_request(header(kNow - 1000, "n3", "00", kDigestHex), "POST", "/p", digest, key_,
                           kNow, nonces_),
            AuthOutcome::auth_digest_mismatch);
}

struct ClockCase {
  std::int64_t ts;
  std::int64_t now;
  bool accepted;
};
// Both ends are inclusive: 300 seconds either way passes and 301 does not. The rows with kMin and
// kMax guard the arithmetic, because kMax - kMin does not fit in 64 signed bits and a plain ts -
// now would overflow, which is undefined behaviour.
constexpr ClockCase kClockCases[] = {
    {kNow - 300, kNow, true},  {kNow - 301, kNow, false}, {kNow + 300, kNow, true},
    {kNow + 301, kNow, false}, {kMin, kMax, false},       {kMax, kMin, false},
    {kMax, kMax - 300, true},  {kMin, kMin + 301, false}, {-300, 0, true},
};

TEST_F(VerifyFixture, ClockWindowEdges) {
  int i = 0;
  for (const auto& c : kClockCases) {
    SCOPED_TRACE(testing::Message() << "ts " << c.ts << " now " << c.now);
    // A nonce of its own for each row, so that no row can be refused as a replay of an earlier
    // one.
    const std::string nonce = "clock" + std::to_string(i++);
    EXPECT_EQ(within_signature_window(c.ts, c.now), c.accepted);
    // The same edges again through the whole verification, with a valid signature, so that the
    // window test and the verifier cannot drift apart.
    EXPECT_EQ(verify(signed_get(c.ts, nonce), c.now),
              c.accepted ? AuthOutcome::ok : AuthOutcome::auth_clock_skew);
  }
}

TEST_F(VerifyFixture, NonceIsSingleUseWithinTheWindow) {
  const std::string first = signed_get(kNow, "abc");
  EXPECT_EQ(verify(first), AuthOutcome::ok);
  EXPECT_EQ(verify(first), AuthOutcome::auth_replay);
  // Same nonce, another ts still within the window of the first: still a replay.
  EXPECT_EQ(verify(signed_get(kNow + 300, "abc"), kNow + 300), AuthOutcome::auth_replay);
  // More than 300 s after the first, the old entry has aged out.
  EXPECT_EQ(verify(signed_get(kNow + 301, "abc"), kNow + 301), AuthOutcome::ok);
}

// An entry ages from the signed ts, not from its arrival. Signed for kNow + 300 and accepted at
// kNow, this one must be held until kNow + 600, twice the window after it arrived. Counting from
// arrival would forget it at kNow + 301 while its header could still be presented.
TEST_F(VerifyFixture, FutureNonceLivesUntilItsOwnWindowEnds) {
  EXPECT_EQ(verify(signed_get(kNow + 300, "future"), kNow), AuthOutcome::ok);
  EXPECT_EQ(verify(signed_get(kNow + 600, "future"), kNow + 600), AuthOutcome::auth_replay);
  EXPECT_EQ(verify(signed_get(kNow + 601, "future"), kNow + 601), AuthOutcome::ok);
}

TEST_F(VerifyFixture, AFullNonceCacheIsBusyNotAReplayUntilEntriesAgeOut) {
  // Room for four entries, so the loop below fills it exactly.
  NonceCache small(4);
  auto check = [&](const std::string& value, std::int64_t now) {
    return verify_request(value, "GET", "/health", empty_, key_, now, small);
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(check(signed_get(kNow, "fill" + std::to_string(i)), kNow), AuthOutcome::ok);
  }
  // A fresh nonce is refused as busy, in the early check as in the full one; a used one is
  // still a replay.
  const std::string fresh = signed_get(kNow, "one-more");
  EXPECT_EQ(check(fresh, kNow), AuthOutcome::auth_busy);
  EXPECT_EQ(precheck_body(fresh, "GET", "/health", key_, kNow, small), AuthOutcome::auth_busy);
  // A known nonce is recognised before fullness is considered, so a client repeating a request is
  // told so even while the cache can take nothing new.
  EXPECT_EQ(check(signed_get(kNow, "fill0"), kNow), AuthOutcome::auth_replay);
  EXPECT_EQ(small.size(), 4u);
  // 301 s later every filler has aged out and is pruned on the next insertion.
  EXPECT_EQ(check(signed_get(kNow + 301, "one-more"), kNow + 301), AuthOutcome::ok);
  EXPECT_EQ(small.size(), 1u);
}

TEST(NonceCacheTest, HoldsManyNoncesAndShrinksWhenTheyAgeOut) {
  // Far past the 8,192 of old, across one growth after another, then all aged out.
  NonceCache cache;
  constexpr int kMany = 200'000;
  for (int i = 0; i < kMany; ++i) {
    // The arguments are the nonce, its ts and the current time. Integer division puts 1000 nonces
    // in each second from kNow to kNow + 199, a spread below 300 seconds, so nothing ages out
    // while the cache fills.
    ASSERT_TRUE(cache.record(fmt::format("{:032x}", i), kNow + i / 1000, kNow + i / 1000));
  }
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kMany));
  const std::int64_t last = kNow + (kMany - 1) / 1000;
  for (int i = 0; i < kMany; i += 997) {
    ASSERT_TRUE(cache.holds_live(fmt::format("{:032x}", i), last)) << i;
  }
  // 300 s on from the middle second: its older half has gone, the rest is still held.
  const std::int64_t later = kNow + 100 + 301;
  cache.prune(later);
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kMany - 101'000));
  // The last nonce has ts kNow + 199, only 202 seconds back, so it is still a duplicate. Nonce 0
  // was pruned and may be recorded anew.
  EXPECT_FALSE(cache.record(fmt::format("{:032x}", kMany - 1), later, later));
  EXPECT_TRUE(cache.record(fmt::format("{:032x}", 0), later, later));
  cache.prune(later + 1000);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(NonceCacheTest, PrunesBothEndsOfTheWindow) {
  NonceCache cache(3);
  EXPECT_TRUE(cache.record("old", 1000, 1000));
  // With the clock at 1300, "old" is exactly 300 seconds behind and this one exactly 300 ahead.
  // Both are live, so the next entry brings the cache to its limit of three.
  EXPECT_TRUE(cache.record("future", 1600, 1300));
  EXPECT_TRUE(cache.record("now", 1300, 1300));
  // Refused for lack of room, not as a duplicate: record returns false in either case, and this
  // nonce has not been seen.
  EXPECT_FALSE(cache.record("full", 1300, 1300));
  // At 1301 "old" (1000) has aged out; "future" is still live.
  EXPECT_TRUE(cache.record("full", 1301, 1301));
  EXPECT_FALSE(cache.holds_live("old", 1301));
  EXPECT_TRUE(cache.holds_live("future", 1301));
  // Going back in time ages out entries from the future as well.
  EXPECT_TRUE(cache.record("back", 900, 900));
  // At 900 the entries at 1600, 1300 and 1301 lie 700, 400 and 401 seconds ahead, all beyond the
  // window, so only "back" remains.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.holds_live("future", 900));
}

// The 36 letters plus "x" and the 37 letters have equal length and differ only in the last
// character, so comparing a shortened prefix would take one for the other.
TEST(NonceCacheTest, NoncesAreComparedAsWholeTexts) {
  // Around the length kept inside an entry, and far beyond it; prefixes of each other.
  const std::vector<std::string> nonces = {
      "a",
      std::string(35, 'n'),
      std::string(36, 'n'),
      std::string(37, 'n'),
      std::string(300, 'n'),
      std::string(36, 'n') + "x",
      "0123456789abcdef0123456789abcdef",
  };
  NonceCache cache;
  for (const auto& nonce : nonces) {
    SCOPED_TRACE(nonce.size());
    EXPECT_TRUE(cache.record(nonce, kNow, kNow));
  }
  for (const auto& nonce : nonces) {
    SCOPED_TRACE(nonce.size());
    EXPECT_TRUE(cache.holds_live(nonce, kNow));
    EXPECT_FALSE(cache.record(nonce, kNow, kNow));
  }
  // Never recorded, though shorter and longer runs of the same letter were; a lookup must not
  // match on a shared beginning.
  EXPECT_FALSE(cache.holds_live(std::string(38, 'n'), kNow));
  EXPECT_EQ(cache.size(), nonces.size());
}

// Early and late entries are recorded alternately, so pruning removes entries from among the ones
// that stay. If it broke the lookup of a survivor, a used nonce would be accepted a second time.
TEST(NonceCacheTest, SurvivorsOfAPruneAreStillHeld) {
  NonceCache cache;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(cache.record("early" + std::to_string(i), kNow, kNow));
    ASSERT_TRUE(cache.record("late" + std::to_string(i), kNow + 200, kNow));
  }
  // 301 s on, the early half has aged out; the late half must still count as used.
  EXPECT_TRUE(cache.record("early7", kNow + 301, kNow + 301));
  // The 3000 late entries plus "early7", which was pruned and then recorded again.
  EXPECT_EQ(cache.size(), 3001u);
  for (int i = 0; i < 3000; ++i) {
    // The late entries are 101 seconds old here. Offering them under a new ts must still fail,
    // because the nonce alone identifies a use.
    ASSERT_FALSE(cache.record("late" + std::to_string(i), kNow + 301, kNow + 301));
    ASSERT_TRUE(cache.holds_live("late" + std::to_string(i), kNow + 301));
  }
  EXPECT_FALSE(cache.holds_live("early8", kNow + 301));
  EXPECT_FALSE(cache.record("early7", kNow + 301, kNow + 301));
}

// Adds an upload with a body to the inherited key and cache. digest_ is computed from body_, so
// body_ must stay declared before it: members are initialised in declaration order.
class PrecheckFixture : public VerifyFixture {
 protected:
  const std::string path_ = "/backup/object/put/a/b";
  std::string body_ = "object bytes";
  Sha256Digest digest_ = toolkit::sha256(body_);

  // With declare false the signature still covers the digest and only the body parameter is left
  // out, so a refusal is due to the missing declaration alone.
  std::string signed_put(std::int64_t ts, std::string_view nonce, const Sha256Digest& declared,
                         bool declare = true) {
    return header(ts, nonce, sign_hex(key_, "POST", path_, ts, nonce, declared),
                  declare ? std::optional(toolkit::to_hex(declared)) : std::nullopt);
  }
  AuthOutcome precheck(const std::string& value, std::int64_t now = kNow) {
    return precheck_streamed_put(value, "POST", path_, key_, now, nonces_);
  }
};

TEST_F(PrecheckFixture, ChecksTheHeadBeforeTheBodyIsRead) {
  EXPECT_EQ(precheck_streamed_put(std::nullopt, "POST", path_, key_, kNow, nonces_),
            AuthOutcome::auth_missing);
  // Undeclared digest is found before the clock is looked at.
  EXPECT_EQ(precheck(signed_put(kNow - 1000, "n", digest_, false)),
            AuthOutcome::auth_undeclared_digest);
  // One second past the window; the signature and the declared digest are both right.
  EXPECT_EQ(precheck(signed_put(kNow - 301, "n", digest_)), AuthOutcome::auth_clock_skew);
  std::string tampered = signed_put(kNow, "n", digest_);
  // Picks a digit that is sure to differ from the present one. The result is still valid hex, so
  // the header parses and fails only at the signature.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(precheck(tampered), AuthOutcome::auth_bad_signature);

  const std::string good = signed_put(kNow, "n", digest_);
  EXPECT_EQ(precheck(good), AuthOutcome::ok);
  EXPECT_EQ(precheck(good), AuthOutcome::ok);  // the precheck records nothing
  EXPECT_EQ(nonces_.size(), 0u);
  // The full check records the nonce; a second upload with it is refused early.
  EXPECT_EQ(verify_request(good, "POST", path_, digest_, key_, kNow, nonces_), AuthOutcome::ok);
  // The early check reads the same cache that the full check writes to. A repeated upload is thus
  // turned away before its body is transferred.
  EXPECT_EQ(precheck(good), AuthOutcome::auth_replay);
  // By now the nonce has aged out as well, but the signed ts has left the window with it. This is
  // what allows old nonces to be forgotten.
  EXPECT_EQ(precheck(good, kNow + 301), AuthOutcome::auth_clock_skew);
}

// The early check can only trust the declared digest, since the body is not there yet. The full
// check must therefore run again with the digest of the bytes actually received.
TEST_F(PrecheckFixture, SpooledBodyThatDiffersFromTheDeclaredDigestIsRefused) {
  const std::string value = signed_put(kNow, "n", digest_);
  ASSERT_EQ(precheck(value), AuthOutcome::ok);
  EXPECT_EQ(
      verify_request(value, "POST", path_, toolkit::sha256("other bytes"), key_, kNow, nonces_),
      AuthOutcome::auth_digest_mismatch);
  // The mismatch does not use up the nonce, so the same header can still be accepted with the
  // right bytes.
  EXPECT_EQ(nonces_.size(), 0u);
}

// The guard takes no cache from its caller, and the second verify being a replay shows that it
// keeps one between calls. The precheck then reports the undeclared digest although the nonce is
// already used, so that check comes before the nonce lookup.
TEST(AuthGuardTest, VerifiesUnderItsLock) {
  AuthGuard guard(2);
  const auto key = test_key();
  const Sha256Digest digest = toolkit::sha256(std::string_view());
  const std::string value = header(kNow, "g", sign_hex(key, "GET", "/health", kNow, "g", digest));
  EXPECT_EQ(guard.verify(value, "GET", "/health", digest, key, kNow), AuthOutcome::ok);
  EXPECT_EQ(guard.verify(value, "GET", "/health", digest, key, kNow), AuthOutcome::auth_replay);
  EXPECT_EQ(guard.precheck(value, "GET", "/health", key, kNow),
            AuthOutcome::auth_undeclared_digest);
}

TEST(AuthRefusalTest, PrintsReportsAndAnswersWithTheFixedMessage) {
  std::vector<Refusal> seen;
  RefusalReporter reporter(
      {[&](const Refusal& r) { seen.push_back(r); }, [](const RefusalSummary&) {}});
  // Capturing must begin before auth_refusal runs, as the line is printed during that call.
  // GetCapturedStderr also ends the capture.
  testing::internal::CaptureStderr();
  const AuthRefusal refusal = auth_refusal(reporter, "GET", "/health", AuthOutcome::auth_clock_skew,
                                           kNow, parse_peer("::1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[orrelwick-host] refused GET /health: auth_clock_skew\n");
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.message,
            "this host requires a signed request: Authorization: Orrelwick1-HMAC-SHA256 "
            "ts=<unix seconds>, nonce=<32 hex>, body=<64 hex sha256 of the body>, sig=<64 hex>, "
            "signed within 300 seconds");
  // Asserted rather than expected, because the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].layer, RefusalLayer::auth);
  EXPECT_EQ(seen[0].reason, "auth_clock_skew");
  EXPECT_EQ(seen[0].status, 401);
  EXPECT_EQ(seen[0].route, "/health");
  EXPECT_EQ(peer_text(seen[0].peer), "::1");
  EXPECT_EQ(seen[0].now, kNow);
}

// The client's signer and the host's verifier share only the SHA-256/HMAC primitives.
TEST(ClientSignerTest, HeadersItMakesAreAcceptedByTheHost) {
  const auto key = test_key();
  const client::RequestSigner signer(key);
  NonceCache nonces;
  const std::string body = R"({"path":"/tmp/notebook"})";
  const Sha256Digest digest = toolkit::sha256(body);
  for (const auto declare : {client::DeclareBody::yes, client::DeclareBody::no}) {
    // sign takes no time or nonce, so the header is verified against the real clock instead of
    // kNow. Both rounds share one cache, so the second is accepted only if the signer makes a new
    // nonce for each call.
    auto value = signer.sign("POST", "/notebook/open", body, declare);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(verify_request(*value, "POST", "/notebook/open", digest, key,
                             toolkit::unix_seconds_now(), nonces),
              AuthOutcome::ok)
        << *value;
    // A second use of the same header is a replay.
    EXPECT_EQ(verify_request(*value, "POST", "/notebook/open", digest, key,
                             toolkit::unix_seconds_now(), nonces),
              AuthOutcome::auth_replay);
  }
  // An upload's header passes the early check with its declared digest.
  const std::string put = signer.sign_at("POST", "/backup/object/put/k", kNow, "0123", digest);
  EXPECT_EQ(precheck_streamed_put(put, "POST", "/backup/object/put/k", key, kNow, nonces),
            AuthOutcome::ok);
  // The first 45 characters end with the first digit of the nonce "0123". They fix the spacing and
  // parameter order that the signer writes.
  EXPECT_EQ(put.substr(0, 45), "Orrelwick1-HMAC-SHA256 ts=1700000000, nonce=0");
}

}  // namespace
}  // namespace orrelwick::host
