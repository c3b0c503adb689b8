// The real orrelwick-host binary started for an end-to-end test: a fresh temporary HOME,
// the given arguments (port 0 by default), standard output and standard error captured in
// files under that HOME. start() waits until the host prints its "listening on" and
// fingerprint lines, then reads the port, the pin and the secret it minted. The process is
// ended by its id (SIGKILL) and the HOME removed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/src/host_client.h"
#include "toolkit/src/result.h"

namespace orrelwick::host::e2e {

class HostProcess {
 public:
  // Starts the host with `args` (after the program name) in a new temporary HOME.
  static Result<std::unique_ptr<HostProcess>, std::string> start(std::vector<std::string> args = {
                                                                     "0"});
  ~HostProcess();

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const client::Fingerprint& pin() const { return pin_; }
  const std::vector<std::uint8_t>& secret() const { return secret_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path state_dir() const { return home_ / ".orrelwick-host"; }

  client::HostEndpoint endpoint() const { return {"127.0.0.1", port_, pin_}; }
  client::HostClient client(client::ConnectOptions options = {}) const {
    return client::HostClient(endpoint(), secret_, std::move(options));
  }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Every line of every audit file, in file order.
  std::vector<std::string> audit_lines() const;
  // Waits until an audit line contains every one of `parts`; returns it, or "" on timeout.
  std::string wait_for_audit(const std::vector<std::string_view>& parts,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Whether the process is still running.
  bool running();

 private:
  HostProcess() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::uint16_t port_ = 0;
  client::Fingerprint pin_{};
  std::vector<std::uint8_t> secret_;
  std::filesystem::path home_;
};

// The text of a file, or "" when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// A plain TCP connection to 127.0.0.1:port (the caller closes it), or -1.
int connect_loopback(std::uint16_t port);

}  // namespace orrelwick::host::e2e
