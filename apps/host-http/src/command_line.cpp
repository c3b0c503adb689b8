/*
 * Turns the argument list into HostOptions or a refusal text, and reads, prints and classifies the
 * addresses that --bind takes. The parser first checks the encoding of the whole list, then walks
 * it left to right: each argument is tried as a plain flag, then against the mode table, then
 * against the value table, and what matches none of them must be a port. Helpers return a refusal
 * instead of printing, and the parser passes it up at once, so no half-filled options reach the
 * caller. Nothing is kept between calls. A caller that supports --help and --version must ask
 * info_request first, because the parser refuses both.
 */
#include "apps/host-http/src/command_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "apps/host-http/src/autostart.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {
constexpr std::string_view kAppendOnlyNeedsReplica =
    "--append-only needs --replica-dir: it is a mode of the backup destination";
}  // namespace

// The texts repeat those in kModeOptions, so a new mode needs an entry in both places. The parser
// uses this to name the mode already chosen when it refuses a second one.
std::string_view mode_option(RunMode mode) {
  switch (mode) {
    case RunMode::serve:
      return "";
    case RunMode::print_pairing:
      return "--print-pairing";
    case RunMode::pair:
      return "--pair";
    case RunMode::install_autostart:
      return "--install-autostart";
    case RunMode::uninstall_autostart:
      return "--uninstall-autostart";
    case RunMode::list_clients:
      return "--clients";
    case RunMode::revoke_client:
      return "--revoke";
    case RunMode::rotate_secret:
      return "--rotate-secret";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

// Tries a dotted quad first, then IPv6, and records which one matched as the family. A v4 address
// fills four bytes and leaves the other twelve at their initial zero, so the defaulted == can
// compare all sixteen.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  // inet_pton returns 1 only on success, so text it cannot read (0) and an error (-1) both move on
  // to the next attempt.
  if (inet_pton(AF_INET, terminated.c_str(), address.octets.data()) == 1) {
    address.family = Family::v4;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.octets.data()) == 1) {
    address.family = Family::v6;
    return address;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator, so IPv4 text fits as
  // well.
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::v4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, octets.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

namespace {
// The start of an IPv4-mapped IPv6 address; the four bytes after it hold the IPv4 address.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}
}  // namespace

bool IpAddress::is_unspecified() const {
  if (family == Family::v4) return all_zero(std::span(octets).first(4));
  if (all_zero(octets)) return true;
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), octets.begin()) &&
         all_zero(std::span(octets).subspan(12));
}

bool IpAddress::is_loopback() const {
  if (family == Family::v4) return octets[0] == 127;
  return all_zero(std::span(octets).first(15)) && octets[15] == 1;
}

bool is_routable(const std::optional<IpAddress>& bind) { return bind && !bind->is_loopback(); }

namespace {

using Refused = std::unexpected<CommandLineRefusal>;

// The unexpected wrapper converts to a Result of any value type with this error, so the path,
// address and whole-line parsers can all return it directly.
Refused refuse(std::string message) { return Refused(CommandLineRefusal{std::move(message)}); }

// An optional plus sign, then decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+80" gives 80, while "++80" fails on the second plus and a lone "+"
  // is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so a
    // digit string of any length cannot overflow 32 bits. "65536" reaches 6553, then 65536, and is
    // refused.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The length test keeps a lone quote character from matching itself as both ends. Mismatched
// quotes, or a quote at one end only, do not count.
bool wrapped_in_quotes(std::string_view value) {
  return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
         value.back() == value.front();
}

Result<std::string, CommandLineRefusal> path_value(std::string_view option, std::string value) {
  if (wrapped_in_quotes(value)) {
    return refuse(fmt::format(
        "{} {} is wrapped in quote characters, and they arrived as part of the path: the shell "
        "or launcher passed them through instead of removing them (cmd.exe and Task Scheduler "
        "do this with single quotes). Remove the quotes.",
        option, value));
  }
  return value;
}

Result<IpAddress, CommandLineRefusal> bind_value(std::string_view value) {
  const auto address = IpAddress::parse(value);
  if (!address) return refuse(fmt::format("`{}` is not an IP address", value));
  // The refusal prints the parsed address, not the typed text, so 0:0:0:0:0:0:0:0 is reported as
  // ::.
  if (address->is_unspecified()) {
    return refuse(fmt::format(
        "refusing to bind {} — name the ONE interface to listen on. Binding every interface "
        "exposes this host on every network this machine has joined.",
        address->text()));
  }
  return *address;
}

struct ModeOption {
  std::string_view option;
  RunMode mode;
};
constexpr ModeOption kModeOptions[] = {
    {"--print-pairing", RunMode::print_pairing},
    {"--pair", RunMode::pair},
    {"--install-autostart", RunMode::install_autostart},
    {"--uninstall-autostart", RunMode::uninstall_autostart},
    {"--clients", RunMode::list_clients},
    {"--revoke", RunMode::revoke_client},
    {"--rotate-secret", RunMode::rotate_secret},
};
constexpr std::string_view kRevokeNeedsClient =
    "--revoke needs a client's id8 or name (orrelwick-host --clients lists them)";

struct ValueOption {
  std::string_view option;
  std::string_view missing;  // the refusal when no value follows
};
// Each entry needs its own branch in parse_command_line; one without a branch would land in the
// final else and be stored as the console log path.
constexpr ValueOption kValueOptions[] = {
    {"--bind", "--bind needs an interface address"},
    {"--instance", "--instance needs a name"},
    {"--replica-dir", "--replica-dir needs a directory path"},
    {"--console-log", "--console-log needs a file path"},
};

}  // namespace

