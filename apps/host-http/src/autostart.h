// Autostart: the per-user, login-only job that starts this host, and the two checks the
// command line runs for it (the instance name, and --console-log, which this platform does
// not honour). The install and remove operations run on the main thread before any socket
// exists; they return an AutostartRefusal that start-up prints and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "apps/host-http/src/autostart_render.h"
#include "apps/host-http/src/command_line.h"
#include "apps/host-http/src/startup.h"
#include "svc-file/src/backup/destination.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

inline constexpr std::size_t kMaxInstanceNameBytes = 24;

// The name itself, or the message that refuses it.
Result<std::string, std::string> check_instance_name(std::string_view text);

// Why --console-log does nothing here; always a reason, and nothing is created or opened.
std::string console_log_reason(std::string_view path);

// What an autostart operation returns when it refuses: the message (without the console
// tag) and the reason word and exit code for host_start_failed.
struct AutostartRefusal {
  std::string message;
  std::string_view reason;
  std::uint8_t code;
};

// The login manager of the platform this host is built for.
inline constexpr AutostartTarget kPlatformAutostartTarget = AutostartTarget::systemd;

// What the install and remove operations ask of the operating system, replaceable so that
// a test can make one rename fail or capture the report. real() is the running process.
struct AutostartSystem {
  // The path of the running executable, as the operating system reports it.
  std::function<Result<std::filesystem::path, toolkit::OsError>()> executable_path;
  // rename(2), used for the three moves of the installed binary.
  std::function<Result<void, toolkit::OsError>(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>
      rename;
  // Opens the replica directory as a backup destination (released again at once).
  std::function<Result<svc_file::BackupDestination, svc_file::ServiceError>(
      const std::filesystem::path& replica_dir)>
      open_replica;
  // Writes report text to standard output.
  std::function<void(std::string_view text)> print;

  static AutostartSystem real();
};

// Installs the running executable and the login unit that starts it, then prints the
// commands that arm and disarm the job; it never arms anything itself. A refusal leaves
// what earlier steps did, except the binary moves, which restore the previous binary.
Result<void, AutostartRefusal> install_autostart_unit(const HostOptions& options,
                                                      const std::filesystem::path& state_dir,
                                                      IdentityPresence presence);
Result<void, AutostartRefusal> install_autostart_unit(const HostOptions& options,
                                                      const std::filesystem::path& state_dir,
                                                      IdentityPresence presence,
                                                      const AutostartSystem& system);

// Prints how to disarm the job, then removes its unit file (never the installed binary).
Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions& options,
                                                     const std::filesystem::path& state_dir);
Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions& options,
                                                     const std::filesystem::path& state_dir,
                                                     const AutostartSystem& system);

}  // namespace orrelwick::host
