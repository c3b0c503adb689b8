/*
 * Writes bytes as lowercase hex and reads hex of either case back. from_hex stops at the first bad
 * digit and returns no partial bytes, only a HexError with the byte and its index, which display
 * later turns into a message. to_grouped_hex cuts up the output of to_hex, so both show the same
 * digits.
 */
#include "toolkit/src/hex.h"

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::toolkit {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is no hex digit: 'b' is 1 past 'a', so 11.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a character literal: the byte's value taken as a code point, in single quotes,
// escaped as characters in messages are.
std::string char_literal(char c) {
  std::string character;
  // The cast keeps a byte above 0x7F from turning negative where char is signed. Byte 0xE9 becomes
  // code point U+00E9, so the message stays valid UTF-8 whatever the input held.
  append_utf8(character, static_cast<std::uint8_t>(c));
  return "'" + debug_escape(character, EscapeSet::char_literal) + "'";
}

}  // namespace

std::string HexError::display() const {
  switch (kind) {
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidCharacter:
      return fmt::format("Invalid character {} at position {}", char_literal(character), index);
  }
  return {};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, HexError> from_hex(std::string_view text) {
  // An even length is also what lets the loop read text[i + 1] without a bounds check.
  if (text.size() % 2 != 0) return unexpected(HexError{HexError::Kind::OddLength});
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    if (hi < 0) return unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
    const int lo = digit_value(text[i + 1]);
    if (lo < 0) {
      return unexpected(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
    }
    // For "7f", hi is 7 and lo is 15, giving 112 | 15 = 127.
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string to_grouped_hex(std::span<const std::uint8_t> bytes) {
  const std::string hex = to_hex(bytes);
  std::string out;
  out.reserve(hex.size() + hex.size() / 4);
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) out.push_back('-');
    // append stops at the end of hex, so the last group may be shorter: three bytes give four
    // digits, a hyphen and two digits.
    out.append(hex, i, 4);
  }
  return out;
}

}  // namespace orrelwick::toolkit
