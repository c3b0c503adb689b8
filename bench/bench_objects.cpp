// Backup object transfer over HTTPS against a plain web server on the same machine. A real
// host serving a replica directory and nginx (one worker, TLS 1.3, an ECDSA P-256
// certificate, WebDAV PUT) run side by side on loopback ports; the same client library puts
// and gets a 1 GiB object on each, five times, interleaved, and then puts a 2 GiB object on
// each while the servers' peak resident memory is watched. Every timed transfer starts with
// the file system synced, so that one server's dirty pages do not slow the other down.
// BENCH_OBJECTS_ROUNDS in the environment replaces the five rounds. Everything lives in one
// directory under the system's temporary directory (about 8 GiB at the peak), removed at the end.
// A stage table then times, in this process and on the same file system, what a put is
// made of: SHA-256, AES-256-GCM sealing of 16 KiB records, the spool write, the copy into
// place (copy_file_range and the read/write loop) and the final fsync.
// `--small-puts` runs only this instead: 2,000 objects of 4 to 64 KiB (BENCH_SMALL_PUTS
// replaces the count) put by 8 client threads, each put on a fresh connection (nginx keeps
// none alive), host and nginx in interleaved rounds. `--gets` puts the 1 GiB object once on
// each and times only the gets.
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/xattr.h>
#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/host_process.h"
#include "bench/bench_support.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "client/src/signer.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;
namespace fs = std::filesystem;
namespace e2e = orrelwick::host::e2e;
using namespace orrelwick::bench;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr int kDefaultRounds = 5;
constexpr std::size_t kPiece = 65536;
constexpr std::string_view kNginxBinary = "/usr/sbin/nginx";

double mb_per_s(std::uint64_t bytes, double seconds) { return bytes / seconds / 1e6; }

// `size` pseudo-random bytes (incompressible, so no layer can shortcut them); their SHA-256.
toolkit::Sha256Digest write_source(const fs::path& path, std::uint64_t size) {
  auto fd = toolkit::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) fail("create " + path.string());
  std::vector<std::uint64_t> words(kPiece * 16 / sizeof(std::uint64_t));
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
  toolkit::Sha256 hasher;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : words) {  // splitmix64
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(words.size() * sizeof(std::uint64_t), size - done));
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(words.data()), n);
    hasher.update(bytes);
    if (!toolkit::write_all(fd->get(), bytes)) fail("write " + path.string());
    done += n;
  }
  return hasher.finish();
}

toolkit::Sha256Digest file_sha256(const fs::path& path) {
  auto fd = toolkit::open_fd(path, O_RDONLY);
  if (!fd) fail("open " + path.string());
  std::vector<std::uint8_t> piece(kPiece * 16);
  toolkit::Sha256 hasher;
  for (;;) {
    const ssize_t n = ::read(fd->get(), piece.data(), piece.size());
    if (n < 0) fail("read " + path.string());
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

// ---- process memory ----

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

// Sets the process's VmHWM back to its current resident size (Linux 4.0 and later).
bool reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Samples VmRSS while a transfer runs, in case the peak could not be reset.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto rss = status_kib(pid, "VmRSS")) max_kib_ = std::max(max_kib_.load(), *rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::uint64_t finish() {
    stop_ = true;
    thread_.join();
    return max_kib_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> max_kib_{0};
  std::thread thread_;
};

// ---- nginx ----

// nginx with a configuration of its own in `dir`: one worker, TLS 1.3 only with the same
// suites and groups as the host, WebDAV PUT into dir/store with its body spool on the same
// file system (so that a finished upload is renamed, not copied). Stopped by its id.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : server_(dir) {
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "body");

    // A root master would hand the worker to "nobody", who cannot write into a 0700 tree.
    std::string user_line;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwuid(::geteuid());
      const group* gr = ::getgrgid(::getegid());
      user_line =
          fmt::format("user {} {};\n", pw ? pw->pw_name : "root", gr ? gr->gr_name : "root");
    }
    const std::string d = dir.string();
    const std::string conf = fmt::format(
        "{user}worker_processes 1;\n"
        "daemon off;\n"
        "pid {d}/nginx.pid;\n"
        "error_log {d}/error.log warn;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {d}/body;\n"
        "  proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fastcgi;\n"
        "  uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;\n"
        "  client_max_body_size 0;\n"
        "  keepalive_timeout 0;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port} ssl;\n"
        "    ssl_certificate {cert};\n"
        "    ssl_certificate_key {key};\n"
        "    ssl_protocols TLSv1.3;\n"
        "    ssl_ecdh_curve X25519:prime256v1:secp384r1;\n"
        "    ssl_conf_command Ciphersuites "
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;\n"
        "    root {d}/store;\n"
        "    location / {{\n"
        "      dav_methods PUT DELETE;\n"
        "      create_full_put_path on;\n"
        "      dav_access user:rw;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        fmt::arg("user", user_line), fmt::arg("d", d), fmt::arg("port", server_.port()),
        fmt::arg("cert", server_.cert().string()), fmt::arg("key", server_.key().string()));
    {
      std::ofstream out(dir / "nginx.conf");
      out << conf;
      if (!out) fail("write nginx.conf");
    }

    server_.start(
        {std::string(kNginxBinary), "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        {dir / "error.log"});
  }

  // The master ends its worker, then itself.
  void stop() { server_.stop(); }
  // The one worker (the master's only child).
  pid_t worker() const { return server_.first_child(); }
  std::uint16_t port() const { return server_.port(); }
  const client::Fingerprint& pin() const { return server_.pin(); }
  fs::path store() const { return server_.dir() / "store"; }

 private:
  BaselineServer server_;
};

