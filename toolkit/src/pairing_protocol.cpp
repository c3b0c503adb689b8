/*
 * Computes both sides of a password-based pairing with libsodium's curve and AEAD functions and
 * OpenSSL's HKDF. The password becomes a scalar, each side sends a blinded point, and each turns
 * the other's message into the same key if the passwords agree. That key and the transcript then
 * yield the confirmation values, seal key and nonce used to check the peer and to seal or open the
 * credential. Both sides must feed identical bytes in identical order at each step, because a
 * difference shows up only as a failed confirmation or a failed opening.
 */
#include "toolkit/src/pairing_protocol.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/openssl.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::toolkit {

// Part of the protocol: the sender adds pw times its side's point and the receiver subtracts the
// same, so both programs must hold identical bytes.
const Ed25519Point kSpake2M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                               0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                               0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const Ed25519Point kSpake2N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                               0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                               0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 384 bits, far more than the 253-bit group order, so the reduction leaves almost no bias. The
// value must stay within the 64 bytes of the buffer it is copied into.
constexpr std::size_t kPasswordHkdfBytes = 48;

// The header writes these sizes as plain numbers and does not include sodium.h; the assertions
// stop the build if they ever differ from the library's.
static_assert(crypto_core_ed25519_SCALARBYTES == 32 && crypto_core_ed25519_BYTES == 32);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == kSpake2RandomBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagBytes);

// HKDF-SHA256 (RFC 5869) with an empty salt.
Result<void, std::string> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info,
                                      std::span<std::uint8_t> out) {
  KdfHandle kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxHandle ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) {
    // The caller gets a fixed text, so the queued errors are dropped here rather than left for a
    // later openssl_error_text() on this thread.
    ERR_clear_error();
    return unexpected(std::string("HKDF-SHA256 is not available"));
  }
  char digest[] = "SHA256";
  // Only lends a valid address to the salt parameter, whose length is 0; the byte itself is not
  // used.
  std::uint8_t no_salt = 0;
  // The array borrows the caller's buffers, which must live until the derive call returns. The
  // constructors take non-const pointers, hence the casts, though the derivation only reads these
  // inputs. Size 0 for the digest name means its length is taken from the terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &no_salt, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    ERR_clear_error();
    return unexpected(std::string("HKDF-SHA256 failed"));
  }
  return {};
}

// Borrows the text without copying it, so the result must not outlive what the view points to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The length in front keeps field borders unambiguous: without it "ab","c" and "a","bc" would give
// the same bytes. A 33-byte field is written as seven zero bytes, 0x21, then its content.
void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  // Widened first because shifting a 32-bit size_t by 56 would be undefined.
  const auto size = static_cast<std::uint64_t>(field.size());
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

bool pairing_crypto_ready() {
  // sodium_init() gives 0 on the first start and 1 if already started, so both count as ready. The
  // static keeps the first answer: a failure is not tried again.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<Ed25519Scalar, std::string> spake2_password_scalar(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, kPasswordHkdfBytes> okm{};
  auto derived = hkdf_sha256(password, kPasswordInfo, okm);
  if (!derived) return unexpected(derived.error());
  // The output is a big-endian number; libsodium reduces little-endian 64-byte numbers.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  // okm[47], the least significant byte, lands in wide[0] and okm[0] in wide[47]; wide[48] to
  // wide[63] stay zero, so the number keeps its value.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  Ed25519Scalar pw{};
  crypto_core_ed25519_scalar_reduce(pw.data(), wide.data());
  wipe(okm);
  wipe(wide);
  return pw;
}

