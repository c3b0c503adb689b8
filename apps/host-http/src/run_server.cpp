#include "apps/host-http/src/run_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/src/control_socket.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/pairing_endpoints.h"
#include "apps/host-http/src/serve.h"
#include "apps/host-http/src/startup.h"
#include "apps/host-http/src/wire.h"
#include "svc-file/src/backup/destination.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/fs.h"

namespace orrelwick::host {

namespace {

constexpr int kListenBacklog = 128;

// The address to listen on, with its port.
struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<ListenAddress> listen_address(const std::optional<std::string>& bind,
                                            std::uint16_t port) {
  ListenAddress out;
  const std::string text = bind.value_or("127.0.0.1");
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// "127.0.0.1:7345", "[::1]:7345".
std::string socket_address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(v4->sin_port));
}

struct Listener {
  toolkit::UniqueFd fd;
  std::string local_address;
  std::uint16_t port = 0;  // the one really listened on (port 0 asks the kernel for one)
};

Result<Listener, toolkit::OsError> bind_listener(const std::optional<std::string>& bind,
                                                 std::uint16_t port) {
  auto address = listen_address(bind, port);
  if (!address) {
    return unexpected(toolkit::OsError::with_message(
        fmt::format("`{}` is not an IP address", bind.value_or(""))));
  }
  toolkit::UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(toolkit::OsError::last());
  int on = 1;
  // A restarted host can take its port back while old connections linger in TIME_WAIT.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->storage.ss_family == AF_INET6) {
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) !=
          0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return unexpected(toolkit::OsError::last());
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return unexpected(toolkit::OsError::last());
  }
  const std::uint16_t bound_port =
      local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return Listener{std::move(fd), socket_address_text(local), bound_port};
}

// The --print-pairing that builds a credential for this very host: its --bind, --instance
// and the port it listens on (a plain `--print-pairing` would name 127.0.0.1:7345).
std::string print_pairing_command(const ServerSettings& settings, std::uint16_t port) {
  std::string command = "orrelwick-host --print-pairing";
  if (settings.bind) command += " --bind " + *settings.bind;
  if (settings.instance) command += " --instance " + *settings.instance;
  if (port != kDefaultPort) command += fmt::format(" {}", port);
  return command;
}

void print_announcement(std::string_view text) {
  std::string line = fmt::format("[orrelwick-host] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

bool is_routable(const std::optional<std::string>& bind) {
  if (!bind) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, bind->c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bind->c_str(), &v6) == 1) {
    return !IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return true;
}

int run_server(ServerSettings settings) {
  // A client that goes away mid-answer must be a write error, not the end of the host.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask.
  block_stop_signals();

  // A record another account could read or plant is refused like such a host secret.
  // Spool files of a host that was killed mid-upload (where unnamed files are refused).
  std::error_code temp_error;
  const auto temp_dir = std::filesystem::temp_directory_path(temp_error);
  if (!temp_error) (void)sweep_spool_residue(temp_dir);

  auto records = load_client_records(settings.state_dir);
  if (!records) return report_start_failure(kSecretUnusable, records.error());
  HostState state(std::move(settings.secret),
                  ClientRegistry(settings.state_dir, std::move(*records)));

  if (settings.replica_dir) {
    auto destination = svc_file::open_destination(*settings.replica_dir);
    if (!destination) {
      return report_start_failure(
          kReplicaUnopenable, fmt::format("could not open the replica directory {}: {}",
                                          *settings.replica_dir, destination.error().display()));
    }
    print_announcement(fmt::format("serving {} as a backup destination (id {})",
                                   *settings.replica_dir, destination->destination_id));
    if (settings.append_only) {
      print_announcement(
          "  ⤷ append-only: clients may add objects but not replace or delete them (leases "
          "excepted)");
    }
    destination->append_only = settings.append_only;
    state.destination = std::move(*destination);
  }

  const Fingerprint fp = fingerprint(settings.identity.cert_der);
  const std::string fp8 = fingerprint8(fp);
  const bool routable = is_routable(settings.bind);
  const std::string_view bind_word = settings.bind ? "interface" : "loopback";
  const std::string_view replica = settings.replica_dir ? "armed" : "absent";
  const std::string state_dir8 = toolkit::hash8(settings.state_dir.string());
  toolkit::emit_audit("orrelwick.host_lifecycle", "host_starting",
                      {{"bind", bind_word},
                       {"port", settings.port},
                       {"routable", routable},
                       {"replica", replica},
                       {"fingerprint8", fp8},
                       {"state_dir8", state_dir8},
                       {"append_only", settings.append_only}});
  auto lifecycle_event = [&](std::string_view op) {
    toolkit::emit_audit("orrelwick.host_lifecycle", op,
                        {{"bind", bind_word},
                         {"port", settings.port},
                         {"routable", routable},
                         {"replica", replica},
                         {"fingerprint8", fp8},
                         {"state_dir8", state_dir8}});
  };

  auto tls = build_tls_config(settings.identity);
  if (!tls) {
    return report_start_failure(
        kCannotBind, fmt::format("could not bind port {}: {}", settings.port, tls.error().debug()));
  }
  auto listener = bind_listener(settings.bind, settings.port);
  if (!listener) {
    return report_start_failure(
        kCannotBind,
        fmt::format("could not bind port {}: {}", settings.port, listener.error().display()));
  }

  // What arms a pairing window here or over the control socket: the address of the port
  // really listened on (port 0 asks the kernel for one).
  ServerSettings arming;
  arming.state_dir = settings.state_dir;
  arming.identity = settings.identity;
  arming.bind = settings.bind;
  arming.port = listener->port;

  // With --pair: build the credential, mint a code, print the arming presentation, emit
  // host_pairing_armed and keep the window in `state`; a failure returns exit code 8.
  if (settings.pair) {
    if (auto failed = arm_pairing(state, arming, toolkit::unix_seconds_now())) return *failed;
  }

  // Bound before "listening on" is announced, so whoever waits for that line finds the
  // control socket there too; its requests queue until the control thread takes them.
  auto control = bind_control_socket(settings.state_dir);

  lifecycle_event("host_listening");
  const std::string& local = listener->local_address;
  print_announcement(fmt::format("listening on {} (TLS, single-writer, signed requests)", local));
  print_announcement(fmt::format("certificate fingerprint: {}", fingerprint_text(fp)));
  if (routable) {
    print_announcement(fmt::format(
        "⚠️  reachable from the network. Anything that can route to {} can attempt a "
        "connection; only a client holding the pairing code can complete one.",
        local));
  }
  print_announcement("pair a client with: " + print_pairing_command(settings, listener->port));
  print_announcement(fmt::format("  ⤷ run it as THIS user — this host's identity lives in {}",
                                 settings.state_dir.string()));
  std::fflush(stdout);

  // The control socket for the modes of this user (pairing, revoking, rotating while this
  // host runs) and the last-seen writes run on their own thread. Without the socket the
  // host serves all the same; those modes then act on the files. The thread ends (and is
  // joined) when the accept loop has stopped, before the state goes.
  if (!control) print_console_error("⚠️  " + control.error());
  std::jthread control_thread(run_control_loop, control ? std::move(*control) : toolkit::UniqueFd(),
                              std::ref(state), std::move(arming));

  accept_loop(listener->fd.get(), tls->get(), state);
  control_thread.request_stop();
  control_thread.join();
  print_announcement("stopped");
  std::fflush(stdout);
  lifecycle_event("host_stopped");
  return 0;
}

}  // namespace orrelwick::host
