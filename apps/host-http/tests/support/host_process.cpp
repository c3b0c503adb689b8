/*
 * Runs the host binary as a child process in its own throwaway HOME and learns how to reach it
 * from what it prints. start() spawns the child, polls the captured standard output until port and
 * fingerprint are both there, and then reads the secret from the state directory. Standard output,
 * standard error and the audit logs are plain files under that HOME, so each accessor reads them
 * afresh. running() and the destructor share pid_ and reaped_, which keep the child from being
 * waited for or signalled twice.
 */
#include "apps/host-http/tests/support/host_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "apps/host-http/src/identity.h"

extern char** environ;

namespace orrelwick::host::e2e {

namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that could not be opened yields no characters, so the result is empty.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<std::unique_ptr<HostProcess>, std::string> HostProcess::start(
    std::vector<std::string> args) {
  // Owned from the start, so each early return below runs the destructor, which kills a spawned
  // child and removes the HOME.
  std::unique_ptr<HostProcess> host(new HostProcess());
  std::string pattern = (fs::temp_directory_path() / "orrelwick-e2e-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(std::string("mkdtemp failed"));
  host->home_ = pattern;

  const std::string out = (host->home_ / "stdout.txt").string();
  const std::string err = (host->home_ / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The inherited values are dropped before new ones are added; with two HOME entries the child
    // could pick up the first and touch the user's own state.
    if (entry.starts_with("HOME=") || entry.starts_with("USERPROFILE=") ||
        entry.starts_with("NO_COLOR=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + host->home_.string());
  env_text.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, because a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string binary = ORRELWICK_HOST_BINARY;
  std::vector<char*> argv{binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = ::posix_spawn(&host->pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) return unexpected("posix_spawn failed: " + std::string(std::strerror(rc)));

  static const std::regex kListening(R"(\[orrelwick-host\] listening on 127\.0\.0\.1:([0-9]+) )");
  static const std::regex kFingerprint(
      R"(\[orrelwick-host\] certificate fingerprint: ([0-9a-f-]{79})\n)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::smatch listening;
  std::smatch fp;
  // Declared outside the loop because the matches hold iterators into it and are read after the
  // loop ends.
  std::string text;
  for (;;) {
    text = host->stdout_text();
    if (std::regex_search(text, listening, kListening) &&
        std::regex_search(text, fp, kFingerprint)) {
      break;
    }
    // A host that exits early is reported at once with its standard error, without waiting out the
    // 30 seconds.
    if (!host->running()) {
      return unexpected("the host ended before listening: " + host->stderr_text());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return unexpected("the host did not announce itself: " + text + host->stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host->port_ = static_cast<std::uint16_t>(std::stoi(listening[1].str()));
  auto pin = client::parse_fingerprint(fp[1].str());
  if (!pin) return unexpected("unreadable fingerprint " + fp[1].str());
  host->pin_ = *pin;
  auto secret = parse_secret(read_text_file(host->state_dir() / "secret"));
  if (!secret) return unexpected("unreadable secret: " + secret.error());
  host->secret_.assign(secret->bytes.begin(), secret->bytes.end());
  return host;
}

HostProcess::~HostProcess() {
  // The guards matter: kill() with -1 would signal every process it may, and a reaped id may
  // already belong to another process. Waiting after the kill leaves no zombie and means the child
  // has ended before its HOME is removed.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

bool HostProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // With WNOHANG this returns 0 while the child runs and its id once it has ended. That second
  // answer also reaps the child, so it is remembered in reaped_.
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

std::string HostProcess::stdout_text() const { return read_text_file(home_ / "stdout.txt"); }
std::string HostProcess::stderr_text() const { return read_text_file(home_ / "stderr.txt"); }

std::vector<std::string> HostProcess::audit_lines() const {
  std::vector<fs::path> files;
  // A log directory that does not exist yet gives no files, and so no lines, instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir() / "logs", ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("audit-") && name.ends_with(".log")) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by path makes the order of the lines repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::istringstream in(read_text_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::string HostProcess::wait_for_audit(const std::vector<std::string_view>& parts,
                                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The logs are searched before the clock is checked, so even a zero timeout gets one look. Each
  // round starts again from the first line, so a matching line written before the call is found
  // too.
  do {
    for (const auto& line : audit_lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

}  // namespace orrelwick::host::e2e
