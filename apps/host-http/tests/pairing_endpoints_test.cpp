/*
 * Runs the pairing handlers in-process: a request body goes to handle_pairing as text and the time
 * is an argument, so no socket or waiting is involved. The client library's side B supplies real
 * messages, and hello has to come before confirm because the confirmation is computed from the
 * host's hello answer and quotes its session id. A window keeps its sessions and failure count
 * between calls, so tests build their own. Beyond a full pairing, the tests tell malformed bodies
 * (400) from refusals (403), and check arming and the report on a window that ended unpaired.
 */
#include "apps/host-http/src/pairing_endpoints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/src/credential.h"
#include "client/src/pairing.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The second from which the tests count. The window lasts 300 seconds: at kOpened + 299 it is
// still open, at kOpened + 300 it has expired.
constexpr std::int64_t kOpened = 1'750'000'000;
// Thirty-two different bytes (0, 3, 6 up to 93), so a secret that came back shortened or reordered
// would not compare equal.
const Bytes kSecret = [] {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(3 * i);
  return secret;
}();
// The window is given only the digest of a certificate, so any text can be hashed here in place of
// real DER bytes.
const svc_file::PairingFingerprint kFingerprint = toolkit::sha256(std::string_view("cert"));

// Members are initialised in the order they are declared, and window is built from code and
// credential, so it has to stay below both.
struct Fixture {
  svc_file::MintedPairingCode code = *svc_file::mint_pairing_code();
  svc_file::PairingCredential credential =
      *svc_file::build_credential("127.0.0.1:7345", kFingerprint, kSecret);
  svc_file::PairingWindow window{credential, kFingerprint, code.code, kOpened};

  // Serialising a JSON value cannot produce broken text or a duplicate key, so the tests that need
  // those call handle_pairing with a raw string instead. The default time keeps a test inside the
  // window.
  PairingAnswer post(std::string_view path, const nlohmann::json& body,
                     std::int64_t now = kOpened) {
    return handle_pairing(window, path, body.dump(), now);
  }
};

// Parsing throws when the body is not JSON, which fails the calling test.
nlohmann::json body_of(const PairingAnswer& answer) {
  return nlohmann::json::parse(body_text(answer.response));
}

// Side B against the host's handlers, through the JSON bodies the wire carries.
TEST(PairingEndpointsTest, ClientAndHostPairThroughTheHandlers) {
  Fixture host;
  auto password = client::parse_pairing_code(host.code.text);
  ASSERT_TRUE(password) << password.error();
  auto side = client::PairingSideB::start(*password);
  ASSERT_TRUE(side) << side.error();

  auto hello = host.post(kPairHelloPath, {{"client_msg", toolkit::to_hex(side->message())}});
  ASSERT_EQ(hello.response.status, 200) << body_text(hello.response);
  EXPECT_EQ(hello.response.content_type, "application/json");
  auto hello_body = body_of(hello);
  // Keys in their fixed order.
  EXPECT_EQ(body_text(hello.response).substr(0, 12), R"({"host_msg":)");
  const std::string host_msg = hello_body["host_msg"];
  const std::string session_id = hello_body["session_id"];
  // 66 hex digits, which is a message of 33 bytes.
  EXPECT_EQ(host_msg.size(), 66u);
  // The session id is derived, not drawn at random: the first 4 bytes of the SHA-256 of the host's
  // message, written as 8 hex digits.
  EXPECT_EQ(
      session_id,
      toolkit::to_hex(
          std::span<const std::uint8_t>(toolkit::sha256(*toolkit::from_hex(host_msg))).first(4)));

  // finish mixes in the fingerprint of the certificate the client saw. It must be the one the
  // window was opened with, or the host refuses the confirmation, as the next test shows.
  auto confirmation = side->finish(*toolkit::from_hex(host_msg), kFingerprint);
  ASSERT_TRUE(confirmation) << confirmation.error();
  auto confirmed = host.post(
      kPairConfirmPath,
      {{"session_id", session_id}, {"client_confirmation", toolkit::to_hex(*confirmation)}});
  ASSERT_EQ(confirmed.response.status, 200) << body_text(confirmed.response);
  EXPECT_FALSE(confirmed.refusal);
  EXPECT_EQ(body_text(confirmed.response).substr(0, 21), R"({"host_confirmation":)");
  auto confirm_body = body_of(confirmed);
  const std::string host_confirmation = confirm_body["host_confirmation"];
  const std::string sealed = confirm_body["sealed_bundle"];
  EXPECT_EQ(host_confirmation.size(), 64u);
  // Sealing adds 16 bytes to the credential text, and hex doubles the whole: a text of 100 bytes
  // would give 232 digits.
  EXPECT_EQ(sealed.size(), 2 * (host.credential.text.size() + 16));

  // The bundle is opened with the host's own confirmation beside it, so both fields of the answer
  // are needed to reach the credential.
  auto opened = side->open(*toolkit::from_hex(host_confirmation), *toolkit::from_hex(sealed));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, host.credential.text);
  auto decoded = client::decode_credential(*opened);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->address, "127.0.0.1:7345");
  EXPECT_EQ(decoded->fingerprint, kFingerprint);
  EXPECT_EQ(decoded->secret, kSecret);
}

