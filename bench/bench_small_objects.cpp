// Many small objects over HTTPS: 5,000 objects of 4 to 64 KiB stored and fetched back.
// The host is driven by the real `orrelwick-client put -r` and `get -r` (keep-alive, up to 8
// connections; the host fsyncs every object); the baseline is `rclone serve restic` from
// Debian with a self-signed certificate, driven by an in-process client of 8 threads on
// keep-alive connections (POST and GET of restic's REST paths; rclone does not fsync). Both
// restores first learn from the server what to fetch (get -r from the host's list of the
// prefix, the baseline from rclone's list of the repository's data files), then write each
// file the same way (temporary name, fsync, rename, one syncfs at the end). Rounds
// interleave the two servers, alternating which goes first, with the file system synced
// before each timed stage; medians are printed. Then one host, never restarted, backs up
// 5,050 objects and restores them; any refusal is reported.
// The disk's floor is timed beside them: the same files stored by 8 threads in-process, with
// no network, each the durable way the host stores an object (an unnamed file, write,
// fdatasync, link to a temporary name, rename into place, fsync of the directory).
// BENCH_SMALL_ROUNDS and BENCH_SMALL_COUNT replace the five rounds and the 5,000 objects.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/host_process.h"
#include "bench/bench_support.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;
namespace fs = std::filesystem;
namespace e2e = orrelwick::host::e2e;
using namespace orrelwick::bench;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 5;
constexpr std::size_t kDefaultCount = 5000;
constexpr std::size_t kNoRestartCount = 5050;
constexpr std::size_t kWorkers = 8;
constexpr std::string_view kRclone = "/usr/bin/rclone";

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

struct SourceFile {
  fs::path path;
  std::string rel;   // below the source directory
  std::string name;  // 64 hex digits: the restic-style name of its bytes
  std::uint64_t size = 0;
};

// `count` files of 4 to 64 KiB of incompressible bytes in 50 directories.
std::vector<SourceFile> write_tree(const fs::path& root, std::size_t count) {
  std::vector<SourceFile> files;
  std::uint64_t x = 88172645463325252ull ^ count;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t size = 4096 + x % (60 * 1024 + 1);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<char>(x);
    }
    SourceFile file;
    file.rel = fmt::format("d{:02}/f{:05}", i % 50, i);
    file.path = root / file.rel;
    file.name = toolkit::to_hex(toolkit::sha256(std::string_view(bytes)));
    file.size = size;
    fs::create_directories(file.path.parent_path());
    std::ofstream(file.path, std::ios::binary) << bytes;
    files.push_back(std::move(file));
  }
  return files;
}

// ---- the host, through the real client tool ----

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct Host {
  std::unique_ptr<e2e::HostProcess> process;
  fs::path config;  // the client's XDG_CONFIG_HOME

  void start(const fs::path& replica, const fs::path& work) {
    process.reset();
    auto started = e2e::HostProcess::start({"--replica-dir", replica.string(), "0"});
    if (!started) fail("start host: " + started.error());
    process = std::move(*started);
    config = work / "client-config";
    const std::string command = fmt::format(
        "HOME={} {} --print-pairing 2>/dev/null | XDG_CONFIG_HOME={} {} import --address "
        "127.0.0.1:{} >/dev/null",
        quoted(process->home()), ORRELWICK_HOST_BINARY, quoted(config), ORRELWICK_CLIENT_BINARY,
        process->port());
    if (std::system(command.c_str()) != 0) fail("could not import the host's credential");
  }

  // Runs the client tool; its standard error, which holds its closing line, is returned.
  std::string client(const std::string& args, const fs::path& work) const {
    const fs::path err = work / "client-stderr.txt";
    const std::string command =
        fmt::format("XDG_CONFIG_HOME={} {} {} >/dev/null 2>{}", quoted(config),
                    ORRELWICK_CLIENT_BINARY, args, quoted(err));
    const int rc = std::system(command.c_str());
    const std::string said = e2e::read_text_file(err);
    if (rc != 0) fail("orrelwick-client " + args + " failed: " + said);
    return said;
  }
};

// ---- rclone serve restic, and a keep-alive client of its REST paths ----

class Rclone {
 public:
  explicit Rclone(const fs::path& dir) : server_(dir) {
    fs::create_directories(dir / "store");
    server_.start({std::string(kRclone), "serve", "restic", "--addr",
                   fmt::format("127.0.0.1:{}", server_.port()), "--cert", server_.cert().string(),
                   "--key", server_.key().string(), "--config", "/dev/null",
                   (dir / "store").string()});
  }
  void stop() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }
  pid_t pid() const { return server_.pid(); }
  const client::Fingerprint& pin() const { return server_.pin(); }

 private:
  BaselineServer server_;
};

