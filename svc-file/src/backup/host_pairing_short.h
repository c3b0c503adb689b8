// The two texts a person carries from the host to a client: the short pairing code (five
// random bytes with two check characters, the password of the pairing exchange) and the long
// pairing credential (address, certificate fingerprint and host secret, with a CRC-24).
// Both are Crockford base32, upper case, grouped by hyphens. The host only builds them.
// Also the console presentations of --print-pairing and of an armed pairing window.
// Errors: build_credential refuses with ServiceError::DestinationUnavailable; minting a code
// fails only when the random source does.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/errors.h"
#include "toolkit/src/credential_text.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

using toolkit::kCredentialPrefix;
using toolkit::kCrockfordAlphabet;
using toolkit::kPairingCodePrefix;
inline constexpr std::size_t kPairingCodeBytes = 5;
inline constexpr std::size_t kPairingCodeTextLength = 17;
inline constexpr std::size_t kMaxCredentialAddressBytes = 128;
// The credential's secret length is one byte, so a longer secret cannot be described.
inline constexpr std::size_t kMaxCredentialSecretBytes = 255;
inline constexpr std::size_t kCredentialFingerprintBytes = 32;

// The pairing window's presentation numbers (300 seconds, 5 failed confirmations).
inline constexpr int kPairingWindowMinutes = 5;
inline constexpr int kPairingAttempts = 5;

struct PairingCode {
  std::array<std::uint8_t, kPairingCodeBytes> bytes{};
  bool operator==(const PairingCode&) const = default;
};

// "ORPS1-XXXXX-XXXXX": the 8 data characters and the two check characters, in two groups.
std::string pairing_code_text(const PairingCode& code);

struct MintedPairingCode {
  PairingCode code;
  std::string text;  // pairing_code_text(code)
};

// Five fresh bytes from the operating system's random source.
Result<MintedPairingCode, ServiceError> mint_pairing_code();

struct PairingCredential {
  std::string text;  // "ORPR01-" and the payload in hyphen-separated groups of 8
  bool operator==(const PairingCredential&) const = default;
};

// "127.0.0.1:{port}" without a bind address, else "{address}:{port}" with the address in its
// standard text form (IPv6 without brackets).
std::string address_text(const std::optional<std::string>& bind, std::uint16_t port);

// The binary payload: address, fingerprint, secret, CRC-24, zero padding to a multiple of 5.
Result<std::vector<std::uint8_t>, ServiceError> credential_payload(
    std::string_view address_text, std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
    std::span<const std::uint8_t> secret);

// Refuses an empty address, one longer than 128 bytes, and a secret longer than 255 bytes.
Result<PairingCredential, ServiceError> build_credential(
    std::string_view address_text, std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
    std::span<const std::uint8_t> secret);

// What start-up found of the identity before this run: only `minted_by_init` (absent or
// one-sided, and minted just now because of --init) shows the notice after the credential.
enum class IdentityState { complete, minted_by_init, missing, incomplete };

// --print-pairing: the state directory and fingerprint lines on `err`, the credential alone
// on `out`, then the notice when this run minted the identity. Returns the exit code: 0, or 1
// when the credential could not be built.
int print_pairing_code(const std::optional<std::string>& bind, std::uint16_t port,
                       const std::filesystem::path& state_dir,
                       std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
                       std::string_view fingerprint_text, std::span<const std::uint8_t> secret,
                       IdentityState identity_state, std::ostream& out, std::ostream& err);
// The same on the process's standard output and standard error.
int print_pairing_code(const std::optional<std::string>& bind, std::uint16_t port,
                       const std::filesystem::path& state_dir,
                       std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
                       std::string_view fingerprint_text, std::span<const std::uint8_t> secret,
                       IdentityState identity_state);

// --pair: the fingerprint and "pairing is open" lines on `err`, the code alone on `out`,
// then the hint and the attempts line on `err`.
void print_pairing_armed(std::string_view fingerprint_text, std::string_view address_text,
                         std::string_view code_text, std::ostream& out, std::ostream& err);

}  // namespace orrelwick::svc_file
