/*
 * Turns a client-management mode into one control request and carries it out either over the
 * control socket or directly on the state files. Both ways give an answer of the same JSON shape,
 * so `show_answer` alone prints the result and picks the exit code. Pairing differs: it needs a
 * running host and reads two answers from one connection, first the armed window and then its
 * outcome.
 */
#include "apps/host-http/src/manage_clients.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "apps/host-http/src/clients.h"
#include "apps/host-http/src/control_socket.h"
#include "apps/host-http/src/identity.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/audit_emit.h"

namespace orrelwick::host {

namespace {

constexpr int kAnswerSeconds = 10;
// A pairing window lasts 300 seconds; the outcome comes within a poll of its end.
constexpr int kPairOutcomeSeconds = 330;

// The line is built whole and flushed at once, so it shows up immediately even when standard
// output is a pipe.
void print_out(std::string_view text) {
  const std::string line = fmt::format("[orrelwick-host] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart and a malformed answer never throws here.
std::string text_of(const Json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Falls back to 0, which `time_text` shows as "never".
std::int64_t number_of(const Json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// "2026-12-20 19:40 UTC", or "never" for 0.
std::string time_text(std::int64_t seconds) {
  if (seconds <= 0) return "never";
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&when, &parts) == nullptr) return "unknown";
  // The format gives 20 characters for a four-digit year, plus the terminating null, so 32 leaves
  // room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// What the host (or the files) answered, for the person: 0 when it was done.
int show_answer(const Json& answer, const StatePaths& paths) {
  // The member that is present tells which request was answered. The error is looked for first, so
  // an answer carrying one is never reported as done.
  if (answer.contains("error")) {
    print_console_error(text_of(answer, "error"));
    return 1;
  }
  if (const auto clients = answer.find("clients"); clients != answer.end() && clients->is_array()) {
    if (clients->empty()) {
      print_out(
          "no client has paired by code yet (clients given the primary credential of "
          "--print-pairing are not listed)");
      return 0;
    }
    print_out(fmt::format("{} paired client{}:", clients->size(), clients->size() == 1 ? "" : "s"));
    print_out(fmt::format("  {:<8}  {:<20}  {:<20}  {}", "id8", "paired", "last seen", "name"));
    for (const Json& client : *clients) {
      print_out(fmt::format("  {:<8}  {:<20}  {:<20}  {}", text_of(client, "id8"),
                            time_text(number_of(client, "created")),
                            time_text(number_of(client, "last_seen")), text_of(client, "name")));
    }
    return 0;
  }
  if (const auto revoked = answer.find("revoked"); revoked != answer.end()) {
    print_out(
        fmt::format("revoked {} ({}): its requests are refused from now on; pair it again "
                    "to let it back in",
                    text_of(*revoked, "id8"), text_of(*revoked, "name")));
    return 0;
  }
  if (answer.contains("rotated")) {
    print_out(fmt::format(
        "minted a new host secret at {}. Every client that holds the primary credential "
        "(--print-pairing) is refused from now on and must pair again; clients paired by code "
        "keep their own secrets and keep working.",
        paths.secret.string()));
    return 0;
  }
  print_console_error("the running host gave an answer this program does not know");
  return 1;
}

// The same requests acted out on the files, for when no host serves the state directory.
Json act_on_files(const ControlRequest& request, const StatePaths& paths) {
  // Loaded before the verb is looked at, so unreadable records also stop a secret rotation.
  auto records = load_client_records(paths.state_dir);
  if (!records) return error_answer(records.error());
  switch (request.verb) {
    case ControlVerb::clients: {
      std::vector<ClientSummary> clients;
      for (const ClientRecord& record : *records) clients.push_back(summary_of(record));
      return clients_answer(clients);
    }
    case ControlVerb::revoke: {
      auto found = find_client(*records, request.argument);
      if (!found) return error_answer(found.error());
      const ClientRecord& record = (*records)[*found];
      if (auto deleted = delete_client_record(paths.state_dir, record.id); !deleted) {
        return error_answer(deleted.error());
      }
      // `record` refers into `records`, which is still in memory after the file is deleted. The
      // audit event follows the deletion, so it is emitted only for a revocation that took effect,
      // and it carries the id8 without the name.
      const ClientSummary summary = summary_of(record);
      toolkit::emit_audit("orrelwick.host_lifecycle", "host_client_revoked",
                          {{"client", summary.id8}});
      return revoked_answer(summary);
    }
    case ControlVerb::rotate_secret: {
      // Refused here so that a state directory without a secret is not reported as rotated.
      if (identity_presence(paths) == IdentityPresence::absent) {
        return error_answer(
            fmt::format("there is no host secret in {} to rotate", paths.state_dir.string()));
      }
      auto rotated = rotate_secret(paths.state_dir);
      if (!rotated) return error_answer(rotated.error());
      toolkit::emit_audit("orrelwick.host_lifecycle", "host_secret_rotated", {});
      return rotated_answer();
    }
    // Files alone cannot run a pairing window, so this verb leaves the switch for the error below.
    case ControlVerb::pair:
      break;
  }
  return error_answer("pairing needs a serving host");
}

ControlRequest request_of(const HostOptions& options) {
  switch (options.mode) {
    case RunMode::revoke_client:
      return {ControlVerb::revoke, options.revoke};
    case RunMode::rotate_secret:
      return {ControlVerb::rotate_secret, {}};
    // Any other mode becomes the listing, which changes nothing. A new mode that does change
    // something needs its own case here.
    default:
      return {ControlVerb::clients, {}};
  }
}

Result<Json, std::string> ask_running_host(int fd, const ControlRequest& request, int seconds) {
  if (auto sent = send_control_request(fd, request); !sent) return unexpected(sent.error());
  return read_control_answer(fd, seconds);
}

}  // namespace

int run_client_management(const HostOptions& options, const StatePaths& paths) {
  const ControlRequest request = request_of(options);
  // Every id8 and every name a client can have is a valid device name.
  if (request.verb == ControlVerb::revoke) {
    // Checked before connecting, so a malformed name gets the same message with or without a
    // running host.
    if (auto problem = device_name_problem(request.argument)) {
      print_console_error(
          fmt::format("no paired client has that id8 or name: a name {}", *problem));
      return 1;
    }
  }
  // Once connected, a failed exchange ends with 1 and does not fall back to the files: the host
  // may already have acted on the request.
  if (auto connection = connect_control_socket(paths.state_dir)) {
    auto answer = ask_running_host(connection->get(), request, kAnswerSeconds);
    if (!answer) {
      print_console_error(answer.error());
      return 1;
    }
    return show_answer(*answer, paths);
  }
  return show_answer(act_on_files(request, paths), paths);
}

std::optional<int> pair_through_running_host(const StatePaths& paths) {
  auto connection = connect_control_socket(paths.state_dir);
  if (!connection) return std::nullopt;
  auto armed = ask_running_host(connection->get(), {ControlVerb::pair, {}}, kAnswerSeconds);
  if (!armed) {
    print_console_error(armed.error());
    return 1;
  }
  const auto window = armed->find("armed");
  // Without an `armed` object the answer is an error or something unexpected, and `show_answer`
  // handles both.
  if (window == armed->end() || !window->is_object()) return show_answer(*armed, paths);
  svc_file::print_pairing_armed(text_of(*window, "fingerprint"), text_of(*window, "address"),
                                text_of(*window, "code"), std::cout, std::cerr);

  // The same connection stays open for the second answer, which arrives when a client pairs or the
  // window ends.
  auto outcome = read_control_answer(connection->get(), kPairOutcomeSeconds);
  if (!outcome) {
    print_console_error(outcome.error());
    return 1;
  }
  if (const auto paired = outcome->find("paired"); paired != outcome->end()) {
    print_console_error(fmt::format("paired {} ({}); it signs with a secret of its own",
                                    text_of(*paired, "id8"), text_of(*paired, "name")));
    return 0;
  }
  // Empty when the answer has no `ended` text; the chain below then tries `error` and finally
  // reports that the host stopped answering.
  const std::string ended = text_of(*outcome, "ended");
  if (ended == "pair_window_expired") {
    print_console_error("no client paired: the pairing window expired after 5 minutes");
  } else if (ended == "pair_attempts_exhausted") {
    print_console_error("no client paired: 5 wrong codes were tried, so the window was closed");
  } else if (outcome->contains("error")) {
    print_console_error(text_of(*outcome, "error"));
  } else {
    print_console_error("no client paired: the running host stopped answering");
  }
  return 1;
}

}  // namespace orrelwick::host
