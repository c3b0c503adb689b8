/*
 * Pins CRC-24, Crockford Base32 and the pairing code checks to fixed vectors. Inputs are written
 * as hex or plain text and turned into bytes by two small helpers. The sample 0123456789 (hex)
 * runs through both the codec and the check test, so their results can be compared by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/src/credential_text.h"
#include "toolkit/src/hex.h"

namespace orrelwick::toolkit {
namespace {

// The text must be valid hex, because the result is dereferenced without a check.
std::vector<std::uint8_t> hex(std::string_view text) { return *from_hex(text); }

// Borrows the characters without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CredentialTextTest, Crc24MatchesOpenPgpVectors) {
  // With no input the register keeps its start value.
  EXPECT_EQ(crc24({}), 0xB704CEu);
  EXPECT_EQ(crc24(bytes_of("123456789")), 0x21CF02u);
  EXPECT_EQ(crc24(hex("00")), 0x6169D3u);
}

TEST(CredentialTextTest, Base32WritesAndReadsWholeGroups) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Computed independently of this code base.
  constexpr Case kCases[] = {
      {"0000000000", "00000000"},
      {"ffffffffff", "ZZZZZZZZ"},
      {"0123456789", "04HMASW9"},
      {"0123456789ffffffffff", "04HMASW9ZZZZZZZZ"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crockford_encode(hex(c.bytes)), c.text);
    EXPECT_EQ(crockford_decode(c.text), hex(c.bytes));
  }
  // Read forgivingly: either case, O as 0, I and L as 1.
  EXPECT_EQ(crockford_decode("o4hmasw9"), hex("0123456789"));
  EXPECT_EQ(crockford_decode("0I0L0000"), crockford_decode("01010000"));
  // Refused: a part group, a letter outside the alphabet (U), a separator.
  for (std::string_view bad : {"0000000", "0000000U", "0000-000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crockford_decode(bad));
  }
}

TEST(CredentialTextTest, PairingCodeChecksWeighEveryDataCharacter) {
  const std::array<std::uint8_t, 8> zeros{};
  EXPECT_EQ(pairing_code_checks(zeros), (std::array<std::uint8_t, 2>{0, 0}));
  // 04HMASW9 gives DT (ORPS1-04HMA-SW9DT).
  const std::array<std::uint8_t, 8> values = {0, 4, 17, 20, 10, 25, 28, 9};
  // The values are hex 0123456789 cut into five-bit groups; D is 13 and T is 26 in Crockford's
  // alphabet.
  EXPECT_EQ(pairing_code_checks(values),
            (std::array<std::uint8_t, 2>{*crockford_value('D'), *crockford_value('T')}));
}

}  // namespace
}  // namespace orrelwick::toolkit