// One keep-alive connection to rclone, reopened when it answers "Connection: close".
class RestConnection {
 public:
  RestConnection(const Rclone& server) : server_(server) {}
  client::HttpResponse send(client::HttpRequest request, const client::BodySink* sink = nullptr) {
    request.keep_alive = true;
    if (!conn_) {
      auto opened = client::PinnedConnection::open("127.0.0.1", server_.port(), server_.pin());
      if (!opened) fail("rclone connect: " + opened.error().message);
      conn_.emplace(std::move(*opened));
    }
    auto response = client::exchange(*conn_, request, sink);
    if (!response) fail("rclone " + request.path + ": " + response.error().message);
    const auto connection = response->header("connection");
    if (connection && *connection == "close") conn_.reset();
    return *response;
  }

 private:
  const Rclone& server_;
  std::optional<client::PinnedConnection> conn_;
};

// Runs job(next) on kWorkers threads; each takes indices from `next` until none are left.
template <typename Job>
void parallel(Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWorkers; ++w) threads.emplace_back([&] { job(next); });
  for (auto& t : threads) t.join();
}

void rest_put_all(const Rclone& server, const std::string& repo,
                  const std::vector<SourceFile>& files) {
  parallel([&](std::atomic<std::size_t>& next) {
    RestConnection conn(server);
    for (std::size_t i = next++; i < files.size(); i = next++) {
      client::HttpRequest request;
      request.method = "POST";
      request.path = "/" + repo + "/data/" + files[i].name;
      request.body = client::FileBody{files[i].path};
      const auto response = conn.send(std::move(request));
      if (response.status != 200)
        fail(fmt::format("rclone put: {} {}", response.status, response.body));
    }
  });
}

// The repository's data files as rclone lists them (names and sizes: restic's REST API
// v2), each matched to the source file it holds. A restore learns what to fetch from the
// server, as get -r does from the host's list.
std::vector<const SourceFile*> rest_list(const Rclone& server, const std::string& repo,
                                         const std::vector<SourceFile>& files) {
  client::HttpRequest request;
  request.method = "GET";
  request.path = "/" + repo + "/data/";
  request.headers.push_back({"Accept", "application/vnd.x.restic.rest.v2"});
  RestConnection conn(server);
  const auto response = conn.send(std::move(request));
  if (response.status != 200)
    fail(fmt::format("rclone list: {} {}", response.status, response.body));
  const auto listed = nlohmann::json::parse(response.body, nullptr, false);
  if (!listed.is_array()) fail("rclone list: not a JSON array: " + response.body.substr(0, 200));
  std::unordered_map<std::string_view, const SourceFile*> by_name;
  for (const auto& file : files) by_name.emplace(file.name, &file);
  std::vector<const SourceFile*> order;
  for (const auto& entry : listed) {
    const std::string name = entry.is_object() ? entry.value("name", "") : "";
    const auto found = by_name.find(name);
    if (found == by_name.end() || entry.value("size", std::uint64_t{0}) != found->second->size)
      fail("rclone listed what was not stored: " + entry.dump());
    order.push_back(found->second);
  }
  if (order.size() != files.size())
    fail(fmt::format("rclone listed {} of {} files", order.size(), files.size()));
  return order;
}

// Written as get -r writes: a temporary name, fsync, rename; one syncfs at the end.
void rest_get_all(const Rclone& server, const std::string& repo,
                  const std::vector<SourceFile>& files, const fs::path& out) {
  const auto listed = rest_list(server, repo, files);
  for (int d = 0; d < 50; ++d) fs::create_directories(out / fmt::format("d{:02}", d));
  parallel([&](std::atomic<std::size_t>& next) {
    RestConnection conn(server);
    for (std::size_t n = next++; n < listed.size(); n = next++) {
      const SourceFile& file = *listed[n];
      const fs::path target = out / file.rel;
      const fs::path temporary = target.string() + ".part";
      toolkit::UniqueFd fd(
          ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd) fail("create " + temporary.string());
      client::BodySink sink =
          [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
        if (!toolkit::write_all(fd.get(), bytes)) return unexpected(std::string("write"));
        return {};
      };
      client::HttpRequest request;
      request.method = "GET";
      request.path = "/" + repo + "/data/" + file.name;
      const auto response = conn.send(std::move(request), &sink);
      if (response.status != 200 || response.body_bytes != file.size)
        fail(fmt::format("rclone get: {} ({} bytes)", response.status, response.body_bytes));
      if (::fsync(fd.get()) != 0) fail("fsync");
      fd.reset();
      if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename");
    }
  });
  sync_file_system(out);
}

// ---- the floor: the durable steps alone, 8 threads, no network ----

