/*
 * Builds the short pairing code and the long credential as Crockford base32 text and writes them
 * to a pair of streams. The two share the encoder but not a path: minting draws random bytes and
 * formats them at once, while a credential goes from address text to binary payload to grouped
 * characters. The host secret passes through the payload and its encoding, both wiped before the
 * builder returns. Printing keeps the code or credential alone on one stream and sends the
 * explanations to the other, so the first can be captured by itself. No state is kept between
 * calls.
 */
#include "svc-file/src/backup/host_pairing_short.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sodium.h>

#include <iostream>
#include <ostream>

#include "toolkit/src/digest.h"

namespace orrelwick::svc_file {

namespace {

constexpr std::size_t kPayloadGroupBytes = 5;  // one base32 group
// Eight characters of 5 bits are the 40 bits of one 5-byte payload group, so each hyphen falls on
// a group boundary.
constexpr std::size_t kCredentialGroupChars = 8;

ServiceError refused(std::string reason) {
  return ServiceError::DestinationUnavailable{std::move(reason)};
}

// The address in its standard text form, when it is a numeric address at all.
std::string standard_address_text(const std::string& text) {
  // IPv4 is tried first, then IPv6; text that parses as neither, such as a host name, comes back
  // unchanged. "0:0:0:0:0:0:0:1" becomes "::1", so equal addresses give the same credential text.
  in_addr v4{};
  in6_addr v6{};
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 &&
      inet_ntop(AF_INET, &v4, buffer, sizeof buffer) != nullptr)
    return buffer;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
      inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) != nullptr)
    return buffer;
  return text;
}

}  // namespace

std::string pairing_code_text(const PairingCode& code) {
  std::string data = toolkit::crockford_encode(code.bytes);
  // Five bytes encode to exactly eight characters. The check characters are computed over their
  // 5-bit values, not over the letters, and the dereference holds because the encoder emits only
  // characters of the alphabet.
  std::array<std::uint8_t, 8> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = *toolkit::crockford_value(data[i]);
  for (std::uint8_t check : toolkit::pairing_code_checks(values))
    data.push_back(kCrockfordAlphabet[check]);
  return fmt::format("{}{}-{}", kPairingCodePrefix, data.substr(0, 5), data.substr(5));
}

Result<MintedPairingCode, ServiceError> mint_pairing_code() {
  MintedPairingCode minted;
  auto drawn = toolkit::random_bytes(minted.code.bytes);
  // Returns before any text is made, so a failed draw never yields a code built from the
  // zero-initialised bytes.
  if (!drawn)
    return unexpected(
        refused(fmt::format("the pairing code could not be drawn: {}", drawn.error().display())));
  minted.text = pairing_code_text(minted.code);
  return minted;
}

std::string address_text(const std::optional<std::string>& bind, std::uint16_t port) {
  if (!bind) return fmt::format("127.0.0.1:{}", port);
  // An IPv6 address gets no brackets: "::1" with port 8080 gives "::1:8080", and the port is what
  // follows the last colon.
  return fmt::format("{}:{}", standard_address_text(*bind), port);
}

Result<std::vector<std::uint8_t>, ServiceError> credential_payload(
    std::string_view address, std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
    std::span<const std::uint8_t> secret) {
  if (address.empty()) return unexpected(refused("a pairing code needs an address"));
  if (address.size() > kMaxCredentialAddressBytes)
    return unexpected(refused("the address is too long for a pairing code"));
  // A longer secret would sit behind a length byte that cannot describe it, and no client
  // could decode the credential.
  if (secret.size() > kMaxCredentialSecretBytes)
    return unexpected(
        refused(fmt::format("the host secret is {} bytes; a pairing code can carry at most {}",
                            secret.size(), kMaxCredentialSecretBytes)));

  std::vector<std::uint8_t> payload;
  // Room for the largest result, with 3 bytes of CRC and at most 4 of padding, so the vector never
  // reallocates and leaves no stray copy of the secret.
  payload.reserve(1 + address.size() + fp.size() + 1 + secret.size() + 3 + 4);
  payload.push_back(static_cast<std::uint8_t>(address.size()));
  payload.insert(payload.end(), address.begin(), address.end());
  payload.insert(payload.end(), fp.begin(), fp.end());
  payload.push_back(static_cast<std::uint8_t>(secret.size()));
  payload.insert(payload.end(), secret.begin(), secret.end());
  // Taken before the CRC and padding are appended, so it covers both length bytes, the address,
  // the fingerprint and the secret. It is stored high byte first: 0x123456 becomes 12, 34, 56.
  std::uint32_t check = toolkit::crc24(payload);
  payload.push_back(static_cast<std::uint8_t>(check >> 16));
  payload.push_back(static_cast<std::uint8_t>(check >> 8));
  payload.push_back(static_cast<std::uint8_t>(check));
  while (payload.size() % kPayloadGroupBytes != 0) payload.push_back(0);
  return payload;
}

