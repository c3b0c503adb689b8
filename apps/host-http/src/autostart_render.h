// The texts of an autostart job: its names and paths under a home directory, the unit file
// for each login manager (systemd user unit, launchd agent property list, Task Scheduler
// registration script), and the commands that arm and disarm it. Pure functions of their
// inputs: nothing here touches the file system or runs a command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/host-http/src/command_line.h"

namespace orrelwick::host {

// The login manager a unit is written for.
enum class AutostartTarget { launchd, systemd, scheduled_task };

// The job as installed: what the unit starts, and with which arguments.
struct AutostartUnit {
  std::filesystem::path installed_binary;
  std::filesystem::path state_dir;
  std::optional<std::string> replica_dir;
  std::optional<std::string> instance;
  std::uint16_t port = kDefaultPort;
  std::optional<IpAddress> bind;
  bool append_only = false;
};

// The unit name, label or task name, with the instance when there is one.
std::string job_name(AutostartTarget target, const std::optional<std::string>& instance);

// Where each target keeps its unit file, its installed binary and its console log.
std::filesystem::path unit_file_path(AutostartTarget target, const std::filesystem::path& home,
                                     const std::optional<std::string>& instance);
std::filesystem::path install_directory(AutostartTarget target, const std::filesystem::path& home);
std::filesystem::path installed_binary_path(AutostartTarget target,
                                            const std::filesystem::path& home);
std::filesystem::path console_log_path(const std::filesystem::path& state_dir,
                                       const std::optional<std::string>& instance);

// What the reports call the unit file ("systemd user unit").
std::string_view unit_kind(AutostartTarget target);

// The arguments the job passes to the installed binary: --bind, --replica-dir,
// --append-only, the port.
std::vector<std::string> job_arguments(const AutostartUnit& unit);

// The quoting rules, one text each.
// A word of a systemd command line: unchanged, or in double quotes with `"` and `\`
// escaped (a line feed or carriage return as `\n` / `\r`, which would otherwise end the line).
std::string systemd_word(std::string_view text);
// `%` doubled, so that systemd reads no specifier in a unit value.
std::string systemd_escape_specifiers(std::string_view text);
// `$` doubled, so that systemd expands no variable in an ExecStart argument.
std::string systemd_escape_variables(std::string_view text);
// "file://" and the path, percent-encoded where a URI path cannot hold a byte as it is.
std::string file_uri(std::string_view path);
// A POSIX shell word: unchanged when it is plainly safe, else in apostrophes.
std::string shell_word(std::string_view text);
// XML character data with the five predefined entities.
std::string xml_text(std::string_view text);
// A PowerShell single-quoted string.
std::string powershell_literal(std::string_view text);

// The confinement settings of the systemd unit, one "Key=value" each: those a user manager
// applies without privileges and the host runs under. Nothing hides or freezes the file
// system, since notebooks and replica directories may be anywhere in the user's files.
std::span<const std::string_view> systemd_confinement();

// The whole unit file text (without the byte-order mark of the task script; see
// encode_unit_file).
std::string render_unit_file(AutostartTarget target, const AutostartUnit& unit);
// The bytes to write: the text, with the UTF-8 byte-order mark for the task script.
std::string encode_unit_file(AutostartTarget target, std::string_view text);

std::string activate_command(AutostartTarget target, const std::filesystem::path& unit_file,
                             const std::optional<std::string>& instance);
std::string undo_command(AutostartTarget target, const std::filesystem::path& unit_file,
                         const std::optional<std::string>& instance);
// Lines that tell the user where to look when the job does not start; no final line feed.
std::string diagnostics_hint(AutostartTarget target, const AutostartUnit& unit);

}  // namespace orrelwick::host