// Stores every file below `out` the way the host places an object; the directories are
// made (and flushed) before the clock starts.
double store_durably(const std::vector<SourceFile>& files, const fs::path& out) {
  std::vector<toolkit::UniqueFd> dirs;
  for (int d = 0; d < 50; ++d) {
    fs::create_directories(out / fmt::format("d{:02}", d));
    dirs.emplace_back(::open((out / fmt::format("d{:02}", d)).c_str(), O_RDONLY | O_DIRECTORY));
    if (!dirs.back()) fail("open " + out.string());
  }
  sync_file_system(out);
  const auto start = Clock::now();
  parallel([&](std::atomic<std::size_t>& next) {
    std::string bytes;
    for (std::size_t i = next++; i < files.size(); i = next++) {
      bytes = e2e::read_text_file(files[i].path);
      const int dir = dirs[i % 50].get();
      toolkit::UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
      if (!fd ||
          !toolkit::write_all(
              fd.get(), std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) ||
          ::fdatasync(fd.get()) != 0)
        fail("floor: write " + files[i].rel);
      const std::string name = files[i].rel.substr(files[i].rel.find('/') + 1);
      const std::string temporary = "." + name + ".tmp";
      const std::string source = fmt::format("/proc/self/fd/{}", fd.get());
      if (::linkat(AT_FDCWD, source.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
          ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0 || ::fsync(dir) != 0)
        fail("floor: place " + files[i].rel);
    }
  });
  return seconds_since(start);
}

void check_restore(const std::vector<SourceFile>& files, const fs::path& out) {
  for (std::size_t i = 0; i < files.size(); i += 97) {
    const std::string bytes = e2e::read_text_file(out / files[i].rel);
    if (toolkit::to_hex(toolkit::sha256(std::string_view(bytes))) != files[i].name)
      fail("restored " + files[i].rel + " differs");
  }
}

}  // namespace

