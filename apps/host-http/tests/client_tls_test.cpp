// The client library's pinned TLS connection against a server built from the host's own
// TLS configuration (a freshly minted identity), on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/identity.h"
#include "client/src/host_client.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/openssl.h"

namespace orrelwick {
namespace {

// Serves connection after connection, one request after another on each, doing for every
// request the next step of a script: answer and keep the connection open, answer and close,
// answer keep-alive and then close at once (an idle timeout), or read the request and close
// without an answer (the host went away while the request was in flight). Past the script it
// answers and closes. Each answer is 200 with `body` as JSON; handshakes are capped at
// `max_version` when it is not 0.
class ScriptedTlsServer {
 public:
  enum class Step { keep, close, keep_then_close, drop };
  // One entry for each request read in full, a dropped one included; a request cut off by a read
  // error or the timeout leaves no entry.
  struct Seen {
    // Counts accepted connections from 1, including those whose handshake failed, so it can run
    // ahead of handshakes().
    int connection = 0;
    std::string head;
    bool server_name = false;  // the client sent a server name in its handshake
  };

  ScriptedTlsServer(SSL_CTX* ctx, std::vector<Step> script, std::string body = "{}",
                    int max_version = 0)
      : ctx_(ctx),
        script_(script.begin(), script.end()),
        body_(std::move(body)),
        max_version_(max_version) {
    // The port in `addr` stays 0, so the kernel picks a free one and getsockname reads it back.
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTlsServer() {
    // Shutting the listener down makes a blocked accept4 fail, which ends serve(). The descriptor
    // is closed after the join, so its number cannot be reused while the thread still needs it. If
    // a client still holds a connection open, the join waits until that client closes it or the
    // read timeout passes; the tests declare clients after their server so that they are destroyed
    // first.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() {
    // Returns a copy made under the lock, because the server thread may still be appending.
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Connections whose handshake completed.
  int handshakes() {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  // Waits until every connection the server ended is closed on its side.
  void wait_for_closes(int count) {
    // Checking a running count means that closes which happened before the call also satisfy the
    // wait. Running out of the 5 seconds is not reported here, so the caller's next expectations
    // have to show it.
    std::unique_lock lock(mutex_);
    closed_.wait_for(lock, std::chrono::seconds(5), [&] { return closes_ >= count; });
  }

 private:
  void serve() {
    // Connections are served strictly one at a time: a second one waits in the listen backlog
    // until the current one has ended.
    for (int number = 1;; ++number) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Each read gives up after 5 seconds, so a client that goes silent without closing cannot
      // hold the thread, and with it the destructor, forever.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        // The inner scope frees the SSL object before its descriptor is closed below; SSL_set_fd
        // does not hand over ownership of the descriptor.
        const toolkit::SslHandle handle(SSL_new(ctx_));
        SSL* ssl = handle.get();
        // The cap goes on this one connection and not on the shared context, which later servers
        // in the same test use again.
        if (max_version_ != 0) SSL_set_max_proto_version(ssl, max_version_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          {
            std::lock_guard lock(mutex_);
            ++handshakes_;
          }
          serve_connection(ssl, number);
        }
      }
      close(fd);
      // Reached after a failed handshake too, which is what lets a test wait for the end of a
      // refused connection.
      std::lock_guard lock(mutex_);
      ++closes_;
      closed_.notify_all();
    }
  }

  void serve_connection(SSL* ssl, int number) {
    const bool server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr;
    // Lives as long as the connection: bytes read beyond one request stay here as the beginning of
    // the next.
    std::string buffer;
    char piece[4096];
    while (true) {
      std::size_t end = 0;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int got = SSL_read(ssl, piece, sizeof piece);
        if (got <= 0) return;
        buffer.append(piece, static_cast<std::size_t>(got));
      }
      std::string head = buffer.substr(0, end + 4);
      // Stays 0 when the header is absent, so such a request ends with its head. The 16 is the
      // length of "Content-Length: ", and from_chars stops at the carriage return after the
      // digits.
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos)
        std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
      while (buffer.size() < end + 4 + length) {
        const int got = SSL_read(ssl, piece, sizeof piece);
        if (got <= 0) return;
        buffer.append(piece, static_cast<std::size_t>(got));
      }
      buffer.erase(0, end + 4 + length);
      Step step = Step::close;
      {
        // The request is recorded before the answer is written. A client that has its answer can
        // therefore call seen() at once and find the request there.
        std::lock_guard lock(mutex_);
        seen_.push_back({number, std::move(head), server_name});
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      // Leaves without a TLS close notification or a single byte of answer, so the client sees the
      // connection break off.
      if (step == Step::drop) return;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) +
          "\r\nConnection: " + (step == Step::close ? "close" : "keep-alive") + "\r\n\r\n" + body_;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // For keep_then_close the answer has just promised keep-alive, yet the connection ends here,
      // as for close. Only keep goes round the loop for another request.
      if (step != Step::keep) {
        SSL_shutdown(ssl);
        return;
      }
    }
  }

