/*
 * Checks the text forms of pairing data and the console output built around them. Raw bytes go
 * through the short-code encoder or the credential builder, and the results are compared with
 * fixed strings, lengths or refusals. The credential tests share one fingerprint and mostly use
 * counting-byte secrets, so an expected string can be followed back to its input. The printing
 * tests then pass string streams in place of standard output and standard error, to pin which text
 * goes to which stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::svc_file {
namespace {

// The result is dereferenced without a check, so pass only literals that are valid hex.
std::vector<std::uint8_t> hex(std::string_view text) { return *toolkit::from_hex(text); }

// Gives recognisable secrets: counting(32) is the bytes 00 to 1f. The cast makes values past 255
// wrap to 0.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// The fingerprint used by every credential vector: SHA-256 of the text "certificate".
const toolkit::Sha256Digest kFingerprint = toolkit::sha256(std::string_view("certificate"));

// Copies however many bytes the text decodes to, so the text must be ten hex digits at most to fit
// the five code bytes.
PairingCode code_of(std::string_view hex_text) {
  PairingCode code;
  auto bytes = hex(hex_text);
  std::copy(bytes.begin(), bytes.end(), code.bytes.begin());
  return code;
}

// Builds a code from its eight 5-bit values.
PairingCode code_of_values(const std::array<unsigned, 8>& values) {
  // Eight 5-bit values make 40 bits, exactly the five bytes of a code. The first value ends up in
  // the highest bits, and the loop below peels bytes off the low end, which is why it fills from
  // index 4 down to 0. Values 3 and 17 (00011, 10001) at the front give a first byte of 00011100,
  // or 0x1c.
  std::uint64_t group = 0;
  for (unsigned v : values) group = (group << 5) | v;
  PairingCode code;
  for (int i = 4; i >= 0; --i, group >>= 8) code.bytes[i] = static_cast<std::uint8_t>(group);
  return code;
}

// One code in three forms: hex bytes, the eight data characters, and the printed text. For
// 0123456789 the leading bits 00000 00100 10001 are 0, 4 and 17, written 04H. The text splits the
// data five and three around a dash and ends with two check characters, so 04HMASW9 becomes
// 04HMA-SW9DT.
struct CodeCase {
  std::string_view bytes;
  std::string_view base32;
  std::string_view text;
};
// Computed independently of this code base.
constexpr CodeCase kCodeCases[] = {
    {"0000000000", "00000000", "ORPS1-00000-00000"},
    {"ffffffffff", "ZZZZZZZZ", "ORPS1-ZZZZZ-ZZZ0W"},
    {"0123456789", "04HMASW9", "ORPS1-04HMA-SW9DT"},
    {"00000000ff", "0000007Z", "ORPS1-00000-07ZCD"},
    {"a5c3e10f7b", "MQ1Y23VV", "ORPS1-MQ1Y2-3VVQZ"},
};

// The encoder and the full text are checked separately, so a failure shows whether the base32 step
// or the check characters and layout went wrong.
TEST(PairingCodeTest, Base32AndCheckCharactersMatchKnownAnswers) {
  for (const auto& c : kCodeCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(toolkit::crockford_encode(hex(c.bytes)), c.base32);
    EXPECT_EQ(pairing_code_text(code_of(c.bytes)), c.text);
  }
}

// Index 15 is the first check character: six prefix characters, five data characters, a dash, then
// three more data characters. The loops try all 31 other values at each of the 8 positions, 248
// changes, so one mistyped data character can't leave this check character the same.
TEST(PairingCodeTest, ChangingAnyDataCharacterChangesTheFirstCheckCharacter) {
  const std::array<unsigned, 8> base = {3, 17, 0, 31, 8, 22, 5, 11};
  const char check1 = pairing_code_text(code_of_values(base))[15];
  for (std::size_t position = 0; position < base.size(); ++position) {
    for (unsigned value = 0; value < 32; ++value) {
      if (value == base[position]) continue;
      auto changed = base;
      changed[position] = value;
      SCOPED_TRACE(testing::Message() << "position " << position << " value " << value);
      EXPECT_NE(pairing_code_text(code_of_values(changed))[15], check1);
    }
  }
}

TEST(PairingCodeTest, MintedCodesHaveTheTextShape) {
  auto first = mint_pairing_code();
  auto second = mint_pairing_code();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->code, second->code);
  for (const auto& minted : {*first, *second}) {
    const std::string& text = minted.text;
    // Must stop the test on a mismatch, because the fixed indexes below rely on the full length.
    ASSERT_EQ(text.size(), kPairingCodeTextLength);
    EXPECT_EQ(text, pairing_code_text(minted.code));
    EXPECT_EQ(text.substr(0, 6), "ORPS1-");
    EXPECT_EQ(text[11], '-');
    // Starts after the prefix, which holds the letter O, a letter the Crockford alphabet leaves
    // out. Index 11 is the dash between the two halves.
    for (std::size_t i = 6; i < text.size(); ++i) {
      if (i != 11) {
        EXPECT_NE(kCrockfordAlphabet.find(text[i]), std::string_view::npos) << text;
      }
    }
  }
}

// The payload reads as 0e (14, the address length), the address, the 32 fingerprint bytes, 20 (32,
// the secret length), the secret, three trailing bytes and zero padding. That is 83 bytes padded
// to 85, so 17 groups of 8 characters with 16 dashes and a 7-character prefix: 136 + 16 + 7 = 159.
TEST(PairingCodeTest, DefaultCredentialMatchesItsKnownAnswer) {
  auto secret = counting(32);
  auto payload = credential_payload("127.0.0.1:7345", kFingerprint, secret);
  ASSERT_TRUE(payload);
  EXPECT_EQ(toolkit::to_hex(*payload),
            "0e3132372e302e302e313a3733343503d66dd08835c1ca3f128cceacd1f31ac94163096b20f445ae84"
            "285bc0832d7220000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f438d"
            "6b0000");
  auto credential = build_credential("127.0.0.1:7345", kFingerprint, secret);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->text,
            "ORPR01-1RRK4DSE-60Q30BHH-78VK6D1N-0FB6VM48-6Q0WMFRJ-HK7ASMFK-3B4M2RR9-DCGF8HDE-"
            "GGM5QG43-5NS20001-081G8186-0W40J2GB-1G6GW3RG-2491650N-2RBHG68T-3CE1T7GZ-8E6PP000");
  EXPECT_EQ(credential->text.size(), 159u);
}

// The IPv6 address is joined to its port without brackets, giving 8 characters. The secret length
// therefore sits at offset 1 + 8 + 32 = 41 and the secret starts at 42, which shows that the
// offsets move with the address length.
TEST(PairingCodeTest, ShortSecretOnIpv6LoopbackMatchesItsKnownAnswer) {
  std::string address = address_text(std::string("::1"), 7345);
  EXPECT_EQ(address, "::1:7345");
  auto secret = counting(16);
  auto payload = credential_payload(address, kFingerprint, secret);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)[0], 8);
  EXPECT_EQ((*payload)[1 + 8 + 32], 16);  // the secret length byte
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), payload->begin() + 1 + 8 + 32 + 1));
  auto credential = build_credential(address, kFingerprint, secret);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->text,
            "ORPR01-10X3MC9T-6WSK8D83-TSPX121N-R753Y4MC-STPD3WRT-S50P62BB-43T4BBM4-51DW10SD-"
            "E8800082-0C20A1G7-104GM2RC-1M70Y7KQ-P0000000");
}

// The rows sit around the padding boundary: a 12-byte address with a 16-byte secret fills 65 bytes
// exactly, and one more address byte moves the payload to 70. The last row uses the longest
// accepted address and secret, 420 bytes with no padding.
TEST(PairingCodeTest, CredentialLengthFollowsThePayloadLength) {
  struct Row {
    std::size_t address;
    std::size_t secret;
    std::size_t payload;
  };
  // Payload = 1 + address + 32 + 1 + secret + 3, padded to a multiple of 5.
  constexpr Row kRows[] = {{1, 16, 55},  {9, 16, 65},   {12, 16, 65},   {13, 16, 70},
                           {14, 32, 85}, {45, 32, 115}, {128, 255, 420}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.address << "/" << row.secret);
    std::string address(row.address, 'a');
    std::vector<std::uint8_t> secret(row.secret, 0x5a);
    auto payload = credential_payload(address, kFingerprint, secret);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), row.payload);
    auto credential = build_credential(address, kFingerprint, secret);
    ASSERT_TRUE(credential);
    // Five payload bytes become eight characters. A 55-byte payload has 11 groups, so its text is
    // 7 + 88 + 10 = 105 characters long.
    std::size_t groups = row.payload / 5;
    EXPECT_EQ(credential->text.size(), 7 + 8 * groups + (groups - 1));
    std::stringstream rest(credential->text.substr(7));
    std::string group;
    std::size_t seen = 0;
    while (std::getline(rest, group, '-')) {
      EXPECT_EQ(group.size(), 8u);
      ++seen;
    }
    EXPECT_EQ(seen, groups);
  }
}

// Both limits are tested from each side: 128 address bytes pass and 129 fail, 255 secret bytes
// pass and 256 fail. The secret length has a single byte in the payload, so 255 is the largest it
// can state. Refusals are compared as full debug strings, so rewording a reason breaks this test.
TEST(PairingCodeTest, RefusesWhatTheFormatCannotCarry) {
  auto secret = counting(32);
  struct Row {
    std::string address;
    std::size_t secret;
    std::string_view debug;  // empty when accepted
  };
  const Row kRows[] = {
      {"", 32, R"(DestinationUnavailable { reason: "a pairing code needs an address" })"},
      {std::string(129, '1'), 32,
       R"(DestinationUnavailable { reason: "the address is too long for a pairing code" })"},
      {std::string(128, '1'), 32, ""},
      {"127.0.0.1:1", 256,
       R"(DestinationUnavailable { reason: "the host secret is 256 bytes; a pairing code can carry at most 255" })"},
      {"127.0.0.1:1", 255, ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.address.size() << "/" << row.secret);
    std::vector<std::uint8_t> bytes(row.secret, 7);
    auto credential = build_credential(row.address, kFingerprint, bytes);
    if (row.debug.empty()) {
      EXPECT_TRUE(credential);
    } else {
      ASSERT_FALSE(credential);
      EXPECT_EQ(credential.error().debug(), row.debug);
    }
  }
}

TEST(PairingCodeTest, AddressTextUsesTheStandardForm) {
  struct Row {
    std::optional<std::string> bind;
    std::uint16_t port;
    std::string_view text;
  };
  const Row kRows[] = {
      {std::nullopt, 7345, "127.0.0.1:7345"}, {std::nullopt, 0, "127.0.0.1:0"},
      {"10.1.2.3", 65535, "10.1.2.3:65535"},  {"::1", 7345, "::1:7345"},
      {"0:0:0:0:0:0:0:1", 80, "::1:80"},      {"FE80::0001", 8, "fe80::1:8"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(address_text(row.bind, row.port), row.text);
  }
}

// The same digest as kFingerprint, in groups of four hex digits. The print functions take this
// text as a separate argument, so the two constants must be changed together.
constexpr std::string_view kFingerprintText =
    "03d6-6dd0-8835-c1ca-3f12-8cce-acd1-f31a-c941-6309-6b20-f445-ae84-285b-c083-2d72";

// With no bind address and port 7345 the credential equals the one in
// DefaultCredentialMatchesItsKnownAnswer. Only minted_by_init adds the notice; the missing and
// incomplete states still print the credential and return 0.
TEST(PairingCodeTest, PrintPairingWritesOnlyTheCredentialOnStandardOutput) {
  auto secret = counting(32);
  const std::string credential =
      "ORPR01-1RRK4DSE-60Q30BHH-78VK6D1N-0FB6VM48-6Q0WMFRJ-HK7ASMFK-3B4M2RR9-DCGF8HDE-GGM5QG43-"
      "5NS20001-081G8186-0W40J2GB-1G6GW3RG-2491650N-2RBHG68T-3CE1T7GZ-8E6PP000";
  const std::string head =
      "[orrelwick-host] state directory: /home/u/.orrelwick-host\n"
      "[orrelwick-host] certificate fingerprint: " +
      std::string(kFingerprintText) + "\n";
  const std::string notice =
      "\n[orrelwick-host] \u26a0\ufe0f  THIS RUN CREATED A NEW HOST IDENTITY at\n"
      "    /home/u/.orrelwick-host\n"
      "If a host is already running elsewhere, this code will NOT match it.\n"
      "This directory now holds a live shared secret and a TLS private key; delete it if you did "
      "not mean to create a host here.\n";
  for (const auto state : {IdentityState::complete, IdentityState::minted_by_init,
                           IdentityState::missing, IdentityState::incomplete}) {
    SCOPED_TRACE(static_cast<int>(state));
    std::ostringstream out, err;
    int code = print_pairing_code(std::nullopt, 7345, "/home/u/.orrelwick-host", kFingerprint,
                                  kFingerprintText, secret, state, out, err);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.str(), credential + "\n");
    EXPECT_EQ(err.str(), state == IdentityState::minted_by_init ? head + notice : head);
  }
}

// The two heading lines are written before the credential is built, so they appear even when it is
// refused. The new-identity notice does not, although the state is minted_by_init.
TEST(PairingCodeTest, PrintPairingFailsWithExitOneForAnOversizedSecret) {
  std::vector<std::uint8_t> secret(300, 1);
  std::ostringstream out, err;
  int code = print_pairing_code(std::string("::1"), 7345, "/s", kFingerprint, kFingerprintText,
                                secret, IdentityState::minted_by_init, out, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "[orrelwick-host] state directory: /s\n"
            "[orrelwick-host] certificate fingerprint: " +
                std::string(kFingerprintText) +
                "\n"
                "[orrelwick-host] could not build a pairing code: DestinationUnavailable { reason: "
                "\"the host secret is 300 bytes; a pairing code can carry at most 255\" }\n");
}

// The code arrives as finished text, so nothing has to be minted here. The five minutes and five
// attempts named in the message match the limits the PairingWindow tests check.
TEST(PairingCodeTest, ArmingPresentationPutsOnlyTheCodeOnStandardOutput) {
  std::ostringstream out, err;
  print_pairing_armed(kFingerprintText, "127.0.0.1:7345", "ORPS1-04HMA-SW9DT", out, err);
  EXPECT_EQ(out.str(), "ORPS1-04HMA-SW9DT\n");
  EXPECT_EQ(err.str(),
            "[orrelwick-host] certificate fingerprint: " + std::string(kFingerprintText) +
                "\n"
                "[orrelwick-host] pairing is open for 5 minutes at 127.0.0.1:7345:\n\n"
                "\n[orrelwick-host] on the other computer: Settings \u25b8 Backup \u25b8 Pair "
                "another computer\n"
                "[orrelwick-host] 5 attempts, one success, then this code is dead.\n");
}

}  // namespace
}  // namespace orrelwick::svc_file
