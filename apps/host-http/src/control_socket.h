// The serving host's control socket, `control.sock` in its state directory: an AF_UNIX
// stream socket (0600) through which the command-line modes of the same user act on the
// running host at once: list clients, revoke one, rotate the secret, arm a pairing window.
// Every connection's peer credentials are checked (SO_PEERCRED, this account only); a
// connection carries one request line and is answered and closed; at most a few requests
// are taken each second. The socket runs on its own small thread, which also writes the
// clients' last-seen times once a minute; a pairing request's wait for its outcome runs on
// a thread of its own, one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/host-http/src/control_protocol.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/response.h"
#include "apps/host-http/src/run_server.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

inline constexpr int kControlRequestsPerSecond = 10;

std::filesystem::path control_socket_path(const std::filesystem::path& state_dir);

// Binds the socket (removing one left behind by a host that is gone). Refuses when another
// host already answers on it or the path does not fit a socket address.
Result<toolkit::UniqueFd, std::string> bind_control_socket(const std::filesystem::path& state_dir);

// Runs on the calling thread until `stop` is requested: the control requests on `listener`
// (when valid) and the once-a-minute writing of last-seen times, written once more at the
// end. `arming` says how a pairing window is armed: this host's identity, bind address and
// the port it really listens on. The socket file is removed when it ends.
void run_control_loop(std::stop_token stop, toolkit::UniqueFd listener, HostState& state,
                      ServerSettings arming);

// The answers the host gives, shared with the modes that act on the files when no host
// serves, so that both read the same.
Json clients_answer(const std::vector<ClientSummary>& clients);
Json revoked_answer(const ClientSummary& client);
Json rotated_answer();
Json error_answer(std::string_view message);

// A connection to the host serving `state_dir`, or nothing when none does (no socket, or a
// socket nobody answers on).
std::optional<toolkit::UniqueFd> connect_control_socket(const std::filesystem::path& state_dir);

// Sends the request line; then reads answer lines one at a time, each within
// `timeout_seconds`. An empty object means the host closed the connection.
Result<void, std::string> send_control_request(int fd, const ControlRequest& request);
Result<Json, std::string> read_control_answer(int fd, int timeout_seconds);

}  // namespace orrelwick::host
