// End-to-end: a host started with --pair, paired with over real TLS by the client library.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apps/host-http/src/clients.h"
#include "apps/host-http/tests/support/host_process.h"
#include "client/src/credential.h"
#include "client/src/pairing.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "test-support/src/process.h"

namespace orrelwick::host {
namespace {

using e2e::HostProcess;

// What `orrelwick-host --print-pairing {port}` prints on standard output for the same HOME.
std::string print_pairing(const std::filesystem::path& home, std::string_view port) {
  const auto run =
      test_support::run_program({ORRELWICK_HOST_BINARY, "--print-pairing", std::string(port)},
                                {.env = {"HOME=" + home.string()}});
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

// Another valid code: the same bytes with one bit changed, with its own check characters.
std::string other_code(std::string_view code) {
  auto password = client::parse_pairing_code(code);
  EXPECT_TRUE(password);
  svc_file::PairingCode changed;
  std::copy(password->begin(), password->end(), changed.bytes.begin());
  changed.bytes[0] ^= 1;
  return svc_file::pairing_code_text(changed);
}

// An unsigned megabyte sent to an armed pairing route is refused by its size (413) before it
// is read, and the host goes on answering.
TEST(PairingE2eTest, ALargePairingBodyIsRefusedBeforeItIsRead) {
  auto started = HostProcess::start({"--pair", "--init", "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  std::string megabyte = "[";
  while (megabyte.size() < (1u << 20)) megabyte += "1,";
  megabyte += "1]";
  auto refused = host.client().post("/pair/hello", megabyte);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->status, 413) << refused->body;
  auto health = host.client().get("/health");
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_EQ(health->status, 200);
}

TEST(PairingE2eTest, PairsWithTheRealHostAndSignsWithTheSecretItReceived) {
  auto started = HostProcess::start({"--pair", "--init", "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;

  // The code is the first thing on standard output, before the listening lines.
  const std::string out = host.stdout_text();
  const std::string code = out.substr(0, out.find('\n'));
  ASSERT_EQ(code.size(), 17u) << out;
  EXPECT_NE(host.wait_for_audit({"op=\"host_pairing_armed\"",
                                 "window_seconds=300 max_failures=5 fingerprint8=",
                                 "bind=loopback routable=false"}),
            "");

  // A wrong code costs one attempt and pairs nothing.
  auto wrong = client::pair_with_host("127.0.0.1", host.port(), other_code(code));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, client::PairingError::Kind::refused) << wrong.error().message;
  EXPECT_NE(host.wait_for_audit({"op=\"host_request_refused\"",
                                 "layer=pair reason=pair_confirmation_failed status=403 "
                                 "route=/pair/confirm"}),
            "");

  auto paired = client::pair_with_host("127.0.0.1", host.port(), code);
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(paired->credential.fingerprint, host.pin());
  // The client got a secret of its own; the long credential still carries the host's.
  EXPECT_EQ(paired->credential.secret.size(), 32u);
  EXPECT_NE(paired->credential.secret, host.secret());
  // Built for the port the host bound, not the 0 it was asked for.
  EXPECT_EQ(paired->credential.address, "127.0.0.1:" + std::to_string(host.port()));
  EXPECT_NE(paired->credential_text + "\n", print_pairing(host.home(), "0"));

  client::HostClient signed_client({"127.0.0.1", host.port(), paired->credential.fingerprint},
                                   paired->credential.secret);
  auto health = signed_client.get("/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200) << health->body;
  auto records = load_client_records(host.home() / ".orrelwick-host");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().secret, paired->credential.secret);
  EXPECT_NE(host.wait_for_audit({"op=\"host_request_accepted\"", "route=/health",
                                 "client=" + client_id8(records->front().id)}),
            "");

  // The host says so on its console and in the trail, naming the client.
  const std::string id8 = client_id8(records->front().id);
  EXPECT_NE(host.wait_for_audit({"op=\"host_pairing_completed\"", "client=" + id8}), "");
  const std::string err = host.stderr_text();
  const auto told = err.find("[orrelwick-host] a client paired: ");
  ASSERT_NE(told, std::string::npos) << err;
  EXPECT_NE(err.find(" (id8 " + id8 + "); the pairing window is closed\n", told), std::string::npos)
      << err;
  EXPECT_NE(err.find("or, in a terminal there: orrelwick-client pair 127.0.0.1:" +
                     std::to_string(host.port()) + " " + code + "\n"),
            std::string::npos)
      << err;

  // One success spends the window.
  auto again = client::pair_with_host("127.0.0.1", host.port(), code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, client::PairingError::Kind::refused);
  EXPECT_NE(host.wait_for_audit({"op=\"host_request_refused\"",
                                 "layer=pair reason=pair_already_used status=403 "
                                 "route=/pair/hello"}),
            "");
  EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace orrelwick::host
