// Autostart: the per-user, login-only job that starts this host, and the two checks the
// command line runs for it (the instance name, and --console-log, which this platform does
// not honour). The install and remove operations run on the main thread before any socket
// exists; they return an AutostartRefusal that start-up prints and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/host-http/src/command_line.h"
#include "apps/host-http/src/startup.h"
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

Result<void, AutostartRefusal> install_autostart_unit(const HostOptions& options,
                                                      const std::filesystem::path& state_dir,
                                                      IdentityPresence presence);
Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions& options,
                                                     const std::filesystem::path& state_dir);

}  // namespace orrelwick::host
