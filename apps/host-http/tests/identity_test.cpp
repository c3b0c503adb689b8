/*
 * Tests the host's two stored credentials, the shared secret and the TLS identity, from minting
 * and storing them to using them in a real handshake. The file tests work in temporary directories
 * and compare whole error texts, so a reworded message in the host fails here. Certificate and TLS
 * tests mostly share one identity, minted on first use, and mint another only where two must
 * differ. Its DER bytes are checked with the openssl tool and library, then turned into a server
 * context. That context is exercised in memory by a client whose offer varies from case to case,
 * with no socket involved.
 */
#include "apps/host-http/src/identity.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "apps/host-http/tests/support/scratch.h"
#include "test-support/src/process.h"
#include "toolkit/src/openssl.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using scratch::mode_of;
using scratch::read_file;
using scratch::TempDir;
using scratch::write_file;

// Converts character by character, so a char such as '\xff' becomes 0xff and embedded zero bytes
// are kept. That makes it fit for comparing DER files read back as strings.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Runs the openssl tool; what it printed, standard output and error together.
std::string openssl(const std::vector<std::string>& args) {
  // The program name goes first, as argv[0], and the caller's arguments follow it.
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProgramOptions options;
  options.merge_output = true;
  // Only the output is returned, not how the program ended. A failed run therefore shows up as
  // expected text that is missing, which is why callers print the whole output on failure.
  return test_support::run_program(argv, options).out;
}

// Starts with the semicolon because it is appended directly to the octal mode, as in "is mode 640;
// it must not...". The secret and the TLS key file are both refused with this same ending.
const std::string kModeTail =
    "; it must not be readable by group or other. It has been exposed to other accounts on this "
    "machine — delete it so a fresh one is minted, and re-pair any client, rather than only "
    "tightening the mode.";

// Minted once, on the first call, and then shared by reference for the rest of the process, so
// tests that need a changed identity copy its parts. If minting fails, the test that called first
// records the failure and later callers get an empty identity. EXPECT is used because ASSERT
// cannot return from a lambda that yields a value.
const HostIdentity& shared_identity() {
  static const HostIdentity identity = [] {
    auto minted = mint_identity();
    EXPECT_TRUE(minted.has_value());
    return minted ? *minted : HostIdentity{};
  }();
  return identity;
}

// ---- The secret ----

TEST(PrivateFileModeTest, OnlyGroupAndOtherBitsCount) {
  TempDir dir;
  struct ModeCase {
    mode_t mode;
    bool accepted;
  };
  // A mode passes when its lower six bits are zero: 0700 & 077 is 0, while 0640 & 077 is 040. The
  // execute bit alone is enough to refuse, as 0601 and 0610 show, though neither lets others read
  // the file.
  constexpr ModeCase kCases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                                 {0604, false}, {0601, false}, {0610, false}, {0777, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    const fs::path path = dir.path() / "host-key.der";
    write_file(path, "x", c.mode);
    auto checked = check_private_file_mode(path);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // std::oct prints no leading zero, so 0640 appears as "640", the form the message uses.
      const std::string mode_text = (std::ostringstream() << std::oct << c.mode).str();
      // The file here is called host-key.der, yet the message says "shared secret": the wording
      // does not depend on which file is checked.
      EXPECT_EQ(checked.error(),
                "the shared secret at " + path.string() + " is mode " + mode_text + kModeTail);
    }
    fs::remove(path);
  }
}

// A file that is not there is an error of its own kind, ENOENT (2), and is not reported as a bad
// mode.
TEST(PrivateFileModeTest, MissingFileCannotBeStatted) {
  TempDir dir;
  const fs::path path = dir.path() / "secret";
  auto checked = check_private_file_mode(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "could not stat " + path.string() + ": No such file or directory (os error 2)");
}

