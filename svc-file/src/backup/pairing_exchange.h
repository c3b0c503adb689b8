// The host's side of the pairing exchange: SPAKE2 on edwards25519 with the pairing code as
// the password, key confirmation in both directions, and the pairing credential sealed with
// XChaCha20-Poly1305 under a key derived from the exchange. The transcript binds the
// certificate fingerprint, so a client that saw another certificate cannot confirm.
// PairingWindow is the five-minute window a host armed with --pair holds: one success, five
// failed confirmations or 300 seconds end it for good. Its lock guards every field; it is
// never held with another lock. The secret scalar and the derived values never leave the
// window and the confirm call, and are overwritten with zeros on every path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::int64_t kPairingWindowSeconds = 300;
inline constexpr std::uint32_t kPairingFailureLimit = 5;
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

// HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes) read big-endian, reduced mod l.
Result<Ed25519Scalar, std::string> spake2_password_scalar(std::span<const std::uint8_t> password);
// 64 little-endian bytes reduced mod l.
Ed25519Scalar spake2_reduce_wide(std::span<const std::uint8_t, kSpake2RandomBytes> wide);

// One /pair/hello's SPAKE2 state on the host. Copies are not made; a move leaves zeros
// behind, and destruction overwrites the scalars.
class PairingSession {
 public:
  PairingSession() = default;
  PairingSession(PairingSession&& other) noexcept;
  PairingSession& operator=(PairingSession&& other) noexcept;
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;
  ~PairingSession();

  void wipe();

  Ed25519Scalar x{};   // the host's secret scalar
  Ed25519Scalar pw{};  // the password scalar
  Spake2Message host_message{};
  std::string session_id;
};

// Host start: x from the 64 random bytes, X = x*B + pw*M, the message 0x41 || X.
Result<PairingSession, std::string> spake2_host_start(
    const PairingCode& password, std::span<const std::uint8_t, kSpake2RandomBytes> random);
// Host finish: the SPAKE2 key K, or why the client message is malformed (wrong size, wrong
// side byte, not a point of the prime-order group, or a degenerate result).
Result<Spake2Key, std::string> spake2_host_finish(const PairingSession& session,
                                                  const PairingCode& password,
                                                  std::span<const std::uint8_t> client_message);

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
  std::array<std::uint8_t, 24> seal_nonce{};
};
static_assert(sizeof(PairingKeys) == 120);

PairingKeys derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript);
// The same into storage the caller wipes.
void derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript,
                         PairingKeys& out);

// Both values are used as HMAC keys over the label and the tags compared in constant time,
// so the received value may have any length.
bool pairing_confirmation_matches(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> received);

// XChaCha20-Poly1305 with the seal key and nonce, T as associated data: ciphertext || tag.
Result<std::vector<std::uint8_t>, std::string> seal_pairing_credential(
    std::string_view credential_text, const PairingKeys& keys,
    std::span<const std::uint8_t> transcript);

enum class PairingRefusal {
  unknown_session,
  already_used,
  attempts_exhausted,
  clock_backwards,
  window_expired,
  message_malformed,
  confirmation_failed,
};
// "pair_unknown_session", ...
std::string_view pairing_refusal_reason(PairingRefusal refusal);

// A refusal (403 "pairing is not available", reported) or an internal failure (500 with
// `message`, not reported).
struct PairingFailure {
  std::optional<PairingRefusal> refusal;
  std::string message;
};

struct PairingHelloReply {
  Spake2Message host_message{};
  std::string session_id;
};

struct PairingConfirmReply {
  std::array<std::uint8_t, 32> host_confirmation{};
  std::vector<std::uint8_t> sealed_bundle;
};

class PairingWindow {
 public:
  // Fills a buffer with random bytes; the operating system's source unless a test sets one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;
  // Sees the derived values and the session scalar after each confirm wiped them.
  using WipeWitness =
      std::function<void(std::span<const std::uint8_t> derived, std::span<const std::uint8_t> x)>;

  PairingWindow(PairingCredential credential, const PairingFingerprint& fingerprint,
                const PairingCode& code, std::int64_t opened_at, RandomSource random = {});
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;
  ~PairingWindow();

  // POST /pair/hello after its body was decoded: starts a new session.
  Result<PairingHelloReply, PairingFailure> hello(std::span<const std::uint8_t> client_message,
                                                  std::int64_t now);
  // POST /pair/confirm after its body was decoded: consumes the session it names.
  Result<PairingConfirmReply, PairingFailure> confirm(
      std::string_view session_id, std::span<const std::uint8_t> client_confirmation,
      std::int64_t now);

  std::uint32_t failures() const;
  bool used() const;
  std::int64_t opened_at() const { return opened_at_; }

  void set_wipe_witness_for_testing(WipeWitness witness);

 private:
  std::optional<PairingRefusal> closed_reason(std::int64_t now) const;  // lock held
  void count_failure();                                                 // lock held

  PairingCredential credential_;
  const PairingFingerprint fingerprint_;
  const PairingCode code_;
  const std::int64_t opened_at_;
  RandomSource random_;
  WipeWitness witness_;

  mutable std::mutex lock_;
  std::optional<PairingSession> session_;
  std::vector<std::uint8_t> client_message_;
  std::vector<std::uint8_t> host_message_;
  std::uint32_t failures_ = 0;
  bool used_ = false;
};

}  // namespace orrelwick::svc_file
