/*
 * Converts between bytes and base32 text through a 64-bit accumulator that holds one 40-bit group
 * at a time, and computes the checks that go with such text. Decoding sends each character through
 * crockford_value, so case and aliases are folded in one place, and one bad character discards the
 * whole result. The functions share no state. The codec does not look at checksums: a caller has
 * to combine crc24 or pairing_code_checks with it.
 */
#include "toolkit/src/credential_text.h"

namespace orrelwick::toolkit {

namespace {

constexpr std::size_t kGroupBytes = 5;
constexpr std::size_t kGroupChars = 8;
constexpr std::uint32_t kCrc24Init = 0xB704CE;
constexpr std::uint32_t kCrc24Poly = 0x1864CFB;

}  // namespace

std::string crockford_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / kGroupBytes * kGroupChars);
  for (std::size_t at = 0; at + kGroupBytes <= bytes.size(); at += kGroupBytes) {
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < kGroupBytes; ++i) group = (group << 8) | bytes[at + i];
    // Shift 35 takes the top 5 of the group's 40 bits and shift 0 the lowest 5, so the text keeps
    // the byte order.
    for (int shift = 35; shift >= 0; shift -= 5)
      out.push_back(kCrockfordAlphabet[(group >> shift) & 31]);
  }
  return out;
}

std::optional<std::uint8_t> crockford_value(char c) {
  // Upper case comes first so that the alias tests below also catch 'o', 'i' and 'l'.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'O') c = '0';
  if (c == 'I' || c == 'L') c = '1';
  auto at = kCrockfordAlphabet.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

std::optional<std::vector<std::uint8_t>> crockford_decode(std::string_view symbols) {
  // Empty input passes this test and decodes to an empty vector, not to nullopt.
  if (symbols.size() % kGroupChars != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(symbols.size() / kGroupChars * kGroupBytes);
  for (std::size_t at = 0; at < symbols.size(); at += kGroupChars) {
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < kGroupChars; ++i) {
      auto value = crockford_value(symbols[at + i]);
      if (!value) return std::nullopt;
      group = (group << 5) | *value;
    }
    for (int shift = 32; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(group >> shift));
  }
  return out;
}

std::uint32_t crc24(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = kCrc24Init;
  for (std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      // The polynomial has bit 24 set itself, so this XOR also clears the bit just shifted out and
      // keeps crc within 24 bits.
      if (crc & 0x1000000) crc ^= kCrc24Poly;
    }
  }
  return crc & 0xFFFFFF;
}

std::array<std::uint8_t, 2> pairing_code_checks(std::span<const std::uint8_t, 8> values) {
  unsigned first = 0;
  unsigned second = 0;
  for (unsigned i = 0; i < values.size(); ++i) {
    first += values[i] * (2 * i + 1);
    // Swapping two unequal neighbours changes this sum by their difference, at most 31, so the
    // second check always changes. The first changes by twice the difference and misses a
    // difference of 16, since 32 % 32 is 0.
    second += values[i] * (8 - i);
  }
  return {static_cast<std::uint8_t>(first % 32), static_cast<std::uint8_t>(second % 32)};
}

}  // namespace orrelwick::toolkit