  SSL_CTX* ctx_;
  std::deque<Step> script_;
  std::string body_;
  int max_version_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable closed_;
  int handshakes_ = 0;
  int closes_ = 0;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Takes the 32 characters after "nonce=", or an empty string when there is none. Requests without
// a nonce would thus all look alike and fail the tests that expect different ones.
std::string nonce_of(const std::string& head) {
  const auto at = head.find("nonce=");
  return at == std::string::npos ? "" : head.substr(at + 6, 32);
}

// Each test gets a newly minted identity, its TLS configuration and the matching pin. The servers
// take the context as a raw pointer, so they must not outlive the fixture; as locals of the test
// bodies they do not.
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

using Step = ScriptedTlsServer::Step;
constexpr std::string_view kHealth = R"({"status":"ok"})";

TEST_F(ClientTlsTest, PinnedHostAnswersOverTls13And12WithoutServerName) {
  // 0 leaves the server uncapped, and the two sides then settle on TLS 1.3; the second round caps
  // the server at 1.2.
  for (const int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    ScriptedTlsServer server(config_.get(), {Step::close}, std::string(kHealth), version);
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
    // The server writes "Content-Type", so the lower-case lookup also checks that header names
    // match regardless of case.
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->body, R"({"status":"ok"})");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].server_name);
    // Compares the whole head, which fixes the order too: Host first, with the port, then the
    // caller's headers, then Connection. A GET without a body carries no Content-Length.
    EXPECT_EQ(seen[0].head,
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAuthorization: Orrelwick1-HMAC-SHA256 ts=1\r\n"
                  "Connection: close\r\n\r\n");
  }
}

TEST_F(ClientTlsTest, WrongPinIsRefusedDuringTheHandshake) {
  client::Fingerprint wrong = pin_;
  // Flips one bit in the byte at index 31, so a comparison that stopped short of it would accept
  // the wrong pin.
  wrong[31] ^= 0x01;
  ScriptedTlsServer server(config_.get(), {Step::close});
  auto conn = client::PinnedConnection::open("127.0.0.1", server.port(), wrong);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, client::ClientError::Kind::pin_mismatch);
  EXPECT_NE(conn.error().message.find(client::fingerprint_text(pin_)), std::string::npos)
      << conn.error().message;
  EXPECT_NE(conn.error().message.find("not the pinned " + client::fingerprint_text(wrong)),
            std::string::npos);
  // The client can report its refusal before the server thread has noticed it. Waiting for the
  // close makes the zero counts below final rather than merely early.
  server.wait_for_closes(1);
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_TRUE(server.seen().empty());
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
      // Plain text where a TLS record is expected; the write leaves out the string's terminating
      // NUL.
      const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)!write(fd, junk, sizeof junk - 1);
      close(fd);
    }
  });
  auto conn = client::PinnedConnection::open("127.0.0.1", ntohs(addr.sin_port), pin_);
  // Joined before the first assertion on the result: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  closer.join();
  // Closing the listener also sets up the last check, which connects to the same port again.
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
  ScriptedTlsServer server(config_.get(), {Step::close});
  client::HostClient host({"127.0.0.1", server.port(), pin_}, secret);
  host.set_run_id("bench-1");
  auto response = host.post("/notebook/open", R"({"path":"/tmp/nb"})");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);

  const std::string& head = seen[0].head;
  const auto at = head.find("Authorization: ");
  ASSERT_NE(at, std::string::npos) << head;
  const auto end = head.find("\r\n", at);
  // The 15 is the length of "Authorization: "; the value runs up to the end of that line.
  const std::string value = head.substr(at + 15, end - at - 15);
  host::NonceCache nonces;
  // The host's own verifier judges the header, given the method, path, body digest and secret the
  // client should have signed with. The nonce cache is new, so the nonce cannot count as a replay.
  EXPECT_EQ(host::verify_request(value, "POST", "/notebook/open",
                                 toolkit::sha256(std::string_view(R"({"path":"/tmp/nb"})")), secret,
                                 toolkit::unix_seconds_now(), nonces),
            host::AuthOutcome::ok);
  EXPECT_NE(head.find("\r\nx-orrelwick-run: bench-1\r\n"), std::string::npos);
}