// ---- transfers ----

struct Server {
  std::string name;
  std::uint16_t port = 0;
  client::Fingerprint pin{};
  std::optional<client::RequestSigner> signer;  // the host signs; nginx needs nothing
  std::string put_method;                       // POST or PUT
  std::string put_prefix;                       // path before the key
  std::string get_prefix;
  std::uint16_t put_status_ok[2] = {200, 200};
};

client::HttpResponse send_or_fail(const Server& server, client::HttpRequest request,
                                  const client::BodySink* sink,
                                  const toolkit::Sha256Digest* digest = nullptr) {
  if (server.signer) {
    auto signature = digest ? server.signer->sign(request.method, request.path, *digest)
                            : server.signer->sign(request.method, request.path, std::string_view());
    if (!signature) fail("sign: " + signature.error().display());
    request.headers.push_back({"Authorization", std::move(*signature)});
  }
  auto conn = client::PinnedConnection::open("127.0.0.1", server.port, server.pin);
  if (!conn) fail(server.name + " connect: " + conn.error().message);
  auto response = client::exchange(*conn, request, sink);
  if (!response) fail(server.name + " " + request.method + ": " + response.error().message);
  return *response;
}

// One timed put of the file under `key`; the digest is the client's to know beforehand.
double timed_put(const Server& server, const std::string& key, const fs::path& file,
                 const toolkit::Sha256Digest& digest) {
  client::HttpRequest request;
  request.method = server.put_method;
  request.path = server.put_prefix + key;
  request.body = client::FileBody{file};
  const auto start = Clock::now();
  auto response = send_or_fail(server, std::move(request), nullptr, &digest);
  const double elapsed = seconds_since(start);
  if (response.status != server.put_status_ok[0] && response.status != server.put_status_ok[1])
    fail(fmt::format("{} put: status {} {}", server.name, response.status, response.body));
  return elapsed;
}

// One timed get of `key` (of `range` when one is given), the body counted and dropped (or
// hashed, when asked); the answer must be 200 (206 for a range) with exactly `size` bytes.
double timed_get(const Server& server, const std::string& key, std::uint64_t size,
                 toolkit::Sha256* hasher = nullptr, const std::string& range = "") {
  client::HttpRequest request;
  request.method = "GET";
  request.path = server.get_prefix + key;
  if (!range.empty()) request.headers.push_back({"Range", range});
  std::uint64_t received = 0;
  client::BodySink sink = [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
    received += bytes.size();
    if (hasher) hasher->update(bytes);
    return {};
  };
  const auto start = Clock::now();
  auto response = send_or_fail(server, std::move(request), &sink);
  const double elapsed = seconds_since(start);
  if (response.status != (range.empty() ? 200 : 206) || received != size)
    fail(fmt::format("{} {}: status {}, {} of {} bytes", server.name,
                     range.empty() ? "get" : "range", response.status, received, size));
  return elapsed;
}

