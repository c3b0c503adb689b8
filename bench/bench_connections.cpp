// The cost of a connection. Each connection is a fresh TCP connection, a full TLS handshake
// (no resumption) and one signed GET /health, made by the client library as every client
// makes it. The host is the Release binary, started here on port 0 in a temporary HOME; in
// the same run the same client times nginx (one worker, TLS 1.3, an ECDSA P-256
// certificate, a fixed /health answer) started from a generated configuration. --url points the
// client at any other HTTPS server instead (--pid names its process for CPU and memory). Host and
// nginx take turns in chunks of --chunk (500) connections.
//
// With --keep-alive each client keeps its connection (the client library's keep-alive) and
// the figure is signed requests per second over few connections: the host's fastest rate,
// which the nonce cache must hold 600 s of (printed beside the cache's capacity).
// With --idle N the host alone holds N kept-alive connections at once: its resident memory
// with that many waiting sessions, and five rounds of one request on each; --idle-put BYTES
// opens each with a put of that size instead of a /health (a body fills the TLS read buffer).
//
// The host's connections run in segments of at most --segment (8000) signed requests,
// warm-up included, each against a fresh host, so that every segment starts alike; non-200
// answers are counted and reported apart from the 200s, never folded into the figures.
//
// Printed: connections per second, p50 and p99 latency, the server's CPU time per
// connection (utime + stime from /proc/<pid>/stat) and its resident memory before (after
// warm-up) and after; the session tickets each server sends per handshake; and, in this
// process, the host's own per-connection work: the server side of its TLS session with and
// without the library's default session tickets, and a signed /health from request bytes
// to response bytes, step by step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/routes.h"
#include "apps/host-http/src/serve.h"
#include "apps/host-http/src/wire.h"
#include "apps/host-http/tests/support/host_process.h"
#include "bench/bench_support.h"
#include "client/src/host_client.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "client/src/signer.h"
#include "test-support/src/memory_stream.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/audit_sink.h"
#include "toolkit/src/openssl.h"

namespace {

using namespace orrelwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthBody =
    R"({"status":"ok","host":"orrelwick-host","notebook":false,"single_writer":true})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_connections: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------
// Options

struct Options {
  std::size_t connections = 20000;
  std::size_t clients = 1;
  std::size_t warmup = 200;
  std::size_t segment = 8000;  // signed requests per fresh host, warm-up included
  std::size_t chunk = 500;     // connections per turn when host and nginx alternate
  std::optional<std::string> url;
  std::optional<pid_t> pid;                // the --url server's process
  std::optional<std::string> secret_file;  // the --url server's secret, when it is a host
  bool nginx = true;
  bool breakdown = true;
  bool keep_alive = false;
  std::size_t breakdown_rounds = 4000;
  std::size_t idle = 0;      // --idle: connections held open at once, kept alive
  std::size_t idle_put = 0;  // --idle-put: each opens with a put of this many bytes
};

std::size_t parse_count(std::string_view flag, const char* text, std::size_t minimum) {
  std::size_t value = 0;
  std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value < minimum) {
    fail(fmt::format("{} takes a whole number of at least {}, not `{}`", flag, minimum, s));
  }
  return value;
}

void print_usage() {
  std::printf(
      "usage: bench_connections [--connections N] [--clients K] [--warmup W] [--segment S]\n"
      "                         [--chunk C]\n"
      "                         [--url https://127.0.0.1:PORT/PATH [--pid PID]\n"
      "                          [--secret-file HOME/.orrelwick-host/secret]]\n"
      "                         [--no-nginx] [--no-breakdown] [--breakdown-rounds R]\n"
      "                         [--keep-alive] [--idle N [--idle-put BYTES]]\n");
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--connections") {
      options.connections = parse_count(arg, value(), 1);
    } else if (arg == "--clients") {
      options.clients = parse_count(arg, value(), 1);
    } else if (arg == "--warmup") {
      options.warmup = parse_count(arg, value(), 0);
    } else if (arg == "--segment") {
      options.segment = parse_count(arg, value(), 1);
    } else if (arg == "--chunk") {
      options.chunk = parse_count(arg, value(), 1);
    } else if (arg == "--url") {
      options.url = value();
    } else if (arg == "--secret-file") {
      options.secret_file = value();
    } else if (arg == "--pid") {
      options.pid = static_cast<pid_t>(parse_count(arg, value(), 1));
    } else if (arg == "--no-nginx") {
      options.nginx = false;
    } else if (arg == "--keep-alive") {
      options.keep_alive = true;
    } else if (arg == "--idle") {
      options.idle = parse_count(arg, value(), 1);
    } else if (arg == "--idle-put") {
      options.idle_put = parse_count(arg, value(), 0);
    } else if (arg == "--no-breakdown") {
      options.breakdown = false;
    } else if (arg == "--breakdown-rounds") {
      options.breakdown_rounds = parse_count(arg, value(), 1);
    } else if (arg == "--help" || arg == "-h") {
      print_usage();
      std::exit(0);
    } else {
      print_usage();
      fail(fmt::format("unknown argument `{}`", arg));
    }
  }
  if (options.segment <= options.warmup) fail("--segment must be larger than --warmup");
  // The nginx baseline closes after every answer: it has no keep-alive figure to give.
  if (options.keep_alive) options.nginx = false;
  return options;
}