// With 64 random bytes the result is close to uniform below the group order, which 32 bytes
// reduced the same way would not be.
Ed25519Scalar spake2_reduce_wide(std::span<const std::uint8_t, kSpake2RandomBytes> wide) {
  Ed25519Scalar scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

std::optional<Spake2Message> spake2_message(Spake2Side side, const Ed25519Scalar& secret,
                                            const Ed25519Scalar& pw) {
  if (!pairing_crypto_ready()) return std::nullopt;
  const Ed25519Point& blinding = side == Spake2Side::host ? kSpake2M : kSpake2N;
  Ed25519Point s_b{};
  Ed25519Point pw_blinding{};
  Ed25519Point blinded{};
  // The noclamp forms use the scalars exactly as reduced; clamping would change their bits and so
  // the point the protocol defines. A zero scalar makes the multiplication fail. The chain stops
  // at the first failure, and the wipes below run either way.
  const bool ok =
      crypto_scalarmult_ed25519_base_noclamp(s_b.data(), secret.data()) == 0 &&
      crypto_scalarmult_ed25519_noclamp(pw_blinding.data(), pw.data(), blinding.data()) == 0 &&
      crypto_core_ed25519_add(blinded.data(), s_b.data(), pw_blinding.data()) == 0;
  wipe(s_b);
  wipe(pw_blinding);
  if (!ok) return std::nullopt;
  Spake2Message message{};
  // The side byte lets the receiver refuse its own message sent back to it, or a peer playing the
  // same role.
  message[0] = side == Spake2Side::host ? kSpake2HostSide : kSpake2ClientSide;
  std::copy(blinded.begin(), blinded.end(), message.begin() + 1);
  return message;
}

// Takes the peer's blinding off and multiplies by the own secret. For the host with secret x, the
// peer's y*B + pw*N minus pw*N is y*B, and times x gives xy*B; the client reaches the same point
// from x*B + pw*M. A wrong password normally raises no fault here: the two sides simply end with
// different keys.
Result<Spake2Key, Spake2Fault> spake2_key(Spake2Side own, const Ed25519Scalar& secret,
                                          const Ed25519Scalar& pw,
                                          std::span<const std::uint8_t> password,
                                          const Spake2Message& own_message,
                                          std::span<const std::uint8_t> peer_message) {
  if (!pairing_crypto_ready()) return unexpected(Spake2Fault::no_shared_point);
  const bool host = own == Spake2Side::host;
  // The size comes first because the checks below read byte 0 and the 32 bytes after it.
  if (peer_message.size() != kSpake2MessageBytes) return unexpected(Spake2Fault::wrong_size);
  if (peer_message[0] != (host ? kSpake2ClientSide : kSpake2HostSide))
    return unexpected(Spake2Fault::wrong_side);
  const std::uint8_t* peer = peer_message.data() + 1;
  if (crypto_core_ed25519_is_valid_point(peer) != 1) return unexpected(Spake2Fault::not_a_point);

  // The peer blinded with the other side's point.
  const Ed25519Point& peer_blinding = host ? kSpake2N : kSpake2M;
  Ed25519Point pw_blinding{};
  Ed25519Point unblinded{};
  Ed25519Point shared{};
  // If the peer's point equals pw times its blinding point, the subtraction leaves the neutral
  // element; the last multiplication refuses it, and the result is no_shared_point.
  const bool ok =
      crypto_scalarmult_ed25519_noclamp(pw_blinding.data(), pw.data(), peer_blinding.data()) == 0 &&
      crypto_core_ed25519_sub(unblinded.data(), peer, pw_blinding.data()) == 0 &&
      crypto_scalarmult_ed25519_noclamp(shared.data(), secret.data(), unblinded.data()) == 0;
  wipe(pw_blinding);
  wipe(unblinded);
  if (!ok) {
    wipe(shared);
    return unexpected(Spake2Fault::no_shared_point);
  }
  const auto own_point = std::span<const std::uint8_t>(own_message).subspan(1);
  const auto peer_point = std::span<const std::uint8_t>(peer, 32);
  Sha256 hash;
  // Each of the six parts is 32 bytes, so they need no length prefixes.
  hash.update(sha256(password));
  hash.update(sha256(kPairingHostIdentity));
  hash.update(sha256(kPairingClientIdentity));
  // The host's point goes first on both sides: it is the host's own point but the client's peer
  // point. Hashing own before peer would give the two sides different keys.
  hash.update(host ? own_point : peer_point);
  hash.update(host ? peer_point : own_point);
  hash.update(shared);
  wipe(shared);
  return hash.finish();
}

// Both sides hold the host message, so each can work out the id without sending it. At 32 bits it
// is a label for a session, not proof of one.
std::string pairing_session_id(std::span<const std::uint8_t> host_message) {
  auto digest = sha256(host_message);
  return to_hex(std::span<const std::uint8_t>(digest).first(4));
}

std::vector<std::uint8_t> pairing_transcript(const PairingFingerprint& fingerprint,
                                             std::span<const std::uint8_t> client_message,
                                             std::span<const std::uint8_t> host_message) {
  const std::string fingerprint_hex = to_hex(fingerprint);
  std::vector<std::uint8_t> t;
  // The exact final size, 8 bytes of length for each of four fields: with two 33-byte messages, 32
  // + 27 + 64 + 33 + 33 = 189.
  t.reserve(4 * 8 + kPairingLabel.size() + fingerprint_hex.size() + client_message.size() +
            host_message.size());
  append_field(t, bytes_of(kPairingLabel));
  append_field(t, bytes_of(fingerprint_hex));
  // Client before host, the reverse of the order hashed in spake2_key(); swapping them changes
  // every value derived from the transcript.
  append_field(t, client_message);
  append_field(t, host_message);
  return t;
}

std::array<std::uint8_t, 32> derive_pairing_value(const Spake2Key& key, std::string_view purpose,
                                                  std::span<const std::uint8_t> transcript) {
  // The key enters only as the HMAC key and is not copied into this buffer. A different purpose is
  // what makes each value differ under one key and transcript.
  std::vector<std::uint8_t> message;
  message.reserve(kPairingLabel.size() + purpose.size() + transcript.size());
  auto label = bytes_of(kPairingLabel);
  auto purpose_bytes = bytes_of(purpose);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), purpose_bytes.begin(), purpose_bytes.end());
  message.insert(message.end(), transcript.begin(), transcript.end());
  return hmac_sha256(key, message);
}

