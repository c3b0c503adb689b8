/*
 * Turns the words of a command line into a ParsedCommand and builds the help texts, both from one
 * table of commands. parse_command_line looks up the first word, and the flags of the entry it
 * finds (for some options the name get) decide which options are accepted. Wrong input comes back
 * as an error text meant for the user; nothing here prints or exits. The functions at the end
 * check single values, a byte range, a host address and an object key, and of these only
 * valid_range is called by the parser.
 */
#include "client/tool/cli.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace orrelwick::client::tool {

namespace {

constexpr std::string_view kProgram = "orrelwick-client";

constexpr std::string_view kExitCodes =
    "Exit codes:\n"
    "  0  done\n"
    "  1  refused by the host (it answered with an error, printed with its status)\n"
    "  2  bad usage (unknown command or option, wrong arguments, not paired yet, binary\n"
    "     data that get would write to a terminal without -o -)\n"
    "  3  cannot reach or verify the host (connection, TLS, pinned certificate, broken answer)\n"
    "  4  a local file could not be read or written\n"
    "  5  temporary: the host answered 503 or did not answer in time; try again later\n";

// The values go by position: after the four texts come the least and greatest number of arguments,
// then the flags for --pretty, transfers, --address, the search options and the table's --json;
// flags left off at the end are false. The array size has to match the number of entries. Too few
// entries would leave one with an empty name, which find_command would return for an empty word
// and the help would list.
constexpr std::array<CommandEntry, 16> kCommands{{
    {"pair", "ADDRESS CODE", "pair with a host started with --pair and store its credential",
     "Runs the pairing exchange with the host at ADDRESS (HOST, HOST:PORT or [IPV6]:PORT; the\n"
     "port defaults to 7345) using the short code it printed (ORPS1-XXXXX-XXXXX). The host\n"
     "proves it knows the code, hands over its credential sealed, and its certificate\n"
     "fingerprint is pinned from then on. A credential stored earlier is replaced.\n",
     2, 2, false, false, false},
    {"import", "", "store a long pairing credential read from standard input",
     "Reads the credential that `orrelwick-host --print-pairing` prints (ORPR01-...) from\n"
     "standard input and stores it as `pair` does. The host is then reached at the address\n"
     "inside the credential, or at --address when given. A credential stored earlier is\n"
     "replaced.\n",
     0, 0, false, false, true},
    {"whoami", "", "show the stored pairing: host address, fingerprint, this client's name",
     "Prints the address the host is reached at, its certificate fingerprint and the name\n"
     "this client gave when it paired. The secret is never printed. Asks the host nothing.\n",
     0, 0, false, false, false},
    {"health", "", "ask the host whether it is up", "Prints the host's answer to GET /health.\n", 0,
     0, true, false, false},
    {"space", "", "free space of the host's backup destination",
     "Prints the bytes available in the host's replica directory and its reserve.\n", 0, 0, true,
     false, false},
    {"ls", "[PREFIX]", "list backup objects",
     "Prints every object whose key begins with PREFIX (all objects without one) in key\n"
     "order, one line each: its size in human units, then its key. --json prints the host's\n"
     "answer instead, with exact sizes and digests.\n",
     0, 1, true, false, false, false, true},
    {"put", "KEY [FILE|-] | -r DIR PREFIX", "store a file, or standard input, as a backup object",
     "Stores FILE (standard input when FILE is - or left out) under KEY, replacing any object\n"
     "of that key. The SHA-256 of the bytes is computed while they are read and signed with\n"
     "the request, so the host refuses anything that changed on the way. Standard input is\n"
     "first spooled to a temporary file. Keys may use only A-Z a-z 0-9 - . _ ~ and /.\n"
     "Prints the host's answer; the size and SHA-256 go to standard error.\n\n"
     "With -r, stores every regular file below DIR as PREFIX/<its path below DIR> (symbolic\n"
     "links are not followed), up to 8 at a time over connections kept open; every key is\n"
     "checked before the first is sent. A closing line on standard error says how many.\n",
     1, 2, true, true, false},
    {"get", "KEY [FILE|-] | -r PREFIX DIR", "fetch a backup object into a file, or standard output",
     "Writes the object stored under KEY to FILE (standard output when FILE is - or left\n"
     "out; -o FILE says the same). A file is written under a temporary name and renamed into\n"
     "place once every byte has arrived, so a failed fetch leaves an earlier FILE as it was.\n"
     "The size and SHA-256 of the bytes received go to standard error.\n\n"
     "When standard output is a terminal and the object begins with binary data (a NUL byte,\n"
     "or bytes that are not UTF-8 text), nothing is written and get exits 2, unless -o - (or\n"
     "FILE given as -) asks for the bytes there.\n\n"
     "With -r, writes every object under PREFIX/ to DIR/<its key below PREFIX/>, up to 8 at\n"
     "a time over connections kept open, each file renamed into place once whole. A key\n"
     "that could reach outside DIR (an absolute path, a . or .. segment) stops the restore\n"
     "before anything is written, and no symbolic link inside DIR is followed.\n\n"
     "A whole object is checked against the SHA-256 the host stored with it; one that does\n"
     "not match is not kept. With --range FIRST-LAST (or FIRST-, or -SUFFIX for the last\n"
     "SUFFIX bytes) only those bytes are fetched, unchecked.\n",
     1, 2, false, true, false},
    {"check", "[PREFIX]", "read every backup object and report those that no longer match",
     "Reads every object whose key begins with PREFIX (all without one) and compares its\n"
     "bytes with the SHA-256 the host stored with them, page by page. Each damaged object\n"
     "is printed on standard output; a summary goes to standard error. Objects stored\n"
     "without a digest are counted and not read. Exits 1 when any object is damaged.\n",
     0, 1, false, false, false},
    {"head", "KEY", "whether a backup object exists, and its size",
     "Prints {\"present\":true,\"size\":N,...} or {\"present\":false}.\n", 1, 1, true, false,
     false},
    {"rm", "KEY", "delete a backup object",
     "Deletes the object stored under KEY. Deleting a key that holds nothing succeeds.\n", 1, 1,
     true, false, false},
    {"open", "PATH", "open a notebook bundle on the host",
     "Opens the notebook bundle at PATH on the host's disk, a directory whose name ends in\n"
     ".orrelwick (the host creates it when it is new or empty), and prints its root nodes.\n"
     "The other notebook commands read the notebook opened last.\n",
     1, 1, true, false, false},
    {"children", "[NODE_ID]", "list the children of a node of the open notebook",
     "Prints the children of NODE_ID, or the notebook's root level without one.\n", 0, 1, true,
     false, false},
    {"node", "NODE_ID", "read one node of the open notebook",
     "Prints the node, or null when no node has that id.\n", 1, 1, true, false, false},
    {"instances", "PAGE_ID", "list the canvas instances of a page of the open notebook",
     "Prints the page's canvas instances in layer order.\n", 1, 1, true, false, false},
    {"search", "QUERY...", "search the open notebook",
     "Prints the best hits for QUERY (several arguments are joined by spaces): the kind of\n"
     "each hit, the name of its page or node, and the text around the match, which is bold\n"
     "on a terminal (unless NO_COLOR is set). Every word must match, as a word or, ending\n"
     "in *, as a word prefix; \"a phrase\" in double quotes matches as written. When no word\n"
     "matches, words of 3 or more letters are looked for inside words (otebo finds notebook).\n"
     "  --scope ID   only hits in the page or notebook ID\n"
     "  --limit N    at most N hits, 1 to 100 (20 without it)\n"
     "  --json       print the host's JSON answer instead of the table\n",
     1, 64, false, false, false, true},
}};

// Shows most options under the same flag that parse_command_line tests for them. For ls this gives
// `orrelwick-client ls [--pretty] [--json] [PREFIX]`.
std::string synopsis(const CommandEntry& command) {
  std::string line = std::string(kProgram) + " " + std::string(command.name);
  if (command.json_output) line += " [--pretty]";
  if (command.transfer) line += " [--no-progress] [-q]";
  if (command.name == "get") line += " [-o FILE]";
  if (command.address_option) line += " [--address HOST:PORT]";
  if (command.search_options) line += " [--scope ID] [--limit N] [--json]";
  if (command.table) line += " [--json]";
  if (!command.arguments.empty()) line += " " + std::string(command.arguments);
  return line;
}

bool parse_port(std::string_view digits, std::uint16_t& port) {
  unsigned value = 0;
  // Five digits are at most 99999, which fits in an unsigned, so the conversion cannot overflow;
  // 70000 passes here and is refused by the range test below.
  if (digits.empty() || digits.size() > 5) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// `--name VALUE` or `--name=VALUE` at args[i]; nothing when args[i] is another option.
// Moves i past a separate value.
std::optional<Result<std::string, std::string>> option_value(std::span<const std::string> args,
                                                             std::size_t& i, std::string_view name,
                                                             std::string_view value_name) {
  // There are three outcomes: nothing (another option, with i unchanged, so the caller can try the
  // next one), an error (the value is missing), or the value itself.
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 == args.size())
      return unexpected(std::string(name) + " needs " + std::string(value_name));
    return args[++i];
  }
  // The sign is part of the match, so --limits=5 is not taken for --limit. An empty value, as in
  // --limit=, is returned as an empty string and left to the caller.
  if (arg.starts_with(std::string(name) + "=")) return arg.substr(name.size() + 1);
  return std::nullopt;
}

