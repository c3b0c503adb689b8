// End-to-end: the real host binary on port 0 in a temporary HOME, spoken to over real TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/src/serve.h"
#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "client/src/credential.h"
#include "client/src/http.h"
#include "client/src/signer.h"
#include "test-support/src/process.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/openssl.h"

namespace orrelwick::host {
namespace {

using e2e::HostProcess;
using ::testing::HasSubstr;

// Compared byte for byte. The notebook stays false even after tests that post "{}" to
// /notebook/open, as that body names no bundle to open.
constexpr std::string_view kHealthBody =
    R"({"status":"ok","host":"orrelwick-host","notebook":false,"single_writer":true})";
constexpr std::string_view kUnsignedBody =
    R"({"error":"this host requires a signed request: Authorization: Orrelwick1-HMAC-SHA256 )"
    R"(ts=<unix seconds>, nonce=<32 hex>, body=<64 hex sha256 of the body>, sig=<64 hex>, )"
    R"(signed within 300 seconds"})";

// Each test has a host process of its own, so port, secret, seen nonces and audit log are not
// shared. If the start fails, the ASSERT in SetUp keeps the test body from running, so the bodies
// can use the host without a null check.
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
    // Opens a new connection for each call and skips the client's own signing, so a test can send
    // malformed or unsigned bytes. On failure the empty response makes the caller's comparison
    // fail too, without a crash.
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

  // An Authorization value for the host's secret with a fresh nonce; the body's digest is
  // signed but not declared.
  std::string sign(std::string_view method, std::string_view path, std::string_view body = "") {
    // Static, so tests running in one process do not repeat a nonce. The first call gives abc001,
    // padded with zeros to 32 hex digits.
    static std::atomic<unsigned> counter{0};
    return client::authorization_value(host_->secret(), method, path, toolkit::unix_seconds_now(),
                                       fmt::format("{:032x}", ++counter + 0xabc000u),
                                       client::body_digest(body), client::DeclareBody::no);
  }

  // Connects anew and asks for a signed answer. Tests call it after misbehaving clients to prove
  // that the host still serves others.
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
  // The whole of standard output is compared, so an extra line fails. The port printed is the one
  // really bound.
  EXPECT_EQ(host_->stdout_text(),
            fmt::format("[orrelwick-host] listening on 127.0.0.1:{} (TLS, single-writer, signed "
                        "requests)\n"
                        "[orrelwick-host] certificate fingerprint: {}\n"
                        "[orrelwick-host] pair a client with: orrelwick-host --print-pairing {}\n"
                        "[orrelwick-host]   ⤷ run it as THIS user — this host's identity lives "
                        "in {}\n",
                        host_->port(), fp_text, host_->port(), host_->state_dir().string()));
  // The audit keeps the port asked for, which is 0, not the one bound. The eight fingerprint
  // characters are taken from positions 0 to 3 and 5 to 8 of the printed form, stepping over the
  // separator between the groups.
  std::string fields =
      fmt::format("bind=loopback port=0 routable=false replica=absent fingerprint8={}",
                  fp_text.substr(0, 4) + fp_text.substr(5, 4));
  // The host writes its audit lines from another process, so they are waited for rather than read
  // once. An empty result means that no line held all the given pieces.
  EXPECT_NE(host_->wait_for_audit({"op=\"host_starting\"", fields}), "");
  EXPECT_NE(host_->wait_for_audit({"op=\"host_listening\"", fields}), "");

  auto client = host_->client();
  // The run id travels with the request and has to come back in the audit line below as
  // run=e2e-run.1.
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

  // Sent as raw bytes because the ordinary client would sign it.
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

