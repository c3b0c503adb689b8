// The client's reading of the two texts a host hands over: the long pairing credential
// ("ORPR01-" and Crockford base32 of the address, certificate fingerprint and host secret,
// guarded by an OpenPGP CRC-24) and the short pairing code ("ORPS1-" and ten characters, two
// of them check characters). People copy these by hand, so reading is forgiving about case,
// hyphens, white space and the letters Crockford base32 reads as digits (O as 0, I and L as
// 1), and strict about everything that carries meaning: a damaged text is refused with a
// message that says what is wrong, never decoded into a wrong host or secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/host_client.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/result.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::client {

struct DecodedCredential {
  std::string address;  // "127.0.0.1:7345", "::1:7345"
  Fingerprint fingerprint{};
  toolkit::SecretBytes secret;
};

Result<DecodedCredential, std::string> decode_credential(std::string_view text);

// The endpoint the credential names: its address split at the last colon, pinned to its
// fingerprint.
Result<HostEndpoint, std::string> credential_endpoint(const DecodedCredential& credential);

using PairingPassword = std::array<std::uint8_t, 5>;

// "ORPS1-XXXXX-XXXXX" (the prefix may be left out): the code's five bytes, once both check
// characters agree.
Result<PairingPassword, std::string> parse_pairing_code(std::string_view text);

}  // namespace orrelwick::client