Result<std::uint32_t, std::string> parse_limit(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 5x leaves end short of the text, 101 fails the upper bound, and a number too large for an
  // unsigned sets ec. from_chars accepts no minus sign for an unsigned type, so -1 is refused as
  // well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxSearchLimit) {
    return unexpected("--limit needs a number from 1 to " + std::to_string(kMaxSearchLimit) +
                      ", not " + std::string(text));
  }
  return static_cast<std::uint32_t>(value);
}

// A character the way a C string literal would spell it, for messages.
std::string escaped_character(unsigned char c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\'':
      return "\\'";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  // Control characters and bytes from 0x7f up are written as two hex digits: 0xc3 splits into 12
  // and 3 and gives \xc3. c has to be unsigned, since a negative value would index outside the
  // digits.
  if (c < 0x20 || c >= 0x7f) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
  }
  return std::string(1, static_cast<char>(c));
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

std::string general_help() {
  std::string text = "Usage: " + std::string(kProgram) + " COMMAND [OPTIONS] [ARGUMENTS]\n\n";
  text +=
      "A client of an orrelwick-host: pairs with it, then sends it signed requests over TLS,\n"
      "pinned to the certificate fingerprint learnt when pairing.\n\n"
      "Commands:\n";
  for (const auto& command : kCommands) {
    std::string left = std::string(command.name);
    if (!command.arguments.empty()) left += " " + std::string(command.arguments);
    // Pads short entries so that the summaries line up: `ls [PREFIX]` has 11 characters and gets
    // 13 spaces. The test is needed because resize would cut longer entries, such as that of put.
    if (left.size() < 24) left.resize(24, ' ');
    text += "  " + left + "  " + std::string(command.summary) + "\n";
  }
  text +=
      "\nOptions:\n"
      "  --help, -h       show the help of the program or of a command\n"
      "  --version        print the version and exit (only as the sole argument)\n"
      "  --pretty         indent the host's JSON answer\n"
      "  --no-progress    no progress bar (put and get draw one on standard error only when\n"
      "                   it is a terminal)\n"
      "  -q, --quiet      put and get: no progress bar and no closing line (errors are still\n"
      "                   printed)\n"
      "  -o, --output FILE\n"
      "                   get: write to FILE; -o - writes to standard output even when it\n"
      "                   is a terminal and the object is binary data\n"
      "  -r               put a directory tree, or get every object under a prefix\n"
      "  --scope ID, --limit N, --json\n"
      "                   search: hits in one page or notebook, how many, the JSON answer\n"
      "  --               end of options (for a key that begins with -)\n\n";
  text += kExitCodes;
  text +=
      "\nThe credential is stored in $XDG_CONFIG_HOME/orrelwick-client/credential\n"
      "(~/.config/orrelwick-client/credential without XDG_CONFIG_HOME), readable only by you.\n"
      "Run `" +
      std::string(kProgram) + " COMMAND --help` for the details of one command.\n";
  return text;
}

