// The process entry of orrelwick-host: parses the command line, finds the state directory,
// rotates the console log, installs the audit trail, loads or mints the secret and the TLS
// identity, then prints a pairing credential, changes the autostart unit, or serves.
// Runs once on the main thread. Every failure prints one "[orrelwick-host] {message}" line on
// standard error, records host_start_failed (reason word and exit code) and returns its code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/host-http/src/command_line.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

// Why a start failed: the reason word of host_start_failed and the process exit code.
struct StartFailure {
  std::string_view reason;
  std::uint8_t code;
};
inline constexpr StartFailure kBadArguments{"bad_arguments", 2};
inline constexpr StartFailure kNoHomeDirectory{"no_home_directory", 3};
inline constexpr StartFailure kSecretUnusable{"secret_unusable", 4};
inline constexpr StartFailure kIdentityUnusable{"identity_unusable", 5};
inline constexpr StartFailure kReplicaUnopenable{"replica_unopenable", 6};
inline constexpr StartFailure kCannotBind{"cannot_bind", 7};
inline constexpr StartFailure kPairingRefused{"pairing_refused", 8};
inline constexpr StartFailure kAutostartRefused{"autostart_refused", 9};
// The state directory or something in it is not this user's alone; the identity's code.
inline constexpr StartFailure kStateDirUnsafe{"state_dir_unsafe", 5};

// Prints "[orrelwick-host] {message}\n" on standard error in one write.
void print_console_error(std::string_view message);

// Prints the message, emits host_start_failed with the failure's reason and code, and
// returns the code, so a caller can `return report_start_failure(...)`.
int report_start_failure(StartFailure failure, std::string_view message);

// The files of one state directory.
struct StatePaths {
  std::filesystem::path state_dir;  // <home>/.orrelwick-host
  std::filesystem::path secret;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path log_dir;

  static StatePaths under(const std::filesystem::path& home);
};

// The state directory, its logs directory and every file the host reads or writes there
// (secret, certificate, key, audit files, console log) must be this user's alone
// (toolkit::check_private_path); the first that is not is refused with its message.
Result<void, std::string> check_state_directory(const StatePaths& paths);

// Reads one environment variable; nothing when it is not set (set but empty is "").
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// HOME, else USERPROFILE; a variable that is set counts even when empty.
std::optional<std::string> home_directory(const EnvLookup& env);

// Which of the secret, certificate and key exist (their metadata can be read).
enum class IdentityPresence { complete, absent, one_sided, incomplete };
IdentityPresence identity_presence(const StatePaths& paths);

// The identity state handed to the print-pairing operation: absent or one-sided counts as
// minted by --init when it was given, else as missing.
svc_file::IdentityState identity_state(IdentityPresence presence, bool init);

// The whole start; returns the exit code (a serving host does not return).
int host_main(std::span<const std::string> args, const EnvLookup& env);

}  // namespace orrelwick::host
