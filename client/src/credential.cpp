/*
 * Turns hand-copied text into a host address, certificate fingerprint and secret, or into a
 * five-byte pairing password, and answers damaged input with an error string. Both readers trim
 * the text, match its prefix without regard to case and pass the rest through symbols_of, which
 * drops separators. The long credential is decoded first, then its recorded lengths, its CRC-24
 * and its padding are checked before fields are copied out. The short code has its check symbols
 * compared before it is decoded. credential_endpoint takes a decoded credential further, to a host
 * and port.
 */
#include "client/src/credential.h"

#include <charconv>

#include "toolkit/src/credential_text.h"
#include "toolkit/src/text.h"

namespace orrelwick::client {

namespace {

using toolkit::crockford_decode;
using toolkit::crockford_value;
using toolkit::kCredentialPrefix;
constexpr std::string_view kCodePrefix = toolkit::kPairingCodePrefix;
constexpr std::size_t kMaxAddressBytes = 128;
constexpr std::size_t kCodeSymbols = 10;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds the text alone, so the prefix passed in must already be upper case. Letters that base32
// reads as digits get no leniency here: an O typed for the 0 in ORPR01- does not match.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (upper(text[i]) != prefix[i]) return false;
  return true;
}

// The symbols of a hand-copied text: hyphens and white space dropped. A character that is
// neither base32 nor a separator is reported with its position in the original text.
Result<std::string, std::string> symbols_of(std::string_view text, std::size_t offset,
                                            std::string_view what) {
  std::string symbols;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-' || is_space(c)) continue;
    if (!crockford_value(c)) {
      std::string shown =
          (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
              ? "a non-printing character"
              : "'" + std::string(1, c) + "'";
      // Positions count from 1 in the trimmed text, with the prefix included through offset: the
      // first character after a seven-character prefix is position 8.
      return unexpected(std::string(what) + " is damaged: " + shown + " at position " +
                        std::to_string(offset + i + 1) + " is not one of its characters");
    }
    symbols.push_back(c);
  }
  return symbols;
}

}  // namespace

Result<DecodedCredential, std::string> decode_credential(std::string_view text) {
  text = toolkit::trim_unicode_whitespace(text);
  if (!starts_with_folded(text, kCredentialPrefix))
    return unexpected(std::string(
        "this is not a pairing credential: it does not begin with ORPR01- (a pairing code, "
        "ORPS1-, is typed into the pairing exchange instead)"));
  auto symbols = symbols_of(text.substr(kCredentialPrefix.size()), kCredentialPrefix.size(),
                            "the pairing credential");
  if (!symbols) return unexpected(symbols.error());
  auto payload = crockford_decode(*symbols);
  const std::string damaged = "the pairing credential is damaged: ";
  // An empty payload, from a prefix with nothing after it, must stop here because p[0] is read
  // next.
  if (!payload || payload->empty())
    return unexpected(damaged + "it has " + std::to_string(symbols->size()) +
                      " characters after its prefix, which is not a whole number of groups of 8 "
                      "(a character was lost or added while copying)");

  const std::vector<std::uint8_t>& p = *payload;
  // address length, address, 32-byte fingerprint, secret length, secret, 3-byte check.
  std::size_t address_len = p[0];
  // With a 14-byte address and a 32-byte secret, at is 1 + 14 + 32 = 47 and content is 80; the 83
  // bytes up to the end of the check round up to 85, which is 17 groups of 8 characters.
  std::size_t at = 1 + address_len + 32;
  // An address length that points past the end gives 0 here and is refused by the test below.
  std::size_t secret_len = at < p.size() ? p[at] : 0;
  std::size_t content = at + 1 + secret_len;
  std::size_t padded = (content + 3 + 4) / 5 * 5;
  if (at >= p.size() || padded != p.size())
    return unexpected(damaged +
                      "its length does not match the lengths it records (a group was lost or "
                      "added while copying)");
  // The length test guarantees three bytes from content on, since padded is at least content + 3.
  std::uint32_t stored = (static_cast<std::uint32_t>(p[content]) << 16) |
                         (static_cast<std::uint32_t>(p[content + 1]) << 8) | p[content + 2];
  if (toolkit::crc24(std::span(p).first(content)) != stored)
    return unexpected(damaged + "its check value does not match (a character was mistyped)");
  // The CRC covers the bytes before content, so changed padding would otherwise go unnoticed.
  for (std::size_t i = content + 3; i < p.size(); ++i)
    if (p[i] != 0) return unexpected(damaged + "its padding is not zero");
  if (address_len == 0) return unexpected(damaged + "it names no address");
  if (address_len > kMaxAddressBytes)
    return unexpected(damaged + "its address is longer than 128 bytes");

  DecodedCredential credential;
  credential.address.assign(p.begin() + 1,
                            p.begin() + 1 + static_cast<std::ptrdiff_t>(address_len));
  std::copy_n(p.begin() + 1 + static_cast<std::ptrdiff_t>(address_len), 32,
              credential.fingerprint.begin());
  credential.secret = toolkit::SecretBytes(std::span(p).subspan(at + 1, secret_len));
  // p refers to this payload, so wiping has to come after the last field is copied.
  toolkit::wipe(*payload);
  return credential;
}

Result<HostEndpoint, std::string> credential_endpoint(const DecodedCredential& credential) {
  const std::string& address = credential.address;
  auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return unexpected("the credential's address " + address + " has no port");
  auto digits = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Refuses trailing characters as well as numbers over 65535, which do not fit the 16-bit port.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return unexpected("the credential's address " + address + " has no valid port");
  HostEndpoint endpoint;
  endpoint.address = address.substr(0, colon);
  endpoint.port = port;
  endpoint.pin = credential.fingerprint;
  return endpoint;
}

Result<PairingPassword, std::string> parse_pairing_code(std::string_view text) {
  text = toolkit::trim_unicode_whitespace(text);
  std::size_t offset = 0;
  if (starts_with_folded(text, kCodePrefix)) offset = kCodePrefix.size();
  auto symbols = symbols_of(text.substr(offset), offset, "the pairing code");
  if (!symbols) return unexpected(symbols.error());
  if (symbols->size() != kCodeSymbols)
    return unexpected("the pairing code has " + std::to_string(symbols->size()) +
                      " characters after ORPS1-; it needs 10, as in ORPS1-XXXXX-XXXXX");
  std::array<std::uint8_t, kCodeSymbols> g{};
  // symbols_of has dropped or refused characters without a value, so the dereference holds.
  for (std::size_t i = 0; i < kCodeSymbols; ++i) g[i] = *crockford_value((*symbols)[i]);
  const auto checks = toolkit::pairing_code_checks(std::span(g).first<8>());
  if (checks[0] != g[8] || checks[1] != g[9])
    return unexpected(std::string(
        "the pairing code does not check out: a character was mistyped. Compare it with the "
        "code the host printed"));
  // Eight symbols of five bits make 40 bits, the five bytes of the password; the two check symbols
  // stay out.
  auto bytes = crockford_decode(symbols->substr(0, 8));
  PairingPassword password{};
  std::copy(bytes->begin(), bytes->end(), password.begin());
  return password;
}

}  // namespace orrelwick::client