// Uses a client that shares no code with the host for the HTTP and TLS side; the header alone is
// made here. The fixed nonce works because it is used once against a host started for this test.
TEST_F(ServeE2eTest, CurlSendsASignedRequest) {
  std::int64_t now = toolkit::unix_seconds_now();
  std::string auth = client::authorization_value(host_->secret(), "GET", "/health", now,
                                                 "a1b2c3d4e5f60718293a4b5c6d7e8f90",
                                                 client::body_digest(""), client::DeclareBody::no);
  // -k skips the check of the certificate chain, and -w adds a space and the status after the
  // body, which is why the expected output ends in " 200".
  const auto curl = test_support::run_program(
      {"curl", "-sk", "--max-time", "20", "-H", "Authorization: " + auth, "-w", " %{http_code}",
       fmt::format("https://127.0.0.1:{}/health", host_->port())});
  EXPECT_EQ(curl.code, 0) << curl.err;
  EXPECT_EQ(curl.out, std::string(kHealthBody) + " 200");
}

// Shows how far each request gets. Parse failures are reported with the route as <unparsed>, while
// a missing signature is noticed after the head was understood and names the route.
TEST_F(ServeE2eTest, WireRefusalsAreAnsweredAndTheHostGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_write;
    std::uint16_t status;
    std::string body;
    std::string audit;
  };
  // One byte over the cap, 1048577, is refused while parsing; exactly 1048576 passes that check
  // and fails on the signature. The upload announces 2 GiB and also reaches the signature check,
  // so the cap for JSON bodies does not apply to it. In those cases no body is sent, so an answer
  // proves that the host did not wait for one. The cut body is signed for all ten bytes but stops
  // after three.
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
      {"signed body cut short",
       "POST /notebook/open HTTP/1.1\r\nContent-Length: 10\r\nAuthorization: " +
           sign("POST", "/notebook/open", "0123456789") + "\r\n\r\nabc",
       true, 400, R"({"error":"the connection closed after 3 of 10 body bytes"})",
       "layer=parse reason=wire_malformed status=400 route=<unparsed>"},
      {"unsigned json body, before the body",
       "POST /notebook/open HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", false, 401,
       std::string(kUnsignedBody),
       "layer=auth reason=auth_missing status=401 route=/notebook/open"},
      {"unsigned upload, before the body",
       "POST /backup/object/put/a/b HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", false, 401,
       std::string(kUnsignedBody),
       "layer=auth reason=auth_missing status=401 route=/backup/object/put/"},
  };
  // All cases run against one host, each on a new connection, so a refusal that harmed the host
  // would show in the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = raw(c.bytes, c.close_write);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_NE(host_->wait_for_audit({"op=\"host_request_refused\"", c.audit}), "");
  }
  expect_healthy();
}

// The request's bytes are no TLS handshake, so the host fails on the connection itself, before
// there is a request to parse. The 400 stands in the audit line; this client just sees the
// connection end.
TEST_F(ServeE2eTest, PlainHttpClientIsRefusedAsAReadError) {
  int fd = e2e::connect_loopback(host_->port());
  ASSERT_GE(fd, 0);
  std::string_view request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the host has already closed into an error return; without it
  // SIGPIPE could end the test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buffer[4096];
  // Reads until the host closes or resets the connection. Closing earlier would let the test's own
  // close be the cause of the read error.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  EXPECT_NE(host_->wait_for_audit({"layer=connection reason=wire_io status=400 route=<unparsed>"}),
            "");
  expect_healthy();
}