// Repeated options are accepted and the last value stands, though each value is still checked;
// only two different modes conflict. For example, --pair --bind ::1 +8080 gives mode pair, bind
// ::1 and port 8080.
Result<HostOptions, CommandLineRefusal> parse_command_line(std::span<const std::string> args) {
  // A separate pass, so bad encoding in a later argument is reported before any other fault, and
  // the refusals below quote only valid UTF-8. Arguments are numbered from 1 in the message.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!toolkit::is_valid_utf8(args[i])) {
      return refuse(fmt::format(
          "argument {} is not valid UTF-8 text (`{}`, the invalid bytes shown as \uFFFD); the "
          "host reads its command line as UTF-8",
          i + 1, toolkit::lossy_utf8(args[i])));
    }
  }

  HostOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];

    if (arg == "--init") {
      options.init = true;
      continue;
    }
    if (arg == "--append-only") {
      options.append_only = true;
      continue;
    }

    const auto* mode = std::find_if(std::begin(kModeOptions), std::end(kModeOptions),
                                    [&](const ModeOption& m) { return m.option == arg; });
    if (mode != std::end(kModeOptions)) {
      // serve doubles as "no mode chosen yet", so the first mode always passes and repeating the
      // same one is harmless.
      if (options.mode != RunMode::serve && options.mode != mode->mode) {
        return refuse(fmt::format("{} cannot be combined with {}; run them one at a time",
                                  mode_option(options.mode), arg));
      }
      options.mode = mode->mode;
      if (mode->mode == RunMode::revoke_client) {
        // Like a value option, the next argument is the client, whatever it looks like.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
          return refuse(std::string(kRevokeNeedsClient));
        }
        // Advancing i consumes the client, so the loop does not read it again as an option or a
        // port.
        options.revoke = args[++i];
      }
      continue;
    }

    const auto* valued = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                      [&](const ValueOption& v) { return v.option == arg; });
    if (valued != std::end(kValueOptions)) {
      // The next argument is the value, whatever it looks like.
      if (i + 1 >= args.size()) return refuse(std::string(valued->missing));
      // arg still refers to the option after i moves on, which the comparisons below depend on.
      const std::string& value = args[++i];
      if (arg == "--bind") {
        auto address = bind_value(value);
        if (!address) return std::unexpected(address.error());
        options.bind = *address;
      } else if (arg == "--instance") {
        auto name = check_instance_name(value);
        // The error here is plain text, so it is wrapped as a refusal; the other helpers already
        // return one.
        if (!name) return refuse(name.error());
        options.instance = std::move(*name);
      } else if (arg == "--replica-dir") {
        auto path = path_value(arg, value);
        if (!path) return std::unexpected(path.error());
        options.replica_dir = std::move(*path);
      } else {
        auto path = path_value(arg, value);
        if (!path) return std::unexpected(path.error());
        options.console_log = std::move(*path);
      }
      continue;
    }

    // Any unknown word ends up here, including a misspelt option or the --bind=ADDRESS form, and
    // is refused as not being a port number.
    const auto port = parse_port(arg);
    if (!port) return refuse(fmt::format("`{}` is not a port number", arg));
    options.port = *port;
  }
  // Checked after the loop so that --append-only may come before or after --replica-dir.
  if (options.append_only && !options.replica_dir)
    return refuse(std::string(kAppendOnlyNeedsReplica));
  return options;
}

