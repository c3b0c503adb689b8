// What the benchmark drivers share: a failure that undoes what a run set up (servers to stop,
// its work directory) before the process ends, timing, medians and CPU times, a work directory
// under the system's temporary directory, a file system sync before a timed stage, a minted
// identity written as the PEM files a baseline server reads, and a baseline server's process
// started, waited for and stopped. Header only; one driver per process, on its main thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/host-http/src/identity.h"
#include "client/src/pinned_tls.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/openssl.h"

extern char** environ;

namespace orrelwick::bench {

// What a failed run must still undo, newest last.
inline std::vector<std::function<void()>>& undo_on_failure() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  auto& steps = undo_on_failure();
  while (!steps.empty()) {
    auto step = std::move(steps.back());
    steps.pop_back();
    step();
  }
  std::exit(1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A process's CPU time (user plus system) in seconds, from /proc/<pid>/stat; 0 when unreadable.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command's closing parenthesis: field 3 (state) onwards; utime and stime are 14, 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time (user plus system) in seconds of this process (RUSAGE_SELF) or of its
// children that have ended and been waited for (RUSAGE_CHILDREN).
inline double rusage_cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fresh directory under the system's temporary directory, removed with its contents.
class WorkDir {
 public:
  explicit WorkDir(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
  }
  ~WorkDir() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Flushes every dirty page of the file system that holds `dir`.
inline void sync_file_system(const std::filesystem::path& dir) {
  auto fd = toolkit::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd || ::syncfs(fd->get()) != 0) fail("syncfs " + dir.string());
}

// The DER certificate and PKCS#8 key as the PEM files a baseline server reads.
inline void write_pem_identity(const host::HostIdentity& identity,
                               const std::filesystem::path& cert_path,
                               const std::filesystem::path& key_path) {
  const unsigned char* cursor = identity.cert_der.data();
  const toolkit::X509Handle cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(identity.cert_der.size())));
  cursor = identity.key_der.data();
  const toolkit::PkeyHandle key(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(identity.key_der.size())));
  if (cert == nullptr || key == nullptr) fail("unreadable minted identity");
  FILE* out = std::fopen(cert_path.c_str(), "w");
  if (out == nullptr || PEM_write_X509(out, cert.get()) != 1) fail("write " + cert_path.string());
  std::fclose(out);
  out = std::fopen(key_path.c_str(), "w");
  if (out == nullptr ||
      PEM_write_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("write " + key_path.string());
  }
  std::fclose(out);
}

// A loopback port in 20000-60000 that nothing holds right now, picked at random.
inline std::uint16_t loopback_port() {
  auto seed = static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 1664525 + 1013904223;
    const auto port = static_cast<std::uint16_t>(20000 + seed % 40000);
    toolkit::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  fail("no free port in 20000-60000");
}

// A server the host is measured against, run from its own directory: a freshly minted
// identity as dir/cert.pem and dir/key.pem, a loopback port, and its process, started with
// no input and its output in dir/output.txt, waited for until it takes a pinned TLS
// connection, and stopped by its id (SIGTERM, then waited for) when it goes.
class BaselineServer {
 public:
  explicit BaselineServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    auto identity = host::mint_identity();
    if (!identity) fail("mint identity: " + identity.error().display());
    pin_ = host::fingerprint(identity->cert_der);
    write_pem_identity(*identity, cert(), key());
    port_ = loopback_port();
  }
  ~BaselineServer() { stop(); }
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // Runs argv (argv[0] looked up on PATH) and waits until it listens. A server that ends, or
  // does not listen within `wait`, fails the run with its output and those of `logs`.
  void start(std::vector<std::string> argv, const std::vector<std::filesystem::path>& logs = {},
             std::chrono::seconds wait = std::chrono::seconds(15)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = output().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      fail("could not start " + argv[0] + ": " + std::strerror(rc));
    }
    const auto said = [&] {
      std::string text = read(output());
      for (const auto& log : logs) text += read(log);
      return text;
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!client::PinnedConnection::open("127.0.0.1", port_, pin_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail(argv[0] + " ended at start-up: " + said());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        fail(argv[0] + " did not start listening: " + said());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  // Its first child (a master process's worker), or -1.
  pid_t first_child() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                     "/children");
    pid_t child = -1;
    return in >> child ? child : -1;
  }
  std::uint16_t port() const { return port_; }
  const client::Fingerprint& pin() const { return pin_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }
  std::filesystem::path output() const { return dir_ / "output.txt"; }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  client::Fingerprint pin_{};
};

}  // namespace orrelwick::bench