// ORRELWICK_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
std::string version_line() { return std::string(kProgram) + " " ORRELWICK_VERSION "\n"; }

std::string command_help(const CommandEntry& command) {
  std::string summary(command.summary);
  // The command list shows summaries in lower case; here the first letter is raised, as in l (108)
  // minus 32, which is L (76). The range test leaves other characters as they are.
  if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z') summary[0] -= 'a' - 'A';
  std::string text = "Usage: " + synopsis(command) + "\n\n" + summary + ".\n\n" +
                     std::string(command.details) + "\n";
  text += kExitCodes;
  return text;
}

// args starts with the command, without the program name. The first word is settled first, then
// one pass sorts the rest into options and arguments, and the rules on combinations and counts
// come last, when it no longer matters in which order the options stood. The entry in the result
// points into the static table, so it stays valid after the call.
Result<ParsedCommand, std::string> parse_command_line(std::span<const std::string> args) {
  ParsedCommand parsed;
  if (args.empty()) return unexpected(std::string("no command given"));
  const std::string& first = args[0];
  // Words after a leading --help are ignored, and no entry is set, so the help asked for is the
  // general one.
  if (first == "--help" || first == "-h") {
    parsed.help = true;
    return parsed;
  }
  if (first == "help") {
    parsed.help = true;
    if (args.size() > 2) return unexpected(std::string("help takes at most one command"));
    if (args.size() == 2) {
      parsed.entry = find_command(args[1]);
      if (parsed.entry == nullptr) return unexpected("unknown command " + args[1]);
    }
    return parsed;
  }
  if (first.starts_with("-")) return unexpected("unknown option " + first + " before the command");
  parsed.entry = find_command(first);
  if (parsed.entry == nullptr) return unexpected("unknown command " + first);
  const CommandEntry& command = *parsed.entry;

  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone - is an argument, since it names standard input or output. After -- the remaining
    // words are arguments too, so `rm -- -x` names the key -x.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      parsed.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a wrong option after --help is still reported, while the rules on
      // counts below are skipped.
      parsed.help = true;
    } else if (arg == "--pretty" && command.json_output) {
      parsed.pretty = true;
    } else if (arg == "--no-progress" && command.transfer) {
      parsed.no_progress = true;
    } else if ((arg == "-q" || arg == "--quiet") && command.transfer) {
      parsed.quiet = true;
    } else if (auto output = command.name == "get" ? option_value(args, i, "--output", "FILE")
                                                   : std::nullopt) {
      // output has two layers: the optional says whether this was the option at all, the Result
      // inside whether its value was there. option_value leaves i alone unless the option matches,
      // so trying it before the branches below does not disturb them.
      if (!*output) return unexpected(output->error());
      parsed.output = **output;
    } else if (arg == "-o" && command.name == "get") {
      if (i + 1 == args.size())
        return unexpected(std::string("-o needs FILE (or - for standard output)"));
      parsed.output = args[++i];
    } else if ((arg == "-r" || arg == "--recursive") && command.transfer) {
      parsed.recursive = true;
    } else if (arg == "--range" && command.name == "get") {
      if (i + 1 == args.size()) return unexpected(std::string("--range needs FIRST-LAST"));
      // Taken without regard to a leading dash, since -500 is a valid value: the last 500 bytes.
      parsed.range = args[++i];
      if (!valid_range(*parsed.range)) {
        return unexpected("--range takes FIRST-LAST, FIRST- or -SUFFIX in bytes, not " +
                          *parsed.range);
      }
    } else if ((arg == "--address" || arg.starts_with("--address=")) && command.address_option) {
      if (arg == "--address") {
        if (i + 1 == args.size()) return unexpected(std::string("--address needs HOST:PORT"));
        parsed.address = args[++i];
      } else {
        // Ten characters are cut off, so --address=h:80 leaves h:80. The address is kept as text
        // and not checked here.
        parsed.address = arg.substr(std::string_view("--address=").size());
      }
    } else if ((command.search_options || command.table) && arg == "--json") {
      parsed.json = true;
    } else if (auto scope =
                   command.search_options ? option_value(args, i, "--scope", "ID") : std::nullopt) {
      if (!*scope) return unexpected(scope->error());
      parsed.scope = **scope;
    } else if (auto limit =
                   command.search_options ? option_value(args, i, "--limit", "N") : std::nullopt) {
      if (!*limit) return unexpected(limit->error());
      auto value = parse_limit(**limit);
      if (!value) return unexpected(value.error());
      parsed.limit = *value;
    } else {
      // Also reached by options that exist for another command, because their branch asks for the
      // flag as well: `node --json` ends here.
      return unexpected(std::string(command.name) + " has no option " + arg);
    }
  }
  // Help must work without the usual arguments: `put --help` has none, though put needs at least
  // 1.
  if (parsed.help) return parsed;

  const std::size_t count = parsed.args.size();
  // The special cases come before the general count so that the user gets the message that fits.
  // Only get can set range and output, which is why the texts name it.
  if (parsed.range && parsed.recursive)
    return unexpected(std::string("get -r fetches whole objects; --range goes with one KEY"));
  if (parsed.output && parsed.output->empty())
    return unexpected(std::string("-o needs FILE (or - for standard output)"));
  if (parsed.output && parsed.recursive)
    return unexpected(std::string("get -r writes into DIR; -o goes with one KEY"));
  if (parsed.output && count > 1)
    return unexpected(std::string("get takes FILE once: as -o FILE or after KEY, not both"));
  // The table allows put and get 1 or 2 arguments, but a tree needs both places named, so the
  // count is exact here.
  if (parsed.recursive && count != 2) {
    return unexpected(std::string(command.name) + " -r takes two arguments, " +
                      (command.name == "put" ? "DIR PREFIX" : "PREFIX DIR") + ", not " +
                      std::to_string(count));
  }
  if (count < command.min_args || count > command.max_args) {
    std::string wanted = command.arguments.empty() ? std::string("no arguments")
                                                   : "arguments " + std::string(command.arguments);
    return unexpected(std::string(command.name) + " takes " + wanted + ", not " +
                      std::to_string(count) + " argument" + (count == 1 ? "" : "s"));
  }
  return parsed;
}

