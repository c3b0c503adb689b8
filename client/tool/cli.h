// The command line of orrelwick-client: the command table with each command's arguments,
// options and help text, the parser that turns argv into a ParsedCommand, and the exit codes
// every command ends with. Parsing is pure (no I/O); a refusal is a message for standard
// error, answered with exit code 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/result.h"

namespace orrelwick::client::tool {

// The process's exit codes; documented in the general help and the README.
enum class ExitCode : int {
  done = 0,
  refused = 1,      // the host answered with an error
  usage = 2,        // unknown command or option, wrong arguments, not paired yet,
                    // binary data for a terminal
  unreachable = 3,  // the host cannot be reached or verified
  local_file = 4,   // a local file could not be read or written
  temporary = 5,    // the host is busy (503) or did not answer in time: try again later
};

struct CommandEntry {
  std::string_view name;
  std::string_view arguments;  // "KEY [FILE|-]"
  std::string_view summary;    // one line for the command list
  std::string_view details;    // the rest of the command's --help
  std::size_t min_args = 0;
  std::size_t max_args = 0;
  bool json_output = false;  // accepts --pretty
  bool transfer = false;     // accepts --no-progress, -q and -r
  bool address_option = false;
  bool search_options = false;  // accepts --scope, --limit and --json
  bool table = false;           // prints a table; --json (or --pretty) prints the host's JSON
};

std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

struct ParsedCommand {
  const CommandEntry* entry = nullptr;  // null when only help was asked for
  std::vector<std::string> args;
  bool help = false;
  bool pretty = false;
  bool no_progress = false;
  bool quiet = false;                  // -q: no progress bar, no closing line
  bool recursive = false;              // put -r, get -r
  std::optional<std::string> range;    // get --range FIRST-LAST
  std::optional<std::string> output;   // get -o FILE (- for standard output)
  std::optional<std::string> address;  // import --address
  std::optional<std::string> scope;    // search --scope
  std::optional<std::uint32_t> limit;  // search --limit, 1 to kMaxSearchLimit
  bool json = false;                   // search --json, ls --json
};

inline constexpr std::uint32_t kMaxSearchLimit = 100;

// Whether a --range value is FIRST-LAST (FIRST <= LAST), FIRST- or -SUFFIX, in digits.
bool valid_range(std::string_view range);

// args excludes the program name. "--help", "-h" and "help [COMMAND]" ask for help.
Result<ParsedCommand, std::string> parse_command_line(std::span<const std::string> args);

std::string general_help();
// What --version prints, alone on the command line: "orrelwick-client X.Y.Z\n".
std::string version_line();
std::string command_help(const CommandEntry& command);

// An address as a person types it: HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; an IPv6 address
// without brackets takes the default port. The port must be 1 to 65535.
struct HostAddress {
  std::string host;
  std::uint16_t port = 7345;

  // HOST:PORT, with brackets around a host that holds a colon.
  std::string text() const;
};

Result<HostAddress, std::string> parse_host_address(std::string_view text);

// Object keys travel unencoded in the request path, so only these characters can be sent:
// A-Z a-z 0-9 - . _ ~ /. Nothing when the key can be sent, else the message.
std::optional<std::string> check_key_characters(std::string_view key);

}  // namespace orrelwick::client::tool