TEST_F(ServeE2eTest, AHeldConnectionDoesNotHoldUpOthers) {
  // The first client completes its handshake, then sends half a head and holds on.
  auto first = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The request line without the blank line that ends a head, so the host has to keep what it got
  // and wait.
  ASSERT_TRUE(first->write_all("GET /health HTTP/1.1\r\n").has_value());

  // Served on a second connection while the first is still unfinished; a host that read heads one
  // after another would hang here.
  expect_healthy();

  // Signed now and not at the start. The answer proves that the two halves were joined into one
  // head.
  ASSERT_TRUE(
      first->write_all("Authorization: " + sign("GET", "/health") + "\r\n\r\n").has_value());
  auto response = client::read_response(*first);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

TEST_F(ServeE2eTest, HeadsHeldTogetherStayWithinTheirBudgetTheOldestDroppedFirst) {
  // Each connection sends 63 header lines of almost 8 KiB (about 0.5 MB) and holds its head
  // open; together they pass the front's budget for heads, so the oldest go.
  const std::string filler = "X-Filler: " + std::string(8000, 'f') + "\r\n";
  std::string head = "GET /health HTTP/1.1\r\n";
  // A line is 10 + 8000 + 2 = 8012 bytes, so 63 of them and the 22-byte request line make 504778
  // bytes. The blank line is left out, so the head stays unfinished.
  for (int i = 0; i < 63; ++i) head += filler;
  // About twice as many heads as the budget holds; the 2 makes up for the division rounding down
  // and leaves some over.
  const std::size_t count = 2 * kHeadBytesBuffered / head.size() + 2;
  std::vector<client::PinnedConnection> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    ASSERT_TRUE(connection->write_all(head).has_value());
    held.push_back(std::move(*connection));
  }
  // The host drops connections in its own time after the writes, so the test polls, for at most
  // ten seconds. The front of the vector is the connection opened first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held.front().idle_and_open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(held.front().idle_and_open()) << "the oldest head was kept";
  std::size_t open = 0;
  for (auto& connection : held) open += connection.idle_and_open() ? 1 : 0;
  // What stays fits the budget (each head's buffer is at most twice its bytes).
  EXPECT_GE(open, 1u);
  // The 1 allows for the division rounding down. Together with the lower bound this rules out a
  // host that drops all heads as well as one that drops too few.
  EXPECT_LE(open, kHeadBytesBuffered / head.size() + 1);
  // A new short head has to find room even while the held ones fill the budget.
  expect_healthy();
  // The newest head is still held whole: ended, it is answered.
  ASSERT_TRUE(
      held.back().write_all("Authorization: " + sign("GET", "/health") + "\r\n\r\n").has_value());
  auto response = client::read_response(held.back());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

// Runs one connection through several requests to show when the host keeps it open: after a signed
// request that asks for it, and not after a signed one that does not ask or a refused one that
// does.
TEST_F(ServeE2eTest, KeepAliveIsGrantedOnlyToSignedRequestsThatAskForIt) {
  auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  // Compares the name in this exact spelling and returns the first match, or an empty text if the
  // host sent no such header, which equals neither expected value.
  auto header_of = [](const client::HttpResponse& r) {
    for (const auto& h : r.headers) {
      if (h.name == "Connection") return h.value;
    }
    return std::string();
  };
  // Two requests in one write: the second waits in what the host has read.
  std::string two;
  // Each request gets a signature of its own, since a repeated nonce would be refused as a replay.
  for (int i = 0; i < 2; ++i) {
    two += "GET /health HTTP/1.1\r\nConnection: keep-alive\r\nAuthorization: " +
           sign("GET", "/health") + "\r\n\r\n";
  }
  // Reading the second answer without another write proves that bytes read beyond the first
  // request are kept and not thrown away with it.
  ASSERT_TRUE(connection->write_all(two).has_value());
  for (int i = 0; i < 2; ++i) {
    auto response = client::read_response(*connection);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, kHealthBody);
    EXPECT_EQ(header_of(*response), "keep-alive");
  }
  // A later request after a pause; then one without the header closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The body follows its head in the same write. The status is not checked; what counts is that
  // the connection stays open after a request with a body.
  ASSERT_TRUE(connection
                  ->write_all("POST /notebook/open HTTP/1.1\r\nContent-Length: 2\r\n"
                              "Connection: keep-alive\r\nAuthorization: " +
                              sign("POST", "/notebook/open", "{}") + "\r\n\r\n{}")
                  .has_value());
  auto opened = client::read_response(*connection);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(header_of(*opened), "keep-alive");
  // HTTP/1.1 would keep the connection by default, but this host wants the header in each request,
  // so leaving it out ends the connection.
  ASSERT_TRUE(connection
                  ->write_all("GET /health HTTP/1.1\r\nAuthorization: " + sign("GET", "/health") +
                              "\r\n\r\n")
                  .has_value());
  auto last = client::read_response(*connection);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(header_of(*last), "close");
  std::uint8_t byte = 0;
  // The end may show as zero bytes or as a read error, depending on how the connection is closed;
  // both count as closed. A byte received would mean that more was sent after the last answer.
  auto after = connection->read_some(std::span(&byte, 1));
  EXPECT_TRUE(!after.has_value() || *after == 0) << "the connection stayed open";

  // Asked for, but refused: closed as before.
  auto refused = raw("GET /health HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(header_of(refused), "close");
}

// A kept-alive request with a body: a worker serves it (never the front), then waits a
// little on the connection for its next request.
std::string kept_alive_open(const std::string& authorization) {
  // The length and the body are fixed, so the authorization must be signed for POST,
  // /notebook/open and exactly "{}".
  return "POST /notebook/open HTTP/1.1\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
         "Authorization: " +
         authorization + "\r\n\r\n{}";
}

// Sends the same request in several rhythms over one connection. Between requests the connection
// may still be with a worker or be back in the front, and both must pick up the next one without
// losing bytes.
TEST_F(ServeE2eTest, AKeptAliveConnectionsNextRequestIsServedHoweverItArrives) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    milliseconds pause_before;
    std::size_t first_piece;  // bytes sent before the pause inside the head; 0: all at once
    milliseconds pause_inside;
  };
  // The pauses are longer than a worker waits on its connection.
  const Case cases[] = {
      {"at once", milliseconds(0), 0, milliseconds(0)},
      {"after a pause", milliseconds(150), 0, milliseconds(0)},
      {"its head in two pieces with a pause between", milliseconds(0), 30, milliseconds(150)},
      {"its head in two pieces at once", milliseconds(0), 30, milliseconds(0)},
  };
  auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  // This first answer is the model: the later ones must have the same status and body, whatever
  // they are.
  ASSERT_TRUE(
      connection->write_all(kept_alive_open(sign("POST", "/notebook/open", "{}"))).has_value());
  auto first = client::read_response(*connection);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->header("connection"), "keep-alive");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(c.pause_before);
    // Made anew for each case, as a signature cannot be used twice.
    const std::string request = kept_alive_open(sign("POST", "/notebook/open", "{}"));
    // Zero means no split: all bytes go out in the first write and nothing is left for the second.
    // A split at 30 falls right after the request line, which is 4 + 1 + 14 + 1 + 8 characters and
    // its line end.
    const std::size_t split = c.first_piece == 0 ? request.size() : c.first_piece;
    ASSERT_TRUE(connection->write_all(std::string_view(request).substr(0, split)).has_value());
    std::this_thread::sleep_for(c.pause_inside);
    ASSERT_TRUE(connection->write_all(std::string_view(request).substr(split)).has_value());
    auto response = client::read_response(*connection);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, first->status);
    EXPECT_EQ(response->body, first->body);
    EXPECT_EQ(response->header("connection"), "keep-alive");
  }
  // A client that leaves between requests is closed by the host.
  ASSERT_TRUE(connection->close_write().has_value());
  std::uint8_t byte = 0;
  auto after = connection->read_some(std::span(&byte, 1));
  EXPECT_TRUE(!after.has_value() || *after == 0) << "the connection stayed open";
  expect_healthy();
}