int main() {
  const std::size_t rounds = env_number("BENCH_SMALL_ROUNDS", kDefaultRounds);
  const std::size_t count = env_number("BENCH_SMALL_COUNT", kDefaultCount);
  if (!fs::exists(kRclone)) {
    std::printf("bench_small_objects: %s is not installed; skipped\n",
                std::string(kRclone).c_str());
    return 0;
  }
  WorkDir work("bench-small");
  undo_on_failure().push_back([&work] { work.remove(); });
  const fs::path src = work.path() / "src";
  const auto files = write_tree(src, count);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::printf("small objects: %zu files of 4-64 KiB, %.1f MB in all; %zu rounds, interleaved\n",
              files.size(), total / 1e6, rounds);

  const fs::path replica = work.path() / "replica";
  fs::create_directories(replica);
  Host host;
  Rclone rclone(work.path() / "rclone");
  undo_on_failure().push_back([&rclone] { rclone.stop(); });
  undo_on_failure().push_back([&host] { host.process.reset(); });

  std::vector<double> host_put, host_get, rclone_put, rclone_get, floor_put;
  // CPU seconds of each restore: the server's, and its client's (the host's client tool is a
  // child of this process; rclone's client runs in it).
  std::vector<double> host_get_server, host_get_client, rclone_get_server, rclone_get_client;
  std::string last_put_line, last_get_line;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string prefix = fmt::format("r{}", round);
    const fs::path host_out = work.path() / ("host-out-" + prefix);
    const fs::path rclone_out = work.path() / ("rclone-out-" + prefix);
    // A host started afresh for each stage, so that the stage is measured alone.
    auto run_host_put = [&] {
      host.start(replica, work.path());
      sync_file_system(work.path());
      const auto start = Clock::now();
      last_put_line =
          host.client(fmt::format("put -r --no-progress {} {}", quoted(src), prefix), work.path());
      host_put.push_back(seconds_since(start));
    };
    auto run_host_get = [&] {
      host.start(replica, work.path());
      sync_file_system(work.path());
      const double server_cpu = process_cpu_seconds(host.process->pid());
      const double client_cpu = rusage_cpu_seconds(RUSAGE_CHILDREN);
      const auto start = Clock::now();
      last_get_line = host.client(
          fmt::format("get -r --no-progress {} {}", prefix, quoted(host_out)), work.path());
      host_get.push_back(seconds_since(start));
      host_get_server.push_back(process_cpu_seconds(host.process->pid()) - server_cpu);
      host_get_client.push_back(rusage_cpu_seconds(RUSAGE_CHILDREN) - client_cpu);
      check_restore(files, host_out);
    };
    auto run_rclone_put = [&] {
      client::HttpRequest create;
      create.method = "POST";
      create.path = "/" + prefix + "/?create=true";
      RestConnection conn(rclone);
      const auto created = conn.send(std::move(create));
      if (created.status != 200) fail(fmt::format("rclone create: {}", created.status));
      sync_file_system(work.path());
      const auto start = Clock::now();
      rest_put_all(rclone, prefix, files);
      rclone_put.push_back(seconds_since(start));
    };
    auto run_rclone_get = [&] {
      sync_file_system(work.path());
      const double server_cpu = process_cpu_seconds(rclone.pid());
      const double client_cpu = rusage_cpu_seconds(RUSAGE_SELF);
      const auto start = Clock::now();
      rest_get_all(rclone, prefix, files, rclone_out);
      rclone_get.push_back(seconds_since(start));
      rclone_get_server.push_back(process_cpu_seconds(rclone.pid()) - server_cpu);
      rclone_get_client.push_back(rusage_cpu_seconds(RUSAGE_SELF) - client_cpu);
      check_restore(files, rclone_out);
    };
    auto run_floor = [&] { floor_put.push_back(store_durably(files, work.path() / "floor")); };
    if (round % 2 == 0) {
      run_host_put();
      run_floor();
      run_rclone_put();
      run_host_get();
      run_rclone_get();
    } else {
      run_rclone_put();
      run_floor();
      run_host_put();
      run_rclone_get();
      run_host_get();
    }
    std::printf(
        "round %zu: put host %.2f s, rclone %.2f s, floor %.2f s; get host %.2f s, rclone %.2f "
        "s\n",
        round + 1, host_put.back(), rclone_put.back(), floor_put.back(), host_get.back(),
        rclone_get.back());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(host_out, ec);
    fs::remove_all(rclone_out, ec);
    fs::remove_all(replica / prefix, ec);
    fs::remove_all(work.path() / "floor", ec);
    fs::remove_all(work.path() / "rclone" / "store" / prefix, ec);
  }
  std::printf("host's last put -r: %s", last_put_line.c_str());
  std::printf("host's last get -r: %s", last_get_line.c_str());
  const double hp = median(host_put), rp = median(rclone_put), hg = median(host_get),
               rg = median(rclone_get);
  std::printf(
      "medians: put -r host %.2f s, rclone serve restic %.2f s: host takes %.2fx rclone's time\n",
      hp, rp, hp / rp);
  const double fp = median(floor_put);
  std::printf(
      "floor (the durable steps alone: 8 threads, no network, fdatasync + rename + directory "
      "fsync per file) %.2f s: host put -r %.2fx the floor, rclone %.2fx the floor\n",
      fp, hp / fp, rp / fp);
  std::printf(
      "medians: get -r host %.2f s, rclone serve restic %.2f s: host at %.2fx rclone's speed\n", hg,
      rg, rg / hg);
  const auto per_object = [&](const std::vector<double>& cpu) {
    return median(cpu) * 1e6 / static_cast<double>(files.size());
  };
  std::printf(
      "medians: get -r CPU per object: host %.0f us, its client %.0f us; rclone %.0f us, its "
      "client %.0f us\n",
      per_object(host_get_server), per_object(host_get_client), per_object(rclone_get_server),
      per_object(rclone_get_client));

  // One host, never restarted: a backup and a restore of 5,050 objects, every request signed
  // with its own nonce. Any refusal fails the client, whose message is printed.
  rclone.stop();
  const fs::path src2 = work.path() / "src-5050";
  const auto files2 = write_tree(src2, kNoRestartCount);
  host.start(replica, work.path());
  const std::string put_command = fmt::format(
      "XDG_CONFIG_HOME={} {} put -r --no-progress {} once >/dev/null 2>{}", quoted(host.config),
      ORRELWICK_CLIENT_BINARY, quoted(src2), quoted(work.path() / "once-put.txt"));
  const std::string get_command =
      fmt::format("XDG_CONFIG_HOME={} {} get -r --no-progress once {} >/dev/null 2>{}",
                  quoted(host.config), ORRELWICK_CLIENT_BINARY, quoted(work.path() / "once-out"),
                  quoted(work.path() / "once-get.txt"));
  const bool put_ok = std::system(put_command.c_str()) == 0;
  const bool get_ok = put_ok && std::system(get_command.c_str()) == 0;
  std::size_t replays = 0;
  for (const auto& line : host.process->audit_lines())
    if (line.find("auth_replay") != std::string::npos) ++replays;
  std::printf(
      "one host, no restart, %zu objects backed up and restored: %s (%zu auth_replay refusals)\n",
      kNoRestartCount, put_ok && get_ok ? "all served" : "REFUSED", replays);
  if (!(put_ok && get_ok)) {
    std::printf("  put: %s  get: %s", e2e::read_text_file(work.path() / "once-put.txt").c_str(),
                put_ok ? e2e::read_text_file(work.path() / "once-get.txt").c_str() : "(not run)\n");
  } else {
    check_restore(files2, work.path() / "once-out");
  }
  host.process.reset();
  rclone.stop();
  undo_on_failure().clear();
  return 0;
}
