// End-to-end: the real host binary on port 0 in a temporary HOME, spoken to over real TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/tests/support/host_process.h"
#include "client/src/http.h"
#include "client/src/signer.h"
#include "toolkit/src/clock.h"

namespace orrelwick::host {
namespace {

using e2e::HostProcess;
using ::testing::HasSubstr;

constexpr std::string_view kHealthBody =
    R"({"status":"ok","host":"orrelwick-host","notebook":false,"single_writer":true})";
constexpr std::string_view kUnsignedBody =
    R"({"error":"this host requires a signed request: Authorization: Orrelwick1-HMAC-SHA256 )"
    R"(ts=<unix seconds>, nonce=<32 hex>, body=<64 hex sha256 of the body>, sig=<64 hex>, )"
    R"(signed within 300 seconds"})";

class ServeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  // Sends raw bytes on a pinned TLS connection and reads the answer; `close_write` sends the
  // close alert after the bytes, as a client that gives up on its request would.
  client::HttpResponse raw(std::string_view bytes, bool close_write = false) {
    auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    if (!connection) return {};
    EXPECT_TRUE(connection->write_all(bytes).has_value());
    if (close_write) {
      EXPECT_TRUE(connection->close_write().has_value());
    }
    auto response = client::read_response(*connection);
    EXPECT_TRUE(response.has_value()) << response.error().message;
    return response ? *response : client::HttpResponse{};
  }

  void expect_healthy() {
    auto client = host_->client();
    auto response = client.get("/health");
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, kHealthBody);
  }

  std::unique_ptr<HostProcess> host_;
};

TEST_F(ServeE2eTest, AnnouncesItselfAndAnswersSignedHealth) {
  std::string fp_text = client::fingerprint_text(host_->pin());
  EXPECT_EQ(host_->stdout_text(),
            fmt::format("[orrelwick-host] listening on 127.0.0.1:{} (TLS, single-writer, signed "
                        "requests)\n"
                        "[orrelwick-host] certificate fingerprint: {}\n"
                        "[orrelwick-host] pair a client with: orrelwick-host --print-pairing\n"
                        "[orrelwick-host]   ⤷ run it as THIS user — this host's identity lives "
                        "in {}\n",
                        host_->port(), fp_text, host_->state_dir().string()));
  std::string fields =
      fmt::format("bind=loopback port=0 routable=false replica=absent fingerprint8={}",
                  fp_text.substr(0, 4) + fp_text.substr(5, 4));
  EXPECT_NE(host_->wait_for_audit({"op=\"host_starting\"", fields}), "");
  EXPECT_NE(host_->wait_for_audit({"op=\"host_listening\"", fields}), "");

  auto client = host_->client();
  client.set_run_id("e2e-run.1");
  auto signed_response = client.get("/health");
  ASSERT_TRUE(signed_response.has_value()) << signed_response.error().message;
  EXPECT_EQ(signed_response->status, 200);
  EXPECT_EQ(signed_response->reason, "OK");
  EXPECT_EQ(signed_response->header("content-type"), "application/json");
  EXPECT_EQ(signed_response->header("connection"), "close");
  EXPECT_EQ(signed_response->body, kHealthBody);
  EXPECT_NE(host_->wait_for_audit({"INFO orrelwick.host_request:", "op=\"host_request_accepted\"",
                                   "fields=peer=127.0.0.1 method=GET route=/health run=e2e-run.1"}),
            "");

  auto unsigned_response = raw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(unsigned_response.status, 401);
  EXPECT_EQ(unsigned_response.body, kUnsignedBody);
  EXPECT_NE(host_->wait_for_audit({"WARN orrelwick.host_request_refused:",
                                   "fields=peer=127.0.0.1 layer=auth reason=auth_missing "
                                   "status=401 route=/health"}),
            "");
  EXPECT_THAT(host_->stderr_text(),
              HasSubstr("[orrelwick-host] refused GET /health: auth_missing\n"));
}