struct Url {
  std::string address;
  std::uint16_t port = 443;
  std::string path = "/";
};

Url parse_url(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) fail(fmt::format("--url must begin with https://: `{}`", text));
  text.remove_prefix(kScheme.size());
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  Url url;
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) fail("unclosed [ in --url");
    url.address = std::string(authority.substr(1, close - 1));
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':') fail("expected :PORT after ] in --url");
      port_text = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    url.address = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      fail(fmt::format("bad port in --url: `{}`", port_text));
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  if (url.address.empty()) fail("--url names no host");
  return url;
}

// ---------------------------------------------------------------------------------------
// A server process as /proc shows it

struct Usage {
  double cpu_seconds = 0;  // utime + stime
  double sys_seconds = 0;  // stime
  long rss_kib = 0;
};

std::optional<Usage> process_usage(pid_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  // values[0] is field 3 (state); utime and stime are fields 14 and 15.
  if (values.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Usage usage;
  usage.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
  usage.sys_seconds = std::stod(values[12]) / ticks;

  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.rss_kib = std::stol(line.substr(6));
  }
  return usage;
}

// The CPU of every listed process together, the memory of the first.
Usage sample(const std::vector<pid_t>& pids) {
  Usage total;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    auto usage = process_usage(pids[i]);
    if (!usage) fail(fmt::format("could not read /proc/{}/stat", pids[i]));
    total.cpu_seconds += usage->cpu_seconds;
    total.sys_seconds += usage->sys_seconds;
    if (i == 0) total.rss_kib = usage->rss_kib;
  }
  return total;
}

// ---------------------------------------------------------------------------------------
// Timing batches of connections

struct Target {
  std::string name;
  client::HostEndpoint endpoint;
  std::string path;
  std::vector<std::uint8_t> secret;
  std::vector<pid_t> pids;  // empty: CPU and memory unknown
  bool keep_alive = false;  // each client keeps its connection for its next request
};

// Every connection's outcome across the batches of one target.
struct Tally {
  std::vector<double> latencies_us;  // of the 200 answers
  std::map<std::uint16_t, std::size_t> statuses;
  std::size_t failures = 0;
  std::string first_failure;
  std::size_t wrong_bodies = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double sys_seconds = 0;
  std::size_t measured = 0;                // connections whose CPU was counted
  std::vector<std::pair<long, long>> rss;  // (before, after) per batch group

  std::size_t total() const {
    std::size_t n = failures;
    for (const auto& [status, count] : statuses) n += count;
    return n;
  }
};

struct Outcome {
  double latency_us = 0;
  std::uint16_t status = 0;  // 0: failed
  bool body_ok = false;
  std::string failure;
};