TEST(ParseSecretTest, AcceptsAndRefusesAsTheRulesSay) {
  // 32 digits make exactly 16 bytes, the smallest secret accepted.
  const std::string digits32 = "00112233445566778899aabbccddeeff";
  struct SecretCase {
    std::string text;
    std::optional<std::size_t> bytes;  // decoded length when accepted
    std::string error;
  };
  // Surrounding white space is trimmed, Unicode spaces included, but a space inside is an invalid
  // character. Blank text therefore counts as 0 bytes. Positions in the messages count from 0, so
  // the 'x' of "0x" is at 1. The text with the inner space ends in an extra 0 to make its length
  // even (34), so the odd-length error cannot come up instead.
  const SecretCase cases[] = {
      {digits32, 16, ""},
      {std::string(30, 'a'), {}, "a shared secret must be at least 16 bytes; this one is 15"},
      {std::string(33, 'a'), {}, "the shared secret is not valid hex: Odd number of digits"},
      {"", {}, "a shared secret must be at least 16 bytes; this one is 0"},
      {" \t\n", {}, "a shared secret must be at least 16 bytes; this one is 0"},
      {"  00112233445566778899AABBCCDDEEFF\n", 16, ""},
      {"\u00a0" + digits32 + "\u3000\r\n", 16, ""},
      {"0011 2233445566778899aabbccddeeff0",
       {},
       "the shared secret is not valid hex: Invalid character ' ' at position 4"},
      {"0x112233445566778899aabbccddeeff",
       {},
       "the shared secret is not valid hex: Invalid character 'x' at position 1"},
      {std::string(64, 'f') + std::string(64, '0'), 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_secret(c.text);
    // Stopping here on a mismatch keeps the code below from reading the length of a case that has
    // none.
    ASSERT_EQ(parsed.has_value(), c.bytes.has_value()) << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(parsed->bytes.size(), *c.bytes);
    } else {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Checks values as well as length: each pair of digits is one byte, in the order written, so the
  // tenth pair, "99", is byte 9.
  auto parsed = parse_secret(digits32);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes[0], 0x00);
  EXPECT_EQ(parsed->bytes[9], 0x99);
  EXPECT_EQ(parsed->bytes[15], 0xff);
}

// A UUID keeps its version in the high half of byte 6 and its variant in the top two bits of byte
// 8. The second UUID starts at byte 16, which puts the same fields at 22 and 24. For example, 0x4a
// >> 4 is 4, and 0x9c >> 6 is 2 (binary 10).
TEST(MintSecretTest, TwoVersion4UuidsBackToBack) {
  const HostSecret a = mint_secret();
  const HostSecret b = mint_secret();
  ASSERT_EQ(a.bytes.size(), 32u);
  EXPECT_NE(a.bytes, b.bytes);
  for (std::size_t version_byte : {6u, 22u}) EXPECT_EQ(a.bytes[version_byte] >> 4, 0x4);
  for (std::size_t variant_byte : {8u, 24u}) EXPECT_EQ(a.bytes[variant_byte] >> 6, 0x2);
}

TEST(WritePrivateFileTest, CreatesExclusivelyWithMode0600) {
  TempDir dir;
  const fs::path path = dir.path() / "secret";
  // With the umask cleared, the 0600 found below must come from the function itself and not from
  // the caller's mask. The mask belongs to the whole process, so it is put back before any
  // assertion can leave the test.
  const mode_t previous = ::umask(0);
  auto written = write_private_file(path, bytes_of("first"));
  ::umask(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "first");

  // A second write to the same path must fail with EEXIST (17) and leave the first content in
  // place, so an existing secret cannot be replaced by this call.
  auto again = write_private_file(path, bytes_of("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "could not create " + path.string() + ": File exists (os error 17)");
  EXPECT_EQ(read_file(path), "first");
}

TEST(LoadOrMintSecretTest, MintsOnceIntoNewDirectoriesThenReads) {
  TempDir home;
  // Neither "deeper" nor the directory below it exists yet, so the call has to create both levels.
  const fs::path state = home.path() / "deeper" / ".orrelwick-host";
  bool minted = false;
  auto first = load_or_mint_secret(state, minted);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(minted);
  const std::string text = read_file(state / "secret");
  // The whole file must match, so it holds the 64 lower-case digits of 32 bytes and no trailing
  // newline.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << text;
  EXPECT_EQ(mode_of(state / "secret"), 0600u);

  // The flag is still true from the first call, so finding it false afterwards shows that the
  // function cleared it.
  auto second = load_or_mint_secret(state, minted);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(minted);
  EXPECT_EQ(second->bytes, first->bytes);
  EXPECT_EQ(read_file(state / "secret"), text);
}

TEST(LoadOrMintSecretTest, RefusalsNameTheSecretFile) {
  TempDir dir;
  const fs::path secret = dir.path() / "secret";
  const std::string at = secret.string();
  struct LoadCase {
    std::string content;
    mode_t mode;
    std::string error;
  };
  // Each case breaks one rule. The first has a usable secret, so only its mode can be the cause.
  // The last has 32 good digits followed by a byte that is not UTF-8, and it fails as a read
  // error, before the digits are judged.
  const LoadCase cases[] = {
      {std::string(64, 'a'), 0640, "the shared secret at " + at + " is mode 640" + kModeTail},
      {std::string(30, 'a'), 0600,
       "the secret at " + at +
           " is unusable: a shared secret must be at least 16 bytes; this one is 15"},
      {"", 0600,
       "the secret at " + at +
           " is unusable: a shared secret must be at least 16 bytes; this one is 0"},
      {std::string(32, 'a') + "\xff", 0600,
       "could not read the secret at " + at + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    write_file(secret, c.content, c.mode);
    // Starts as true to show that a refusal also sets the flag to false.
    bool minted = true;
    auto loaded = load_or_mint_secret(dir.path(), minted);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(minted);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_EQ(read_file(secret), c.content);  // never rewritten
    fs::remove(secret);
  }
}

// ---- The certificate and the fingerprint ----

TEST(MintIdentityTest, CertificateHasExactlyTheStatedParameters) {
  // The files in this directory exist for the openssl tool; the library checks further down work
  // on the bytes in memory.
  TempDir dir;
  const HostIdentity& identity = shared_identity();
  const fs::path cert = dir.path() / "host-cert.der";
  const fs::path key = dir.path() / "host-key.der";
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the tool opens the file.
  std::ofstream(cert, std::ios::binary)
      .write(reinterpret_cast<const char*>(identity.cert_der.data()),
             static_cast<std::streamsize>(identity.cert_der.size()));
  std::ofstream(key, std::ios::binary)
      .write(reinterpret_cast<const char*>(identity.key_der.data()),
             static_cast<std::streamsize>(identity.key_der.size()));

  const std::string text =
      openssl({"x509", "-inform", "der", "-text", "-noout", "-in", cert.string()});
  // These strings copy the tool's own layout, down to the padded day in "Jan  1" and the quotes
  // around the name, so a tool that prints names differently fails here.
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Issuer: CN = \"Orrelwick host (self-signed, pinned)\"",
           "Subject: CN = \"Orrelwick host (self-signed, pinned)\"",
           "Not Before: Jan  1 00:00:00 2000 GMT",
           "Not After : Jan  1 00:00:00 2100 GMT",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Public Key Algorithm: id-ecPublicKey",
           "ASN1 OID: prime256v1",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;

  // The common name is a UTF8String; the signature verifies under the certificate's own key.
  const std::string asn1 = openssl({"asn1parse", "-inform", "der", "-in", cert.string()});
  EXPECT_NE(asn1.find("UTF8STRING        :Orrelwick host (self-signed, pinned)"), std::string::npos)
      << asn1;

  // d2i functions move the pointer they are given past what they parsed, hence a separate cursor
  // instead of the vector's own pointer.
  const unsigned char* cursor = identity.cert_der.data();
  const toolkit::X509Handle parsed_cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(identity.cert_der.size())));
  X509* parsed = parsed_cert.get();
  ASSERT_NE(parsed, nullptr);
  EVP_PKEY* public_key = X509_get0_pubkey(parsed);
  EXPECT_EQ(X509_verify(parsed, public_key), 1);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(parsed);
  // A negative serial would have the type V_ASN1_NEG_INTEGER. The length check below holds it to
  // the 20 bytes that X.509 certificates may use.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  EXPECT_LE(ASN1_STRING_length(serial), 20);
  // With no extensions at all, there is no alternative name and no CA flag to find, which agrees
  // with the two text searches above.
  EXPECT_EQ(X509_get_ext_count(parsed), 0);

  // The key file is PKCS#8 and holds the certificate's key.
  cursor = identity.key_der.data();
  const toolkit::Pkcs8Handle info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(identity.key_der.size())));
  ASSERT_NE(info, nullptr);
  // The cursor must stop exactly at the end of the data, so no bytes follow the key structure.
  EXPECT_EQ(cursor, identity.key_der.data() + identity.key_der.size());
  const std::string key_text =
      openssl({"pkey", "-inform", "der", "-in", key.string(), "-noout", "-text"});
  EXPECT_NE(key_text.find("ASN1 OID: prime256v1"), std::string::npos) << key_text;
}