TEST_F(ServeE2eTest, CurlSendsASignedRequest) {
  std::int64_t now = toolkit::unix_seconds_now();
  std::string auth = client::authorization_value(host_->secret(), "GET", "/health", now,
                                                 "a1b2c3d4e5f60718293a4b5c6d7e8f90",
                                                 client::body_digest(""), client::DeclareBody::no);
  std::string command = fmt::format(
      "curl -sk --max-time 20 -H 'Authorization: {}' -w ' %{{http_code}}' "
      "https://127.0.0.1:{}/health",
      auth, host_->port());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, std::string(kHealthBody) + " 200");
}

TEST_F(ServeE2eTest, WireRefusalsAreAnsweredAndTheHostGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_write;
    std::uint16_t status;
    std::string body;
    std::string audit;
  };
  const Case cases[] = {
      {"http2", "GET /health HTTP/2\r\n\r\n", false, 411,
       R"({"error":"this host speaks HTTP/1.x only, not `HTTP/2`"})",
       "layer=parse reason=wire_unsupported status=411 route=<unparsed>"},
      {"query", "GET /health?x=1 HTTP/1.1\r\n\r\n", false, 400,
       R"({"error":"query strings are not supported — send parameters in the JSON body"})",
       "layer=parse reason=wire_malformed status=400 route=<unparsed>"},
      {"json body over the cap, before the body",
       "POST /notebook/open HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false, 413,
       R"({"error":"request body of 1048577 bytes exceeds the 1048576-byte cap for `/notebook/open`"})",
       "layer=parse reason=wire_too_large status=413 route=<unparsed>"},
      {"body cut short", "POST /notebook/open HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, 400,
       R"({"error":"the connection closed after 3 of 10 body bytes"})",
       "layer=parse reason=wire_malformed status=400 route=<unparsed>"},
      {"unsigned upload, before the body",
       "POST /backup/object/put/a/b HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", false, 401,
       std::string(kUnsignedBody),
       "layer=auth reason=auth_missing status=401 route=/backup/object/put/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = raw(c.bytes, c.close_write);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_NE(host_->wait_for_audit({"op=\"host_request_refused\"", c.audit}), "");
  }
  expect_healthy();
}

// A raw TCP connection to the host's port.
int connect_plain(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServeE2eTest, PlainHttpClientIsRefusedAsAReadError) {
  int fd = connect_plain(host_->port());
  ASSERT_GE(fd, 0);
  std::string_view request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  EXPECT_NE(host_->wait_for_audit({"layer=connection reason=wire_io status=400 route=<unparsed>"}),
            "");
  expect_healthy();
}

TEST_F(ServeE2eTest, ConnectionsAreServedOneAtATime) {
  // The first client completes its handshake and then holds the host.
  auto first = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::atomic<bool> second_done{false};
  std::thread second([&] {
    auto client = host_->client();
    auto response = client.get("/health");
    EXPECT_TRUE(response.has_value() && response->status == 200);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_done.load()) << "the second client was served while the first was open";

  auto now = toolkit::unix_seconds_now();
  std::string auth =
      client::authorization_value(host_->secret(), "GET", "/health", now,
                                  "ffeeddccbbaa99887766554433221100", client::body_digest(""));
  ASSERT_TRUE(
      first->write_all("GET /health HTTP/1.1\r\nAuthorization: " + auth + "\r\n\r\n").has_value());
  auto response = client::read_response(*first);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  second.join();
  EXPECT_TRUE(second_done.load());
}

// Slow (15 s): disabled in the regular run; the ctest entry host_http_slow_tests (label
// slow) runs it, so `ctest -LE slow` skips it locally.
TEST_F(ServeE2eTest, DISABLED_SlowSilentClientIsDroppedAfterTheTimeout) {
  client::ConnectOptions options;
  options.timeout = std::chrono::seconds(40);
  auto silent = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin(), options);
  ASSERT_TRUE(silent.has_value()) << silent.error().message;
  auto response = client::read_response(*silent);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 400);
  EXPECT_THAT(response->body, HasSubstr("could not read the request: "));
  EXPECT_NE(host_->wait_for_audit({"layer=connection reason=wire_io status=400 route=<unparsed>"}),
            "");
  expect_healthy();
}

}  // namespace
}  // namespace orrelwick::host
