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
#include "toolkit/src/pairing_protocol.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::int64_t kPairingWindowSeconds = 300;
inline constexpr std::uint32_t kPairingFailureLimit = 5;

// The protocol both sides speak (toolkit/src/pairing_protocol.h), under the names the host
// has always used.
using toolkit::derive_pairing_keys;
using toolkit::derive_pairing_value;
using toolkit::Ed25519Point;
using toolkit::Ed25519Scalar;
using toolkit::kPairingClientIdentity;
using toolkit::kPairingHostIdentity;
using toolkit::kPairingLabel;
using toolkit::kSealTagBytes;
using toolkit::kSpake2ClientSide;
using toolkit::kSpake2HostSide;
using toolkit::kSpake2M;
using toolkit::kSpake2MessageBytes;
using toolkit::kSpake2N;
using toolkit::kSpake2RandomBytes;
using toolkit::pairing_confirmation_matches;
using toolkit::pairing_session_id;
using toolkit::pairing_transcript;
using toolkit::PairingFingerprint;
using toolkit::PairingKeys;
using toolkit::seal_pairing_credential;
using toolkit::spake2_password_scalar;
using toolkit::spake2_reduce_wide;
using toolkit::Spake2Key;
using toolkit::Spake2Message;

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
  std::string client;  // what the issuer named the paired client; empty without one
};

// A credential made for one client at the moment its confirmation succeeded: the text to
// seal, the client's name for the caller, and how to take it back when it cannot be sent.
struct IssuedCredential {
  PairingCredential credential;
  std::string client;
  std::function<void()> withdraw;
};
// Called under the window's lock with the device name the client gave, if any. A failure is
// answered 500 with its message and does not count against the attempts.
using CredentialIssuer =
    std::function<Result<IssuedCredential, std::string>(std::optional<std::string> device_name)>;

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
      std::int64_t now, std::optional<std::string> device_name = std::nullopt);

  // From now on a successful confirmation seals a credential the issuer makes for that one
  // client instead of the window's own. Set before the window is shared.
  void set_credential_issuer(CredentialIssuer issuer) { issuer_ = std::move(issuer); }
  // Why no request can succeed any more (already_used after the one success,
  // attempts_exhausted, window_expired), or nothing while the window is open.
  std::optional<PairingRefusal> ended(std::int64_t now) const;
  // What the issuer named the client that paired; empty before (or without an issuer).
  std::string paired_client() const;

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
  CredentialIssuer issuer_;

  mutable std::mutex lock_;
  std::optional<PairingSession> session_;
  std::vector<std::uint8_t> client_message_;
  std::vector<std::uint8_t> host_message_;
  std::uint32_t failures_ = 0;
  bool used_ = false;
  std::string paired_client_;
};

}  // namespace orrelwick::svc_file
