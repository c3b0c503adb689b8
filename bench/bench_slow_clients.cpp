// Slow and hostile clients beside a legitimate one. The Release host is started on port 0 in
// a temporary HOME with a replica directory; then --hostile (200) connections are held open,
// a quarter of each kind: silent TCP; a TLS ClientHello trickled a byte every 5 s; a request
// head trickled a byte every 10 s after the handshake; an unsigned POST announcing a 1 MiB
// body, then its body trickled. Meanwhile one client makes signed GET /health requests, each
// on a fresh connection, and a signed 1 MiB put, in --rounds (5) rounds spread over the
// hostile connections' lives. With --full-heads each head trickle first sends a nearly full
// head (63 header lines of 8 KB, about 0.5 MB, short of the line that ends it), so the
// host holds as many head bytes as these connections can make it.
// Printed per round and as medians: /health p50 and p99 latency, the 1 MiB put's time and
// status, the host's resident memory, and how many hostile connections the host had closed
// by the end of the round (its deadlines: 15 s for handshake and head).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/tests/support/host_process.h"
#include "bench/bench_support.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"

namespace {

using namespace orrelwick;
namespace e2e = orrelwick::host::e2e;
using Clock = std::chrono::steady_clock;

// The bytes of a TLS 1.3 ClientHello, as a client library would send them first.
std::string client_hello() {
  const toolkit::SslCtxHandle ctx(SSL_CTX_new(TLS_client_method()));
  const toolkit::SslHandle handle(SSL_new(ctx.get()));
  SSL* ssl = handle.get();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Whether the peer has closed the socket (a read returns 0 or fails), without waiting.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t hostile = 200;
  int rounds = 5;
  int requests = 100;
  bool full_heads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const bool valued = i + 1 < argc;
    if (arg == "--full-heads") {
      full_heads = true;
    } else if (arg == "--hostile" && valued) {
      hostile = std::stoul(argv[++i]);
    } else if (arg == "--rounds" && valued) {
      rounds = std::stoi(argv[++i]);
    } else if (arg == "--requests" && valued) {
      requests = std::stoi(argv[++i]);
    }
  }
  bench::WorkDir dir("bench-slow");
  const std::filesystem::path replica = dir.path() / "replica";
  std::filesystem::create_directories(replica);
  auto started = e2e::HostProcess::start({"--replica-dir", replica.string(), "0"});
  if (!started) {
    std::fprintf(stderr, "bench_slow_clients: %s\n", started.error().c_str());
    return 1;
  }
  auto& host = **started;
  const std::string hello = client_hello();
  const std::string body(1 << 20, 'p');
  std::string full_head;
  if (full_heads) {
    full_head = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < 63; ++i) full_head += "X-Filler: " + std::string(8000, 'f') + "\r\n";
  }

  fmt::print(
      "bench_slow_clients: {} hostile connections (silent, ClientHello trickle, head "
      "trickle, unsigned body trickle), {} rounds of {} fresh-connection signed /health "
      "and one signed 1 MiB put{}\n",
      hostile, rounds, requests,
      full_heads ? "; each head trickle starts with a nearly full head" : "");

  std::vector<double> p50s, p99s, puts;
  std::vector<std::uint64_t> rss, rss_opened;
  for (int round = 0; round < rounds; ++round) {
    // The hostile connections of this round, opened at once.
    std::vector<int> raw;                              // silent and ClientHello trickles
    std::vector<client::PinnedConnection> tls_heads;   // head trickles
    std::vector<client::PinnedConnection> tls_bodies;  // unsigned body trickles
    std::vector<std::size_t> hello_sent;
    const std::size_t quarter = hostile / 4;
    for (std::size_t i = 0; i < quarter * 2; ++i) {
      int fd = e2e::connect_loopback(host.port());
      if (fd >= 0) raw.push_back(fd);
      hello_sent.push_back(0);
    }
    for (std::size_t i = 0; i < quarter; ++i) {
      auto c = client::PinnedConnection::open("127.0.0.1", host.port(), host.pin());
      if (c && !full_head.empty()) (void)c->write_all(full_head);
      if (c) tls_heads.push_back(std::move(*c));
      auto b = client::PinnedConnection::open("127.0.0.1", host.port(), host.pin());
      if (b) {
        (void)b->write_all("POST /backup/object/put/x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n");
        tls_bodies.push_back(std::move(*b));
      }
    }
    // What the host holds once every hostile connection has had its say.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_opened.push_back(resident_kib(host.pid()));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      const auto start = Clock::now();
      int tick = 0;
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto elapsed = Clock::now() - start;
        if (elapsed < std::chrono::seconds(tick)) continue;
        ++tick;
        for (std::size_t i = quarter; i < raw.size(); ++i) {
          if (tick % 5 == 0 && hello_sent[i] < hello.size()) {
            (void)::send(raw[i], hello.data() + hello_sent[i]++, 1, MSG_NOSIGNAL);
          }
        }
        if (tick % 10 == 0) {
          for (auto& c : tls_heads) (void)c.write_all("G");
        }
        for (auto& b : tls_bodies) (void)b.write_all("b");
      }
    });

    // The legitimate client, for about as long as the hostile connections live.
    auto client = host.client();
    std::vector<double> latencies;
    const auto round_start = Clock::now();
    for (int r = 0; r < requests; ++r) {
      const auto t = Clock::now();
      auto response = client.get("/health");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!response || response->status != 200) fmt::print("  /health failed\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const auto put_start = Clock::now();
    auto put = client.post(fmt::format("/backup/object/put/bench/{}", round), body);
    const double put_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - put_start).count();
    const std::uint64_t kib = resident_kib(host.pid());
    // Wait out the deadlines, then count what the host closed.
    while (Clock::now() - round_start < std::chrono::seconds(18)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    trickler.join();
    std::size_t closed = 0;
    for (int fd : raw) closed += closed_by_peer(fd) ? 1 : 0;
    // A TLS connection the host answered (400 or 401) and closed has bytes waiting.
    for (auto& c : tls_heads) closed += c.idle_and_open() ? 0 : 1;
    for (auto& b : tls_bodies) closed += b.idle_and_open() ? 0 : 1;
    for (int fd : raw) ::close(fd);

    p50s.push_back(percentile(latencies, 0.50));
    p99s.push_back(percentile(latencies, 0.99));
    puts.push_back(put_ms);
    rss.push_back(kib);
    fmt::print(
        "  round {}: /health p50 {:.1f} ms p99 {:.1f} ms; 1 MiB put {} in {:.0f} ms; host "
        "RSS {:.1f} MiB once all were open, {:.1f} MiB after the put; hostile closed by the "
        "host after 18 s: {} of {}\n",
        round + 1, p50s.back(), p99s.back(),
        put ? std::to_string(put->status) : put.error().message, put_ms, rss_opened.back() / 1024.0,
        kib / 1024.0, closed, raw.size() + tls_heads.size() + tls_bodies.size());
  }
  std::vector<double> rss_mib;
  for (auto k : rss) rss_mib.push_back(static_cast<double>(k) / 1024.0);
  for (auto k : rss_opened) rss_mib.push_back(static_cast<double>(k) / 1024.0);
  const double rss_max = *std::max_element(rss_mib.begin(), rss_mib.end());
  fmt::print(
      "  medians: /health p50 {:.1f} ms, p99 {:.1f} ms (wanted < 50); 1 MiB put {:.0f} "
      "ms; RSS {:.1f} MiB, at most {:.1f} (wanted < 64)\n",
      bench::median(p50s), bench::median(p99s), bench::median(puts), bench::median(rss_mib),
      rss_max);
  return 0;
}