// Makes `count` connections from `clients` threads, each on its own client; returns the
// wall time of the whole batch.
double run_batch(const Target& target, std::size_t count, std::size_t clients, bool check_body,
                 Tally* tally) {
  std::vector<Outcome> outcomes(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    client::HostClient client(target.endpoint, target.secret);
    client.set_keep_alive(target.keep_alive);
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      const auto start = Clock::now();
      auto answer = client.get(target.path);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      Outcome& out = outcomes[i];
      out.latency_us = us;
      if (!answer) {
        out.failure = answer.error().display();
        continue;
      }
      out.status = answer->status;
      out.body_ok = !check_body || answer->body == kHealthBody;
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < clients; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  const double wall = seconds_since(start);

  if (tally != nullptr) {
    for (const Outcome& out : outcomes) {
      if (out.status == 0) {
        if (tally->failures++ == 0) tally->first_failure = out.failure;
        continue;
      }
      ++tally->statuses[out.status];
      if (out.status == 200) {
        tally->latencies_us.push_back(out.latency_us);
        if (!out.body_ok) ++tally->wrong_bodies;
      }
    }
    tally->wall_seconds += wall;
  }
  return wall;
}

// One measured batch: usage sampled around it.
void measure_batch(const Target& target, std::size_t count, std::size_t clients, bool check_body,
                   Tally& tally, Usage* before_out = nullptr, Usage* after_out = nullptr) {
  const Usage before = target.pids.empty() ? Usage{} : sample(target.pids);
  run_batch(target, count, clients, check_body, &tally);
  const Usage after = target.pids.empty() ? Usage{} : sample(target.pids);
  tally.cpu_seconds += after.cpu_seconds - before.cpu_seconds;
  tally.sys_seconds += after.sys_seconds - before.sys_seconds;
  tally.measured += count;
  if (before_out) *before_out = before;
  if (after_out) *after_out = after;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[at];
}

struct Figures {
  double rate = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;
  double sys_us = 0;
};

Figures figures_of(const Tally& tally) {
  Figures f;
  f.rate = tally.wall_seconds > 0 ? static_cast<double>(tally.total()) / tally.wall_seconds : 0;
  f.p50_ms = percentile(tally.latencies_us, 0.50) / 1000;
  f.p99_ms = percentile(tally.latencies_us, 0.99) / 1000;
  f.cpu_us = tally.measured > 0 ? tally.cpu_seconds * 1e6 / static_cast<double>(tally.measured) : 0;
  f.sys_us = tally.measured > 0 ? tally.sys_seconds * 1e6 / static_cast<double>(tally.measured) : 0;
  return f;
}

void print_header() {
  std::printf("%-16s %9s %8s %8s %12s %9s   %s\n", "server", "conn/s", "p50 ms", "p99 ms",
              "CPU us/conn", "(kernel)", "RSS KiB before -> after");
}

void print_row(const std::string& name, const Tally& tally, bool known_process) {
  const Figures f = figures_of(tally);
  std::string rss;
  if (known_process) {
    for (const auto& [before, after] : tally.rss) {
      if (!rss.empty()) rss += ", ";
      rss += fmt::format("{} -> {} ({:+})", before, after, after - before);
    }
  } else {
    rss = "unknown (no --pid)";
  }
  const std::string cpu = known_process ? fmt::format("{:.0f}", f.cpu_us) : "-";
  const std::string sys = known_process ? fmt::format("({:.0f})", f.sys_us) : "";
  std::printf("%-16s %9.1f %8.3f %8.3f %12s %9s   %s\n", name.c_str(), f.rate, f.p50_ms, f.p99_ms,
              cpu.c_str(), sys.c_str(), rss.c_str());
  std::string statuses;
  for (const auto& [status, count] : tally.statuses) {
    statuses += fmt::format(" {}x{}", count, status);
  }
  std::printf(
      "%-16s answers:%s; failed connections: %zu%s%s\n", "", statuses.c_str(), tally.failures,
      tally.failures ? fmt::format(" (first: {})", tally.first_failure).c_str() : "",
      tally.wrong_bodies ? fmt::format("; {} unexpected bodies", tally.wrong_bodies).c_str() : "");
}

// ---------------------------------------------------------------------------------------
// Session tickets a server sends on one full handshake

std::atomic<int> g_tickets{0};

// Called once per ticket received; 0 leaves the session to the library (it is not kept).
int count_ticket(SSL*, SSL_SESSION*) {
  g_tickets.fetch_add(1);
  return 0;
}

// Connects, sends an unsigned GET (nothing is spent from the nonce cache) and reads to the
// end, counting the session tickets that arrive. -1 when the probe could not run.
int tickets_per_handshake(const std::string& address, std::uint16_t port) {
  const toolkit::SslCtxHandle ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return -1;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(ctx.get(), count_ticket);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  toolkit::UniqueFd socket(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return -1;
  }
  const toolkit::SslHandle ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  g_tickets = 0;
  if (SSL_connect(ssl.get()) != 1) return -1;
  const std::string request = "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) return -1;
  char buffer[4096];
  std::size_t got = 0;
  while (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) {
  }
  ERR_clear_error();
  return g_tickets.load();
}

// ---------------------------------------------------------------------------------------
// nginx with one worker, TLS 1.3 and an ECDSA P-256 certificate

std::optional<std::string> find_nginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// nginx's own directory (its configuration, identity and logs) and its process. The workers
// may run as an unprivileged user; they only read what the master opened.
class Nginx {
 public:
  static std::unique_ptr<Nginx> start(const std::string& binary) {
    std::unique_ptr<Nginx> n(new Nginx());
    const fs::path& dir = n->dir_.path();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    n->server_.emplace(dir / "server");
    const std::string d = dir.string();
    const std::string config = fmt::format(
        R"(daemon off;
master_process on;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/client_body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    location = /health {{
      default_type application/json;
      return 200 '{body}';
    }}
  }}
}}
)",
        fmt::arg("d", d), fmt::arg("port", n->server_->port()),
        fmt::arg("cert", n->server_->cert().string()), fmt::arg("key", n->server_->key().string()),
        fmt::arg("body", kHealthBody));
    std::ofstream(dir / "nginx.conf") << config;
    n->server_->start({binary, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                      {dir / "error.log"}, std::chrono::seconds(10));
    n->worker_ = n->server_->first_child();
    if (n->worker_ <= 0) fail("nginx listens without a worker");
    return n;
  }

  ~Nginx() {
    // Both by id: the master first (it ends its worker), then the worker if it stayed.
    server_.reset();
    if (worker_ > 0 && ::kill(worker_, 0) == 0) ::kill(worker_, SIGKILL);
  }

  std::uint16_t port() const { return server_->port(); }
  const client::Fingerprint& pin() const { return server_->pin(); }
  pid_t master() const { return server_->pid(); }
  pid_t worker() const { return worker_; }

 private:
  Nginx() = default;

  bench::WorkDir dir_{"orrelwick-bench-nginx"};
  std::optional<bench::BaselineServer> server_;
  pid_t worker_ = -1;
};