// A TLS client over a plain socket that can send one record cut in two, as a slow network
// delivers it: the record is sealed into memory, then its bytes go out in two sends.
class CuttingTlsChannel final : public client::ByteChannel {
 public:
  // Does the handshake itself with OpenSSL instead of through the pinned client, because cutting a
  // record needs access to the socket beneath the TLS layer.
  explicit CuttingTlsChannel(std::uint16_t port)
      : ctx_(SSL_CTX_new(TLS_client_method())), fd_(e2e::connect_loopback(port)) {
    ssl_.reset(SSL_new(ctx_.get()));
    if (fd_.get() < 0 || SSL_set_fd(ssl_.get(), fd_.get()) != 1 || SSL_connect(ssl_.get()) != 1)
      ADD_FAILURE() << "no TLS connection to the host";
  }

  // Sends `bytes` as one record: its first `cut` bytes, then after `pause` the rest.
  void send_cut_record(std::string_view bytes, std::size_t cut, std::chrono::milliseconds pause) {
    // SSL_set0_wbio takes over the BIO it is given and releases the one it replaces. The extra
    // reference keeps the socket's BIO alive while the memory BIO is in place, and the second swap
    // hands that reference back.
    BIO* wire = SSL_get_wbio(ssl_.get());
    ASSERT_EQ(BIO_up_ref(wire), 1);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_.get(), memory);
    // A TLS record holds at most 16384 bytes of content, so `bytes` must not be longer if it is to
    // be sealed as a single record.
    ASSERT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    char* sealed = nullptr;
    const std::string record(sealed, static_cast<std::size_t>(BIO_get_mem_data(memory, &sealed)));
    SSL_set0_wbio(ssl_.get(), wire);  // frees the memory BIO
    // Both pieces must hold at least one byte, or nothing would be left to send after the pause.
    ASSERT_LT(cut, record.size());
    // Goes straight to the socket, past the TLS layer. The record already counts in the session's
    // sequence, so both pieces must be sent before anything else is written on this channel.
    ASSERT_EQ(::send(fd_.get(), record.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    std::this_thread::sleep_for(pause);
    const std::size_t rest = record.size() - cut;
    ASSERT_EQ(::send(fd_.get(), record.data() + cut, rest, MSG_NOSIGNAL),
              static_cast<ssize_t>(rest));
  }

  Result<void, client::ClientError> write_all(std::span<const std::uint8_t> bytes) override {
    // Partial writes are not enabled, so a success means that all bytes were taken and no loop is
    // needed.
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0)
      return unexpected(client::ClientError{client::ClientError::Kind::io, "write failed"});
    return {};
  }
  Result<std::size_t, client::ClientError> read_some(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), out.data(), out.size(), &got) == 1) return got;
    // Zero bytes are returned when the host ended the session with a close alert; a connection
    // that breaks without one is an error.
    if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return unexpected(client::ClientError{client::ClientError::Kind::io, "read failed"});
  }
  std::string authority() const override { return "127.0.0.1"; }

 private:
  // Destroyed from the bottom up: the session goes before the socket and the context it uses.
  toolkit::SslCtxHandle ctx_;
  toolkit::UniqueFd fd_;
  toolkit::SslHandle ssl_;
};