// ---- ranges and listings ----

constexpr std::size_t kListObjects = 100000;
constexpr std::uint64_t kListPage = 1000;

// 100,000 empty objects as a backup tool lays them out: 256 directories of about 390 files
// named by a hex digest, each with the digest attribute the host would have stored.
void write_listing_tree(const fs::path& root) {
  const std::string empty_digest = toolkit::to_hex(toolkit::sha256(std::string_view()));
  for (std::size_t i = 0; i < kListObjects; ++i) {
    const std::string name = toolkit::to_hex(toolkit::sha256(std::to_string(i)));
    const fs::path dir = root / name.substr(0, 2);
    if (i < 256 || !fs::exists(dir)) fs::create_directories(dir);
    const fs::path file = dir / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + file.string());
    (void)::fsetxattr(fd, "user.orrelwick.sha256", empty_digest.data(), empty_digest.size(), 0);
    ::close(fd);
  }
}

struct Listed {
  double seconds = 0;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  int requests = 0;
};

// Lists everything under the prefix, in one answer or page by page.
Listed host_listing(const Server& server, const std::string& prefix,
                    std::optional<std::uint64_t> page) {
  Listed listed;
  std::optional<std::string> after;
  const auto start = Clock::now();
  for (;;) {
    nlohmann::json body = {{"prefix", prefix}};
    if (page) body["limit"] = *page;
    if (after) body["after"] = *after;
    client::HttpRequest request;
    request.method = "POST";
    request.path = "/backup/object/list";
    request.body = body.dump();
    auto signature = server.signer->sign("POST", request.path, std::get<std::string>(request.body));
    if (!signature) fail("sign: " + signature.error().display());
    request.headers.push_back({"Authorization", std::move(*signature)});
    auto conn = client::PinnedConnection::open("127.0.0.1", server.port, server.pin);
    if (!conn) fail("host connect: " + conn.error().message);
    auto response = client::exchange(*conn, request, nullptr);
    if (!response || response->status != 200) fail("host list failed");
    ++listed.requests;
    listed.bytes += response->body.size();
    const auto parsed = nlohmann::json::parse(response->body);
    listed.entries += parsed["objects"].size();
    if (!page || parsed["next"].is_null()) break;
    after = parsed["next"].get<std::string>();
  }
  listed.seconds = seconds_since(start);
  return listed;
}

// rclone's WebDAV server over the same directory, read-only, TLS with a certificate of its
// own; stopped by its id.
class RcloneWebdav {
 public:
  RcloneWebdav(const fs::path& dir, const fs::path& served) : server_(dir) {
    server_.start({"rclone", "serve", "webdav", served.string(), "--addr",
                   fmt::format("127.0.0.1:{}", server_.port()), "--cert", server_.cert().string(),
                   "--key", server_.key().string(), "--read-only", "--dir-cache-time", "1s",
                   "--config", "/dev/null"});
  }
  void stop() { server_.stop(); }
  pid_t pid() const { return server_.pid(); }

  // PROPFIND Depth: infinity of the collection; counts the entries it names.
  Listed propfind(const std::string& collection) const {
    client::HttpRequest request;
    request.method = "PROPFIND";
    request.path = collection;
    request.headers.push_back({"Depth", "infinity"});
    request.body = std::string();
    Listed listed;
    const auto start = Clock::now();
    auto conn = client::PinnedConnection::open("127.0.0.1", server_.port(), server_.pin());
    if (!conn) fail("rclone connect: " + conn.error().message);
    auto response = client::exchange(*conn, request, nullptr);
    listed.seconds = seconds_since(start);
    if (!response || response->status != 207)
      fail(fmt::format("rclone PROPFIND: {}", response ? response->status : 0));
    listed.requests = 1;
    listed.bytes = response->body.size();
    for (std::size_t at = 0; (at = response->body.find("<D:response>", at)) != std::string::npos;
         ++at) {
      ++listed.entries;
    }
    return listed;
  }

 private:
  BaselineServer server_;
};

// ---- where a host put's time goes, from its own audit trail ----