// The two flags are listed by hand because the parser compares them directly instead of through a
// table. The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> recognised_options() {
  std::vector<std::string_view> options = {"--init", "--append-only"};
  for (const ModeOption& m : kModeOptions) options.push_back(m.option);
  for (const ValueOption& v : kValueOptions) options.push_back(v.option);
  return options;
}

// Two arguments, even --help --version, give nothing here and go on to the parser.
std::optional<InfoRequest> info_request(std::span<const std::string> args) {
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--help") return InfoRequest::help;
  if (args[0] == "--version") return InfoRequest::version;
  return std::nullopt;
}

// Written by hand: a change to the option tables, the default port or the exit codes must be
// repeated here.
std::string_view help_text() {
  return "Usage: orrelwick-host [MODE] [--init] [--bind ADDRESS] [--replica-dir PATH]\n"
         "                      [--instance NAME] [--console-log PATH] [PORT]\n"
         "       orrelwick-host --help | --version\n"
         "\n"
         "The headless host of the Orrelwick note-taking product: serves paired clients over\n"
         "TLS on one port, 127.0.0.1:7345 unless told otherwise, until it is stopped.\n"
         "\n"
         "Modes (at most one; without one the host serves):\n"
         "  --print-pairing        print the long pairing credential and exit\n"
         "  --pair                 serve, with a pairing window open for a client that types\n"
         "                         the short code\n"
         "  --install-autostart    install the login-only autostart job for this user and exit\n"
         "  --uninstall-autostart  remove that job's unit file and exit\n"
         "  --clients              list the paired clients (id8, when paired, last seen, name)\n"
         "                         and exit\n"
         "  --revoke CLIENT        refuse the client of that id8 or name from now on, and exit\n"
         "  --rotate-secret        mint a new host secret: clients holding the long credential\n"
         "                         must pair again; clients paired by code keep working\n"
         "\n"
         "Options:\n"
         "  --init                 allow --pair / --print-pairing to create a new host\n"
         "                         identity here\n"
         "  --bind ADDRESS         listen on this one interface address (IPv4 or IPv6, no\n"
         "                         brackets, no port); default 127.0.0.1\n"
         "  --replica-dir PATH     also act as a backup destination in this directory\n"
         "  --append-only          with --replica-dir: clients may add objects but never\n"
         "                         replace or delete one (leases excepted)\n"
         "  --instance NAME        the autostart job's own name (1 to 24 letters, digits and\n"
         "                         inner hyphens)\n"
         "  --console-log PATH     accepted everywhere; on Linux it captures nothing (the login\n"
         "                         manager already does), and the host says so\n"
         "  PORT                   a bare number, 0 to 65535, with an optional +; default 7345\n"
         "  --help                 print this help and exit (only as the sole argument)\n"
         "  --version              print the version and exit (only as the sole argument)\n"
         "\n"
         "Exit codes:\n"
         "  0  done: the credential was printed, or the autostart change succeeded\n"
         "  1  --print-pairing could not build the pairing credential, or --clients,\n"
         "     --revoke or --rotate-secret could not be done\n"
         "  2  the command line was refused\n"
         "  3  no home directory (neither HOME nor USERPROFILE is set)\n"
         "  4  the shared secret could not be created, read or accepted\n"
         "  5  the TLS identity could not be created or read, or is incomplete\n"
         "  6  the replica directory could not be opened as a backup destination\n"
         "  7  the listening socket or its TLS configuration could not be set up\n"
         "  8  pairing was asked for without a host identity, or the credential could not be "
         "built\n"
         "  9  installing or removing the autostart job was refused\n"
         "\n"
         "State (secret, TLS identity, audit trail): $HOME/.orrelwick-host\n"
         "See orrelwick-host(1) for more.\n";
}

}  // namespace orrelwick::host