// A kept-alive connection waits in the front without its TLS buffers, unless part of a
// record is already there; either way a next request whose record arrives in two pieces,
// the rest after a pause, is read whole and served.
TEST_F(ServeE2eTest, AKeptAliveRequestWhoseRecordArrivesCutInTwoIsServed) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds pause_before;  // after the answer; longer than a worker waits: front, idle
    std::size_t cut;            // in the record's 5-byte header, or in its sealed bytes
  } cases[] = {
      {milliseconds(150), 3}, {milliseconds(150), 40}, {milliseconds(0), 3}, {milliseconds(0), 40}};
  CuttingTlsChannel channel(host_->port());
  // A function and not a fixed text, so each request gets a new signature and nonce.
  const auto health = [&] {
    return "GET /health HTTP/1.1\r\nConnection: keep-alive\r\nAuthorization: " +
           sign("GET", "/health") + "\r\n\r\n";
  };
  // The first request goes out whole. The loop then reads the answer to the request before it and
  // sends the next one cut, so four cases make five requests and the last answer is read after the
  // loop.
  const std::string first = health();
  ASSERT_TRUE(
      channel
          .write_all(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()))
          .has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pause {} ms, cut at {}", c.pause_before.count(), c.cut));
    auto answer = client::read_response(channel);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("connection"), "keep-alive");
    // With no pause the record's first bytes may reach the host while a worker still holds the
    // connection; with 150 ms it has gone back to the front.
    std::this_thread::sleep_for(c.pause_before);
    channel.send_cut_record(health(), c.cut, milliseconds(150));
  }
  auto last = client::read_response(channel);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->body, kHealthBody);
}

