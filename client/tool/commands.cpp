/*
 * Runs one invocation of the client and turns its outcome into an exit code. run_client answers
 * help and version requests itself, then hands the parsed command to pair, import, whoami or
 * run_host_command. The steps below it return an Outcome or Result whose Failure carries both
 * message and exit code, and report prints that failure in one place. pair and import write the
 * stored credential that whoami and the host commands read back, so one of them has to succeed
 * first. A host command builds its client from that credential, sends its request and prints the
 * answer.
 */
#include "client/tool/commands.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <vector>

#include "client/src/credential.h"
#include "client/src/host_client.h"
#include "client/src/pairing.h"
#include "client/tool/cli.h"
#include "client/tool/progress.h"
#include "client/tool/search.h"
#include "client/tool/transfer.h"
#include "client/tool/tree_transfer.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/json.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

namespace orrelwick::client::tool {

namespace {

constexpr std::string_view kTag = "orrelwick-client: ";
// Upper bound in bytes (65536) on what import reads from standard input, so a wrong file piped in
// is refused rather than read whole.
constexpr std::size_t kMaxCredentialInput = 64 * 1024;

// The result of the write is dropped on purpose: if standard error is closed there is nowhere left
// to complain, and the exit code must still be that of the original failure.
int report(const Io& io, const Failure& failure) {
  (void)write_out(io.err, std::string(kTag) + failure.message + "\n", "standard error");
  return static_cast<int>(failure.code);
}

Failure usage_failure(std::string message) { return Failure{ExitCode::usage, std::move(message)}; }

// A paired host: the client for it and the address it is reached at, for messages.
struct Paired {
  HostClient client;
  // HOST:PORT text, kept separately because the endpoint itself is moved into the client.
  std::string where;
};

// The stored credential and what its text decodes to.
struct LoadedCredential {
  StoredCredential stored;
  DecodedCredential decoded;
};

// Shared by whoami and the host commands. It goes from path to stored file to decoded text and
// stops at the first step that fails. Nothing here contacts the host.
Result<LoadedCredential, Failure> load_decoded_credential(const Environment& env) {
  auto path = credential_path(env);
  if (!path) return unexpected(usage_failure(path.error()));
  auto stored = load_credential(*path);
  if (!stored) {
    // Not being paired yet is answered as a usage error (2), since the user has to run another
    // command first; any other load failure is a local file problem (4).
    const auto code =
        stored.error().kind == LoadError::Kind::not_paired ? ExitCode::usage : ExitCode::local_file;
    return unexpected(Failure{code, stored.error().message});
  }
  auto decoded = decode_credential(stored->credential_text);
  if (!decoded) {
    return unexpected(Failure{
        ExitCode::local_file,
        "the credential " + path->string() + " is damaged (" + decoded.error() + "); pair again"});
  }
  // Both halves are moved out together, as callers need the stored address and name as well as the
  // decoded fingerprint and secret.
  return LoadedCredential{std::move(*stored), std::move(*decoded)};
}

Result<Paired, Failure> load_paired(const Environment& env) {
  auto loaded = load_decoded_credential(env);
  if (!loaded) return unexpected(std::move(loaded.error()));
  // These point into loaded, so they are valid only while it lives; the secret is moved out
  // through decoded at the end.
  auto* stored = &loaded->stored;
  auto* decoded = &loaded->decoded;
  HostEndpoint endpoint;
  if (stored->address) {
    // A stored address takes precedence over the one inside the credential, but the fingerprint
    // still comes from the credential: changing where the host is reached does not change which
    // certificate is expected.
    endpoint = HostEndpoint{stored->address->host, stored->address->port, decoded->fingerprint};
  } else {
    auto from_credential = credential_endpoint(*decoded);
    if (!from_credential) {
      return unexpected(Failure{ExitCode::local_file,
                                from_credential.error() + "; import it again with --address"});
    }
    endpoint = *from_credential;
  }
  // Must be built before the return, because the endpoint is moved into HostClient there and its
  // address would no longer be usable for messages.
  const std::string where = HostAddress{endpoint.address, endpoint.port}.text();
  return Paired{HostClient(std::move(endpoint), std::move(decoded->secret)), where};
}

// Arguments travel inside JSON, which carries text only.
Outcome check_utf8(std::string_view what, std::string_view value) {
  // An empty Outcome means success, so callers test it with ! and pass the failure on unchanged.
  if (toolkit::is_valid_utf8(value)) return {};
  return unexpected(usage_failure(std::string(what) + " is not valid UTF-8 and cannot be sent"));
}

// Sends one request and prints its JSON answer. Any method other than "GET" is sent as a POST. A
// body given with GET is ignored, and a POST without one sends an empty string, not "null".
Outcome json_exchange(Paired& paired, std::string_view method, std::string_view route,
                      std::optional<nlohmann::json> body, bool pretty, const Io& io) {
  auto response = method == "GET" ? paired.client.get(route)
                                  : paired.client.post(route, body ? toolkit::dump_json_lossy(*body)
                                                                   : std::string());
  if (!response) return unexpected(failure_from_client_error(response.error(), paired.where));
  // Two kinds of failure are kept apart: no usable response at all is handled above, while a
  // response outside 200 to 299 is turned into a failure from its status, reason and body.
  if (response->status < 200 || response->status > 299) {
    return unexpected(failure_from_answer(response->status, response->reason, response->body));
  }
  return print_json_answer(response->body, pretty, io, paired.where);
}

// ls as a person reads it: the size in human units, right-aligned, then the key.
Outcome list_table(Paired& paired, const nlohmann::json& body, const Io& io) {
  auto response = paired.client.post("/backup/object/list", toolkit::dump_json_lossy(body));
  if (!response) return unexpected(failure_from_client_error(response.error(), paired.where));
  if (response->status < 200 || response->status > 299) {
    return unexpected(failure_from_answer(response->status, response->reason, response->body));
  }
  // A body that does not parse becomes a JSON null, which is not an object, so the single check
  // below covers broken JSON, a wrong top-level type and a missing or non-array "objects".
  const auto answer = toolkit::parse_json(response->body).value_or(nlohmann::json());
  const auto objects = answer.is_object() ? answer.find("objects") : answer.end();
  if (!answer.is_object() || objects == answer.end() || !objects->is_array()) {
    return unexpected(Failure{ExitCode::unreachable, "the host at " + paired.where +
                                                         " answered the listing with a body "
                                                         "this client cannot read"});
  }
  // Rows are collected first and written once, so a malformed entry halfway down gives an error
  // and no partial table.
  std::string table;
  for (const auto& object : *objects) {
    // On an entry that is not an object, find returns end(), so such an entry falls into the same
    // refusal as one lacking its key or size. A negative or fractional size is refused too, since
    // only unsigned integers pass.
    const auto key = object.find("key");
    const auto size = object.find("size");
    if (key == object.end() || !key->is_string() || size == object.end() ||
        !size->is_number_unsigned()) {
      return unexpected(
          Failure{ExitCode::unreachable,
                  "the host at " + paired.where + " listed an object without its key or size"});
    }
    // The size is padded on the left to ten columns; a longer one is not cut but pushes its key to
    // the right.
    table += fmt::format("{:>10}  {}\n", human_bytes(size->get<std::uint64_t>()),
                         key->get<std::string>());
  }
  return write_out(io.out, table);
}

// Everything that can fail locally is tried before the network exchange: address, code, credential
// path, then the directory. Only after the host has accepted is the credential saved.
Outcome run_pair(const ParsedCommand& command, const Environment& env, const Io& io) {
  auto address = parse_host_address(command.args[0]);
  if (!address) return unexpected(usage_failure(address.error()));
  if (auto code = parse_pairing_code(command.args[1]); !code)
    return unexpected(usage_failure(code.error()));
  auto path = credential_path(env);
  if (!path) return unexpected(usage_failure(path.error()));
  // A successful exchange spends the host's pairing window: make sure the credential can be
  // stored before starting it.
  if (auto prepared = prepare_credential_directory(*path); !prepared)
    return unexpected(Failure{ExitCode::local_file, prepared.error()});

  const std::optional<std::string> name = this_machine_name();
  auto paired = pair_with_host(address->host, address->port, command.args[1], {}, name);
  if (!paired) {
    const auto& error = paired.error();
    // The default for connect and for the three unverified kinds, which change only the message.
    // bad_code and refused do the reverse: they change the code and keep the message as it came.
    ExitCode code = ExitCode::unreachable;
    std::string message = error.message;
    switch (error.kind) {
      case PairingError::Kind::bad_code:
        code = ExitCode::usage;
        break;
      case PairingError::Kind::refused:
        code = ExitCode::refused;
        break;
      case PairingError::Kind::connect:
        message = "cannot pair with the host at " + address->text() + ": " + message;
        break;
      case PairingError::Kind::protocol:
      case PairingError::Kind::host_unproven:
      case PairingError::Kind::credential:
        message = "the host at " + address->text() + " could not be verified: " + message;
        break;
    }
    return unexpected(Failure{code, std::move(message)});
  }
  // The address as typed is stored with the credential, so later commands connect there rather
  // than to the address the credential names.
  StoredCredential stored{paired->credential_text, *address, name};
  if (auto saved = save_credential(*path, stored); !saved)
    return unexpected(Failure{ExitCode::local_file, saved.error()});
  return write_out(
      io.out, "paired with the host at " + address->text() +
                  "\ncertificate fingerprint: " + fingerprint_text(paired->credential.fingerprint) +
                  "\ncredential stored in " + path->string() + "\n");
}

// What the stored credential says, without its secret and without asking the host.
Outcome run_whoami(const Environment& env, const Io& io) {
  auto loaded = load_decoded_credential(env);
  if (!loaded) return unexpected(std::move(loaded.error()));
  const StoredCredential* stored = &loaded->stored;
  const DecodedCredential* decoded = &loaded->decoded;
  // Follows the same precedence as load_paired, so the address shown is the one host commands
  // would use.
  const std::string address = stored->address ? stored->address->text() : decoded->address;
  return write_out(io.out, "host address: " + address + "\ncertificate fingerprint: " +
                               fingerprint_text(decoded->fingerprint) + "\nthis client: " +
                               stored->name.value_or("(no name given when it paired)") + "\n");
}

// Stores a credential read from standard input without contacting the host. --address is parsed
// first, so a typo in it is reported before any input is consumed.
Outcome run_import(const ParsedCommand& command, const Environment& env, const Io& io) {
  std::optional<HostAddress> address;
  if (command.address) {
    auto parsed = parse_host_address(*command.address);
    if (!parsed) return unexpected(usage_failure(parsed.error()));
    address = *parsed;
  }
  auto text = toolkit::read_fd(io.in, kMaxCredentialInput);
  // Too much input means the wrong thing was piped in, a usage error; the next check treats any
  // other read failure as a local file error.
  if (!text && text.error().too_large())
    return unexpected(usage_failure("standard input is too long for a pairing credential"));
  if (!text) {
    return unexpected(
        Failure{ExitCode::local_file, "could not read standard input: " + text.error().display()});
  }
  // Piped text usually ends in a newline; it is trimmed so that neither decoding nor the stored
  // copy sees it.
  const std::string credential_text(toolkit::trim_unicode_whitespace(*text));
  auto decoded = decode_credential(credential_text);
  if (!decoded) {
    return unexpected(
        usage_failure("standard input does not hold a pairing credential: " + decoded.error()));
  }
  // Without --address the credential's own endpoint is all later commands will have, so it must be
  // usable now. With --address this check is skipped, and a credential naming port 0 can be
  // imported.
  if (!address) {
    auto endpoint = credential_endpoint(*decoded);
    if (!endpoint) return unexpected(usage_failure(endpoint.error() + "; give --address"));
    if (endpoint->port == 0) {
      return unexpected(
          usage_failure("the credential names port 0 (the host was given no fixed "
                        "port); give --address HOST:PORT"));
    }
  }
  auto path = credential_path(env);
  if (!path) return unexpected(usage_failure(path.error()));
  // The address stays empty when none was given, which makes load_paired derive it from the
  // credential on each run. No name is stored, so whoami prints its "no name given" text.
  if (auto saved = save_credential(*path, StoredCredential{credential_text, address, std::nullopt});
      !saved)
    return unexpected(Failure{ExitCode::local_file, saved.error()});
  const std::string where = address ? address->text() : decoded->address;
  return write_out(io.out,
                   "stored the credential of the host at " + where +
                       "\ncertificate fingerprint: " + fingerprint_text(decoded->fingerprint) +
                       "\ncredential stored in " + path->string() + "\n");
}

// Checks the arguments, loads the credential, then picks the request by command name. Each branch
// returns, so the order of the tests decides which one wins.
Outcome run_host_command(const ParsedCommand& command, const Environment& env, const Io& io) {
  const std::string_view name = command.entry->name;
  const auto& args = command.args;
  // Gives an empty view for an argument that was left out, so optional ones need no test at each
  // use: ls without a prefix sends "prefix": "".
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < args.size() ? std::string_view(args[i]) : std::string_view();
  };
  // Arguments are checked before the credential is read, so that a mistyped command says
  // what is wrong with it even on a client that is not paired.
  if ((name == "put" || name == "get" || name == "head" || name == "rm") && !command.recursive) {
    // These four commands put the key in the request path, where it is not encoded. With -r the
    // arguments go to the tree functions instead, so this check does not apply to them.
    if (auto bad = check_key_characters(arg(0))) return unexpected(usage_failure(*bad));
  }
  for (const auto& value : args) {
    if (auto checked = check_utf8("the argument", value); !checked) return checked;
  }
  if (command.scope) {
    if (auto checked = check_utf8("the --scope id", *command.scope); !checked) return checked;
  }

