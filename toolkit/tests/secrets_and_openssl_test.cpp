/*
 * Covers the OpenSSL helpers, which turn queued errors into text and own library objects, and the
 * buffer type that holds secret bytes. The error test works on OpenSSL's own queue, so it clears
 * that first, raises errors in a known order and then reads them back. The buffer tests follow one
 * set of bytes through copying, moving, assigning and clearing, checking after each step what both
 * source and target hold.
 */
#include <openssl/err.h>
#include <openssl/evperr.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/src/openssl.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::toolkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies into a plain vector, which the test library can compare and print byte by byte.
Bytes bytes_of(const SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

TEST(OpensslTest, ErrorTextIsTheWholeQueueOldestFirstThenEmpties) {
  // The queue belongs to the thread and outlasts a test, so leftovers would spoil the empty case
  // below.
  ERR_clear_error();
  EXPECT_EQ(openssl_error_text(), "");
  EXPECT_EQ(openssl_error_text("TLS failure"), "TLS failure");

  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  const std::string text = openssl_error_text("TLS failure");
  const auto first = text.find("bad decrypt");
  const auto separator = text.find("; ");
  const auto second = text.find("cert already in hash table");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, separator);
  // A missing separator would be npos, the largest value, and so would fail here although it
  // passes the comparison before.
  EXPECT_LT(separator, second);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The queue was drained by the earlier call, so only the fallback text remains.
  EXPECT_EQ(openssl_error_text("TLS failure"), "TLS failure");
}

TEST(OpensslTest, HandlesAreThePointersSize) {
  // A deleter stored as a function pointer would make the handle larger and stop the build here.
  static_assert(sizeof(SslHandle) == sizeof(SSL*));
  static_assert(sizeof(PkeyHandle) == sizeof(EVP_PKEY*));
  static_assert(sizeof(OpensslBytes<unsigned char>) == sizeof(unsigned char*));
  const PkeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_NE(key, nullptr);  // freed by the handle; the sanitizer build checks nothing leaks
}

TEST(SecretBytesTest, HoldsCopiesComparesAndMoves) {
  Bytes source = {1, 2, 3, 4};
  const SecretBytes from_copy(source);
  EXPECT_EQ(bytes_of(from_copy), source);

  const SecretBytes from_rvalue(std::move(source));
  EXPECT_TRUE(source.empty());  // its bytes were wiped, then dropped
  EXPECT_EQ(from_rvalue, from_copy);

  // Equality needs the same length and the same bytes.
  EXPECT_NE(SecretBytes(Bytes{1, 2, 3}), from_copy);
  // The value above is a prefix and this one differs only in its last byte, so both length and
  // content must count.
  EXPECT_NE(SecretBytes(Bytes{1, 2, 3, 5}), from_copy);
  EXPECT_EQ(SecretBytes(), SecretBytes(Bytes{}));
  // A size alone builds that many zero bytes.
  EXPECT_EQ(SecretBytes(std::size_t{3}), SecretBytes(Bytes{0, 0, 0}));

  SecretBytes copy = from_copy;
  copy.data()[0] = 9;
  EXPECT_EQ(from_copy.data()[0], 1);  // a copy is its own allocation

  SecretBytes moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the source is left empty
  // The allocation was handed to the new owner, leaving no pointer behind.
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(bytes_of(moved), (Bytes{9, 2, 3, 4}));

  moved = from_copy;  // the old bytes are wiped before they are replaced
  EXPECT_EQ(moved, from_copy);
  // Four bytes are replaced by one, so the size must shrink too.
  moved = SecretBytes(Bytes{7});
  EXPECT_EQ(bytes_of(moved), Bytes{7});
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.span().size(), 0u);
}

TEST(SecretBytesTest, WipeZeroesFixedValuesAndEmptiesBuffers) {
  // A std::array cannot shrink, so its zeroes can be read back, while the vector and string are
  // checked by being empty.
  std::array<std::uint8_t, 4> fixed = {1, 2, 3, 4};
  wipe(fixed);
  EXPECT_EQ(fixed, (std::array<std::uint8_t, 4>{}));
  Bytes vector = {1, 2};
  wipe(vector);
  EXPECT_TRUE(vector.empty());
  std::string text = "secret";
  wipe(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace orrelwick::toolkit