TEST_F(ServeE2eTest, MoreKeptAliveConnectionsThanWorkersTakeTurnsAndAreAllServed) {
  // Each connection's request is sent once the one before it was answered, so the workers
  // are all waiting on connections of their own when the later ones ask.
  std::vector<client::PinnedConnection> connections;
  // Four connections more than there are workers. If a worker stayed with its connection until the
  // client closed it, the first ones would take up all workers and the last four would get no
  // answer.
  for (std::size_t i = 0; i < kWorkerThreads + 4; ++i) {
    auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    connections.push_back(std::move(*connection));
  }
  // Later rounds come back to connections that had to give up their worker in the meantime, so
  // this also checks that being set aside does not close them.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      SCOPED_TRACE(fmt::format("round {}, connection {}", round, i));
      ASSERT_TRUE(connections[i]
                      .write_all(kept_alive_open(sign("POST", "/notebook/open", "{}")))
                      .has_value());
      auto response = client::read_response(connections[i]);
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->header("connection"), "keep-alive");
    }
  }
  expect_healthy();
}

// A client that sends Expect: 100-continue holds its body back until the host agrees. The
// signature can be checked from the head alone, so an unsigned client gets its refusal in place of
// the permission.
TEST_F(ServeE2eTest, ExpectContinueIsAnsweredAfterTheHeadsCheck) {
  struct Case {
    std::string name;
    bool is_signed;
    std::string start;  // what the host sends before the body is sent
  };
  const Case cases[] = {
      {"signed", true, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"unsigned", false, "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    // The body is not sent yet, but it must be known now because the signature covers its digest.
    const std::string body = R"({"path":"/nonexistent"})";
    std::string head = fmt::format(
        "POST /notebook/open HTTP/1.1\r\nContent-Length: {}\r\nExpect: 100-continue\r\n",
        body.size());
    if (c.is_signed) head += "Authorization: " + sign("POST", "/notebook/open", body) + "\r\n";
    ASSERT_TRUE(connection->write_all(head + "\r\n").has_value());
    std::string seen;
    std::uint8_t piece[256];
    // An answer may arrive in several pieces or with more behind it, so this reads until enough
    // bytes are there and then compares just the start.
    while (seen.size() < c.start.size()) {
      auto got = connection->read_some(piece);
      ASSERT_TRUE(got.has_value() && *got > 0) << seen;
      seen.append(reinterpret_cast<const char*>(piece), *got);
    }
    EXPECT_TRUE(seen.starts_with(c.start)) << seen;
    // The refusal was the final answer, so there is no body to send.
    if (!c.is_signed) continue;
    ASSERT_TRUE(connection->write_all(body).has_value());
    auto response = client::read_response(*connection);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // What opening a path that does not exist gives is not tested here. The answer just has to
    // show that the signature was accepted with the body, and that the interim 100 was not sent a
    // second time.
    EXPECT_NE(response->status, 401);
    EXPECT_NE(response->status, 100);
  }
}

// Checks that the signal leads to an orderly end: the closing line on standard output and the
// audit event would both be missing if the signal simply killed the process.
TEST_F(ServeE2eTest, SigtermStopsTheHostWithItsOwnWords) {
  // Makes sure that the host is serving before the signal is sent.
  expect_healthy();
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  // Waits up to 100 times 50 ms, that is five seconds, and stops as soon as the process is gone.
  for (int i = 0; i < 100 && host_->running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(host_->running());
  EXPECT_THAT(host_->stdout_text(), HasSubstr("[orrelwick-host] stopped\n"));
  EXPECT_NE(host_->wait_for_audit({"op=\"host_stopped\""}), "");
}

// Slow (15 s): disabled in the regular run; the ctest entry host_http_slow_tests (label
// slow) runs it, so `ctest -LE slow` skips it locally.
TEST_F(ServeE2eTest, DISABLED_SlowSilentAndTrickledHeadsAreClosedByTheHeadDeadline) {
  client::ConnectOptions options;
  // Longer than the host's 15 seconds, so that the host and not the client's own timeout ends the
  // wait.
  options.timeout = std::chrono::seconds(40);
  auto silent = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin(), options);
  ASSERT_TRUE(silent.has_value()) << silent.error().message;
  auto trickled = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin(), options);
  ASSERT_TRUE(trickled.has_value()) << trickled.error().message;
  ASSERT_TRUE(trickled->write_all("GET /health HTTP/1.1\r\nX-Slow: ").has_value());

  // A byte a second on one connection, while another client is served beside it.
  const auto start = std::chrono::steady_clock::now();
  bool trickle_refused = false;
  // Sends past the deadline on purpose: a byte each second must not extend the time for the head.
  // The loop ends once a write fails or more than 17 seconds have passed.
  for (int second = 0; second < 25 && !trickle_refused; ++second) {
    // The write may fail once the host has closed the connection, which is an expected way out of
    // the loop and no test failure.
    trickle_refused = !trickled->write_all("a").has_value();
    expect_healthy();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(17)) break;
  }
  // Both answers are read after the loop, since the host sent them at its deadline and they wait
  // in the sockets. The silent client, which sent no byte at all, gets the same words as the slow
  // one.
  for (auto* connection : {&*silent, &*trickled}) {
    auto response = client::read_response(*connection);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 400);
    EXPECT_THAT(response->body,
                HasSubstr("could not read the request: the request head did not arrive within 15 "
                          "seconds"));
  }
  // A deadline restarted by each byte would run until about 15 seconds after the last one and
  // break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(host_->wait_for_audit({"layer=connection reason=wire_io status=400 route=<unparsed>"}),
            "");
  expect_healthy();
}