TEST(PairingEndpointsTest, AClientThatSawAnotherCertificateCannotConfirm) {
  Fixture host;
  auto side = client::PairingSideB::start(*client::parse_pairing_code(host.code.text));
  ASSERT_TRUE(side);
  auto hello = host.post(kPairHelloPath, {{"client_msg", toolkit::to_hex(side->message())}});
  auto hello_body = body_of(hello);
  client::Fingerprint other = kFingerprint;
  // One flipped bit in the last byte is enough to make this another certificate.
  other[31] ^= 1;
  auto confirmation = side->finish(*toolkit::from_hex(std::string(hello_body["host_msg"])), other);
  // The client cannot notice the mismatch by itself: finish succeeds, and it is the host that
  // finds the confirmation wrong.
  ASSERT_TRUE(confirmation);
  auto confirmed =
      host.post(kPairConfirmPath, {{"session_id", hello_body["session_id"]},
                                   {"client_confirmation", toolkit::to_hex(*confirmation)}});
  EXPECT_EQ(confirmed.response.status, 403);
  EXPECT_EQ(confirmed.refusal, "pair_confirmation_failed");
  // A failed confirmation uses up one of the window's attempts.
  EXPECT_EQ(host.window.failures(), 1u);
}

TEST(PairingEndpointsTest, BadBodiesAreAnswered400WithoutAReason) {
  struct Row {
    std::string_view path;
    std::string body;
    std::string_view error;
  };
  // An empty error means that only the common prefix is checked, because the rest is the JSON
  // parser's own wording. The two bad client_msg values fail for different reasons: "0g" has a
  // digit outside hex, "abc" has an odd length.
  const Row kRows[] = {
      {kPairHelloPath, "{", ""},
      {kPairHelloPath, "{}", "request body rejected: missing field `client_msg`"},
      {kPairHelloPath, R"({"client_msg":"00","client_msg":"00"})",
       "request body rejected: duplicate field `client_msg`"},
      {kPairHelloPath, R"({"client_msg":"0g"})", "client_msg is not hexadecimal"},
      {kPairHelloPath, R"({"client_msg":"abc"})", "client_msg is not hexadecimal"},
      {kPairConfirmPath, R"({"session_id":"00000000"})",
       "request body rejected: missing field `client_confirmation`"},
      {kPairConfirmPath, R"({"session_id":"00000000","client_confirmation":"xyz0"})",
       "client_confirmation is not hexadecimal"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.body);
    Fixture host;
    auto answer = handle_pairing(host.window, row.path, row.body, kOpened);
    EXPECT_EQ(answer.response.status, 400);
    // A malformed body sets no refusal, unlike the 403 answers, which carry a reason for the host
    // while the client sees a fixed text.
    EXPECT_FALSE(answer.refusal);
    const std::string error = body_of(answer)["error"];
    if (row.error.empty()) {
      EXPECT_TRUE(error.starts_with("request body rejected: ")) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(PairingEndpointsTest, RefusalsAllLookTheSameAndNameTheirReason) {
  Fixture host;
  // Array form, upper-case hex, and an empty message: answered at hello, counted at confirm.
  auto hello = handle_pairing(host.window, kPairHelloPath, R"([""])", kOpened);
  ASSERT_EQ(hello.response.status, 200);
  const std::string session_id = body_of(hello)["session_id"];
  // This id was never handed out by hello, so there is no session to confirm. It does not count as
  // a failed attempt.
  auto unknown = handle_pairing(host.window, kPairConfirmPath, R"(["ffffffff","00"])", kOpened);
  auto malformed = handle_pairing(host.window, kPairConfirmPath,
                                  R"([")" + session_id + R"(","ABCDEF"])", kOpened);
  // Exactly 300 seconds after opening already counts as expired; the limit itself is outside the
  // window.
  auto expired = handle_pairing(host.window, kPairHelloPath, R"({"client_msg":""})", kOpened + 300);
  // One second before the opening time can only mean that the clock was set back, and the window
  // refuses then too.
  auto backwards = handle_pairing(host.window, kPairHelloPath, R"({"client_msg":""})", kOpened - 1);
  struct Row {
    // A reference, so the four answers above must outlive the rows.
    const PairingAnswer& answer;
    std::string_view reason;
  };
  const Row kRows[] = {{unknown, "pair_unknown_session"},
                       {malformed, "pair_message_malformed"},
                       {expired, "pair_window_expired"},
                       {backwards, "pair_clock_backwards"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(row.answer.response.status, 403);
    EXPECT_EQ(row.answer.refusal, row.reason);
    // The client gets the same words in all four cases, so it cannot tell an expired window from
    // an unknown session.
    EXPECT_EQ(body_text(row.answer.response), R"({"error":"pairing is not available"})");
  }
  // Of the four refusals only the malformed message was counted; the unknown session and the two
  // clock cases cost no attempt.
  EXPECT_EQ(host.window.failures(), 1u);
}

TEST(PairingEndpointsTest, ArmingRefusesASecretNoCredentialCanCarry) {
  ServerSettings settings;
  // 256 is the first length past the limit of 255 bytes that a code can carry.
  settings.secret.bytes = Bytes(256, 9);
  settings.identity.cert_der = {1, 2, 3};
  // arm_pairing_window prints its message itself and returns just a number, so the capture has to
  // be in place before the call.
  testing::internal::CaptureStderr();
  auto armed = arm_pairing_window(settings, settings.secret.bytes, kOpened);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error(), 8);
  EXPECT_EQ(err,
            "[orrelwick-host] could not build the credential to hand over: DestinationUnavailable "
            "{ reason: \"the host secret is 256 bytes; a pairing code can carry at most 255\" }\n");
}

TEST(PairingEndpointsTest, ArmingOpensTheWindowAtNow) {
  ServerSettings settings;
  settings.secret.bytes = kSecret;
  settings.identity.cert_der = {1, 2, 3};
  settings.bind = "::1";
  settings.port = 7345;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto armed = arm_pairing_window(settings, settings.secret.bytes, kOpened);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(armed);
  EXPECT_EQ((*armed)->opened_at(), kOpened);
  // The 17 characters of the code and a newline.
  ASSERT_EQ(out.size(), 18u);
  EXPECT_TRUE(out.starts_with("ORPS1-")) << out;
  EXPECT_NE(err.find("pairing is open for 5 minutes at ::1:7345:"), std::string::npos) << err;
  // What to type at the client, with brackets the client needs around an IPv6 address.
  EXPECT_NE(err.find("[orrelwick-host] or, in a terminal there: orrelwick-client pair [::1]:7345 " +
                     out.substr(0, 17) + "\n"),
            std::string::npos)
      << err;
  // The code on standard output is the window's password.
  auto password = client::parse_pairing_code(out);
  // The text still ends with its newline here, and the parser accepts it.
  ASSERT_TRUE(password) << password.error();
  auto side = client::PairingSideB::start(*password);
  ASSERT_TRUE(side);
  auto hello = handle_pairing(
      **armed, kPairHelloPath,
      nlohmann::json{{"client_msg", toolkit::to_hex(side->message())}}.dump(), kOpened + 10);
  ASSERT_EQ(hello.response.status, 200);
  auto body = body_of(hello);
  // Arming hashes cert_der to get the window's fingerprint, so the client has to use the same
  // digest for its confirmation to match.
  auto confirmation =
      side->finish(*toolkit::from_hex(std::string(body["host_msg"])),
                   toolkit::sha256(std::span<const std::uint8_t>(settings.identity.cert_der)));
  ASSERT_TRUE(confirmation);
  auto confirmed =
      handle_pairing(**armed, kPairConfirmPath,
                     nlohmann::json{{"session_id", body["session_id"]},
                                    {"client_confirmation", toolkit::to_hex(*confirmation)}}
                         .dump(),
                     kOpened + 10);
  EXPECT_EQ(confirmed.response.status, 200) << body_text(confirmed.response);
}

// "op fields" of each captured audit event.
std::vector<std::string> audit_ops(const toolkit::CaptureLogEvents& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    std::string line = event.target;
    // Fields are appended in the order the event holds them, so the expected texts rely on op
    // coming before fields. std::get throws if a field holds another type.
    for (const auto& field : event.fields) {
      if (field.name == "op") line += " " + std::get<std::string>(field.value);
      if (field.name == "fields") line += " " + std::get<toolkit::Preformatted>(field.value).text;
    }
    out.push_back(line);
  }
  return out;
}

// A window that ends unpaired is told once, on the console and in the trail, with its reason.
TEST(PairingEndpointsTest, ReportsOnceHowAnUnpairedWindowEnded) {
  struct Case {
    std::string_view name;
    std::uint32_t wrong_codes;
    std::int64_t ended_at;
    std::string line;
    std::string event;
  };
  const Case kCases[] = {
      {"expired", 0, kOpened + 300,
       "[orrelwick-host] the pairing window expired after 5 minutes without a client. Start the "
       "host with --pair again to pair one.\n",
       "orrelwick.host_lifecycle_failed host_pairing_closed reason=pair_window_expired"},
      {"attempts used up", 5, kOpened + 2,
       "[orrelwick-host] the pairing window is closed: 5 wrong codes were tried. Start the host "
       "with --pair again to pair a client.\n",
       "orrelwick.host_lifecycle_failed host_pairing_closed reason=pair_attempts_exhausted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture host;
    HostState state{HostSecret{kSecret}, ClientRegistry("/nonexistent-state", {})};
    // The state and this test share one window, so the wrong attempts made below are what the
    // report finds.
    auto window = std::make_shared<svc_file::PairingWindow>(host.credential, kFingerprint,
                                                            host.code.code, kOpened);
    state.set_pairing_window(window);
    // An empty client message is answered at hello and counted as a failure at confirm. Each round
    // therefore costs one attempt, and five rounds close the window.
    for (std::uint32_t i = 0; i < c.wrong_codes; ++i) {
      auto hello = handle_pairing(*window, kPairHelloPath, R"([""])", kOpened + 1);
      ASSERT_EQ(hello.response.status, 200);
      const std::string session = body_of(hello)["session_id"];
      (void)handle_pairing(*window, kPairConfirmPath, R"([")" + session + R"(","AB"])",
                           kOpened + 1);
    }
    // Started after the wrong attempts, so that only events from the reports are compared.
    toolkit::CaptureLogEvents capture;
    // The same variable goes through all three calls, which lets the later ones recognise a window
    // that was already reported.
    std::shared_ptr<svc_file::PairingWindow> reported;
    testing::internal::CaptureStderr();
    // For the expired case this is second 299, and nothing is said yet. With five wrong codes the
    // window closed at second 1, so this first call already reports it.
    report_pairing_outcome(state, reported, c.ended_at - 1);
    const std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    report_pairing_outcome(state, reported, c.ended_at);
    report_pairing_outcome(state, reported, c.ended_at + 1);
    const std::string after = testing::internal::GetCapturedStderr();
    // The line appears in exactly one of the two captures: at the second call for expiry, at the
    // first for used-up attempts.
    EXPECT_EQ(before, c.wrong_codes == 0 ? "" : c.line);
    EXPECT_EQ(after, c.wrong_codes == 0 ? c.line : "");
    // Three calls leave a single event.
    EXPECT_EQ(audit_ops(capture), std::vector<std::string>{c.event});
  }
}

}  // namespace
}  // namespace orrelwick::host
