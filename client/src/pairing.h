// The client's side (B) of the pairing exchange: given the host's address and the short
// pairing code a person typed, it runs SPAKE2 on edwards25519 with the host over two
// unsigned requests (POST /pair/hello, POST /pair/confirm), checks the host's confirmation,
// opens the sealed credential and checks that the certificate fingerprint inside equals the
// certificate the TLS connection saw. The first connection accepts any certificate and
// records it; the second is pinned to it, and the fingerprint is bound into every derived
// value, so a substituted certificate makes the exchange fail instead of pairing with it.
// PairingSideB is the pure exchange (no sockets), wiping its secrets when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/credential.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/pairing_protocol.h"
#include "toolkit/src/result.h"

namespace orrelwick::client {

class PairingSideB {
 public:
  using Message = toolkit::Spake2Message;
  using Confirmation = std::array<std::uint8_t, 32>;

  // y from 64 random bytes (given by a test, else from the random source); the message is
  // 0x42 || y*B + pw*N.
  static Result<PairingSideB, std::string> start(
      const PairingPassword& password,
      std::optional<std::array<std::uint8_t, 64>> random = std::nullopt);

  PairingSideB(PairingSideB&& other) noexcept;
  PairingSideB& operator=(PairingSideB&&) = delete;
  PairingSideB(const PairingSideB&) = delete;
  PairingSideB& operator=(const PairingSideB&) = delete;
  ~PairingSideB();

  const Message& message() const { return message_; }

  // Takes the host's message and the fingerprint this side saw; derives the keys and returns
  // the confirmation to send. Refuses a host message that is not a point of the group.
  Result<Confirmation, std::string> finish(std::span<const std::uint8_t> host_message,
                                           const Fingerprint& seen);

  // After finish: checks the host's confirmation, then opens the sealed bundle.
  Result<std::string, std::string> open(std::span<const std::uint8_t> host_confirmation,
                                        std::span<const std::uint8_t> sealed_bundle) const;

 private:
  PairingSideB() = default;
  void wipe();

  PairingPassword password_{};
  toolkit::Ed25519Scalar y_{};
  toolkit::Ed25519Scalar pw_{};
  Message message_{};
  std::vector<std::uint8_t> transcript_;
  toolkit::PairingKeys keys_{};
  bool finished_ = false;
};

struct PairingError {
  enum class Kind {
    bad_code,       // the typed code is not a pairing code
    connect,        // the host could not be reached, or TLS failed
    refused,        // the host answered 403: wrong code, window closed or spent
    protocol,       // the host's answer is not what the exchange expects
    host_unproven,  // the host's confirmation or the sealed bundle did not check out
    credential,     // the unsealed credential is damaged or names another certificate
  };
  Kind kind = Kind::protocol;
  std::string message;
};

struct PairedHost {
  std::string credential_text;  // as sealed by the host
  DecodedCredential credential;
  HostEndpoint endpoint;  // from the credential, pinned to its fingerprint
};

// The whole exchange with the host at address:port. `device_name`, when given, is how the
// host will list this client (1 to 64 characters, no control characters).
Result<PairedHost, PairingError> pair_with_host(std::string_view address, std::uint16_t port,
                                                std::string_view code_text,
                                                ConnectOptions options = {},
                                                std::optional<std::string> device_name = {});

// This machine's host name as a device name: control characters dropped, cut to 64
// characters; nothing when there is none.
std::optional<std::string> this_machine_name();

}  // namespace orrelwick::client