TEST(MintIdentityTest, EveryMintIsAFreshKeyAndCertificate) {
  auto other = mint_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_der, shared_identity().key_der);
  EXPECT_NE(fingerprint(other->cert_der), fingerprint(shared_identity().cert_der));
}

TEST(FingerprintTest, TextFormsOfTheDigest) {
  // The SHA-256 digest of "abc" is a well-known test value, so the expected text does not depend
  // on the code under test.
  const Fingerprint fp = fingerprint(bytes_of("abc"));
  const std::string text = fingerprint_text(fp);
  EXPECT_EQ(text,
            "ba78-16bf-8f01-cfea-4141-40de-5dae-2223-b003-61a3-9617-7a9c-b410-ff61-f200-15ad");
  // 64 digits in sixteen groups of four, with 15 hyphens between them: 64 + 15 = 79.
  EXPECT_EQ(text.size(), 79u);
  EXPECT_EQ(fingerprint8(fp), "ba7816bf");

  const std::string minted = fingerprint_text(fingerprint(shared_identity().cert_der));
  EXPECT_TRUE(std::regex_match(minted, std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){15}"))) << minted;
  // The first eight hexadecimal digits of the text, hyphen skipped.
  EXPECT_EQ(fingerprint8(fingerprint(shared_identity().cert_der)),
            minted.substr(0, 4) + minted.substr(5, 4));
}

// ---- Loading or minting the identity ----

TEST(LoadOrMintIdentityTest, MintsOnceThenReadsTheSameBytes) {
  TempDir home;
  const fs::path state = home.path() / ".orrelwick-host";
  bool minted = false;
  auto first = load_or_mint_identity(state, minted);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(minted);
  EXPECT_EQ(mode_of(state / "host-key.der"), 0600u);
  // The files must hold the very bytes that were returned, so the fingerprint a client sees does
  // not change when the host starts again.
  EXPECT_EQ(bytes_of(read_file(state / "host-cert.der")), first->cert_der);
  EXPECT_EQ(bytes_of(read_file(state / "host-key.der")), first->key_der);

  auto second = load_or_mint_identity(state, minted);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(minted);
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(second->key_der, first->key_der);
  // Equal bytes alone would not show that the identity works; the reloaded one must also make a
  // usable TLS context.
  EXPECT_TRUE(build_tls_config(*second));
}

TEST(LoadOrMintIdentityTest, OneFileAloneIsIncompleteAndLeftAlone) {
  for (const char* present : {"host-key.der", "host-cert.der"}) {
    SCOPED_TRACE(present);
    TempDir dir;
    // The content is not a key or certificate, yet the error speaks only of the missing partner,
    // so the pair is checked for completeness first.
    write_file(dir.path() / present, "kept", 0600);
    bool minted = true;
    auto loaded = load_or_mint_identity(dir.path(), minted);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(minted);
    EXPECT_EQ(loaded.error(), "the TLS identity in " + dir.path().string() +
                                  " is incomplete — one of the certificate and key is missing. "
                                  "Delete both so a fresh identity is minted, and re-pair every "
                                  "client.");
    EXPECT_EQ(read_file(dir.path() / present), "kept");
    // Exactly one entry means that no partner file was minted beside the one that was there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(LoadOrMintIdentityTest, KeyFileOpenToOthersIsRefusedWithTheSecretText) {
  TempDir dir;
  write_file(dir.path() / "host-cert.der", "cert", 0644);
  write_file(dir.path() / "host-key.der", "key", 0604);
  bool minted = true;
  auto loaded = load_or_mint_identity(dir.path(), minted);
  ASSERT_FALSE(loaded);
  // The key file goes through the same mode check as the secret, so the message calls it the
  // shared secret and only the path tells which file is meant.
  EXPECT_EQ(loaded.error(), "the shared secret at " + (dir.path() / "host-key.der").string() +
                                " is mode 604" + kModeTail);
}

// Loading checks that both files are present and the key's mode, but does not parse the key. A
// damaged key therefore loads without error and is reported only by build_tls_config.
TEST(LoadOrMintIdentityTest, GarbageKeyIsReadAndRefusedOnlyByTheTlsConfiguration) {
  TempDir dir;
  const HostIdentity& good = shared_identity();
  std::ofstream(dir.path() / "host-cert.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.cert_der.data()),
             static_cast<std::streamsize>(good.cert_der.size()));
  write_file(dir.path() / "host-key.der", "not a key at all", 0600);
  bool minted = true;
  auto loaded = load_or_mint_identity(dir.path(), minted);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(minted);
  auto config = build_tls_config(*loaded);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().debug(),
            "DestinationUnavailable { reason: \"the host's private key was not accepted\" }");
}

// ---- The TLS configuration ----

std::vector<std::uint8_t> sec1_of(std::span<const std::uint8_t> pkcs8) {
  // Re-encodes a PKCS#8 key in the older form for its type, which OpenSSL calls "type-specific"
  // and which for an EC key is SEC1. Any failure gives an empty vector, and the "sec1 key" case
  // below then fails, because an empty key is refused.
  const unsigned char* cursor = pkcs8.data();
  const toolkit::PkeyHandle key(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(pkcs8.size())));
  std::vector<std::uint8_t> out;
  if (key == nullptr) return out;
  const toolkit::EncoderCtxHandle encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  // A null pointer makes the encoder allocate the buffer itself. The handle below takes ownership,
  // so it is released once the bytes are copied.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (encoder != nullptr && OSSL_ENCODER_to_data(encoder.get(), &data, &length) == 1) {
    const toolkit::OpensslBytes<unsigned char> owned(data);
    out.assign(data, data + length);
  }
  return out;
}