TEST_F(ClientTlsTest, KeepAliveReusesAConnectionWhileTheHostAgrees) {
  struct Case {
    const char* name;
    bool keep_alive;
    std::vector<Step> script;
    std::vector<int> connections;  // of each request the server saw
  };
  // In the third case request 1 is kept on connection 1, request 2 is answered there with
  // "Connection: close", and request 3 has to open connection 2. In the last the server would keep
  // the connection, but the client asks for close each time.
  const Case cases[] = {
      // A host that closes after every answer: one connection per request, as before.
      {"host closes", true, {Step::close, Step::close, Step::close}, {1, 2, 3}},
      {"host keeps", true, {Step::keep, Step::keep, Step::keep}, {1, 1, 1}},
      {"host keeps, then closes", true, {Step::keep, Step::close, Step::keep}, {1, 1, 2}},
      {"not asked", false, {Step::keep, Step::keep, Step::keep}, {1, 2, 3}},
  };
  const std::vector<std::uint8_t> secret(32, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTlsServer server(config_.get(), c.script);
    client::HostClient host({"127.0.0.1", server.port(), pin_}, secret);
    host.set_keep_alive(c.keep_alive);
    for (int i = 0; i < 3; ++i) {
      auto response = host.get("/health");
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, "{}");
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // A set drops duplicates, so a size of 3 after three requests means that no nonce was
    // repeated.
    std::set<std::string> nonces;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].connection, c.connections[i]) << i;
      EXPECT_NE(seen[i].head.find(c.keep_alive ? "\r\nConnection: keep-alive\r\n"
                                               : "\r\nConnection: close\r\n"),
                std::string::npos);
      nonces.insert(nonce_of(seen[i].head));
    }
    EXPECT_EQ(nonces.size(), 3u) << "every request carries its own nonce";
    // Connections are numbered from 1 without gaps, so the number of the last one used is also how
    // many were opened: {1, 1, 2} gives 2.
    EXPECT_EQ(host.connections_opened(), static_cast<std::uint64_t>(c.connections.back()));
  }
}

