// The serving half of start-up: HostState, the replica directory, the pairing window,
// the TLS configuration, the listening socket, the announcements, then the accept loop.
// Returns the exit code of a failed start-up (6, 7 or 8), or 0 once SIGINT or SIGTERM has
// stopped the loop ("stopped" printed, host_stopped emitted).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/host-http/src/identity.h"

namespace orrelwick::host {

struct ServerSettings {
  std::filesystem::path state_dir;
  HostIdentity identity;
  HostSecret secret;
  std::optional<std::string> bind;  // a validated IP address text; absent means 127.0.0.1
  std::uint16_t port = 7345;
  std::optional<std::string> replica_dir;
  bool append_only = false;
  bool pair = false;
  std::optional<std::string> instance;  // --instance, named again in the printed commands
};

int run_server(ServerSettings settings);

// Whether the listening address is reachable from outside this machine: an address given
// with --bind is, unless it is IPv4 127.x.x.x or IPv6 ::1 (::ffff:127.0.0.1 counts as
// routable); without --bind the host listens on loopback only.
bool is_routable(const std::optional<std::string>& bind);

}  // namespace orrelwick::host
