// The alphabet and checks of the two texts a person carries from the host to a client: the
// short pairing code and the long pairing credential. Both are Crockford base32 (upper case
// when written; read with the usual aliases) in groups of 8 characters for 5 bytes, and the
// credential's payload ends in an OpenPGP CRC-24. The host writes these texts and the client
// reads them; both use this one copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::toolkit {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kPairingCodePrefix = "ORPS1-";
inline constexpr std::string_view kCredentialPrefix = "ORPR01-";

// Base32 of a byte string whose length is a multiple of 5: each 5 bytes become 8 characters,
// most significant bits first; no padding, no check symbol. A shorter tail is left out.
std::string crockford_encode(std::span<const std::uint8_t> bytes);

// The value (0..31) of one base32 character, either case, with the aliases O for 0 and I, L
// for 1; nothing for any other character.
std::optional<std::uint8_t> crockford_value(char c);

// Decodes groups of 8 characters into groups of 5 bytes; nothing when the count of
// characters is not a multiple of 8 or a character is not base32.
std::optional<std::vector<std::uint8_t>> crockford_decode(std::string_view symbols);

// CRC-24 as OpenPGP defines it (init 0xB704CE, polynomial 0x1864CFB, no reflection).
std::uint32_t crc24(std::span<const std::uint8_t> bytes);

// The two check values of a pairing code's 8 data characters (values 0..31 each): weights
// 1, 3, ..., 15 and 8, 7, ..., 1, each sum mod 32. The first set is odd throughout, so a
// change in any one data character always changes the first check character.
std::array<std::uint8_t, 2> pairing_code_checks(std::span<const std::uint8_t, 8> values);

}  // namespace orrelwick::toolkit
