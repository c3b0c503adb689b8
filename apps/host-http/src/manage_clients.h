// The modes that manage the paired clients and then exit: --clients, --revoke ID8_OR_NAME and
// --rotate-secret, and --pair against a host that is already serving. Each asks the host
// serving the state directory over its control socket, so that it acts at once; with no
// host serving, the first three act on the files themselves and --pair starts a host as it
// always did. No secret is ever printed. Results go to standard output, failures to
// standard error; the exit code is 0, or 1 when the request could not be done.
#pragma once

#include <optional>

#include "apps/host-http/src/command_line.h"
#include "apps/host-http/src/startup.h"

namespace orrelwick::host {

int run_client_management(const HostOptions& options, const StatePaths& paths);

// Arms a pairing window on the running host, prints the code as a starting --pair does, and
// waits: 0 once a client paired, 1 when the window ended without one. Nothing when no host
// serves the state directory.
std::optional<int> pair_through_running_host(const StatePaths& paths);

}  // namespace orrelwick::host
