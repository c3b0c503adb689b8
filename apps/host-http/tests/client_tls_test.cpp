// The client library's pinned TLS connection against a server built from the host's own
// TLS configuration (a freshly minted identity), on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/identity.h"
#include "client/src/host_client.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/digest.h"

namespace orrelwick {
namespace {

// Accepts one connection, runs the handshake (at most `max_version`), reads one request
// head and answers with `answer`. Records whether the client sent a server name.
class OneShotTlsServer {
 public:
  OneShotTlsServer(SSL_CTX* ctx, std::string answer, int max_version = 0)
      : ctx_(ctx), answer_(std::move(answer)), max_version_(max_version) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotTlsServer() {
    join();
    close(listener_);
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Valid after join().
  std::string request_head;
  bool handshake_ok = false;
  bool saw_server_name = false;

 private:
  void serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    if (max_version_ != 0) SSL_set_max_proto_version(ssl, max_version_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_ok = true;
      saw_server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr;
      char buffer[4096];
      while (request_head.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request_head.append(buffer, static_cast<std::size_t>(got));
      }
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_;
  std::string answer_;
  int max_version_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = host::mint_identity();
    ASSERT_TRUE(identity.has_value());
    auto config = host::build_tls_config(*identity);
    ASSERT_TRUE(config.has_value());
    config_ = std::move(*config);
    pin_ = host::fingerprint(identity->cert_der);
  }
  host::TlsConfig config_;
  client::Fingerprint pin_{};
};

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n{\"status\":\"ok\"}";

TEST_F(ClientTlsTest, PinnedHostAnswersOverTls13And12WithoutServerName) {
  for (const int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    OneShotTlsServer server(config_.get(), std::string(kAnswer), version);
    auto conn = client::PinnedConnection::open("127.0.0.1", server.port(), pin_);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(conn->protocol_version(), version == 0 ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(conn->peer_fingerprint(), pin_);
    client::HttpRequest request;
    request.path = "/health";
    request.headers.push_back({"Authorization", "Orrelwick1-HMAC-SHA256 ts=1"});
    auto response = client::exchange(*conn, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->body, R"({"status":"ok"})");
    server.join();
    EXPECT_FALSE(server.saw_server_name);
    EXPECT_EQ(server.request_head,
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAuthorization: Orrelwick1-HMAC-SHA256 ts=1\r\n"
                  "Connection: close\r\n\r\n");
  }
}

TEST_F(ClientTlsTest, WrongPinIsRefusedDuringTheHandshake) {
  client::Fingerprint wrong = pin_;
  wrong[31] ^= 0x01;
  OneShotTlsServer server(config_.get(), std::string(kAnswer));
  auto conn = client::PinnedConnection::open("127.0.0.1", server.port(), wrong);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, client::ClientError::Kind::pin_mismatch);
  EXPECT_NE(conn.error().message.find(client::fingerprint_text(pin_)), std::string::npos)
      << conn.error().message;
  EXPECT_NE(conn.error().message.find("not the pinned " + client::fingerprint_text(wrong)),
            std::string::npos);
  server.join();
  EXPECT_FALSE(server.handshake_ok);
  EXPECT_TRUE(server.request_head.empty());
}

TEST_F(ClientTlsTest, PlainTcpPeerIsATlsFailure) {
  // A listener that closes at once: the handshake finds no TLS server.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread closer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) {
      const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)!write(fd, junk, sizeof junk - 1);
      close(fd);
    }
  });
  auto conn = client::PinnedConnection::open("127.0.0.1", ntohs(addr.sin_port), pin_);
  closer.join();
  close(listener);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, client::ClientError::Kind::tls) << conn.error().message;

  // Nothing listening at all.
  auto refused = client::PinnedConnection::open("127.0.0.1", ntohs(addr.sin_port), pin_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, client::ClientError::Kind::connect);
}

TEST_F(ClientTlsTest, HostClientSignsWhatItSends) {
  const std::vector<std::uint8_t> secret(32, 0x5a);
  OneShotTlsServer server(config_.get(), std::string(kAnswer));
  client::HostClient host({"127.0.0.1", server.port(), pin_}, secret);
  host.set_run_id("bench-1");
  auto response = host.post("/notebook/open", R"({"path":"/tmp/nb"})");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  server.join();

  const std::string& head = server.request_head;
  const auto at = head.find("Authorization: ");
  ASSERT_NE(at, std::string::npos) << head;
  const auto end = head.find("\r\n", at);
  const std::string value = head.substr(at + 15, end - at - 15);
  host::NonceCache nonces;
  EXPECT_EQ(host::verify_request(value, "POST", "/notebook/open",
                                 toolkit::sha256(std::string_view(R"({"path":"/tmp/nb"})")), secret,
                                 toolkit::unix_seconds_now(), nonces),
            host::AuthOutcome::ok);
  EXPECT_NE(head.find("\r\nx-orrelwick-run: bench-1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace orrelwick
