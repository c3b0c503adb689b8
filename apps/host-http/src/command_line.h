// The host's command line: the run mode and the settings of one start. Parsing is a pure
// function of the argument list (no environment, no files), so every rule and refusal text
// can be checked from a table. Refusals carry the exact message start-up prints; they always
// end the process with bad_arguments (exit 2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/result.h"

namespace orrelwick::host {

enum class RunMode {
  serve,
  print_pairing,
  pair,
  install_autostart,
  uninstall_autostart,
  list_clients,   // --clients
  revoke_client,  // --revoke ID8_OR_NAME
  rotate_secret,  // --rotate-secret
};

// The option that selects a mode ("--pair"); empty for serve, which has none.
std::string_view mode_option(RunMode mode);

// An IPv4 or IPv6 address as given to --bind (no brackets, no port, no zone).
struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> octets{};  // v4 uses the first four, network order

  // A dotted quad, else IPv6 text; nothing when the text is neither.
  static std::optional<IpAddress> parse(std::string_view text);
  // The standard text: dotted decimal, or compressed IPv6 without brackets.
  std::string text() const;
  // 0.0.0.0 and ::, and ::ffff:0.0.0.0, which binds every IPv4 interface just the same.
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1 (an IPv4-mapped loopback does not count).
  bool is_loopback() const;

  bool operator==(const IpAddress&) const = default;
};

// Whether the listening address is reachable from outside this machine: never without
// --bind; with it, unless the address is a loopback address.
bool is_routable(const std::optional<IpAddress>& bind);

inline constexpr std::uint16_t kDefaultPort = 7345;

struct HostOptions {
  RunMode mode = RunMode::serve;
  bool init = false;
  std::optional<IpAddress> bind;  // absent means 127.0.0.1
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> replica_dir;
  std::optional<std::string> instance;  // a valid instance name
  std::optional<std::string> console_log;
  std::string revoke;  // the client --revoke names (its id8 or name)
  bool append_only = false;  // --append-only: the destination adds, never replaces or deletes

  bool operator==(const HostOptions&) const = default;
};

struct CommandLineRefusal {
  std::string message;
};

// Reads the arguments (without the program name) left to right; the first refusal wins.
Result<HostOptions, CommandLineRefusal> parse_command_line(std::span<const std::string> args);

// --help and --version count only as the whole command line, so that every other argument
// list is parsed, and refused, exactly as before ("`--help` is not a port number").
enum class InfoRequest { help, version };
std::optional<InfoRequest> info_request(std::span<const std::string> args);

// Every option the parser knows (modes, --init, value options), for checking the help.
std::vector<std::string_view> recognised_options();

// What --help prints: the synopsis, the modes and options, the exit codes.
std::string_view help_text();

}  // namespace orrelwick::host