// Microseconds since the epoch of an audit line's leading RFC 3339 UTC timestamp.
std::optional<std::int64_t> line_time_us(const std::string& line) {
  // 2025-01-02T03:04:05.123456Z
  std::tm tm{};
  long micros = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros, &consumed) < 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000 + micros;
}

std::int64_t wall_us(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct PutPhases {
  double receive = 0;  // connect, handshake, body over TLS, hashed and spooled
  double store = 0;    // signature check done; copy into place, fsync, rename
  double answer = 0;   // answer back to the client
};

// The put's phases from the audit events around it: host_object_put_intent is emitted
// once the body is spooled and verified, host_object_put once the object is in place.
std::optional<PutPhases> put_phases(const e2e::HostProcess& host, std::size_t skip_lines,
                                    Wall::time_point start, Wall::time_point end) {
  const auto lines = host.audit_lines();
  std::optional<std::int64_t> intent, put;
  for (std::size_t i = skip_lines; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("host_object_put_intent") != std::string::npos) {
      intent = line_time_us(line);
    } else if (line.find("op=host_object_put ") != std::string::npos ||
               line.find("op=\"host_object_put\"") != std::string::npos) {
      put = line_time_us(line);
    }
  }
  if (!intent || !put) return std::nullopt;
  return PutPhases{(*intent - wall_us(start)) / 1e6, (*put - *intent) / 1e6,
                   (wall_us(end) - *put) / 1e6};
}

// ---- the stages of a put, in this process ----

// Times one stage: wall seconds and this process's CPU seconds.
template <typename F>
void stage(std::string_view label, std::uint64_t size, F&& work) {
  const double cpu = rusage_cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  work();
  const double wall = seconds_since(start);
  fmt::print("  {:<46} {:7.0f} MB/s  {:5.2f} s wall  {:5.2f} s CPU\n", label, mb_per_s(size, wall),
             wall, rusage_cpu_seconds(RUSAGE_SELF) - cpu);
}

void write_pieces(const fs::path& path, std::uint64_t size, std::span<const std::uint8_t> piece) {
  auto fd = toolkit::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) fail("create " + path.string());
  for (std::uint64_t done = 0; done < size; done += piece.size()) {
    if (!toolkit::write_all(fd->get(), piece)) fail("write " + path.string());
  }
}

// Copies the whole spool into a new file, by the kernel or through a 64 KiB buffer, and
// syncs the copy; both timed.
void copy_stage(const fs::path& spool, const fs::path& target, std::uint64_t size, bool kernel) {
  auto in = toolkit::open_fd(spool, O_RDONLY);
  auto out = toolkit::open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in || !out) fail("open stage files");
  stage(kernel ? "copy into place, copy_file_range" : "copy into place, read/write loop", size,
        [&] {
          std::vector<std::uint8_t> buffer(kPiece);
          for (std::uint64_t copied = 0; copied < size;) {
            ssize_t n = 0;
            if (kernel) {
              n = ::copy_file_range(in->get(), nullptr, out->get(), nullptr,
                                    static_cast<std::size_t>(size - copied), 0);
            } else if ((n = ::read(in->get(), buffer.data(), buffer.size())) > 0 &&
                       !toolkit::write_all(out->get(),
                                           std::span<const std::uint8_t>(
                                               buffer.data(), static_cast<std::size_t>(n)))) {
              fail("write copy");
            }
            if (n <= 0) fail(fmt::format("copy: {}", std::strerror(errno)));
            copied += static_cast<std::uint64_t>(n);
          }
        });
  stage("  then fsync of the copy", size, [&] {
    if (!toolkit::fsync_fd(out->get())) fail("fsync");
  });
  std::error_code ec;
  fs::remove(target, ec);
}