bool valid_range(std::string_view range) {
  // The first dash divides the text, so 1-2-3 leaves 2-3 as the last part, which is refused for
  // its dash.
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = range.substr(0, dash);
  const std::string_view last = range.substr(dash + 1);
  // Nineteen digits stay below 2^64 (about 1.8 times 10^19), so std::stoull below cannot throw.
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // -500 has an empty first part and asks for the last 500 bytes; a lone - fails, as both parts
  // are empty.
  if (first.empty()) return digits(last);
  if (!digits(first)) return false;
  if (last.empty()) return true;
  // Compared as numbers, not as text, so 9-10 is in order. Equal ends, as in 7-7, are accepted and
  // mean a single byte.
  return digits(last) && std::stoull(std::string(first)) <= std::stoull(std::string(last));
}

std::string HostAddress::text() const {
  // An IPv6 host has colons of its own, so the brackets mark where the port starts: ::1 and 7345
  // give [::1]:7345, which parse_host_address reads back.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Accepts HOST, HOST:PORT, a bare IPv6 address, and [IPV6] with or without a port. When the text
// names no port, the one a new HostAddress starts with stands.
Result<HostAddress, std::string> parse_host_address(std::string_view text) {
  const std::string quoted = "the address " + std::string(text);
  HostAddress address;
  if (text.empty()) return unexpected(std::string("the address is empty"));
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return unexpected(quoted + " lacks its closing ]");
    address.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    // An empty rest means no port, and it is tested first because front() needs at least one
    // character. [::1]80 and [::1]: are refused.
    if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), address.port)))
      return unexpected(quoted + " has no valid port after the ]");
  } else {
    const auto first_colon = text.find(':');
    // A single colon separates host and port. With two or more the text is taken for an IPv6
    // address, so ::1:7345 becomes a host as a whole and needs brackets to carry a port.
    if (first_colon != std::string_view::npos && first_colon == text.rfind(':')) {
      address.host = std::string(text.substr(0, first_colon));
      if (!parse_port(text.substr(first_colon + 1), address.port))
        return unexpected(quoted + " has no valid port (1 to 65535) after the colon");
    } else {
      // No colon, or an IPv6 address without brackets: the whole text names the host.
      address.host = std::string(text);
    }
  }
  if (address.host.empty()) return unexpected(quoted + " names no host");
  // c is unsigned, so the bytes of letters outside ASCII count as 0x80 and up and are refused; an
  // international name has to be given in its ASCII form.
  for (unsigned char c : address.host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '[' || c == ']')
      return unexpected(quoted + " holds the character " + escaped_character(c));
  }
  return address;
}

// A returned value means refusal and holds the message; nothing means that the characters are
// allowed. It looks at single characters, not at the shape of the path.
std::optional<std::string> check_key_characters(std::string_view key) {
  if (key.empty()) return std::string("the key is empty");
  for (unsigned char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         c == '/';
    if (!allowed) {
      return "object keys travel in the URL path and may use only A-Z a-z 0-9 - . _ ~ and / — `" +
             escaped_character(c) + "` cannot be sent this way";
    }
  }
  return std::nullopt;
}

}  // namespace orrelwick::client::tool