Result<PairingCredential, ServiceError> build_credential(
    std::string_view address, std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
    std::span<const std::uint8_t> secret) {
  auto payload = credential_payload(address, fp, secret);
  if (!payload) return unexpected(payload.error());
  std::string encoded = toolkit::crockford_encode(*payload);

  PairingCredential credential;
  credential.text.reserve(kCredentialPrefix.size() + encoded.size() +
                          encoded.size() / kCredentialGroupChars);
  credential.text.append(kCredentialPrefix);
  // The payload is a multiple of 5 bytes, so every group is full. A 12-byte address and a 32-byte
  // secret make 81 bytes, padded to 85, hence 136 characters in 17 groups with 16 hyphens.
  for (std::size_t at = 0; at < encoded.size(); at += kCredentialGroupChars) {
    if (at != 0) credential.text.push_back('-');
    credential.text.append(encoded, at, kCredentialGroupChars);
  }
  // Both buffers hold the secret; they are not left behind in freed memory.
  sodium_memzero(payload->data(), payload->size());
  sodium_memzero(encoded.data(), encoded.size());
  return credential;
}

int print_pairing_code(const std::optional<std::string>& bind, std::uint16_t port,
                       const std::filesystem::path& state_dir,
                       std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
                       std::string_view fingerprint_text, std::span<const std::uint8_t> secret,
                       IdentityState identity_state, std::ostream& out, std::ostream& err) {
  std::string address = address_text(bind, port);
  std::string dir = state_dir.string();
  err << "[orrelwick-host] state directory: " << dir << "\n";
  err << "[orrelwick-host] certificate fingerprint: " << fingerprint_text << "\n";
  auto credential = build_credential(address, fp, secret);
  if (!credential) {
    err << "[orrelwick-host] could not build a pairing code: " << credential.error().debug()
        << "\n";
    err.flush();
    return 1;
  }
  // Flushed before the credential is written, so the lines keep their order when both streams
  // reach the same terminal.
  err.flush();
  out << credential->text << "\n";
  out.flush();
  if (identity_state == IdentityState::minted_by_init) {
    err << "\n[orrelwick-host] \u26a0\ufe0f  THIS RUN CREATED A NEW HOST IDENTITY at\n    " << dir
        << "\nIf a host is already running elsewhere, this code will NOT match it.\nThis "
           "directory now holds a live shared secret and a TLS private key; delete it if you "
           "did not mean to create a host here.\n";
    err.flush();
  }
  return 0;
}

int print_pairing_code(const std::optional<std::string>& bind, std::uint16_t port,
                       const std::filesystem::path& state_dir,
                       std::span<const std::uint8_t, kCredentialFingerprintBytes> fp,
                       std::string_view fingerprint_text, std::span<const std::uint8_t> secret,
                       IdentityState identity_state) {
  return print_pairing_code(bind, port, state_dir, fp, fingerprint_text, secret, identity_state,
                            std::cout, std::cerr);
}

void print_pairing_armed(std::string_view fingerprint_text, std::string_view address,
                         std::string_view code_text, std::ostream& out, std::ostream& err) {
  err << "[orrelwick-host] certificate fingerprint: " << fingerprint_text << "\n";
  // The minutes and attempts shown are constants; nothing here opens, times or closes the window.
  err << "[orrelwick-host] pairing is open for " << kPairingWindowMinutes << " minutes at "
      << address << ":\n\n";
  err.flush();
  out << code_text << "\n";
  out.flush();
  err << "\n[orrelwick-host] on the other computer: Settings \u25b8 Backup \u25b8 Pair another "
         "computer\n";
  err << "[orrelwick-host] " << kPairingAttempts
      << " attempts, one success, then this code is dead.\n";
  err.flush();
}

}  // namespace orrelwick::svc_file