void stage_table(const fs::path& dir, std::uint64_t size) {
  std::vector<std::uint8_t> piece(kPiece);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 131 + 7);
  fmt::print("\nstages of a {} MiB put, in this process on the same file system:\n", size >> 20);

  stage("SHA-256, 64 KiB pieces", size, [&] {
    toolkit::Sha256 hasher;
    for (std::uint64_t done = 0; done < size; done += piece.size()) hasher.update(piece);
    (void)hasher.finish();
  });
  stage("AES-256-GCM, 16 KiB records (one TLS side)", size, [&] {
    const toolkit::CipherCtxHandle handle(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* ctx = handle.get();
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    std::vector<std::uint8_t> sealed(16384 + 16);
    for (std::uint64_t done = 0; done < size; done += 16384) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, sealed.data(), &len, piece.data(), 16384);
      EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
  });

  const fs::path spool = dir / "stage-spool";
  sync_file_system(dir);
  stage("spool write, 16 KiB pieces (one per TLS record)", size,
        [&] { write_pieces(spool, size, std::span<const std::uint8_t>(piece).first(16384)); });
  std::error_code ec;
  fs::remove(spool, ec);
  sync_file_system(dir);
  stage("spool write, 64 KiB pieces", size, [&] { write_pieces(spool, size, piece); });
  copy_stage(spool, dir / "stage-copy", size, true);
  sync_file_system(dir);
  copy_stage(spool, dir / "stage-copy", size, false);
  fs::remove(spool, ec);
}

// Median throughput, each run's, and the median CPU time the server spent on a transfer.
void print_series(const std::string& label, const std::vector<double>& seconds, std::uint64_t bytes,
                  const std::vector<double>& cpu) {
  std::string each;
  for (double s : seconds) each += fmt::format(" {:.0f}", mb_per_s(bytes, s));
  fmt::print("  {:<7} median {:6.1f} MB/s, server CPU {:.2f} s   runs:{}\n", label,
             mb_per_s(bytes, median(seconds)), median(cpu), each);
}

void report_ratio(double ratio) {
  fmt::print("  host / nginx {:.2f} (wanted >= 0.80: {})\n", ratio,
             ratio >= 0.8 ? "met" : "NOT met");
}

// ---- many small puts from 8 clients, a fresh connection each ----

constexpr std::size_t kSmallClients = 8;
constexpr std::size_t kDefaultSmallPuts = 2000;

struct SmallObject {
  fs::path file;
  std::string name;
  toolkit::Sha256Digest digest;
};

// `count` files of 4 to 64 KiB of pseudo-random bytes.
std::vector<SmallObject> write_small_objects(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);
  std::vector<SmallObject> objects;
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t size = 4096 + (state >> 33) % (60 * 1024 + 1);
    SmallObject object;
    object.name = fmt::format("{:02x}/object-{}", i % 256, i);
    object.file = dir / fmt::format("object-{}", i);
    object.digest = write_source(object.file, size);
    objects.push_back(std::move(object));
  }
  return objects;
}

// Every object put once from 8 threads, each put on a fresh connection; the wall time.
double timed_small_puts(const Server& server, const std::vector<SmallObject>& objects,
                        const std::string& prefix) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= objects.size()) return;
      (void)timed_put(server, prefix + objects[i].name, objects[i].file, objects[i].digest);
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kSmallClients; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