// ---------------------------------------------------------------------------------------
// The host's own work per connection, in this process

// Captures what the client library sends, so the host's steps see the exact bytes.
class CaptureChannel final : public client::ByteChannel {
 public:
  Result<void, client::ClientError> write_all(std::span<const std::uint8_t> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  Result<std::size_t, client::ClientError> read_some(std::span<std::uint8_t>) override {
    return std::size_t{0};
  }
  std::string authority() const override { return "127.0.0.1:7345"; }
  std::string text;
};

// `count` signed GET /health requests, byte for byte as HostClient sends them.
std::vector<std::string> signed_requests(const std::vector<std::uint8_t>& secret,
                                         std::size_t count) {
  client::RequestSigner signer(secret);
  const auto digest = client::body_digest(std::string_view());
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto authorization = signer.sign("GET", "/health", digest);
    if (!authorization) fail("could not sign: " + authorization.error().display());
    client::HttpRequest request;
    request.method = "GET";
    request.path = "/health";
    request.headers.push_back({"Authorization", std::move(*authorization)});
    CaptureChannel capture;
    if (!client::write_request(capture, request)) fail("could not format a request");
    out.push_back(std::move(capture.text));
  }
  return out;
}

struct TlsSideCost {
  double server_us = 0;     // server side: SSL_new to SSL_free
  double server_bytes = 0;  // bytes the server wrote
};

// Full TLS sessions between two in-memory ends in this thread: handshake, one request, one
// response, close alert. Only the server's calls are timed.
TlsSideCost tls_session_cost(SSL_CTX* server_ctx, SSL_CTX* client_ctx, std::size_t rounds,
                             const std::string& request) {
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kHealthBody);
  double server_seconds = 0;
  std::uint64_t server_bytes = 0;
  std::vector<char> buffer(16 * 1024);
  for (std::size_t round = 0; round < rounds; ++round) {
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    if (BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) fail("BIO_new_bio_pair");
    SSL* client = SSL_new(client_ctx);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_connect_state(client);

    auto start = Clock::now();
    SSL* server = SSL_new(server_ctx);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_accept_state(server);
    server_seconds += seconds_since(start);

    auto timed = [&](auto&& call) {
      const auto t = Clock::now();
      const std::uint64_t before = BIO_number_written(server_bio);
      auto result = call();
      server_bytes += BIO_number_written(server_bio) - before;
      server_seconds += seconds_since(t);
      return result;
    };

    bool client_done = false;
    bool server_done = false;
    for (int step = 0; step < 32 && !(client_done && server_done); ++step) {
      if (!client_done) client_done = SSL_do_handshake(client) == 1;
      if (!server_done) server_done = timed([&] { return SSL_do_handshake(server); }) == 1;
    }
    if (!client_done || !server_done) fail("in-memory handshake did not complete");

    std::size_t n = 0;
    if (SSL_write_ex(client, request.data(), request.size(), &n) != 1) fail("client write");
    std::size_t got = 0;
    if (timed([&] { return SSL_read_ex(server, buffer.data(), buffer.size(), &got); }) != 1) {
      fail("server read");
    }
    if (timed([&] { return SSL_write_ex(server, response.data(), response.size(), &n); }) != 1) {
      fail("server write");
    }
    (void)timed([&] { return SSL_shutdown(server); });
    // The client reads the tickets, the response and the close alert.
    while (SSL_read_ex(client, buffer.data(), buffer.size(), &got) == 1) {
    }
    ERR_clear_error();

    start = Clock::now();
    SSL_free(server);
    server_seconds += seconds_since(start);
    SSL_free(client);
  }
  return {server_seconds * 1e6 / static_cast<double>(rounds),
          static_cast<double>(server_bytes) / static_cast<double>(rounds)};
}

