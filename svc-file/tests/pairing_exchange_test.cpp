/*
 * Exercises the host side of a SPAKE2 pairing, first stage by stage with fixed scalars and then
 * through PairingWindow. A client sends a blinded point in hello, gets the host's point and a
 * session id, and proves it knows the code by sending a confirmation tag to confirm, which answers
 * with the host's tag and the sealed credential. TestClient computes the client's half directly
 * from libsodium, so both sides must reach the same keys. The window tests also follow the state
 * kept between calls: the current session, the failure count, the used flag and the opening time.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "svc-file/src/backup/pairing_exchange.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::svc_file {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return *toolkit::from_hex(text); }

// A point message: the side byte, then the point. Sized up front: GCC 12 misreads an
// insert after a one-byte initialiser as a write out of bounds.
Bytes with_side(std::uint8_t side, std::span<const std::uint8_t> point) {
  Bytes out(1 + point.size());
  out[0] = side;
  std::copy(point.begin(), point.end(), out.begin() + 1);
  return out;
}

// Fixed bytes that stand in for random draws: counting<64>(0) for the host's x and
// counting<64>(64) for the client's y, the inputs behind the known answers below.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

const PairingCode kCode = {{0x01, 0x23, 0x45, 0x67, 0x89}};
// Differs from kCode only in the lowest bit of the last byte, so the wrong-code tests use the
// smallest possible error.
const PairingCode kOtherCode = {{0x01, 0x23, 0x45, 0x67, 0x88}};
const PairingFingerprint kFingerprint = toolkit::sha256(std::string_view("certificate"));
const PairingCredential kCredential = {"ORPR01-TEST"};

// Known answers computed by an independent implementation of the curve arithmetic, HKDF,
// HMAC and XChaCha20-Poly1305, with x from the bytes 0..63 and y from 64..127.
constexpr std::string_view kPwHex =
    "d3851c22f53d150462e2d474c3e97777a1360f257a1935af0d14fa53137f8f0c";
// Both messages are 33 bytes: a side byte, 41 for the host or 42 for the client, followed by a
// 32-byte point.
constexpr std::string_view kHostMsgHex =
    "411e7cb82a50e9b3ed2952823ec9430c2ee6dd59c7648329f92dcbeacab2e990d7";
constexpr std::string_view kClientMsgHex =
    "4255f9fedee297d37321599385fe16908ffb8fd37e7c6c1284c9aac574befb752f";
constexpr std::string_view kKeyHex =
    "0b353038254bda8564180ffb036b433a28f766a38a4d358c0efa4cead6f9fe38";
constexpr std::string_view kConfirmClientHex =
    "9d8ffab02ec69d14d32560339a9db77736356652a79c114c7e73e7025e02518f";
constexpr std::string_view kConfirmHostHex =
    "1fce2b0b1c559fbe9b57d05c2bb7ef6053ac19f488d49c772bd9b865816afaf0";

// The scalar depends on the five code bytes alone. The second vector covers a code of all zero
// bytes, which must yield a scalar like other codes.
TEST(PairingExchangeTest, PasswordScalarMatchesKnownAnswers) {
  auto pw = spake2_password_scalar(kCode.bytes);
  ASSERT_TRUE(pw);
  EXPECT_EQ(toolkit::to_hex(*pw), kPwHex);
  auto zeros = spake2_password_scalar(Bytes(5, 0));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(toolkit::to_hex(*zeros),
            "990c02f14ed46ec5ac6eb4a6642bf171a24551c6d014c3d07cfe8668ebdf0807");
}

// Follows one exchange through its stages in order: scalar and host message, shared key,
// transcript, derived keys, sealed credential. Each stage feeds the next, so the first mismatch
// shows which stage changed.
TEST(PairingExchangeTest, DerivationWithFixedScalarsMatchesKnownAnswers) {
  auto session = spake2_host_start(kCode, counting<64>(0));
  ASSERT_TRUE(session);
  EXPECT_EQ(toolkit::to_hex(session->x),
            "7a3c6282f02d37a05023b60d5428e6cc5961d4c31221937adae0b574e4d07205");
  EXPECT_EQ(toolkit::to_hex(session->host_message), kHostMsgHex);
  EXPECT_EQ(session->session_id, "8b18ce6e");

  // Finishing needs the session for its x and the code again to unblind the client's point.
  auto key = spake2_host_finish(*session, kCode, hex(kClientMsgHex));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(toolkit::to_hex(*key), kKeyHex);

  // Each transcript field is preceded by its length in eight big-endian bytes: 1b (27) for a
  // label, 40 (64) for the fingerprint, then 21 (33) for the client message and again for the host
  // message. The fingerprint takes 64 bytes because it goes in as hex text, not as 32 raw bytes.
  // The client message comes first, so swapping the last two arguments changes all the derived
  // keys.
  Bytes t = pairing_transcript(kFingerprint, hex(kClientMsgHex), hex(kHostMsgHex));
  EXPECT_EQ(
      toolkit::to_hex(t),
      "000000000000001b6f7272656c7769636b2f70616972696e672f7370616b65322f7631000000000000004030"
      "33643636646430383833356331636133663132386363656163643166333161633934313633303936623230"
      "663434356165383432383562633038333264373200000000000000214255f9fedee297d37321599385fe1690"
      "8ffb8fd37e7c6c1284c9aac574befb752f0000000000000021411e7cb82a50e9b3ed2952823ec9430c2ee6dd"
      "59c7648329f92dcbeacab2e990d7");
  PairingKeys keys = derive_pairing_keys(*key, t);
  EXPECT_EQ(toolkit::to_hex(keys.confirm_client), kConfirmClientHex);
  EXPECT_EQ(toolkit::to_hex(keys.confirm_host), kConfirmHostHex);
  EXPECT_EQ(toolkit::to_hex(keys.seal_key),
            "e160890a1ca4074c6ae21dabd93503708ff9d08742d9cf3947ade2c8728032a0");
  EXPECT_EQ(toolkit::to_hex(keys.seal_nonce), "5d9ee6d2dc5f73d02a24e1ae0abe4a6d3faa5d18354cfffb");
  // The transcript goes in as associated data as well as into the key derivation. The 11 bytes of
  // text and a 16-byte tag make 27 sealed bytes.
  auto sealed = seal_pairing_credential(kCredential.text, keys, t);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(toolkit::to_hex(*sealed), "8d30c836a90517bd9718423474955e107627c12471d350b68a8905");
}

// Side B for the window's tests, straight from the curve primitives.
struct TestClient {
  PairingCode code;
  // Fixed, so message() returns the same bytes on each call and keys() can rebuild it instead of
  // storing it. A random y would also break the comparisons with the known confirmation tags.
  std::array<std::uint8_t, 64> y_wide = counting<64>(64);

  Ed25519Scalar pw() const { return *spake2_password_scalar(code.bytes); }
  Ed25519Scalar y() const { return spake2_reduce_wide(y_wide); }

  // Computes y*B + pw*N and puts the client's side byte in front. The noclamp calls matter:
  // clamping would alter the scalars, and the host's subtraction of pw*N would no longer cancel
  // the blinding. The checks are EXPECT because ASSERT can't be used in a function that returns a
  // value.
  Bytes message() const {
    Ed25519Point y_b, pw_n, blinded;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(y_b.data(), y().data()), 0);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(pw_n.data(), pw().data(), kSpake2N.data()), 0);
    EXPECT_EQ(crypto_core_ed25519_add(blinded.data(), y_b.data(), pw_n.data()), 0);
    return with_side(kSpake2ClientSide, blinded);
  }

  // Removes pw*M from the host's point, which leaves x*B if both sides used the same code, and
  // multiplies by y to get the shared point. With a different code the subtraction leaves some
  // other point, so the keys differ without an error here. The + 1 skips the side byte.
  PairingKeys keys(const Spake2Message& host_message) const {
    Ed25519Point pw_m, unblinded, shared;
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(pw_m.data(), pw().data(), kSpake2M.data()), 0);
    EXPECT_EQ(crypto_core_ed25519_sub(unblinded.data(), host_message.data() + 1, pw_m.data()), 0);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(shared.data(), y().data(), unblinded.data()), 0);
    Bytes mine = message();
    // The order is fixed: digests of the code, the host identity and the client identity, then the
    // host point, the client point and the shared point. The host comes first here, while the
    // transcript puts the client message first. The points go in without their side bytes, unlike
    // in the transcript, which takes whole messages.
    toolkit::Sha256 hash;
    hash.update(toolkit::sha256(std::span<const std::uint8_t>(code.bytes)));
    hash.update(toolkit::sha256(kPairingHostIdentity));
    hash.update(toolkit::sha256(kPairingClientIdentity));
    hash.update(std::span<const std::uint8_t>(host_message).subspan(1));
    hash.update(std::span<const std::uint8_t>(mine).subspan(1));
    hash.update(shared);
    return derive_pairing_keys(hash.finish(), pairing_transcript(kFingerprint, mine, host_message));
  }
};

// Holds a window opened at a fixed time and a client that knows the right code. The window's byte
// source restarts from 0 on each call, so repeated hellos on it draw the same x and return the
// same host message and session id. Tests that need differing sessions build their own window
// without that argument.
class PairingWindowTest : public testing::Test {
 protected:
  static constexpr std::int64_t kOpened = 1'700'000'000;

  PairingWindow window{kCredential, kFingerprint, kCode, kOpened, [](std::span<std::uint8_t> out) {
                         for (std::size_t i = 0; i < out.size(); ++i)
                           out[i] = static_cast<std::uint8_t>(i);
                       }};
  TestClient client{kCode};

  // Returns an empty reply after recording a failure, so a refused hello fails the test without
  // dereferencing a missing value.
  PairingHelloReply hello(const Bytes& message, std::int64_t now = kOpened) {
    auto reply = window.hello(message, now);
    EXPECT_TRUE(reply);
    return reply ? *reply : PairingHelloReply{};
  }

  static std::optional<PairingRefusal> refusal_of(const PairingFailure& failure) {
    return failure.refusal;
  }
};

// Runs the whole exchange and decrypts the result as a client would. The session id is the first
// four bytes of the SHA-256 of the host message, side byte included, written as eight hex digits.
TEST_F(PairingWindowTest, CorrectCodeUnsealsTheCredential) {
  auto reply = hello(client.message());
  EXPECT_EQ(toolkit::to_hex(reply.host_message), kHostMsgHex);
  EXPECT_EQ(reply.session_id,
            toolkit::to_hex(std::span<const std::uint8_t>(
                                toolkit::sha256(std::span<const std::uint8_t>(reply.host_message)))
                                .first(4)));
  PairingKeys keys = client.keys(reply.host_message);
  EXPECT_EQ(toolkit::to_hex(keys.confirm_client), kConfirmClientHex);

  auto confirmed = window.confirm(reply.session_id, keys.confirm_client, kOpened + 1);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(toolkit::to_hex(confirmed->host_confirmation), kConfirmHostHex);
  ASSERT_EQ(confirmed->sealed_bundle.size(), kCredential.text.size() + kSealTagBytes);
  // Decryption needs the same transcript as associated data, so it fails if the two sides disagree
  // about the fingerprint or either message.
  Bytes t = pairing_transcript(kFingerprint, client.message(), hex(kHostMsgHex));
  std::string opened(kCredential.text.size(), '\0');
  unsigned long long opened_size = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(opened.data()), &opened_size, nullptr,
                confirmed->sealed_bundle.data(), confirmed->sealed_bundle.size(), t.data(),
                t.size(), keys.seal_nonce.data(), keys.seal_key.data()),
            0);
  EXPECT_EQ(opened, kCredential.text);
  EXPECT_TRUE(window.used());
  EXPECT_EQ(window.failures(), 0u);

  // The window is spent: the session is gone and a new hello is refused.
  auto again = window.confirm(reply.session_id, keys.confirm_client, kOpened + 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().refusal, PairingRefusal::unknown_session);
  auto rehello = window.hello(client.message(), kOpened + 2);
  ASSERT_FALSE(rehello);
  EXPECT_EQ(rehello.error().refusal, PairingRefusal::already_used);
}

// HMAC pads a key shorter than its 64-byte block with zeros and hashes a longer one first. The
// 32-byte tag plus 32 zeros is 64 bytes and acts as the same key, while 33 zeros make 65 bytes,
// which are hashed into a different key.
TEST_F(PairingWindowTest, ConfirmationIsComparedAsAnHmacKey) {
  struct Row {
    std::size_t zeros;
    std::uint8_t tail;
    bool accepted;
  };
  // Zero padding up to the 64-byte HMAC block leaves the key unchanged; anything else does not.
  constexpr Row kRows[] = {{1, 0, false}, {32, 0, true}, {33, 0, false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.zeros);
    // An accepted confirmation spends its window, so each row gets a new one.
    PairingWindow fresh(kCredential, kFingerprint, kCode, kOpened);
    auto reply = fresh.hello(client.message(), kOpened);
    ASSERT_TRUE(reply);
    PairingKeys keys = client.keys(reply->host_message);
    Bytes confirmation(keys.confirm_client.begin(), keys.confirm_client.end());
    confirmation.insert(confirmation.end(), row.zeros, row.tail);
    // A single added zero would be absorbed by the padding and accepted, so this row's extra byte
    // is set to 1 instead.
    if (row.zeros == 1) confirmation.back() = 1;
    auto confirmed = fresh.confirm(reply->session_id, confirmation, kOpened);
    EXPECT_EQ(confirmed.has_value(), row.accepted);
  }
}

// Hello can't tell that the code is wrong, because a blinded point from another code is still a
// valid point. The mismatch shows only when the tags are compared, and that costs one attempt.
TEST_F(PairingWindowTest, WrongCodeIsACountedConfirmationFailure) {
  TestClient wrong{kOtherCode};
  auto reply = hello(wrong.message());
  auto confirmed =
      window.confirm(reply.session_id, wrong.keys(reply.host_message).confirm_client, kOpened);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().refusal, PairingRefusal::confirmation_failed);
  EXPECT_EQ(window.failures(), 1u);
  EXPECT_FALSE(window.used());
  // The session was consumed: the same id is no longer known.
  auto retry = window.confirm(reply.session_id, Bytes(32, 0), kOpened);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().refusal, PairingRefusal::unknown_session);
  EXPECT_EQ(window.failures(), 1u);
}

// Hello answers an unusable message as it would a good one, and confirm reports it as
// message_malformed and counts one failure. A client therefore learns nothing about the message
// from the hello reply, and sending bad points uses up attempts.
TEST_F(PairingWindowTest, UnusableClientMessagesAreAnsweredAtHelloAndCountedAtConfirm) {
  Bytes good = client.message();
  Ed25519Point y;
  std::copy(good.begin() + 1, good.end(), y.begin());
  // A point outside the prime-order group: the good point plus the point of order 2.
  Ed25519Point order2 = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  Ed25519Point mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), y.data(), order2.data()), 0);
  // pw*N unblinds to the identity.
  Ed25519Point pw_n;
  // This is the message a client with y = 0 would send. Once the host removes the blinding, the
  // shared point would be the identity whatever x is.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(pw_n.data(), client.pw().data(), kSpake2N.data()), 0);
  // Points are encoded with the lowest byte first, so a leading 1 followed by zeros is y = 1, the
  // identity.
  Ed25519Point identity{};
  identity[0] = 1;
  Ed25519Point not_on_curve{};
  not_on_curve[0] = 2;

  struct Row {
    const char* name;
    Bytes message;
  };
  // The first four rows break the framing and the last four carry points that must be turned away.
  // The host side byte row holds a good point, so only its first byte is wrong; the 32 and 34 byte
  // rows are one short of and one past the required 33.
  const Row kRows[] = {
      {"empty", {}},
      {"host side byte", with_side(kSpake2HostSide, y)},
      {"32 bytes", Bytes(good.begin(), good.end() - 1)},
      {"34 bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"not on the curve", with_side(kSpake2ClientSide, not_on_curve)},
      {"small order", with_side(kSpake2ClientSide, identity)},
      {"outside the prime-order group", with_side(kSpake2ClientSide, mixed)},
      {"blinding point itself", with_side(kSpake2ClientSide, pw_n)},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    PairingWindow fresh(kCredential, kFingerprint, kCode, kOpened);
    auto reply = fresh.hello(row.message, kOpened);
    ASSERT_TRUE(reply);
    // The tag is only a filler: the refusal must be message_malformed, not confirmation_failed,
    // because the message is judged before the tag counts.
    auto confirmed = fresh.confirm(reply->session_id, Bytes(32, 0), kOpened);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().refusal, PairingRefusal::message_malformed);
    EXPECT_EQ(fresh.failures(), 1u);
  }
}

// A window holds one session at a time. The replaced session is unknown even with its correct tag,
// costs no attempt, and doesn't stop the newer one from succeeding.
TEST_F(PairingWindowTest, SecondHelloReplacesTheFirstSession) {
  // Each hello draws x afresh.
  PairingWindow fresh(kCredential, kFingerprint, kCode, kOpened);
  auto a = fresh.hello(client.message(), kOpened);
  auto b = fresh.hello(client.message(), kOpened);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_id, b->session_id);
  auto stale = fresh.confirm(a->session_id, client.keys(a->host_message).confirm_client, kOpened);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().refusal, PairingRefusal::unknown_session);
  EXPECT_EQ(fresh.failures(), 0u);
  auto current = fresh.confirm(b->session_id, client.keys(b->host_message).confirm_client, kOpened);
  EXPECT_TRUE(current);
}

// Each round needs its own hello, since a failed confirm consumes the session. After the fifth
// failure even a client with the right code is refused, already at hello.
TEST_F(PairingWindowTest, FiveFailuresCloseTheWindow) {
  TestClient wrong{kOtherCode};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto reply = hello(wrong.message());
    auto confirmed =
        window.confirm(reply.session_id, wrong.keys(reply.host_message).confirm_client, kOpened);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().refusal, PairingRefusal::confirmation_failed);
  }
  EXPECT_EQ(window.failures(), 5u);
  auto sixth = window.hello(client.message(), kOpened);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().refusal, PairingRefusal::attempts_exhausted);
}

// The window covers offsets 0 to 299; 300 is already expired, and a time before the opening has
// its own refusal.
TEST_F(PairingWindowTest, WindowLastsThreeHundredSeconds) {
  struct Row {
    std::int64_t offset;
    std::optional<PairingRefusal> refusal;
  };
  constexpr Row kRows[] = {
      {0, std::nullopt},
      {299, std::nullopt},
      {300, PairingRefusal::window_expired},
      {-1, PairingRefusal::clock_backwards},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.offset);
    PairingWindow fresh(kCredential, kFingerprint, kCode, kOpened);
    auto reply = fresh.hello(client.message(), kOpened + row.offset);
    EXPECT_EQ(reply.has_value(), !row.refusal.has_value());
    if (!reply) {
      EXPECT_EQ(reply.error().refusal, row.refusal);
    }
  }
  // A session opened at 299 cannot be confirmed at 300, and nothing is counted.
  auto reply = hello(client.message(), kOpened + 299);
  auto late = window.confirm(reply.session_id, client.keys(reply.host_message).confirm_client,
                             kOpened + 300);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().refusal, PairingRefusal::window_expired);
  EXPECT_EQ(window.failures(), 0u);
  // The edges of the time range do not overflow.
  PairingWindow edge(kCredential, kFingerprint, kCode, 0);
  auto far = edge.hello(client.message(), INT64_MAX);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().refusal, PairingRefusal::window_expired);
}

// The witness is called from confirm with the derived keys and x after they have been cleared, so
// the buffers must keep their full size and hold only zeros. The 120 bytes are two 32-byte tags,
// the 32-byte seal key and the 24-byte nonce.
TEST_F(PairingWindowTest, EveryConfirmThatTookTheSessionWipesItsSecrets) {
  int witnessed = 0;
  window.set_wipe_witness_for_testing(
      [&](std::span<const std::uint8_t> derived, std::span<const std::uint8_t> x) {
        ++witnessed;
        EXPECT_EQ(derived.size(), 120u);
        EXPECT_EQ(x.size(), 32u);
        EXPECT_TRUE(std::all_of(derived.begin(), derived.end(), [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](auto b) { return b == 0; }));
      });
  // Malformed message, wrong confirmation, success: one wipe each.
  auto malformed = hello({});
  ASSERT_FALSE(window.confirm(malformed.session_id, Bytes(32, 0), kOpened));
  EXPECT_EQ(witnessed, 1);
  // The message is good and only the tag is wrong, so this takes the comparison path, unlike the
  // empty message above.
  auto wrong = hello(client.message());
  ASSERT_FALSE(window.confirm(wrong.session_id, Bytes(32, 0), kOpened));
  EXPECT_EQ(witnessed, 2);
  // Two failures have been counted by now, still below the limit of five, so the window accepts
  // another hello.
  auto right = hello(client.message());
  ASSERT_TRUE(
      window.confirm(right.session_id, client.keys(right.host_message).confirm_client, kOpened));
  EXPECT_EQ(witnessed, 3);
  // Refused before the session is taken: nothing was derived, nothing to wipe.
  ASSERT_FALSE(window.confirm("00000000", Bytes(32, 0), kOpened));
  EXPECT_EQ(witnessed, 3);
}

}  // namespace
}  // namespace orrelwick::svc_file
