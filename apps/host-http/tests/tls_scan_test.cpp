// The running host's TLS as third-party tools see it: sslscan lists the protocol versions,
// cipher suites and certificate it offers, and the openssl command-line client shows the
// compression of a TLS 1.2 session and tries a client-initiated renegotiation. Only TLS 1.2
// and 1.3, only AEAD suites with ephemeral key exchange, no compression, renegotiation
// refused, and the pinned self-signed ECDSA P-256 certificate with no host name in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"

namespace orrelwick::host {
namespace {

using e2e::HostProcess;
using ::testing::HasSubstr;
using ::testing::Not;

class TlsScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view tool : {"sslscan", "openssl"}) {
      if (!fault::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto started = HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  std::string target() const { return fmt::format("127.0.0.1:{}", host_->port()); }

  std::unique_ptr<HostProcess> host_;
};

TEST_F(TlsScanTest, OffersOnlyModernTlsAndThePinnedCertificate) {
  auto scan =
      fault::run_command({"sslscan", "--no-colour", "--show-certificate", "--xml=-", target()});
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  const std::string& xml = scan.output;

  // Protocol versions: exactly TLS 1.2 and 1.3.
  const std::regex protocol(R"re(<protocol type="(\w+)" version="([0-9.]+)" enabled="1")re");
  std::set<std::string> enabled;
  for (std::sregex_iterator it(xml.begin(), xml.end(), protocol), end; it != end; ++it) {
    enabled.insert((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(enabled, (std::set<std::string>{"tls 1.2", "tls 1.3"})) << xml;

  // Cipher suites: AEAD only, with an ephemeral (EC)DHE exchange.
  const std::regex cipher(R"re(<cipher status="\w+" sslversion="([^"]+)"[^>]* cipher="([^"]+)")re");
  const std::set<std::string> tls13{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                    "TLS_CHACHA20_POLY1305_SHA256"};
  const std::regex tls12(R"(ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305))");
  int suites = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), cipher), end; it != end; ++it) {
    const std::string version = (*it)[1].str();
    const std::string name = (*it)[2].str();
    SCOPED_TRACE(version + " " + name);
    ++suites;
    if (version == "TLSv1.3") {
      EXPECT_TRUE(tls13.contains(name));
    } else {
      EXPECT_EQ(version, "TLSv1.2");
      EXPECT_TRUE(std::regex_match(name, tls12));
    }
  }
  EXPECT_GE(suites, 6) << xml;
  EXPECT_THAT(xml, Not(HasSubstr(R"(<compression supported="1")")));
  EXPECT_THAT(xml, Not(HasSubstr(R"(<renegotiation supported="1" secure="0")")));
  EXPECT_THAT(xml, Not(HasSubstr(R"(vulnerable="1")")));

  // The certificate presented is the one in the state directory, as minted.
  std::smatch blob;
  ASSERT_TRUE(std::regex_search(
      xml, blob, std::regex("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")));
  auto served = fault::run_command({"openssl", "x509", "-outform", "DER"}, blob[0].str());
  ASSERT_EQ(served.exit_code, 0) << served.output;
  EXPECT_EQ(served.output, e2e::read_text_file(host_->state_dir() / "host-cert.der"));

  auto text = fault::run_command(
      {"openssl", "x509", "-noout", "-text", "-nameopt", "RFC2253,show_type"}, blob[0].str());
  ASSERT_EQ(text.exit_code, 0) << text.output;
  const std::string name = "CN=UTF8STRING:Orrelwick host (self-signed\\, pinned)";
  for (std::string_view expected :
       {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
        "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1",
        "Not Before: Jan  1 00:00:00 2000 GMT", "Not After : Jan  1 00:00:00 2100 GMT"}) {
    EXPECT_THAT(text.output, HasSubstr(expected));
  }
  EXPECT_THAT(text.output, HasSubstr("Issuer: " + name + "\n"));
  EXPECT_THAT(text.output, HasSubstr("Subject: " + name + "\n"));
  EXPECT_THAT(text.output, Not(HasSubstr("Subject Alternative Name")));
  EXPECT_THAT(text.output, Not(HasSubstr("CA:TRUE")));
}

TEST_F(TlsScanTest, ATls12SessionHasNoCompressionAndRefusesRenegotiation) {
  // "R" asks s_client to renegotiate once the session is up.
  auto session = fault::run_command(
      {"openssl", "s_client", "-tls1_2", "-connect", target(), "-servername", "orrelwick"}, "R\n");
  EXPECT_THAT(session.output, HasSubstr("Protocol  : TLSv1.2"));
  EXPECT_THAT(session.output, HasSubstr("Compression: NONE"));
  EXPECT_THAT(session.output, HasSubstr("RENEGOTIATING"));
  EXPECT_THAT(session.output, HasSubstr("no renegotiation"));
  EXPECT_NE(session.exit_code, 0);

  // Older versions are turned away with the protocol_version alert.
  for (std::string_view version : {"-tls1", "-tls1_1"}) {
    auto old = fault::run_command({"openssl", "s_client", std::string(version), "-cipher",
                                   "DEFAULT@SECLEVEL=0", "-connect", target()});
    EXPECT_NE(old.exit_code, 0) << version;
    EXPECT_THAT(old.output, HasSubstr("alert protocol version")) << version;
    EXPECT_THAT(old.output, HasSubstr("Cipher is (NONE)")) << version;
  }
}

}  // namespace
}  // namespace orrelwick::host
