// Lowercase hexadecimal text of byte strings, and its strict decoder (digits 0-9, a-f and
// A-F, two per byte, first digit high; no separators, no prefix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

struct HexError {
  enum class Kind { OddLength, InvalidCharacter };
  Kind kind = Kind::OddLength;
  char character = 0;     // the offending byte (InvalidCharacter only)
  std::size_t index = 0;  // its zero-based position (InvalidCharacter only)

  // "Odd number of digits", or "Invalid character 'x' at position 3".
  std::string display() const;
  bool operator==(const HexError&) const = default;
};

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// Lowercase hex cut into groups of four digits joined by '-': the form in which certificate
// fingerprints are shown to people on both sides of a pairing.
std::string to_grouped_hex(std::span<const std::uint8_t> bytes);

// Odd length is reported before any invalid character.
Result<std::vector<std::uint8_t>, HexError> from_hex(std::string_view text);

}  // namespace orrelwick::toolkit
