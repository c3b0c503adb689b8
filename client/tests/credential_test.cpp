/*
 * Pins down how decode_credential turns a long text into address, fingerprint and secret, how
 * credential_endpoint splits that address, and how parse_pairing_code reads the short code. The
 * tests share two fixed texts and one certificate hash, and derive their other credential texts
 * mostly by editing kDefault at fixed offsets. Refusal messages are compared word for word, so
 * rewording one in the decoder means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/src/credential.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::client {
namespace {

// Credentials the host builds for SHA-256("certificate") with the secrets 00..1f and 00..0f.
constexpr std::string_view kDefault =
    "ORPR01-1RRK4DSE-60Q30BHH-78VK6D1N-0FB6VM48-6Q0WMFRJ-HK7ASMFK-3B4M2RR9-DCGF8HDE-GGM5QG43-"
    "5NS20001-081G8186-0W40J2GB-1G6GW3RG-2491650N-2RBHG68T-3CE1T7GZ-8E6PP000";
constexpr std::string_view kIpv6 =
    "ORPR01-10X3MC9T-6WSK8D83-TSPX121N-R753Y4MC-STPD3WRT-S50P62BB-43T4BBM4-51DW10SD-E8800082-"
    "0C20A1G7-104GM2RC-1M70Y7KQ-P0000000";

// Gives the bytes 0, 1, 2 and so on, the pattern of both test secrets, so a shifted or reordered
// byte shows up. A length above 256 would wrap back to 0.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

const Fingerprint kFingerprint = toolkit::sha256(std::string_view("certificate"));

TEST(CredentialTest, DecodesWhatTheHostBuilds) {
  auto decoded = decode_credential(kDefault);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->address, "127.0.0.1:7345");
  EXPECT_EQ(decoded->fingerprint, kFingerprint);
  EXPECT_EQ(decoded->secret, counting(32));
  auto endpoint = credential_endpoint(*decoded);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, "127.0.0.1");
  EXPECT_EQ(endpoint->port, 7345);
  EXPECT_EQ(endpoint->pin, kFingerprint);

  auto v6 = decode_credential(kIpv6);
  ASSERT_TRUE(v6) << v6.error();
  // The address is stored without brackets, so the port is what follows the last colon: "::1:7345"
  // splits into "::1" and 7345.
  EXPECT_EQ(v6->address, "::1:7345");
  EXPECT_EQ(v6->secret, counting(16));
  auto v6_endpoint = credential_endpoint(*v6);
  ASSERT_TRUE(v6_endpoint);
  EXPECT_EQ(v6_endpoint->address, "::1");
  EXPECT_EQ(v6_endpoint->port, 7345);
}

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(CredentialTest, ForgivesHowAPersonCopiesIt) {
  // ORPR01- fills the indexes 0 to 6, and groups of 8 with a dash after them start at 7, 16, 25
  // and so on. Index 40 therefore falls inside the fourth group (34 to 41), and replace(6, 1) puts
  // back the dash of the prefix.
  const std::string text(kDefault);
  const std::string variants[] = {
      lower(text),
      "  " + text + "\n",
      replace_all(text, '-', ' ').replace(6, 1, "-"),
      text.substr(0, 40) + "\n" + text.substr(40),
      // O for zero and I or L for one, except in the prefix.
      "ORPR01-" + replace_all(replace_all(text.substr(7), '0', 'O'), '1', 'l'),
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant);
    auto decoded = decode_credential(variant);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->secret, counting(32));
  }
}

TEST(CredentialTest, RefusesADamagedText) {
  const std::string text(kDefault);
  struct Row {
    std::string name;
    std::string text;
    std::string_view message;
  };
  // Index 50 is the last character of the fifth group (43 to 50), not a dash. The choice between A
  // and B makes sure that the character really changes.
  std::string mistyped = text;
  mistyped[50] = mistyped[50] == 'A' ? 'B' : 'A';
  // The rows separate the checks. Dropping 16 to 24 removes a group with its dash and leaves 128
  // characters, still a multiple of 8, so the recorded lengths have to reveal it. Dropping index
  // 20 leaves 135. The U at index 9 is reported as position 10, counted from 1 with the prefix
  // included.
  const Row kRows[] = {
      {"mistyped character", mistyped,
       "the pairing credential is damaged: its check value does not match (a character was "
       "mistyped)"},
      {"group lost", text.substr(0, 16) + text.substr(25),
       "the pairing credential is damaged: its length does not match the lengths it records (a "
       "group was lost or added while copying)"},
      {"character lost", text.substr(0, 20) + text.substr(21),
       "the pairing credential is damaged: it has 135 characters after its prefix, which is not "
       "a whole number of groups of 8 (a character was lost or added while copying)"},
      {"letter outside the alphabet", text.substr(0, 9) + "U" + text.substr(10),
       "the pairing credential is damaged: 'U' at position 10 is not one of its characters"},
      {"wrong prefix", "ORPR02-" + text.substr(7),
       "this is not a pairing credential: it does not begin with ORPR01- (a pairing code, "
       "ORPS1-, is typed into the pairing exchange instead)"},
      {"a pairing code", "ORPS1-04HMA-SW9DT",
       "this is not a pairing credential: it does not begin with ORPR01- (a pairing code, "
       "ORPS1-, is typed into the pairing exchange instead)"},
      {"prefix alone", "ORPR01-",
       "the pairing credential is damaged: it has 0 characters after its prefix, which is not a "
       "whole number of groups of 8 (a character was lost or added while copying)"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_credential(row.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), row.message);
  }
}

TEST(CredentialTest, ReadsPairingCodes) {
  struct Row {
    std::string_view text;
    std::string_view bytes;  // empty when refused
  };
  // A code is 10 characters of 5 bits: 8 carry 5 bytes and 2 check them. The bytes 01 23 45 start
  // with the bits 00000 00100 10001, the values 0, 4 and 17, written 0, 4 and H. Letter case, the
  // prefix, the inner dash and surrounding blanks may vary, and O reads as 0.
  constexpr Row kRows[] = {
      {"ORPS1-04HMA-SW9DT", "0123456789"},
      {"orps1-04hma-sw9dt", "0123456789"},
      {"04HMA-SW9DT", "0123456789"},
      {" ORPS1-04HMASW9DT\n", "0123456789"},
      {"ORPS1-ZZZZZ-ZZZ0W", "ffffffffff"},
      {"ORPS1-ZZZZZ-ZZZOW", "ffffffffff"},
      {"ORPS1-00000-00000", "0000000000"},
      {"ORPS1-04HMA-SW9DV", ""},   // second check character wrong
      {"ORPS1-04HMB-SW9DT", ""},   // data character wrong
      {"ORPS1-04HMA-SW9D", ""},    // too short
      {"ORPS1-04HMA-SW9DTT", ""},  // too long
      {"ORPS1-04HMA-SW9D!", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_pairing_code(row.text);
    if (row.bytes.empty()) {
      EXPECT_FALSE(parsed);
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(toolkit::to_hex(*parsed), row.bytes);
    }
  }
  EXPECT_EQ(parse_pairing_code("ORPS1-04HMA-SW9DV").error(),
            "the pairing code does not check out: a character was mistyped. Compare it with the "
            "code the host printed");
}

}  // namespace
}  // namespace orrelwick::client
