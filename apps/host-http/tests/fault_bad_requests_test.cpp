// A flood of 1,000 bad requests of mixed kinds, from every layer that refuses: plain TCP
// instead of TLS, broken request lines, unsupported versions, oversized bodies, missing,
// wrong and replayed signatures, unknown routes, wrong methods, empty requests and the
// backup gate. Afterwards a good request is answered; the audit trail holds eight refusal
// lines per minute and a summary of the rest; the host's descriptors and memory have not
// grown. It waits for the minute to turn (the summary is written then): a slow test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "client/src/http.h"
#include "client/src/signer.h"
#include "toolkit/src/clock.h"

namespace orrelwick::host {
namespace {

using e2e::HostProcess;

constexpr int kBadRequests = 1000;

// Plain TCP: the TLS handshake fails on the host's side.
void send_plain(std::uint16_t port, std::string_view bytes) {
  const int fd = e2e::connect_loopback(port);
  ASSERT_GE(fd, 0);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

class FaultBadRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  // Raw bytes over a pinned TLS connection; the answer's status, 0 when there was none.
  std::uint16_t send_tls(std::string_view bytes, bool close_write = false) {
    auto connection = client::PinnedConnection::open("127.0.0.1", host_->port(), host_->pin());
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    if (!connection) return 0;
    if (!bytes.empty()) {
      EXPECT_TRUE(connection->write_all(bytes).has_value());
    }
    if (close_write) {
      EXPECT_TRUE(connection->close_write().has_value());
    }
    auto response = client::read_response(*connection);
    return response ? response->status : 0;
  }

  std::string signed_head(std::string_view method, std::string_view path,
                          std::span<const std::uint8_t> key) {
    auto nonce = client::random_nonce();
    EXPECT_TRUE(nonce.has_value());
    const std::string authorization = client::authorization_value(
        key, method, path, toolkit::unix_seconds_now(), nonce.value_or("n"),
        client::body_digest(""), client::DeclareBody::no);
    return fmt::format("{} {} HTTP/1.1\r\nAuthorization: {}\r\n\r\n", method, path, authorization);
  }

  // Sends bad request number `i`; its kind is i modulo the number of kinds.
  void send_bad(int i) {
    const std::vector<std::uint8_t> wrong_key(32, 0x42);
    switch (i % 10) {
      case 0:
        send_plain(host_->port(), "GET /health HTTP/1.1\r\n\r\n");
        break;
      case 1:
        EXPECT_EQ(send_tls("garbage\r\n\r\n"), 400);
        break;
      case 2:
        EXPECT_EQ(send_tls("GET /health HTTP/2\r\n\r\n"), 411);
        break;
      case 3:
        EXPECT_EQ(send_tls("POST /notebook/open HTTP/1.1\r\nContent-Length: 9999999\r\n\r\n"), 413);
        break;
      case 4:
        EXPECT_EQ(send_tls("GET /health HTTP/1.1\r\n\r\n"), 401);
        break;
      case 5:
        EXPECT_EQ(send_tls(signed_head("GET", "/health", wrong_key)), 401);
        break;
      case 6:
        EXPECT_EQ(send_tls(signed_head("GET", "/no/such/route", host_->secret())), 404);
        break;
      case 7:
        EXPECT_EQ(send_tls(signed_head("GET", "/notebook/open", host_->secret())), 405);
        break;
      case 8:
        EXPECT_EQ(send_tls("", /*close_write=*/true), 400);
        break;
      default:
        // No --replica-dir: the backup gate refuses; every other time the same signed
        // request again, refused as a replay.
        EXPECT_EQ(send_tls(i % 20 == 9 ? signed_head("GET", "/backup/space", host_->secret())
                                       : replayed_),
                  i % 20 == 9 ? 503 : 401);
        break;
    }
  }

  std::unique_ptr<HostProcess> host_;
  std::string replayed_;
};

TEST_F(FaultBadRequestsTest, DISABLED_SlowAFloodOfBadRequestsLeavesTheHostAsItWas) {
  replayed_ = signed_head("GET", "/health", host_->secret());
  ASSERT_EQ(send_tls(replayed_), 200);  // its first use; every later one is a replay

  std::size_t descriptors = 0;
  std::uint64_t memory = 0;
  for (int i = 0; i < kBadRequests; ++i) {
    send_bad(i);
    if (i == 199) {  // past the first allocations of every kind
      descriptors = fault::settled_descriptor_count(host_->pid());
      memory = fault::resident_bytes(host_->pid());
    }
  }
  ASSERT_TRUE(host_->running());
  auto good = host_->client().get("/health");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->status, 200);

  EXPECT_EQ(fault::settled_descriptor_count(host_->pid()), descriptors);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer holds freed memory in quarantine; only a plain build can tell.
  EXPECT_LT(fault::resident_bytes(host_->pid()), memory + (1 << 20))
      << "resident memory grew from " << memory;
#else
  (void)memory;
#endif

  // The summary of the last minute is written once a connection of a later minute is served.
  const auto minute = toolkit::unix_seconds_now() / 60;
  while (toolkit::unix_seconds_now() / 60 == minute) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto later = host_->client().get("/health");
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_NE(host_->wait_for_audit({"op=\"host_refusals_suppressed\""}), "");

  const std::regex summary_fields(
      R"(fields=window_seconds=60 suppressed=([0-9]+) peers=([0-9+]+) reasons=(.*)$)");
  int refused = 0;
  int summaries = 0;
  int suppressed = 0;
  std::string reasons;
  for (const auto& line : host_->audit_lines()) {
    if (line.find("op=\"host_request_refused\"") != std::string::npos) ++refused;
    std::smatch m;
    if (line.find("op=\"host_refusals_suppressed\"") != std::string::npos &&
        std::regex_search(line, m, summary_fields)) {
      ++summaries;
      suppressed += std::stoi(m[1].str());
      EXPECT_EQ(m[2].str(), "1");
      reasons += m[3].str() + " ";
    }
  }
  // Every refusal is either a line of its own or counted in a summary; eight lines per
  // minute (a minute that saw eight or fewer has no summary, at most the first and last).
  EXPECT_GE(summaries, 1);
  EXPECT_EQ(refused + suppressed, kBadRequests);
  EXPECT_GE(refused, 8 * summaries);
  EXPECT_LE(refused, 8 * summaries + 16);
  for (std::string_view layer : {"connection=", "parse=", "auth=", "route="}) {
    EXPECT_THAT(reasons, ::testing::HasSubstr(layer));
  }
}

}  // namespace
}  // namespace orrelwick::host
