// What TLS 1.3 session tickets would cost and earn. A server thread built from the host's TLS
// configuration answers one small request per connection (as the host does without
// keep-alive), in three variants run side by side, interleaved, five rounds, medians:
//   resume:     OpenSSL's default two tickets, and a client that resumes from them;
//   no tickets: SSL_CTX_set_num_tickets(ctx, 0) as the host is set up, every connection a
//               full handshake;
//   unused:     the default tickets, and a client that never resumes (the client tool,
//               a new process per command, which keeps no tickets).
// For each: connections per second of one client, the server's and the client's CPU time per
// connection, and the bytes the server sent per connection. A second table runs the same
// with keep-alive: 100 requests per connection, where a handshake is one in a hundred.
// BENCH_TICKETS_CONNECTIONS replaces the 400 connections per variant and round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/host-http/src/identity.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"

namespace {

using namespace orrelwick;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_session_tickets: %s\n", what.c_str());
  std::exit(1);
}

// Serves `requests_per_connection` requests on each connection, then closes it; counts its
// own CPU time and the bytes it wrote to the sockets.
class Server {
 public:
  Server(SSL_CTX* ctx, int requests_per_connection)
      : ctx_(ctx), per_connection_(requests_per_connection) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      fail("listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Since the last call: CPU seconds and bytes written.
  std::pair<double, std::uint64_t> take_counts() {
    const double cpu = cpu_.exchange(0);
    return {cpu, bytes_.exchange(0)};
  }

 private:
  void serve() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
        "Connection: keep-alive\r\n\r\n{\"status\":\"ok\"}";
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;  // as the host does
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const double start = thread_cpu_seconds();
      std::uint64_t written = 0;
      BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_bio(ssl, bio, bio);
      if (SSL_accept(ssl) == 1) {
        std::string buffer;
        char piece[4096];
        for (int served = 0; served < per_connection_; ++served) {
          std::size_t end;
          while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const int got = SSL_read(ssl, piece, sizeof piece);
            if (got <= 0) goto done;
            buffer.append(piece, static_cast<std::size_t>(got));
          }
          buffer.erase(0, end + 4);
          SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
        }
        SSL_shutdown(ssl);
      }
    done:
      written = BIO_number_written(bio);
      SSL_free(ssl);
      close(fd);
      cpu_ = cpu_ + (thread_cpu_seconds() - start);
      bytes_ += written;
    }
  }

  SSL_CTX* ctx_;
  int per_connection_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<double> cpu_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

struct Figures {
  double per_second = 0;
  double server_us = 0;  // per connection
  double client_us = 0;
  double bytes = 0;
  double resumed = 0;  // fraction of connections resumed
};

Figures run(Server& server, const client::Fingerprint& pin, bool resume, int connections,
            int requests_per_connection) {
  client::ConnectOptions options;
  if (resume) options.sessions = std::make_shared<client::SessionCache>();
  (void)server.take_counts();
  int resumed = 0;
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    auto conn = client::PinnedConnection::open("127.0.0.1", server.port(), pin, options);
    if (!conn) fail("connect: " + conn.error().message);
    if (conn->resumed()) ++resumed;
    for (int r = 0; r < requests_per_connection; ++r) {
      client::HttpRequest request;
      request.path = "/health";
      request.keep_alive = true;
      auto response = client::exchange(*conn, request);
      if (!response || response->status != 200) fail("request failed");
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double client_cpu = thread_cpu_seconds() - cpu_start;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last close is counted
  const auto [server_cpu, bytes] = server.take_counts();
  Figures f;
  f.per_second = connections / seconds;
  f.server_us = server_cpu / connections * 1e6;
  f.client_us = client_cpu / connections * 1e6;
  f.bytes = static_cast<double>(bytes) / connections;
  f.resumed = static_cast<double>(resumed) / connections;
  return f;
}

}  // namespace

int main() {
  const char* env = std::getenv("BENCH_TICKETS_CONNECTIONS");
  const int connections = env && std::atoi(env) > 0 ? std::atoi(env) : 400;
  constexpr int kRounds = 5;
  auto identity = host::mint_identity();
  if (!identity) fail("mint identity");
  const client::Fingerprint pin = host::fingerprint(identity->cert_der);
  auto with_tickets = host::build_tls_config(*identity);
  auto without_tickets = host::build_tls_config(*identity);
  if (!with_tickets || !without_tickets) fail("TLS configuration");
  // The host's configuration sends none; the other variant restores OpenSSL's default.
  SSL_CTX_set_num_tickets(with_tickets->get(), 2);
  SSL_CTX_set_num_tickets(without_tickets->get(), 0);

  struct Variant {
    const char* name;
    SSL_CTX* ctx;
    bool resume;
  };
  const Variant variants[] = {{"resume", with_tickets->get(), true},
                              {"no tickets", without_tickets->get(), false},
                              {"unused", with_tickets->get(), false}};
  std::printf(
      "session tickets: %d connections per variant and round, %d rounds, interleaved; "
      "the machine is shared, so figures move between runs\n",
      connections, kRounds);
  for (const int per_connection : {1, 100}) {
    std::vector<Figures> figures[3];
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        const int v = (k + round) % 3;  // each variant goes first in turn
        Server server(variants[v].ctx, per_connection);
        figures[v].push_back(run(server, pin, variants[v].resume,
                                 per_connection == 1 ? connections : connections / 10,
                                 per_connection));
      }
    }
    std::printf("\n%d request%s per connection:\n", per_connection, per_connection == 1 ? "" : "s");
    std::printf("  %-11s %12s %16s %16s %14s %9s\n", "variant", "conn/s", "server us/conn",
                "client us/conn", "server B/conn", "resumed");
    for (int v = 0; v < 3; ++v) {
      auto pick = [&](auto member) {
        std::vector<double> values;
        for (const auto& f : figures[v]) values.push_back(f.*member);
        return median(values);
      };
      std::printf("  %-11s %12.0f %16.0f %16.0f %14.0f %8.0f%%\n", variants[v].name,
                  pick(&Figures::per_second), pick(&Figures::server_us), pick(&Figures::client_us),
                  pick(&Figures::bytes), pick(&Figures::resumed) * 100);
    }
  }
  return 0;
}
