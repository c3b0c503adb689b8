#include "apps/host-http/src/startup.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/host-http/src/autostart.h"
#include "apps/host-http/src/clients.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/manage_clients.h"
#include "apps/host-http/src/run_server.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/audit_sink.h"
#include "toolkit/src/fs.h"

namespace orrelwick::host {

namespace fs = std::filesystem;

void print_console_error(std::string_view message) {
  const std::string line = fmt::format("[orrelwick-host] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int report_start_failure(StartFailure failure, std::string_view message) {
  print_console_error(message);
  toolkit::emit_audit_failed("orrelwick.host_lifecycle_failed", "host_start_failed",
                             {{"reason", failure.reason}, {"code", failure.code}});
  return failure.code;
}

StatePaths StatePaths::under(const fs::path& home) {
  StatePaths paths;
  // An empty home leaves the relative path ".orrelwick-host", as the user set it.
  paths.state_dir = home / ".orrelwick-host";
  paths.secret = paths.state_dir / "secret";
  paths.cert = paths.state_dir / "host-cert.der";
  paths.key = paths.state_dir / "host-key.der";
  paths.log_dir = paths.state_dir / "logs";
  return paths;
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> home_directory(const EnvLookup& env) {
  if (auto home = env("HOME")) return home;
  return env("USERPROFILE");
}

namespace {

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

IdentityPresence identity_presence(const StatePaths& paths) {
  const bool secret = metadata_readable(paths.secret);
  const bool cert = metadata_readable(paths.cert);
  const bool key = metadata_readable(paths.key);
  if (cert != key) return IdentityPresence::incomplete;
  if (secret && cert) return IdentityPresence::complete;
  if (!secret && !cert) return IdentityPresence::absent;
  return IdentityPresence::one_sided;
}

svc_file::IdentityState identity_state(IdentityPresence presence, bool init) {
  using svc_file::IdentityState;
  switch (presence) {
    case IdentityPresence::complete:
      return IdentityState::complete;
    case IdentityPresence::absent:
    case IdentityPresence::one_sided:
      return init ? IdentityState::minted_by_init : IdentityState::missing;
    case IdentityPresence::incomplete:
      return IdentityState::incomplete;
  }
  return IdentityState::incomplete;
}

Result<void, std::string> check_state_directory(const StatePaths& paths) {
  using toolkit::PrivateKind;
  for (const auto& dir : {paths.state_dir, paths.log_dir})
    if (auto checked = toolkit::check_private_path(dir, PrivateKind::Directory); !checked)
      return checked;
  for (const auto& file : {paths.secret, paths.cert, paths.key})
    if (auto checked = toolkit::check_private_path(file, PrivateKind::File); !checked)
      return checked;
  // The paired clients' records: each holds a key to this host.
  const fs::path clients = clients_directory(paths.state_dir);
  if (auto checked = toolkit::check_private_path(clients, PrivateKind::Directory); !checked)
    return checked;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(clients, ec))
    if (auto checked = toolkit::check_private_path(entry.path(), PrivateKind::File); !checked)
      return checked;
  // What the audit sink and the console-log rotation open, rename or remove.
  ec.clear();
  for (const auto& entry : fs::directory_iterator(paths.log_dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool audit = name.starts_with("audit-") && name.ends_with(".log");
    if (!audit && name != "console.log" && name != "console.log.1") continue;
    if (auto checked = toolkit::check_private_path(entry.path(), PrivateKind::File); !checked)
      return checked;
  }
  return {};
}

namespace {

// A refused command line creates nothing: parsing comes before the audit trail exists, so
// host_start_failed reaches no sink and the exit code is the evidence. (A typo must not
// leave a state directory behind in a home it may not even belong to.)
int refuse_command_line(const CommandLineRefusal& refusal) {
  return report_start_failure(kBadArguments, refusal.message);
}

// Hand-over to the pairing credential's print operation (--print-pairing), which prints the
// credential and returns 0, or 1 when it cannot be built.
int print_pairing(const HostOptions& options, const StatePaths& paths, const HostIdentity& identity,
                  const HostSecret& secret, svc_file::IdentityState identity_state) {
  const Fingerprint fp = fingerprint(identity.cert_der);
  std::optional<std::string> bind;
  if (options.bind) bind = options.bind->text();
  return svc_file::print_pairing_code(bind, options.port, paths.state_dir, fp, fingerprint_text(fp),
                                      secret.bytes, identity_state);
}

// Hand-over to the autostart unit's install or remove operation.
Result<void, AutostartRefusal> change_autostart(const HostOptions& options, const StatePaths& paths,
                                                IdentityPresence presence) {
  if (options.mode == RunMode::install_autostart) {
    return install_autostart_unit(options, paths.state_dir, presence);
  }
  return remove_autostart_unit(options, paths.state_dir);
}

}  // namespace

namespace {

// --console-log captures nothing on this platform; say so and go on.
void warn_console_log_unused(const std::string& path) {
  print_console_error(fmt::format(
      "⚠️  --console-log {}: {}. This host's own output is NOT being captured; it will go "
      "wherever this process's stdout already went.",
      path, console_log_reason(path)));
}

// The state directory under the home, once checked private; or the exit code.
Result<StatePaths, int> locate_state(const EnvLookup& env) {
  const auto home = home_directory(env);
  if (!home) {
    return unexpected(report_start_failure(
        kNoHomeDirectory,
        "could not locate a home directory for the secret — neither HOME nor USERPROFILE names "
        "one. The audit trail lives under the directory that was not found, so this failure "
        "cannot reach it; the exit code is its evidence. Under a Windows Scheduled Task it is "
        "also captured, because the unit passes --console-log an absolute path that does not "
        "depend on finding a home."));
  }
  StatePaths paths = StatePaths::under(*home);
  if (!paths.secret.has_parent_path()) {
    return unexpected(
        report_start_failure(kNoHomeDirectory, "the secret path has no parent directory"));
  }
  // Another account must not be able to redirect or replace what the later steps write.
  if (auto private_state = check_state_directory(paths); !private_state)
    return unexpected(report_start_failure(kStateDirUnsafe, private_state.error()));
  return paths;
}

// Pairing needs an identity that already exists, unless --init asks for a new host: the exit
// code of the refusal, or nothing.
std::optional<int> refuse_pairing_without_identity(const HostOptions& options,
                                                   const StatePaths& paths,
                                                   IdentityPresence presence) {
  const bool pairing_mode = options.mode == RunMode::print_pairing || options.mode == RunMode::pair;
  if ((presence != IdentityPresence::absent && presence != IdentityPresence::one_sided) ||
      options.init || !pairing_mode) {
    return std::nullopt;
  }
  print_console_error(fmt::format(
      "no host identity found in\n    {}\n\nRefusing to mint one. A pairing code created here "
      "would be well-formed and would match NO running host, and the first connection would "
      "report a certificate that is not pinned.\n\nIf a host is already running, you are in "
      "the wrong shell or the wrong account — run this as the user that started it. Its state "
      "lives under THAT user's home directory, not this one.\n\nTo set up a NEW host here, "
      "pass --init.",
      paths.state_dir.string()));
  return kPairingRefused.code;
}

void start_audit_trail(const StatePaths& paths) {
  if (const auto log_dir = toolkit::init_audit_sink(paths.state_dir)) {
    print_console_error(fmt::format("audit trail: {} (kept {} days)", log_dir->string(),
                                    toolkit::kAuditRetentionDays));
  } else {
    print_console_error(
        fmt::format("⚠️  audit trail: stderr only — {} is not writable, so nothing this host "
                    "does will be "
                    "recorded anywhere durable",
                    paths.state_dir.string()));
  }
}

// The modes that end before the secret and the identity are loaded (autostart, managing the
// paired clients): their exit code, or nothing for the other modes.
std::optional<int> run_mode_without_identity(const HostOptions& options, const StatePaths& paths,
                                             IdentityPresence presence) {
  if (options.mode == RunMode::install_autostart || options.mode == RunMode::uninstall_autostart) {
    auto changed = change_autostart(options, paths, presence);
    if (changed) return 0;
    return report_start_failure({changed.error().reason, changed.error().code},
                                changed.error().message);
  }
  // Managing the paired clients needs neither the identity nor a listening socket.
  if (options.mode == RunMode::list_clients || options.mode == RunMode::revoke_client ||
      options.mode == RunMode::rotate_secret) {
    return run_client_management(options, paths);
  }
  return std::nullopt;
}

struct LoadedIdentity {
  HostSecret secret;
  HostIdentity identity;
};

// The shared secret and the TLS identity, each minted when missing; or the exit code.
Result<LoadedIdentity, int> load_identity(const StatePaths& paths) {
  bool minted = false;
  auto secret = load_or_mint_secret(paths.state_dir, minted);
  if (!secret) return unexpected(report_start_failure(kSecretUnusable, secret.error()));
  if (minted) {
    print_console_error(fmt::format("minted a new shared secret at {}", paths.secret.string()));
  }
  minted = false;
  auto identity = load_or_mint_identity(paths.state_dir, minted);
  if (!identity) return unexpected(report_start_failure(kIdentityUnusable, identity.error()));
  if (minted) {
    print_console_error(fmt::format("minted a new TLS identity at {}", paths.state_dir.string()));
  }
  return LoadedIdentity{std::move(*secret), std::move(*identity)};
}

ServerSettings server_settings(const HostOptions& options, const StatePaths& paths,
                               LoadedIdentity loaded) {
  ServerSettings settings;
  settings.state_dir = paths.state_dir;
  settings.identity = std::move(loaded.identity);
  settings.secret = std::move(loaded.secret);
  if (options.bind) settings.bind = options.bind->text();
  settings.port = options.port;
  settings.replica_dir = options.replica_dir;
  settings.append_only = options.append_only;
  settings.pair = options.mode == RunMode::pair;
  settings.instance = options.instance;
  return settings;
}

}  // namespace

int host_main(std::span<const std::string> args, const EnvLookup& env) {
  auto parsed = parse_command_line(args);
  if (!parsed) return refuse_command_line(parsed.error());
  const HostOptions& options = *parsed;
  if (options.console_log) warn_console_log_unused(*options.console_log);

  auto paths = locate_state(env);
  if (!paths) return paths.error();
  toolkit::rotate_console_log(paths->state_dir);

  const IdentityPresence presence = identity_presence(*paths);
  if (auto refused = refuse_pairing_without_identity(options, *paths, presence)) return *refused;
  start_audit_trail(*paths);
  if (auto ended = run_mode_without_identity(options, *paths, presence)) return *ended;

  auto loaded = load_identity(*paths);
  if (!loaded) return loaded.error();
  if (options.mode == RunMode::print_pairing) {
    return print_pairing(options, *paths, loaded->identity, loaded->secret,
                         identity_state(presence, options.init));
  }
  // A host already serving this state directory arms its own window; nothing restarts.
  if (options.mode == RunMode::pair) {
    if (auto paired = pair_through_running_host(*paths)) return *paired;
  }
  return run_server(server_settings(options, *paths, std::move(*loaded)));
}

}  // namespace orrelwick::host