  auto paired = load_paired(env);
  if (!paired) return unexpected(paired.error());
  const bool pretty = command.pretty;
  // The progress bar needs a terminal on standard error and neither --no-progress nor -q. For
  // example, with standard error redirected to a file it is off whatever the options.
  const TransferOptions transfer{
      pretty, io.err_is_terminal && !command.no_progress && !command.quiet, command.quiet};
  const std::string key(arg(0));

  if (name == "health") return json_exchange(*paired, "GET", "/health", std::nullopt, pretty, io);
  if (name == "space")
    return json_exchange(*paired, "GET", "/backup/space", std::nullopt, pretty, io);
  if (name == "ls") {
    // A braced name and value pair makes nlohmann::json build an object, here {"prefix": "..."};
    // the one-field bodies further down rely on the same rule.
    const nlohmann::json body{{"prefix", std::string(arg(0))}};
    // --pretty alone also selects the host's JSON, as there is nothing to indent in a table.
    if (command.json || pretty)
      return json_exchange(*paired, "POST", "/backup/object/list", body, pretty, io);
    return list_table(*paired, body, io);
  }
  // The recursive forms have to be tested before plain put and get, which match on the name alone
  // and would otherwise ignore -r.
  if (name == "put" && command.recursive)
    return run_put_tree(paired->client, paired->where, arg(0), arg(1), transfer, io);
  if (name == "get" && command.recursive)
    return run_get_tree(paired->client, paired->where, arg(0), arg(1), transfer, io);
  if (name == "put") return run_put(paired->client, paired->where, key, arg(1), transfer, io);
  if (name == "get") {
    // -o takes precedence over the second positional argument; with neither, the target is empty.
    const std::string_view target = command.output ? std::string_view(*command.output) : arg(1);
    return run_get(paired->client, paired->where, key, target, transfer, io,
                   command.range ? std::optional<std::string_view>(*command.range) : std::nullopt);
  }
  if (name == "check") return run_check(paired->client, paired->where, arg(0), io);
  if (name == "head") {
    return json_exchange(*paired, "GET", "/backup/object/head/" + key, std::nullopt, pretty, io);
  }
  if (name == "rm") {
    return json_exchange(*paired, "POST", "/backup/object/delete/" + key, std::nullopt, pretty, io);
  }
  if (name == "open") {
    return json_exchange(*paired, "POST", "/notebook/open", nlohmann::json{{"path", key}}, pretty,
                         io);
  }
  if (name == "children") {
    nlohmann::json body = nlohmann::json::object();
    // No argument sends a JSON null, which differs from an empty string: an explicit "" is sent as
    // "".
    body["parent_id"] = args.empty() ? nlohmann::json(nullptr) : nlohmann::json(key);
    return json_exchange(*paired, "POST", "/hierarchy/get-children", body, pretty, io);
  }
  if (name == "node") {
    return json_exchange(*paired, "POST", "/hierarchy/get-node", nlohmann::json{{"node_id", key}},
                         pretty, io);
  }
  if (name == "instances") {
    return json_exchange(*paired, "POST", "/instance/list", nlohmann::json{{"page_id", key}},
                         pretty, io);
  }
  if (name == "search") {
    std::string query;
    // Unquoted words become one query: the arguments red and fox give "red fox". The space is
    // added only once the query holds something, so there is none in front.
    for (const auto& word : args) query += (query.empty() ? "" : " ") + word;
    return run_search(paired->client, paired->where,
                      SearchArgs{std::move(query), command.scope, command.limit, command.json}, io);
  }
  // Reached when a command is in the table but has no branch above; a command added there needs
  // one here or in run_client.
  return unexpected(usage_failure("unknown command " + std::string(name)));
}

}  // namespace