TEST(BuildTlsConfigTest, RefusesKeysAndCertificatesItCannotUse) {
  const HostIdentity& good = shared_identity();
  auto other = mint_identity();
  ASSERT_TRUE(other);
  // The good key plus one zero byte: it must be refused although a complete key comes first.
  std::vector<std::uint8_t> trailing(good.key_der.begin(), good.key_der.end());
  trailing.push_back(0);
  struct ConfigCase {
    const char* name;
    HostIdentity identity;
    const char* reason;  // nullptr when accepted
  };
  // The reason tells which half was refused. In "other key" both halves are well formed but do not
  // belong together, and that mismatch is reported against the certificate. The "sec1 key" row
  // shows that the key need not be PKCS#8.
  const ConfigCase cases[] = {
      {"minted", good, nullptr},
      {"sec1 key", {good.cert_der, sec1_of(good.key_der)}, nullptr},
      {"garbage key",
       {good.cert_der, bytes_of("garbage")},
       "the host's private key was not accepted"},
      {"empty key", {good.cert_der, {}}, "the host's private key was not accepted"},
      {"trailing bytes", {good.cert_der, trailing}, "the host's private key was not accepted"},
      {"other key", {good.cert_der, other->key_der}, "the host's certificate was not accepted"},
      {"garbage cert",
       {bytes_of("garbage"), good.key_der},
       "the host's certificate was not accepted"},
      {"empty cert", {{}, good.key_der}, "the host's certificate was not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_tls_config(c.identity);
    ASSERT_EQ(config.has_value(), c.reason == nullptr);
    if (!config) {
      const auto* error = config.error().get_if<svc_file::ServiceError::DestinationUnavailable>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->reason, c.reason);
    }
  }
  // OpenSSL keeps errors in a queue for each thread, and SSL_get_error looks at that queue. An
  // entry left by a refused key could make a later, unrelated connection on the same thread look
  // failed.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// What the client proposes. A zero or null field leaves OpenSSL's default in place. The cipher
// string affects TLS 1.2 and older only; TLS 1.3 suites are configured separately.
struct ClientOffer {
  int max_version = TLS1_3_VERSION;
  int min_version = 0;
  const char* tls12_ciphers = nullptr;
  const char* groups = nullptr;
  bool offer_alpn = false;
};

// The outcome as the client sees it. When ok is false the other fields keep their defaults and
// mean nothing.
struct HandshakeResult {
  bool ok = false;
  std::string version;
  std::string cipher;
  std::string group;
  bool alpn_selected = false;
  int peer_chain_length = 0;
  bool client_cert_requested = false;
};

// Runs one handshake between a client with the given offer and the server context, through
// a pair of memory BIOs.
HandshakeResult handshake(SSL_CTX* server_ctx, const ClientOffer& offer) {
  HandshakeResult result;
  const toolkit::SslCtxHandle client_ctx_handle(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* client_ctx = client_ctx_handle.get();
  // The host's certificate is self-signed, so ordinary chain checking would end each handshake
  // before the properties under test were reached.
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_max_proto_version(client_ctx, offer.max_version);
  if (offer.min_version != 0) SSL_CTX_set_min_proto_version(client_ctx, offer.min_version);
  if (offer.tls12_ciphers != nullptr) SSL_CTX_set_cipher_list(client_ctx, offer.tls12_ciphers);
  if (offer.groups != nullptr) SSL_CTX_set1_groups_list(client_ctx, offer.groups);
  // Level 0 lets the client really offer old versions and weak suites, so that a refusal comes
  // from the server's settings and not from the client's own limits.
  SSL_CTX_set_security_level(client_ctx, 0);
  if (offer.offer_alpn) {
    // The ALPN wire format puts a length byte before each name: 2 for "h2", 8 for "http/1.1".
    static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(client_ctx, kAlpn, sizeof kAlpn);
  }
  const toolkit::SslHandle client_handle(SSL_new(client_ctx));
  const toolkit::SslHandle server_handle(SSL_new(server_ctx));
  SSL* client = client_handle.get();
  SSL* server = server_handle.get();
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  // What one side writes, the other reads; size 0 picks the default buffer size.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL object takes over its BIO, here used for both reading and writing, and frees it along
  // with itself, so there is no separate release.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  bool client_done = false;
  bool server_done = false;
  // The sides take turns, client first because it opens the handshake. With TLS 1.3, round 0
  // carries the client's hello and the server's answer, and round 1 finishes both. WANT_READ only
  // means waiting for the other side; any other error ends the loop with ok false. The limit of 50
  // stops two sides that wait for each other forever.
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client);
      if (rc == 1) {
        client_done = true;
      } else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(server);
      if (rc == 1) {
        server_done = true;
      } else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
  }
  result.ok = client_done && server_done;
  if (result.ok) {
    result.version = SSL_get_version(client);
    result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
    const int nid = SSL_get_negotiated_group(client);
    const char* group = SSL_group_to_name(client, nid);
    // The name can be null for a group OpenSSL does not know, and a std::string must not be built
    // from null.
    result.group = group != nullptr ? group : "";
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(client, &alpn, &alpn_length);
    result.alpn_selected = alpn_length != 0;
    // On the client side this chain includes the server's own certificate, so 1 means that it was
    // sent alone. The chain still belongs to the connection and is not freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client);
    result.peer_chain_length = chain != nullptr ? sk_X509_num(chain) : 0;
    // On a client, this list holds the CA names that the server sent when asking for a
    // certificate.
    result.client_cert_requested = SSL_get_client_CA_list(client) != nullptr &&
                                   sk_X509_NAME_num(SSL_get_client_CA_list(client)) > 0;
  }
  // A refused handshake leaves entries in the error queue, which would mislead SSL_get_error in
  // the next case.
  ERR_clear_error();
  return result;
}