PairingKeys derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript) {
  PairingKeys keys;
  derive_pairing_keys(key, transcript, keys);
  return keys;
}

void derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript,
                         PairingKeys& keys) {
  keys.confirm_client = derive_pairing_value(key, kPurposeConfirmClient, transcript);
  keys.confirm_host = derive_pairing_value(key, kPurposeConfirmHost, transcript);
  keys.seal_key = derive_pairing_value(key, kPurposeSealKey, transcript);
  auto nonce = derive_pairing_value(key, kPurposeSealNonce, transcript);
  // Keeps 24 of the 32 derived bytes, the nonce size XChaCha20 takes; the full value is then
  // wiped.
  std::copy_n(nonce.begin(), keys.seal_nonce.size(), keys.seal_nonce.begin());
  wipe(nonce);
}

bool pairing_confirmation_matches(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> received) {
  auto expected_tag = hmac_sha256(expected, kPairingLabel);
  auto received_tag = hmac_sha256(received, kPairingLabel);
  const bool same = constant_time_equal(expected_tag, received_tag);
  wipe(expected_tag);
  return same;
}

// The nonce is derived from the key and transcript rather than drawn at random, so one set of keys
// must seal only one text. The transcript is authenticated but not included in the output, so the
// opener has to rebuild it byte for byte. A 100-byte text seals to 116 bytes.
Result<std::vector<std::uint8_t>, std::string> seal_pairing_credential(
    std::string_view credential_text, const PairingKeys& keys,
    std::span<const std::uint8_t> transcript) {
  if (!pairing_crypto_ready()) return unexpected(std::string("the crypto library could not start"));
  std::vector<std::uint8_t> sealed(credential_text.size() + kSealTagBytes);
  unsigned long long sealed_size = 0;
  auto plain = bytes_of(credential_text);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_size, plain.data(), plain.size(), transcript.data(),
          transcript.size(), nullptr, keys.seal_nonce.data(), keys.seal_key.data()) != 0 ||
      sealed_size != sealed.size())
    return unexpected(std::string("sealing failed"));
  return sealed;
}

Result<std::string, std::string> open_pairing_credential(std::span<const std::uint8_t> sealed,
                                                         const PairingKeys& keys,
                                                         std::span<const std::uint8_t> transcript) {
  if (!pairing_crypto_ready()) return unexpected(std::string("the crypto library could not start"));
  // Without this check the unsigned subtraction below would wrap to a huge size. Exactly 16 bytes
  // is allowed and can open to an empty text.
  if (sealed.size() < kSealTagBytes)
    return unexpected(std::string("the sealed credential is shorter than its tag"));
  std::string plain(sealed.size() - kSealTagBytes, '\0');
  unsigned long long plain_size = 0;
  // Different keys, a different transcript and altered bytes all fail the same tag check, so the
  // error cannot say which it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &plain_size, nullptr, sealed.data(), sealed.size(),
                                                 transcript.data(), transcript.size(),
                                                 keys.seal_nonce.data(), keys.seal_key.data()) != 0)
    return unexpected(std::string("the sealed credential failed its authentication check"));
  plain.resize(plain_size);
  return plain;
}

}  // namespace orrelwick::toolkit