TEST_F(ClientTlsTest, AClosedIdleConnectionIsReplacedAndOnlyIdempotentRequestsAreResent) {
  const std::vector<std::uint8_t> secret(32, 0x5a);
  {
    // The host ended the idle connection before the next request: a new one carries it,
    // and nothing is sent twice.
    ScriptedTlsServer server(config_.get(), {Step::keep_then_close, Step::keep});
    client::HostClient host({"127.0.0.1", server.port(), pin_}, secret);
    host.set_keep_alive(true);
    ASSERT_TRUE(host.post("/backup/object/delete/a", "").has_value());
    // Without this wait the second post could go out on the old connection before the server had
    // closed it, which is the in-flight case tested below and not the idle one.
    server.wait_for_closes(1);
    auto second = host.post("/backup/object/delete/b", "");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, 2);
  }
  for (const auto idempotent : {client::Idempotent::yes, client::Idempotent::no}) {
    // The reused connection breaks after the request went out and before any answer: an
    // idempotent request is signed anew and sent on a fresh connection; another is not
    // sent again, since the host may have acted on it.
    const bool resend = idempotent == client::Idempotent::yes;
    SCOPED_TRACE(resend);
    // The get uses up keep and the post meets drop, both on connection 1. A resent post reaches
    // the last keep on connection 2; without a resend that step stays unused.
    ScriptedTlsServer server(config_.get(), {Step::keep, Step::drop, Step::keep});
    client::HostClient host({"127.0.0.1", server.port(), pin_}, secret);
    host.set_keep_alive(true);
    ASSERT_TRUE(host.get("/health").has_value());
    auto second = host.post("/backup/object/delete/k", "", idempotent);
    EXPECT_EQ(second.has_value(), resend);
    const auto seen = server.seen();
    // The dropped request was read and recorded as well, hence 3 entries with a resend and 2
    // without.
    ASSERT_EQ(seen.size(), resend ? 3u : 2u);
    if (resend) {
      EXPECT_EQ(seen[2].connection, 2);
      EXPECT_TRUE(seen[2].head.starts_with("POST /backup/object/delete/k "));
      EXPECT_NE(nonce_of(seen[1].head), nonce_of(seen[2].head));
    }
    // A fresh connection that fails is never retried.
    ScriptedTlsServer dropping(config_.get(), {Step::drop});
    client::HostClient fresh({"127.0.0.1", dropping.port(), pin_}, secret);
    fresh.set_keep_alive(true);
    // The script holds a single drop, and past it the server answers normally. A retry would
    // therefore succeed and fail this check as well as the count below.
    EXPECT_FALSE(fresh.get("/health").has_value());
    EXPECT_EQ(dropping.seen().size(), 1u);
  }
}

TEST_F(ClientTlsTest, ResumedSessionsComeFromThePinnedHostOnly) {
  // One cache is shared by every connection below through `options`, the one to the impostor
  // included.
  auto sessions = std::make_shared<client::SessionCache>();
  client::ConnectOptions options;
  options.sessions = sessions;
  {
    // The host's own configuration hands out no tickets.
    ScriptedTlsServer host(config_.get(), {Step::close});
    auto conn = client::PinnedConnection::open("127.0.0.1", host.port(), pin_, options);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    client::HttpRequest request;
    request.path = "/health";
    // In TLS 1.3 tickets arrive after the handshake, among the data the client reads, so the cache
    // is checked after a full exchange; checked straight after open, an empty cache would prove
    // little.
    ASSERT_TRUE(client::exchange(*conn, request).has_value());
    EXPECT_EQ(sessions->size(), 0u);
  }
  // A server that does (OpenSSL's default two) is what a client that keeps sessions must
  // handle safely.
  SSL_CTX_set_num_tickets(config_.get(), 2);
  {
    ScriptedTlsServer server(config_.get(), {Step::close, Step::close});
    // The first connection finds the cache empty and does a full handshake; its exchange brings in
    // the tickets that the second one resumes with.
    for (const bool resumed : {false, true}) {
      SCOPED_TRACE(resumed);
      auto conn = client::PinnedConnection::open("127.0.0.1", server.port(), pin_, options);
      ASSERT_TRUE(conn.has_value()) << conn.error().message;
      EXPECT_EQ(conn->resumed(), resumed);
      // Holds for the resumed connection too, although the server sends no certificate in a
      // resumed handshake.
      EXPECT_EQ(conn->peer_fingerprint(), pin_);
      client::HttpRequest request;
      request.path = "/health";
      ASSERT_TRUE(client::exchange(*conn, request).has_value());
    }
  }
  // Tickets of the pinned host never stand in for its certificate: another host at the same
  // address cannot resume them and is refused by the pin.
  ASSERT_GT(sessions->size(), 0u);
  // A second identity with its own context, and so its own ticket keys. The client still connects
  // with the first identity's pin.
  auto other = host::mint_identity();
  ASSERT_TRUE(other.has_value());
  auto other_config = host::build_tls_config(*other);
  ASSERT_TRUE(other_config.has_value());
  SSL_CTX_set_num_tickets(other_config->get(), 2);
  ScriptedTlsServer impostor(other_config->get(), {Step::close});
  auto conn = client::PinnedConnection::open("127.0.0.1", impostor.port(), pin_, options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, client::ClientError::Kind::pin_mismatch) << conn.error().message;
  // The refusal came before any request, so nothing the client would have sent reached the other
  // host.
  EXPECT_TRUE(impostor.seen().empty());
}

}  // namespace
}  // namespace orrelwick
