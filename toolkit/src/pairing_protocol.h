// The pairing exchange as both sides speak it: SPAKE2 on edwards25519 with the pairing
// code as the password (side A is the host, side B the client), the transcript that binds
// the certificate fingerprint, the four values derived from the SPAKE2 key, and the sealing
// of the credential with XChaCha20-Poly1305. The host (svc-file's pairing window) and the
// client (its pairing side B) both run this one copy, so neither can drift from the other.
// Nothing here keeps state or takes a lock. Callers own every secret passed in or handed
// back and overwrite it when done; what is computed here on the way is overwritten before
// return, on every path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

inline constexpr std::string_view kPairingLabel = "orrelwick/pairing/spake2/v1";
inline constexpr std::string_view kPairingHostIdentity = "orrelwick-host";
inline constexpr std::string_view kPairingClientIdentity = "orrelwick-client";
inline constexpr std::string_view kPurposeSealNonce = "seal/nonce";
inline constexpr std::string_view kPurposeConfirmClient = "confirm/client-to-host";
inline constexpr std::string_view kPurposeConfirmHost = "confirm/host-to-client";
inline constexpr std::string_view kPurposeSealKey = "seal/credentials";
inline constexpr std::uint8_t kSpake2HostSide = 0x41;    // "A"
inline constexpr std::uint8_t kSpake2ClientSide = 0x42;  // "B"
inline constexpr std::size_t kSpake2MessageBytes = 33;
inline constexpr std::size_t kSpake2RandomBytes = 64;
inline constexpr std::size_t kSealTagBytes = 16;

using Ed25519Scalar = std::array<std::uint8_t, 32>;
using Ed25519Point = std::array<std::uint8_t, 32>;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageBytes>;
using Spake2Key = std::array<std::uint8_t, 32>;
using PairingFingerprint = std::array<std::uint8_t, 32>;

// The blinding points of side A (M) and side B (N), compressed.
extern const Ed25519Point kSpake2M;
extern const Ed25519Point kSpake2N;

// libsodium started (once per process); false when it cannot start.
bool pairing_crypto_ready();

// HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes) read big-endian, reduced mod l.
Result<Ed25519Scalar, std::string> spake2_password_scalar(std::span<const std::uint8_t> password);
// 64 little-endian bytes reduced mod l.
Ed25519Scalar spake2_reduce_wide(std::span<const std::uint8_t, kSpake2RandomBytes> wide);

enum class Spake2Side { host, client };

// One side's message: its side byte, then secret*B + pw*M (host) or + pw*N (client).
// Nothing when the curve arithmetic fails.
std::optional<Spake2Message> spake2_message(Spake2Side side, const Ed25519Scalar& secret,
                                            const Ed25519Scalar& pw);

// Why the other side's message gives no key.
enum class Spake2Fault {
  wrong_size,       // not 33 bytes
  wrong_side,       // its first byte is not the other side's
  not_a_point,      // not a point of the prime-order group
  no_shared_point,  // the arithmetic gives no usable point
};

// The SPAKE2 key of `own` side: SHA-256 over SHA-256(password), SHA-256 of the host's and of
// the client's identity, the host's point, the client's point and the shared point.
// Off-curve points and points outside the prime-order subgroup are refused before any
// arithmetic, so no small-order component can leak bits of the secret.
Result<Spake2Key, Spake2Fault> spake2_key(Spake2Side own, const Ed25519Scalar& secret,
                                          const Ed25519Scalar& pw,
                                          std::span<const std::uint8_t> password,
                                          const Spake2Message& own_message,
                                          std::span<const std::uint8_t> peer_message);

// The first four bytes of SHA-256 of the host message, as 8 lowercase hex digits.
std::string pairing_session_id(std::span<const std::uint8_t> host_message);

// T: the label, the fingerprint's 64 hex digits, the client and the host message, each behind
// its length as an unsigned 64-bit big-endian number.
std::vector<std::uint8_t> pairing_transcript(const PairingFingerprint& fingerprint,
                                             std::span<const std::uint8_t> client_message,
                                             std::span<const std::uint8_t> host_message);

// HMAC-SHA256 keyed with K over label || purpose || T.
std::array<std::uint8_t, 32> derive_pairing_value(const Spake2Key& key, std::string_view purpose,
                                                  std::span<const std::uint8_t> transcript);

// The four derived values: 120 bytes, overwritten by whoever holds them.
struct PairingKeys {
  std::array<std::uint8_t, 32> confirm_client{};
  std::array<std::uint8_t, 32> confirm_host{};
  std::array<std::uint8_t, 32> seal_key{};
  std::array<std::uint8_t, 24> seal_nonce{};  // the first 24 bytes of its derived value
};
static_assert(sizeof(PairingKeys) == 120);

PairingKeys derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript);
// The same into storage the caller wipes.
void derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript,
                         PairingKeys& out);

// The host's check of the client's confirmation: both values are used as HMAC keys over the
// label and the tags compared in constant time, so the received value may have any length
// (and the right value followed by zero bytes, up to 64 in all, is accepted).
bool pairing_confirmation_matches(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> received);

// XChaCha20-Poly1305 with the seal key and nonce, T as associated data: ciphertext || tag.
Result<std::vector<std::uint8_t>, std::string> seal_pairing_credential(
    std::string_view credential_text, const PairingKeys& keys,
    std::span<const std::uint8_t> transcript);
// The reverse: the credential text, or why the sealed bytes do not open.
Result<std::string, std::string> open_pairing_credential(std::span<const std::uint8_t> sealed,
                                                         const PairingKeys& keys,
                                                         std::span<const std::uint8_t> transcript);

}  // namespace orrelwick::toolkit