// Microseconds per call of `step` over `rounds` calls (index passed in).
double per_call_us(std::size_t rounds, const std::function<void(std::size_t)>& step) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < rounds; ++i) step(i);
  return seconds_since(start) * 1e6 / static_cast<double>(rounds);
}

void run_breakdown(std::size_t rounds) {
  // The nonce cache bounds a host to 8192 signatures; every measured step that records
  // nonces gets a fresh state per chunk of that size.
  rounds = std::min(rounds, host::kNonceCacheCapacity);
  std::string pattern = (fs::temp_directory_path() / "orrelwick-bench-state-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const fs::path state_dir = pattern;
  if (!toolkit::init_audit_sink(state_dir)) fail("could not install the audit sink");

  auto identity = host::mint_identity();
  if (!identity) fail("mint_identity: " + identity.error().display());
  auto tickets_ctx = host::build_tls_config(*identity);
  auto bare_ctx = host::build_tls_config(*identity);
  if (!tickets_ctx || !bare_ctx) fail("build_tls_config failed");
  SSL_CTX_set_num_tickets(bare_ctx->get(), 0);
  const toolkit::SslCtxHandle client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(client_ctx.get(), SSL_SESS_CACHE_OFF);

  const std::vector<std::uint8_t> secret(32, 0x5a);
  auto requests = signed_requests(secret, rounds);
  const std::string& sample_request = requests.front();

  // Warm both contexts, then alternate so that drift hits both alike.
  (void)tls_session_cost(tickets_ctx->get(), client_ctx.get(), 50, sample_request);
  (void)tls_session_cost(bare_ctx->get(), client_ctx.get(), 50, sample_request);
  TlsSideCost with_tickets;
  TlsSideCost without_tickets;
  const std::size_t tls_rounds = std::max<std::size_t>(rounds / 4, 100);
  for (int pass = 0; pass < 4; ++pass) {
    auto a = tls_session_cost(tickets_ctx->get(), client_ctx.get(), tls_rounds, sample_request);
    auto b = tls_session_cost(bare_ctx->get(), client_ctx.get(), tls_rounds, sample_request);
    with_tickets.server_us += a.server_us / 4;
    with_tickets.server_bytes = a.server_bytes;
    without_tickets.server_us += b.server_us / 4;
    without_tickets.server_bytes = b.server_bytes;
  }

  const std::int64_t now = host::connection_now();
  const host::Peer peer = host::parse_peer("127.0.0.1:50000");
  const host::HostSecret host_secret{secret};

  // The whole request, bytes in to bytes out, as handle_connection runs it inside TLS.
  double whole_us = 0;
  {
    host::HostState state(host_secret);
    std::vector<test_support::MemoryStream> streams;
    streams.reserve(rounds);
    for (const auto& r : requests) streams.emplace_back(r);
    whole_us = per_call_us(
        rounds, [&](std::size_t i) { (void)host::serve_stream(state, streams[i], now, peer); });
    if (streams.back().output().find(kHealthBody) == std::string::npos) {
      fail("the in-process /health did not answer 200: " + streams.back().output());
    }
  }

  // Step by step, each over fresh copies of the same requests.
  host::HostState state(host_secret);
  std::vector<test_support::MemoryStream> streams;
  streams.reserve(rounds);
  for (const auto& r : requests) streams.emplace_back(r);
  std::vector<host::Request> parsed(rounds);
  const double read_us = per_call_us(rounds, [&](std::size_t i) {
    host::WireReader reader(streams[i]);
    auto outcome = host::read_request(reader, state, now, peer);
    if (!outcome || !std::holds_alternative<host::Request>(*outcome)) fail("read_request");
    parsed[i] = std::move(std::get<host::Request>(*outcome));
  });
  const double label_us =
      per_call_us(rounds, [&](std::size_t i) { (void)host::route_label(parsed[i].path); });
  std::vector<toolkit::Sha256Digest> digests(rounds);
  const double digest_us = per_call_us(rounds, [&](std::size_t i) {
    digests[i] = toolkit::sha256(std::get<std::string>(parsed[i].body));
  });
  host::NonceCache nonces;
  const double verify_us = per_call_us(rounds, [&](std::size_t i) {
    if (host::verify_request(parsed[i].header("authorization"), "GET", parsed[i].path, digests[i],
                             secret, now, nonces) != host::AuthOutcome::ok) {
      fail("verify_request refused a fresh signature");
    }
  });
  // The nonce cache's share of verification: the same records into a fresh cache.
  std::vector<host::SignedRequestHeader> headers(rounds);
  for (std::size_t i = 0; i < rounds; ++i) {
    headers[i] = *host::parse_authorization(parsed[i].header("authorization"));
  }
  host::NonceCache fresh_nonces;
  const double nonce_us = per_call_us(rounds, [&](std::size_t i) {
    (void)fresh_nonces.record(headers[i].nonce, headers[i].ts, now);
  });
  const double hmac_us = per_call_us(rounds, [&](std::size_t i) {
    (void)toolkit::hmac_sha256(secret, host::canonical_string("GET", "/health", headers[i].ts,
                                                              headers[i].nonce, digests[i]));
  });
  const double audit_us = per_call_us(rounds, [&](std::size_t i) {
    toolkit::emit_audit("orrelwick.host_request", "host_request_accepted",
                        {{"peer", host::peer_text(peer)},
                         {"method", "GET"},
                         {"route", "/health"},
                         {"run", host::run_id(parsed[i].header(host::kRunHeader))}});
  });
  std::vector<host::Response> responses(rounds);
  const double health_us = per_call_us(rounds, [&](std::size_t i) {
    responses[i] = host::handle_health(host::RouteCall{state, parsed[i], {}, now, peer});
  });
  std::vector<test_support::MemoryStream> sinks(rounds, test_support::MemoryStream(std::string()));
  const double write_us = per_call_us(
      rounds, [&](std::size_t i) { (void)host::write_response(sinks[i], responses[i]); });
  const double flush_us =
      per_call_us(rounds, [&](std::size_t) { host::flush_refusals(state.refusals, now); });

  const double tickets_us = with_tickets.server_us - without_tickets.server_us;
  std::printf("\nThe host's own work per connection, measured in this process (%zu rounds):\n",
              rounds);
  std::printf("  TLS session, server side (new, handshake, read, write, close alert, free):\n");
  std::printf("    with the library's default session tickets  %7.1f us, %5.0f bytes sent\n",
              with_tickets.server_us, with_tickets.server_bytes);
  std::printf("    without session tickets                     %7.1f us, %5.0f bytes sent\n",
              without_tickets.server_us, without_tickets.server_bytes);
  std::printf("    -> the tickets cost                         %7.1f us (%.0f%% of the session)\n",
              tickets_us, 100 * tickets_us / with_tickets.server_us);
  std::printf("  signed GET /health, request bytes to response bytes (serve_stream):\n");
  std::printf(
      "    whole                                       %7.2f us (%.1f%% of the TLS "
      "session)\n",
      whole_us, 100 * whole_us / with_tickets.server_us);
  std::printf("    read_request (head parsing)                 %7.2f us\n", read_us);
  std::printf("    route_label                                 %7.2f us\n", label_us);
  std::printf("    SHA-256 of the empty body                   %7.2f us\n", digest_us);
  std::printf("    verify_request (parse, HMAC, nonce cache)   %7.2f us\n", verify_us);
  std::printf("      of which HMAC-SHA256 of the canonical text %6.2f us\n", hmac_us);
  std::printf("      of which the nonce cache record           %6.2f us\n", nonce_us);
  std::printf("    host_request_accepted audit line            %7.2f us\n", audit_us);
  std::printf("    /health JSON                                %7.2f us\n", health_us);
  std::printf("    write_response                              %7.2f us\n", write_us);
  std::printf("    flush_refusals                              %7.2f us\n", flush_us);

  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

// ---------------------------------------------------------------------------------------

void print_comparison(const Tally& host_tally, const Tally& nginx_tally) {
  const Figures h = figures_of(host_tally);
  const Figures n = figures_of(nginx_tally);
  std::printf("host / nginx: rate %.2fx, p50 %.2fx, CPU per connection %.2fx\n", h.rate / n.rate,
              h.p50_ms / n.p50_ms, h.cpu_us / n.cpu_us);
}

// ---------------------------------------------------------------------------------------
// --idle: many kept-alive connections at once

// `count` connections opened one after another on a fresh host, each kept alive after a
// signed /health (or a put of `put_bytes`); then rounds in which every one of them makes its
// next request, well within the host's keep-alive wait. Printed: the host's resident memory
// after warm-up, once all are open, and after the rounds, and the rate of the rounds'
// requests.
void run_idle(std::size_t count, std::size_t put_bytes, std::size_t rounds) {
  const bench::WorkDir dir("bench-idle");
  auto started =
      host::e2e::HostProcess::start({"--replica-dir", (dir.path() / "replica").string(), "0"});
  if (!started) fail("could not start the host: " + started.error());
  auto& process = **started;
  const std::string body(put_bytes, 'i');
  std::vector<client::HostClient> clients;
  clients.reserve(count);
  std::size_t failed = 0;
  const auto request = [&](client::HostClient& client) {
    auto answer = client.get("/health");
    if (!answer || answer->status != 200) ++failed;
  };
  for (int i = 0; i < 50; ++i) request(clients.emplace_back(process.client()));
  clients.clear();
  const Usage before = sample({process.pid()});
  const auto opening_start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(process.client());
    clients.back().set_keep_alive(true);
    if (put_bytes == 0) {
      request(clients.back());
    } else {
      auto put = clients.back().post(fmt::format("/backup/object/put/idle/{}", i), body);
      if (!put || put->status != 200) ++failed;
    }
  }
  const double opening = seconds_since(opening_start);
  // Past the host's keep-alive wait the first connections were closed and opened again.
  if (opening >= std::chrono::duration<double>(host::kKeepAliveIdle).count())
    std::printf("idle: opening took %.1f s, past the keep-alive wait: use fewer connections\n",
                opening);
  const Usage opened = sample({process.pid()});
  const auto start = Clock::now();
  for (std::size_t r = 0; r < rounds; ++r) {
    for (auto& client : clients) request(client);
  }
  const double wall = seconds_since(start);
  const Usage after = sample({process.pid()});
  std::printf(
      "idle: %zu kept-alive connections, each opened with %s (%.1f s); host RSS %.1f MiB after "
      "warm-up, %.1f MiB once all were open (%.1f KiB a connection), %.1f MiB after %zu rounds "
      "of /health; rounds %.0f requests/s, host CPU %.0f us a request; %zu failed\n",
      count,
      put_bytes == 0 ? "a signed /health" : fmt::format("a put of {} bytes", put_bytes).c_str(),
      opening, before.rss_kib / 1024.0, opened.rss_kib / 1024.0,
      static_cast<double>(opened.rss_kib - before.rss_kib) / static_cast<double>(count),
      after.rss_kib / 1024.0, rounds, static_cast<double>(count * rounds) / wall,
      (after.cpu_seconds - opened.cpu_seconds) * 1e6 / static_cast<double>(count * rounds), failed);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.idle > 0) {
    run_idle(options.idle, options.idle_put, 5);
    return 0;
  }
  const std::size_t n = options.connections;
  const std::size_t k = options.clients;

  if (options.url) {
    const Url url = parse_url(*options.url);
    auto probe = client::PinnedConnection::open_unpinned(url.address, url.port);
    if (!probe) fail("could not reach " + *options.url + ": " + probe.error().display());
    // Signed with the host's secret when given (a host answers 401 otherwise), else with
    // a throwaway key that another server ignores.
    std::vector<std::uint8_t> secret(32, 0x5a);
    if (options.secret_file) {
      auto parsed = host::parse_secret(host::e2e::read_text_file(*options.secret_file));
      if (!parsed)
        fail(fmt::format("unusable secret in {}: {}", *options.secret_file, parsed.error()));
      secret.assign(parsed->bytes.begin(), parsed->bytes.end());
    }
    Target target{
        *options.url, {url.address, url.port, probe->peer_fingerprint()}, url.path, secret, {}};
    if (options.pid) target.pids.push_back(*options.pid);
    std::printf("bench_connections: %zu connections to %s, %zu client%s at a time, %zu warm-up\n",
                n, options.url->c_str(), k, k == 1 ? "" : "s", options.warmup);
    run_batch(target, options.warmup, k, false, nullptr);
    Tally tally;
    Usage before;
    Usage after;
    measure_batch(target, n, k, false, tally, &before, &after);
    tally.rss.emplace_back(before.rss_kib, after.rss_kib);
    print_header();
    print_row("server", tally, !target.pids.empty());
    return 0;
  }

  // The host's segments: each on a fresh host, warm-up plus its share of the connections.
  const std::size_t per_host = options.segment - options.warmup;
  const std::size_t segments = (n + per_host - 1) / per_host;
  std::vector<std::size_t> shares(segments, n / segments);
  for (std::size_t i = 0; i < n % segments; ++i) ++shares[i];

  std::unique_ptr<Nginx> nginx;
  std::optional<Target> nginx_target;
  if (options.nginx) {
    if (auto binary = find_nginx()) {
      nginx = Nginx::start(*binary);
      nginx_target = Target{"nginx",
                            {"127.0.0.1", nginx->port(), nginx->pin()},
                            "/health",
                            std::vector<std::uint8_t>(32, 0x5a),
                            {nginx->worker(), nginx->master()}};
    } else {
      std::printf("nginx is not installed (scripts/install-deps installs it); host only\n");
    }
  }

  std::printf(
      "bench_connections: %zu %s; %zu client%s at a time; %zu warm-up connections per "
      "server\n",
      n,
      options.keep_alive ? "signed GET /health, each client over its kept-alive connection"
                         : "connections, each a fresh TLS handshake and one signed GET /health",
      k, k == 1 ? "" : "s", options.warmup);
  std::printf(
      "host: %zu segment%s of about %zu connections, each on a fresh host (the nonce cache holds "
      "at most %zu nonces for 300 s; a full cache answers 503)\n",
      segments, segments == 1 ? "" : "s", shares.front(), host::kNonceCacheCapacity);
  if (options.segment > host::kNonceCacheCapacity) {
    std::printf("host: segments of %zu signed requests exceed the cache: expect 401s\n",
                options.segment);
  }

  Tally host_tally;
  Tally nginx_tally;
  int host_tickets = -1;
  int nginx_tickets = -1;
  Usage nginx_before;
  if (nginx_target) {
    run_batch(*nginx_target, options.warmup, k, true, nullptr);
    nginx_before = sample(nginx_target->pids);
    nginx_tickets = tickets_per_handshake("127.0.0.1", nginx->port());
  }
  for (std::size_t s = 0; s < segments; ++s) {
    auto started = host::e2e::HostProcess::start();
    if (!started) fail("could not start the host: " + started.error());
    auto& process = **started;
    Target target{"orrelwick-host", process.endpoint(), "/health",
                  process.secret(), {process.pid()},    options.keep_alive};
    run_batch(target, options.warmup, k, true, nullptr);
    if (s == 0) host_tickets = tickets_per_handshake("127.0.0.1", process.port());
    // Host and nginx take turns in chunks, so that both see the same load on the machine.
    const Usage before = sample(target.pids);
    for (std::size_t done = 0; done < shares[s]; done += options.chunk) {
      const std::size_t count = std::min(options.chunk, shares[s] - done);
      measure_batch(target, count, k, true, host_tally);
      if (nginx_target) measure_batch(*nginx_target, count, k, true, nginx_tally);
    }
    const Usage after = sample(target.pids);
    host_tally.rss.emplace_back(before.rss_kib, after.rss_kib);
  }
  if (nginx_target) {
    const Usage nginx_after = sample(nginx_target->pids);
    nginx_tally.rss.emplace_back(nginx_before.rss_kib, nginx_after.rss_kib);
  }

  std::printf("\n");
  print_header();
  print_row("orrelwick-host", host_tally, true);
  if (nginx_target) {
    print_row("nginx", nginx_tally, true);
    print_comparison(host_tally, nginx_tally);
  }
  if (options.keep_alive) {
    const double rate = figures_of(host_tally).rate;
    std::printf(
        "keep-alive: %.0f signed requests/s; 600 s at this rate: %.0f nonces (the cache holds "
        "%zu)\n",
        rate, rate * 600, host::kNonceCacheCapacity);
  }
  std::printf("session tickets per full handshake: host %d%s\n", host_tickets,
              nginx_target ? fmt::format(", nginx {}", nginx_tickets).c_str() : "");
  std::printf(
      "(CPU: utime + stime of the server process%s over the measured connections; RSS: VmRSS "
      "after warm-up and after the last connection%s)\n",
      nginx_target ? " (nginx: worker and master)" : "", segments > 1 ? ", per host segment" : "");

  // The servers are stopped before the in-process measurements.
  nginx.reset();
  if (options.breakdown) run_breakdown(options.breakdown_rounds);
  return 0;
}