int run_small_puts(const fs::path& dir, e2e::HostProcess& host, Nginx& nginx,
                   const Server& host_server, const Server& nginx_server, int rounds) {
  const std::size_t count = [] {
    const char* text = std::getenv("BENCH_SMALL_PUTS");
    return text ? std::max<std::size_t>(1, std::strtoul(text, nullptr, 10)) : kDefaultSmallPuts;
  }();
  const auto objects = write_small_objects(dir / "small", count);
  fmt::print(
      "bench_objects --small-puts: {} objects of 4-64 KiB, {} clients, a fresh connection per "
      "put,\n  {} rounds, host and nginx interleaved (alternating first), file system synced "
      "before each;\n  the host fsyncs every object, nginx does not\n",
      count, kSmallClients, rounds);
  std::map<std::string, std::vector<double>> seconds, cpu;
  const std::vector<const Server*> servers{&host_server, &nginx_server};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
      const Server& server = *servers[(k + static_cast<std::size_t>(round)) % servers.size()];
      const pid_t pid = &server == &host_server ? host.pid() : nginx.worker();
      sync_file_system(dir);
      const double cpu_before = process_cpu_seconds(pid);
      seconds[server.name].push_back(
          timed_small_puts(server, objects, fmt::format("small/r{}/", round)));
      cpu[server.name].push_back(process_cpu_seconds(pid) - cpu_before);
    }
  }
  for (const SmallObject& object : objects) {
    if (file_sha256(dir / "replica" / "small" / "r0" / object.name) != object.digest)
      fail("the host stored other bytes than were put: " + object.name);
  }
  for (const Server* server : servers) {
    std::string each;
    for (double s : seconds[server->name]) each += fmt::format(" {:.0f}", count / s);
    fmt::print("  {:<6} {:7.0f} puts/s (median)  {:6.3f} s  server CPU {:.0f} us/put   rounds:{}\n",
               server->name, count / median(seconds[server->name]), median(seconds[server->name]),
               median(cpu[server->name]) * 1e6 / count, each);
  }
  const double ratio = median(seconds["nginx"]) / median(seconds["host"]);
  fmt::print("  host at {:.2f}x nginx's put rate (wanted >= 1.0x: {})\n", ratio,
             ratio >= 1.0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --small-puts: only the small puts; --gets: only the 1 GiB gets (after one put each).
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "--small-puts" && mode != "--gets")
    fail("usage: bench_objects [--small-puts | --gets]");
  const char* rounds_text = std::getenv("BENCH_OBJECTS_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : kDefaultRounds;
  WorkDir work("bench-objects");
  const fs::path dir = work.path();
  undo_on_failure().push_back([&work] { work.remove(); });
  fs::create_directories(dir / "tmp");
  const fs::path source_1g = dir / "source-1g";
  const fs::path source_2g = dir / "source-2g";
  const bool full = mode.empty();
  const auto digest_1g =
      mode == "--small-puts" ? toolkit::Sha256Digest{} : write_source(source_1g, kGiB);
  const auto digest_2g = full ? write_source(source_2g, 2 * kGiB) : toolkit::Sha256Digest{};

  // The client must know a body's digest before it sends it: timed on its own.
  auto hash_start = Clock::now();
  if (mode != "--small-puts" && file_sha256(source_1g) != digest_1g) fail("source digest");
  const double client_hash_s = seconds_since(hash_start);

  // The host spools uploads in the system's temporary directory: point it at ours.
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  auto started = e2e::HostProcess::start({"--replica-dir", (dir / "replica").string(), "0"});
  ::unsetenv("TMPDIR");
  if (!started) fail("host: " + started.error());
  e2e::HostProcess& host = **started;
  undo_on_failure().push_back([&started] { started->reset(); });
  Nginx nginx(dir / "nginx");
  undo_on_failure().push_back([&nginx] { nginx.stop(); });

  Server host_server{"host",
                     host.port(),
                     host.pin(),
                     client::RequestSigner(host.secret()),
                     "POST",
                     "/backup/object/put/",
                     "/backup/object/get/",
                     {200, 200}};
  Server nginx_server{"nginx", nginx.port(), nginx.pin(), std::nullopt,
                      "PUT",   "/",          "/",         {201, 204}};

  if (mode == "--small-puts")
    return run_small_puts(dir, host, nginx, host_server, nginx_server, rounds);
  fmt::print("bench_objects: 1 GiB put and get over HTTPS, {} rounds, host and nginx interleaved\n",
             rounds);
  fmt::print(
      "  (MB = 10^6 bytes; each transfer on a fresh connection; file system synced before "
      "each)\n");

  const auto server_pid = [&](const Server* server) {
    return server == &host_server ? host.pid() : nginx.worker();
  };

  // The 2 GiB put first, with each server's peak memory reset just before it.
  std::map<std::string, std::pair<double, std::uint64_t>> big;  // seconds, peak KiB
  for (Server* server : {&host_server, &nginx_server}) {
    if (!full) break;
    const pid_t pid = server_pid(server);
    sync_file_system(dir);
    const bool reset = reset_peak(pid);
    RssSampler sampler(pid);
    const double s = timed_put(*server, "big/object-2g", source_2g, digest_2g);
    const std::uint64_t sampled = sampler.finish();
    const auto hwm = status_kib(pid, "VmHWM");
    big[server->name] = {s,
                         reset && hwm ? *hwm : std::max<std::uint64_t>(sampled, hwm.value_or(0))};
  }
  if (full && file_sha256(dir / "replica" / "big" / "object-2g") != digest_2g)
    fail("the host's stored 2 GiB object differs from its source");
  // Room for what follows: the run needs about 8 GiB of free space at its peak.
  for (const fs::path& done :
       {source_2g, dir / "replica" / "big" / "object-2g", nginx.store() / "big" / "object-2g"}) {
    std::error_code ec;
    fs::remove(done, ec);
  }

  std::vector<double> host_put, nginx_put, host_get, nginx_get;
  std::map<std::string, std::vector<double>> put_cpu, get_cpu;  // the server's CPU seconds
  std::vector<PutPhases> phases;
  for (int round = 0; round < (full ? rounds : 1); ++round) {
    for (Server* server : {&host_server, &nginx_server}) {
      sync_file_system(dir);
      const std::size_t lines_before = server == &host_server ? host.audit_lines().size() : 0;
      const double cpu_before = process_cpu_seconds(server_pid(server));
      const auto wall_start = Wall::now();
      const double s = timed_put(*server, "bench/object-1g", source_1g, digest_1g);
      const auto wall_end = Wall::now();
      put_cpu[server->name].push_back(process_cpu_seconds(server_pid(server)) - cpu_before);
      (server == &host_server ? host_put : nginx_put).push_back(s);
      if (server == &host_server) {
        if (auto p = put_phases(host, lines_before, wall_start, wall_end)) phases.push_back(*p);
      }
    }
  }
  if (file_sha256(dir / "replica" / "bench" / "object-1g") != digest_1g)
    fail("the host's stored object differs from its source");
  if (file_sha256(nginx.store() / "bench" / "object-1g") != digest_1g)
    fail("nginx's stored object differs from its source");

  // One checked get from each (hashed on the way), then the timed ones (counted only).
  for (Server* server : {&host_server, &nginx_server}) {
    toolkit::Sha256 hasher;
    (void)timed_get(*server, "bench/object-1g", kGiB, &hasher);
    if (hasher.finish() != digest_1g) fail(server->name + " sent other bytes than were stored");
  }
  for (int round = 0; round < rounds; ++round) {
    for (Server* server : {&host_server, &nginx_server}) {
      sync_file_system(dir);
      const double cpu_before = process_cpu_seconds(server_pid(server));
      (server == &host_server ? host_get : nginx_get)
          .push_back(timed_get(*server, "bench/object-1g", kGiB));
      get_cpu[server->name].push_back(process_cpu_seconds(server_pid(server)) - cpu_before);
    }
  }

  if (mode == "--gets") {
    fmt::print("get 1 GiB (each on a fresh connection, file system synced before each):\n");
    print_series("host", host_get, kGiB, get_cpu["host"]);
    print_series("nginx", nginx_get, kGiB, get_cpu["nginx"]);
    report_ratio(median(nginx_get) / median(host_get));
    return 0;
  }

  // A backup tool reading a pack's header: 1 MiB at the end of the 1 GiB object.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string tail_range = fmt::format("bytes={}-", kGiB - kMiB);
  std::vector<double> host_range, nginx_range;
  for (int round = 0; round < rounds * 4; ++round) {
    for (Server* server : {&host_server, &nginx_server}) {
      (server == &host_server ? host_range : nginx_range)
          .push_back(timed_get(*server, "bench/object-1g", kMiB, nullptr, tail_range));
    }
  }
  // The 1 GiB files are done with: the disk space goes back before the listing.
  for (const fs::path& done :
       {dir / "replica" / "bench" / "object-1g", nginx.store() / "bench" / "object-1g"}) {
    std::error_code ec;
    fs::remove(done, ec);
  }

  // 100,000 objects listed whole and in pages of 1,000, against rclone's WebDAV PROPFIND
  // (Depth: infinity) of the same directory; each server's peak memory reset before each.
  write_listing_tree(dir / "replica" / "list");
  sync_file_system(dir);
  RcloneWebdav rclone(dir / "rclone", dir / "replica");
  undo_on_failure().push_back([&rclone] { rclone.stop(); });
  struct ListSeries {
    std::vector<double> seconds;
    std::uint64_t peak_kib = 0;
    Listed last;
  };
  std::map<std::string, ListSeries> listings;
  const std::uint64_t host_rest_kib = status_kib(host.pid(), "VmRSS").value_or(0);
  const std::uint64_t rclone_rest_kib = status_kib(rclone.pid(), "VmRSS").value_or(0);
  for (int round = 0; round < rounds; ++round) {
    for (const std::string name : {"host, whole", "host, pages of 1000", "rclone PROPFIND"}) {
      const pid_t pid = name.starts_with("host") ? host.pid() : rclone.pid();
      const bool reset = reset_peak(pid);
      RssSampler sampler(pid);
      Listed listed = name == "rclone PROPFIND" ? rclone.propfind("/list/")
                      : name == "host, whole"   ? host_listing(host_server, "list/", std::nullopt)
                                                : host_listing(host_server, "list/", kListPage);
      const std::uint64_t sampled = sampler.finish();
      const auto hwm = status_kib(pid, "VmHWM");
      auto& series = listings[name];
      series.seconds.push_back(listed.seconds);
      series.peak_kib = std::max(series.peak_kib, reset && hwm ? *hwm : sampled);
      series.last = listed;
    }
  }
  if (listings["host, whole"].last.entries != kListObjects ||
      listings["host, pages of 1000"].last.entries != kListObjects) {
    fail("the host did not list every object");
  }

  fmt::print("\nput 1 GiB:\n");
  print_series("host", host_put, kGiB, put_cpu["host"]);
  print_series("nginx", nginx_put, kGiB, put_cpu["nginx"]);
  report_ratio(median(nginx_put) / median(host_put));
  fmt::print("get 1 GiB:\n");
  print_series("host", host_get, kGiB, get_cpu["host"]);
  print_series("nginx", nginx_get, kGiB, get_cpu["nginx"]);
  report_ratio(median(nginx_get) / median(host_get));

  fmt::print("put 2 GiB, peak resident memory (VmHWM, reset before the put):\n");
  for (const auto& [name, figures] : big) {
    fmt::print("  {:<7} {:6.1f} MB/s   peak {:.1f} MiB{}\n", name,
               mb_per_s(2 * kGiB, figures.first), figures.second / 1024.0,
               name == "host" ? fmt::format(" (wanted < 32 MiB: {})",
                                            figures.second < 32 * 1024 ? "met" : "NOT met")
                              : std::string(" (its worker)"));
  }

  if (!phases.empty()) {
    std::vector<double> receive, store, answer;
    for (const auto& p : phases) {
      receive.push_back(p.receive);
      store.push_back(p.store);
      answer.push_back(p.answer);
    }
    fmt::print("\nhost put of 1 GiB, median phases from its audit trail:\n");
    fmt::print("  {:<46} {:5.2f} s\n", "receive: handshake, TLS, SHA-256, spool write",
               median(receive));
    fmt::print("  {:<46} {:5.2f} s\n", "store: copy into place, fsync, rename", median(store));
    fmt::print("  {:<46} {:5.2f} s\n", "answer", median(answer));
  }
  fmt::print("  {:<46} {:5.2f} s (before sending; not in the put figures)\n",
             "client: SHA-256 of the 1 GiB source", client_hash_s);
  fmt::print(
      "  (nginx stores a PUT without fsync; the host syncs every object before answering)\n");

  fmt::print("\nrange get of 1 MiB at the end of the 1 GiB object ({} rounds, interleaved):\n",
             rounds * 4);
  fmt::print(
      "  host   median {:6.1f} ms   nginx median {:6.1f} ms   (host whole get {:.2f} s: "
      "{:.0f}x longer)\n",
      median(host_range) * 1e3, median(nginx_range) * 1e3, median(host_get),
      median(host_get) / median(host_range));

  fmt::print("\nlisting {} objects (256 directories), {} rounds interleaved:\n", kListObjects,
             rounds);
  for (const auto& [name, series] : listings) {
    fmt::print("  {:<20} median {:6.3f} s  {:3} request(s)  {:5.1f} MB  peak {:6.1f} MiB\n", name,
               median(series.seconds), series.last.requests, series.last.bytes / 1e6,
               series.peak_kib / 1024.0);
  }
  fmt::print(
      "  (resident before listing: host {:.1f} MiB, rclone {:.1f} MiB; rclone names the {} "
      "directories too: {} entries)\n",
      host_rest_kib / 1024.0, rclone_rest_kib / 1024.0, 257,
      listings["rclone PROPFIND"].last.entries);
  rclone.stop();

  stage_table(dir / "tmp", kGiB);
  return 0;
}