// The printed --print-pairing command, followed as it stands, gives a credential for the
// address this host really listens on.
TEST(ServeHintTest, PrintedPairingCommandNamesThisHost) {
  // Port 0 asks for a free port, while the bind address and the instance name must come back in
  // the printed command.
  auto started = HostProcess::start({"--bind", "127.0.0.1", "--instance", "night", "0"});
  ASSERT_TRUE(started.has_value()) << started.error();
  HostProcess& host = **started;
  const std::string out = host.stdout_text();
  const std::string prefix = "[orrelwick-host] pair a client with: ";
  const auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  // Takes the text from the end of the prefix to the end of that line.
  const std::string command =
      out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  EXPECT_EQ(command,
            fmt::format("orrelwick-host --print-pairing --bind 127.0.0.1 --instance night {}",
                        host.port()));

  // HOME is the host's temporary one, because the host's identity lives below it; another home
  // would give a credential for a different host.
  std::vector<std::string> argv = {"env", "HOME=" + host.home().string(), ORRELWICK_HOST_BINARY};
  // Skips the command's first word, as the path of the built binary is already in the list. The
  // rest is split at white space without a shell, which fits as long as no argument holds a space
  // or quotes.
  std::istringstream words(command.substr(command.find(' ') + 1));
  for (std::string word; words >> word;) argv.push_back(word);
  const auto printed = fault::run_command(argv);
  ASSERT_EQ(printed.exit_code, 0) << printed.output;
  // Standard error comes with it; the credential is the line of its own.
  const auto begins = printed.output.find("\nORPR01-");
  ASSERT_NE(begins, std::string::npos) << printed.output;
  // `begins` points at the newline before the credential. The 1 steps over it, both for the start
  // of the text and in the search for its end, which would otherwise find that same newline.
  const std::string text =
      printed.output.substr(begins + 1, printed.output.find('\n', begins + 1) - begins - 1);
  auto credential = client::decode_credential(text);
  ASSERT_TRUE(credential) << credential.error() << "\n" << printed.output;
  // Address and fingerprint must be those of the running process, which proves that the second
  // process found the same instance's identity and did not create its own.
  EXPECT_EQ(credential->address, fmt::format("127.0.0.1:{}", host.port()));
  EXPECT_EQ(credential->fingerprint, host.pin());
}

}  // namespace
}  // namespace orrelwick::host