// The one place where outcomes become exit codes. Checks run from no arguments, to --version, to
// parsing, to help, and only then is a command run.
int run_client(std::span<const std::string> args, const Environment& env, const Io& io) {
  if (args.empty()) {
    (void)write_out(io.err, general_help(), "standard error");
    // Calling the client with nothing is a usage error, so the help goes to standard error and the
    // code is 2; help that was asked for goes to standard output with 0.
    return static_cast<int>(ExitCode::usage);
  }
  // Recognised only when it stands alone; with anything beside it, the arguments go to the parser.
  if (args.size() == 1 && args[0] == "--version") {
    auto written = write_out(io.out, version_line());
    return written ? 0 : report(io, written.error());
  }
  auto parsed = parse_command_line(args);
  if (!parsed) {
    std::string message = parsed.error() + "\nRun `orrelwick-client ";
    // args[0] exists because the empty case returned above. If it names a command, the hint is
    // specific: a bad get line ends in "Run `orrelwick-client get --help` for usage."
    const CommandEntry* found = find_command(args[0]);
    message += found != nullptr ? std::string(found->name) + " --help`" : std::string("--help`");
    message += " for usage.";
    return report(io, usage_failure(std::move(message)));
  }
  // Must come before entry is used below, since entry is null when general help was requested.
  if (parsed->help) {
    const std::string text =
        parsed->entry != nullptr ? command_help(*parsed->entry) : general_help();
    auto written = write_out(io.out, text);
    return written ? 0 : report(io, written.error());
  }

  Outcome outcome;
  const std::string_view name = parsed->entry->name;
  // These three run without a loaded HostClient: pair and import create the credential, and whoami
  // only reads it. Any other command goes to run_host_command, which requires one.
  if (name == "pair") {
    outcome = run_pair(*parsed, env, io);
  } else if (name == "import") {
    outcome = run_import(*parsed, env, io);
  } else if (name == "whoami") {
    outcome = run_whoami(env, io);
  } else {
    outcome = run_host_command(*parsed, env, io);
  }
  if (!outcome) return report(io, outcome.error());
  return static_cast<int>(ExitCode::done);
}

}  // namespace orrelwick::client::tool
