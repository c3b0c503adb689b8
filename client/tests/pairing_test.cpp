/*
 * Checks the client's half of the pairing exchange against fixed answers. A PairingSideB is
 * started from the code and 64 chosen bytes, gives its message, takes the host's message and the
 * certificate fingerprint in finish, and only then can open the sealed credential. Fixing the 64
 * bytes makes the exchange repeatable, so the tests can compare exact bytes and then change one
 * input at a time.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client/src/pairing.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced unchecked, so the text has to be valid hex, as the constants below
// are.
Bytes hex(std::string_view text) { return *toolkit::from_hex(text); }

// Known answers of an independent implementation: code 0123456789, y from the bytes 64..127,
// the host's x from 0..63, fingerprint SHA-256("certificate"), credential "ORPR01-TEST".
constexpr std::string_view kHostMsg =
    "411e7cb82a50e9b3ed2952823ec9430c2ee6dd59c7648329f92dcbeacab2e990d7";
constexpr std::string_view kClientMsg =
    "4255f9fedee297d37321599385fe16908ffb8fd37e7c6c1284c9aac574befb752f";
constexpr std::string_view kConfirmClient =
    "9d8ffab02ec69d14d32560339a9db77736356652a79c114c7e73e7025e02518f";
constexpr std::string_view kConfirmHost =
    "1fce2b0b1c559fbe9b57d05c2bb7ef6053ac19f488d49c772bd9b865816afaf0";
// 27 bytes: the 11 characters of ORPR01-TEST and 16 more for the tag.
constexpr std::string_view kSealed = "8d30c836a90517bd9718423474955e107627c12471d350b68a8905";

const PairingPassword kPassword = {0x01, 0x23, 0x45, 0x67, 0x89};
const Fingerprint kFingerprint = toolkit::sha256(std::string_view("certificate"));

std::array<std::uint8_t, 64> y_bytes() {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(64 + i);
  return out;
}

PairingSideB started() {
  auto side = PairingSideB::start(kPassword, y_bytes());
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_TRUE(side);
  return std::move(*side);
}

TEST(PairingSideBTest, MatchesTheKnownExchange) {
  PairingSideB side = started();
  EXPECT_EQ(toolkit::to_hex(side.message()), kClientMsg);
  auto confirmation = side.finish(hex(kHostMsg), kFingerprint);
  ASSERT_TRUE(confirmation) << confirmation.error();
  EXPECT_EQ(toolkit::to_hex(*confirmation), kConfirmClient);
  auto opened = side.open(hex(kConfirmHost), hex(kSealed));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "ORPR01-TEST");
}

TEST(PairingSideBTest, AnotherCertificateOrCodeGivesOtherKeys) {
  Fingerprint other = kFingerprint;
  // One changed bit in the certificate hash changes the client's confirmation, and the host's
  // known confirmation no longer fits the derived keys, so open refuses.
  other[0] ^= 1;
  PairingSideB side = started();
  auto confirmation = side.finish(hex(kHostMsg), other);
  ASSERT_TRUE(confirmation);
  EXPECT_NE(toolkit::to_hex(*confirmation), kConfirmClient);
  EXPECT_FALSE(side.open(hex(kConfirmHost), hex(kSealed)));

  auto wrong = PairingSideB::start({0x01, 0x23, 0x45, 0x67, 0x88}, y_bytes());
  ASSERT_TRUE(wrong);
  auto wrong_confirmation = wrong->finish(hex(kHostMsg), kFingerprint);
  ASSERT_TRUE(wrong_confirmation);
  EXPECT_NE(toolkit::to_hex(*wrong_confirmation), kConfirmClient);
}

TEST(PairingSideBTest, RefusesAHostThatDoesNotProveItself) {
  PairingSideB side = started();
  ASSERT_TRUE(side.finish(hex(kHostMsg), kFingerprint));
  Bytes bad_confirmation = hex(kConfirmHost);
  // The top bit of the last byte is changed, so a comparison that stopped early would miss it. The
  // lengthened copy below keeps the 32 right bytes and adds one, so the length has to count too.
  bad_confirmation[31] ^= 0x80;
  Bytes bad_seal = hex(kSealed);
  bad_seal[0] ^= 1;
  Bytes long_confirmation = hex(kConfirmHost);
  long_confirmation.push_back(0);
  struct Row {
    const char* name;
    Bytes confirmation;
    Bytes sealed;
  };
  const Row kRows[] = {
      {"confirmation changed", bad_confirmation, hex(kSealed)},
      {"confirmation lengthened", long_confirmation, hex(kSealed)},
      {"bundle changed", hex(kConfirmHost), bad_seal},
      {"bundle shorter than its tag", hex(kConfirmHost), Bytes(15, 0)},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(side.open(row.confirmation, row.sealed));
  }
}

TEST(PairingSideBTest, RefusesUnusableHostMessages) {
  Bytes good = hex(kHostMsg);
  Bytes client_side = good;
  client_side[0] = 0x42;
  Bytes identity(33, 0);
  identity[0] = 0x41;
  identity[1] = 1;
  // The messages are empty, one byte short, marked 0x42 like the client's own message where the
  // host's has 0x41, and a value of 1 followed by zeros.
  const Bytes kRows[] = {{}, Bytes(good.begin(), good.end() - 1), client_side, identity};
  for (const auto& message : kRows) {
    SCOPED_TRACE(toolkit::to_hex(message));
    PairingSideB side = started();
    EXPECT_FALSE(side.finish(message, kFingerprint));
    // After a refused finish there must be no usable keys, so even the right confirmation and
    // bundle do not open.
    EXPECT_FALSE(side.open(hex(kConfirmHost), hex(kSealed)));
  }
}

}  // namespace
}  // namespace orrelwick::client