TEST(BuildTlsConfigTest, NegotiatesOnlyTheChosenVersionsSuitesAndGroups) {
  auto config = build_tls_config(shared_identity());
  ASSERT_TRUE(config);
  struct OfferCase {
    const char* name;
    ClientOffer offer;
    bool ok;
    const char* version;
    const char* cipher;
    const char* group;
  };
  // A null cipher or group is not compared. The TLS 1.3 rows leave the cipher open because the
  // offer cannot choose among those suites. Refusal rows offer nothing but unwanted choices:
  // offering P-521 together with P-384 would let the handshake succeed and prove nothing.
  const OfferCase cases[] = {
      {"tls 1.3", {}, true, "TLSv1.3", nullptr, "x25519"},
      {"tls 1.3 p-384", {.groups = "P-384"}, true, "TLSv1.3", nullptr, "secp384r1"},
      {"tls 1.3 p-521 only", {.groups = "P-521"}, false, nullptr, nullptr, nullptr},
      {"tls 1.3 ffdhe only", {.groups = "ffdhe2048"}, false, nullptr, nullptr, nullptr},
      {"tls 1.2 gcm",
       {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       nullptr},
      {"tls 1.2 chacha",
       {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
       true,
       "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305",
       nullptr},
      {"tls 1.2 cbc only",
       {.max_version = TLS1_2_VERSION, .tls12_ciphers = "ECDHE-ECDSA-AES128-SHA256:AES128-SHA"},
       false,
       nullptr,
       nullptr,
       nullptr},
      {"tls 1.2 static rsa gcm",
       {.max_version = TLS1_2_VERSION, .tls12_ciphers = "AES128-GCM-SHA256"},
       false,
       nullptr,
       nullptr,
       nullptr},
      {"tls 1.1",
       {.max_version = TLS1_1_VERSION, .tls12_ciphers = "ALL:@SECLEVEL=0"},
       false,
       nullptr,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HandshakeResult result = handshake(config->get(), c.offer);
    ASSERT_EQ(result.ok, c.ok);
    // Refused cases stop here; their expected version is null and must not be compared with a
    // string.
    if (!result.ok) continue;
    EXPECT_EQ(result.version, c.version);
    if (c.cipher != nullptr) {
      EXPECT_EQ(result.cipher, c.cipher);
    }
    if (c.group != nullptr) {
      EXPECT_EQ(result.group, c.group);
    }
    EXPECT_EQ(result.peer_chain_length, 1);
  }
}

TEST(BuildTlsConfigTest, OffersTheThreeTls13SuitesAndNoAlpnOrClientCertificates) {
  auto config = build_tls_config(shared_identity());
  ASSERT_TRUE(config);
  std::vector<std::string> suites;
  // The list comes in order of preference and belongs to the context. The comparison below covers
  // order as well as content, so adding, dropping or moving a suite fails the test.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(config->get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    suites.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_EQ(suites,
            (std::vector<std::string>{
                "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES256-GCM-SHA384",
                "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->get()), SSL_VERIFY_NONE);

  // The client offers two protocols and the server picks none, yet the handshake must still
  // succeed: an ALPN offer is ignored, not refused.
  const HandshakeResult result = handshake(config->get(), {.offer_alpn = true});
  ASSERT_TRUE(result.ok);
  EXPECT_FALSE(result.alpn_selected);
  EXPECT_FALSE(result.client_cert_requested);
}

}  // namespace
}  // namespace orrelwick::host
