/*
 * Runs the host's side of pairing a new client. Arming builds a credential, a one-time code and a
 * window, prints the code, gives the window an issuer that records each newly paired client, and
 * stores the window in HostState. The request handler then turns a hello body and a confirm body
 * into calls on that window, and its results into JSON answers. The reporter later announces how
 * the window ended. Times come in as Unix seconds from the caller, except inside the issuer, which
 * reads the clock itself.
 */
#include "apps/host-http/src/pairing_endpoints.h"

#include <sodium.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "apps/host-http/src/command_line.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/startup.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {

namespace {

// Every refusal carries the same message, so the answer never tells which check failed.
constexpr std::string_view kNotAvailable = "pairing is not available";

// from_json_fields reads the values by position, so the order of kJsonFields and the indexes used
// there must change together.
struct HelloRequest {
  static constexpr std::string_view kJsonName = "HelloRequest";
  static constexpr JsonField kJsonFields[] = {{"client_msg", JsonFieldType::string}};
  static HelloRequest from_json_fields(std::vector<JsonValue>& values) {
    return HelloRequest{take_string(values[0])};
  }
  std::string client_msg;
};

struct ConfirmRequest {
  static constexpr std::string_view kJsonName = "ConfirmRequest";
  // device_name is the one field read through take_nullable_string, so a confirm without a name
  // still reaches the window, as nullopt.
  static constexpr JsonField kJsonFields[] = {{"session_id", JsonFieldType::string},
                                              {"client_confirmation", JsonFieldType::string},
                                              {"device_name", JsonFieldType::added_string}};
  static ConfirmRequest from_json_fields(std::vector<JsonValue>& values) {
    return ConfirmRequest{take_string(values[0]), take_string(values[1]),
                          take_nullable_string(values[2])};
  }
  std::string session_id;
  std::string client_confirmation;
  std::optional<std::string> device_name;  // how the client calls itself
};

// Splits window failures in two. A refusal becomes the uniform 403, with its actual reason
// returned beside the response for the caller and never in the body. Any other failure is a 500
// that does show its message and carries no reason.
PairingAnswer failed(const svc_file::PairingFailure& failure) {
  if (failure.refusal)
    return {json_error(403, kNotAvailable), svc_file::pairing_refusal_reason(*failure.refusal)};
  return {json_error(500, failure.message), std::nullopt};
}

// Serialising can fail, so that case becomes a 500 instead of an empty or partial body.
PairingAnswer reply(const Json& body) {
  auto text = to_compact_json(body);
  if (!text) return {json_error(500, "the pairing reply could not be built: " + text.error()), {}};
  return {json_response(std::move(*text)), std::nullopt};
}

// Malformed JSON and bad hexadecimal are answered before the window is called, so a client_msg of
// "zz" gets a 400 and leaves the window's state as it was. The session_id in the answer is what
// the client sends back in its confirm.
PairingAnswer hello(svc_file::PairingWindow& window, std::string_view body, std::int64_t now) {
  auto request = decode_json_request<HelloRequest>(body);
  if (!request) return {body_rejected(request.error()), std::nullopt};
  auto client_msg = toolkit::from_hex(request->client_msg);
  if (!client_msg) return {json_error(400, "client_msg is not hexadecimal"), std::nullopt};
  auto answered = window.hello(*client_msg, now);
  if (!answered) return failed(answered.error());
  Json out = Json::object();
  out["host_msg"] = toolkit::to_hex(answered->host_message);
  out["session_id"] = answered->session_id;
  return reply(out);
}

// The second step, for the session that hello answered. On success the sealed bundle leaves in the
// same answer as the host's confirmation, both as hexadecimal.
PairingAnswer confirm(svc_file::PairingWindow& window, std::string_view body, std::int64_t now) {
  auto request = decode_json_request<ConfirmRequest>(body);
  if (!request) return {body_rejected(request.error()), std::nullopt};
  auto confirmation = toolkit::from_hex(request->client_confirmation);
  if (!confirmation)
    return {json_error(400, "client_confirmation is not hexadecimal"), std::nullopt};
  if (request->device_name) {
    // The name is checked before window.confirm, so a bad one costs a 400 and not a pairing
    // attempt. device_name_problem gives the rest of the sentence, hence the prefix with its
    // trailing space.
    if (auto problem = device_name_problem(*request->device_name)) {
      return {json_error(400, "device_name " + *problem), std::nullopt};
    }
  }
  // The name is moved out here, so request->device_name must not be read after this call.
  auto answered =
      window.confirm(request->session_id, *confirmation, now, std::move(request->device_name));
  if (!answered) return failed(answered.error());
  Json out = Json::object();
  out["host_confirmation"] = toolkit::to_hex(answered->host_confirmation);
  out["sealed_bundle"] = toolkit::to_hex(answered->sealed_bundle);
  return reply(out);
}

}  // namespace

PairingAnswer handle_pairing(svc_file::PairingWindow& window, std::string_view path,
                             std::string_view body, std::int64_t now) {
  if (path == kPairHelloPath) return hello(window, body, now);
  if (path == kPairConfirmPath) return confirm(window, body, now);
  return {json_error(404, "no such route"), std::nullopt};
}

// Builds everything arming needs but prints and records nothing; the first step that fails ends it
// with a text for the operator. The code is returned as text for display, while the window gets
// its other form, code->code.
Result<PreparedPairing, std::string> prepare_pairing_window(const ServerSettings& settings,
                                                            std::span<const std::uint8_t> secret,
                                                            std::int64_t now) {
  PreparedPairing out;
  out.address = svc_file::address_text(settings.bind, settings.port);
  out.fingerprint = fingerprint(settings.identity.cert_der);
  auto credential = svc_file::build_credential(out.address, out.fingerprint, secret);
  if (!credential) {
    return unexpected("could not build the credential to hand over: " + credential.error().debug());
  }
  auto code = svc_file::mint_pairing_code();
  if (!code) return unexpected("could not mint a pairing code: " + code.error().debug());
  out.code_text = code->text;
  // Unix time before 1970 reads as 0.
  out.window = std::make_unique<svc_file::PairingWindow>(
      std::move(*credential), out.fingerprint, code->code, std::max<std::int64_t>(now, 0));
  return out;
}

std::string client_pair_command(const ServerSettings& settings, std::string_view code_text) {
  const std::string host = settings.bind.value_or("127.0.0.1");
  // The client reads an IPv6 address without brackets as a host without a port.
  const std::string address = host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", host, settings.port)
                                  : fmt::format("{}:{}", host, settings.port);
  return fmt::format("or, in a terminal there: orrelwick-client pair {} {}", address, code_text);
}

// The event describes the window without the pairing code or the bind address itself, only whether
// an interface was bound and whether it is routable.
void record_pairing_armed(const ServerSettings& settings, const Fingerprint& fp) {
  std::optional<IpAddress> bind;
  if (settings.bind) bind = IpAddress::parse(*settings.bind);
  toolkit::emit_audit("orrelwick.host_lifecycle", "host_pairing_armed",
                      {{"window_seconds", svc_file::kPairingWindowSeconds},
                       {"max_failures", svc_file::kPairingFailureLimit},
                       {"fingerprint8", fingerprint8(fp)},
                       {"bind", settings.bind ? "interface" : "loopback"},
                       {"routable", is_routable(bind)}});
}

// On failure the int is what report_start_failure returned, after the problem was reported. The
// code is printed only once the window exists.
Result<std::unique_ptr<svc_file::PairingWindow>, int> arm_pairing_window(
    const ServerSettings& settings, std::span<const std::uint8_t> secret, std::int64_t now) {
  auto prepared = prepare_pairing_window(settings, secret, now);
  if (!prepared) return unexpected(report_start_failure(kPairingRefused, prepared.error()));
  svc_file::print_pairing_armed(fingerprint_text(prepared->fingerprint), prepared->address,
                                prepared->code_text, std::cout, std::cerr);
  print_console_error(client_pair_command(settings, prepared->code_text));
  record_pairing_armed(settings, prepared->fingerprint);
  return std::move(prepared->window);
}

// The issuer captures state by reference, and so does the undo callback it returns, so state must
// outlive every call of either. The address and fingerprint are copied in.
void issue_client_credentials(HostState& state, svc_file::PairingWindow& window,
                              std::string address, const Fingerprint& fp) {
  window.set_credential_issuer([&state, address = std::move(address),
                                fp](std::optional<std::string> device_name)
                                   -> Result<svc_file::IssuedCredential, std::string> {
    // The client is recorded first because its credential is built from the secret that the record
    // brings. Every later failure must therefore take the record back.
    auto record = state.clients.pair(std::move(device_name), toolkit::unix_seconds_now());
    if (!record) {
      return unexpected("the paired client could not be recorded: " + record.error());
    }
    const std::string id = record->id;
    const std::string id8 = client_id8(id);
    auto credential = svc_file::build_credential(address, fp, record->secret);
    // Cleared before the result is checked, so the record's copy of the secret is dropped on both
    // paths.
    record->secret.clear();
    if (!credential) {
      // Forgetting is enough here, because the signing keys have not yet been refreshed for this
      // client.
      state.clients.forget(id);
      return unexpected("could not build the credential to hand over: " +
                        credential.error().debug());
    }
    state.refresh_signing_keys();
    toolkit::emit_audit("orrelwick.host_lifecycle", "host_client_paired", {{"client", id8}});
    // The third member undoes the pairing: it forgets the client, refreshes the signing keys again
    // and audits the revocation. It holds its own copies of both ids, as the record is gone by
    // then.
    return svc_file::IssuedCredential{
        std::move(*credential), id8, [&state, id, id8] {
          state.clients.forget(id);
          state.refresh_signing_keys();
          toolkit::emit_audit("orrelwick.host_lifecycle", "host_client_revoked", {{"client", id8}});
        }};
  });
}

// Returns nullopt on success, otherwise the int from arm_pairing_window. The issuer is installed
// before the window goes into state, so whoever gets the window from there finds it able to issue
// client credentials.
std::optional<int> arm_pairing(HostState& state, const ServerSettings& settings, std::int64_t now) {
  auto armed = arm_pairing_window(settings, state.primary_secret().bytes, now);
  if (!armed) return armed.error();
  std::shared_ptr<svc_file::PairingWindow> window = std::move(*armed);
  issue_client_credentials(state, *window, svc_file::address_text(settings.bind, settings.port),
                           fingerprint(settings.identity.cert_der));
  state.set_pairing_window(std::move(window));
  return std::nullopt;
}

// Meant to be called repeatedly: it does nothing while there is no window or the window is still
// open, and reports each ended one once. Holding reported as a shared_ptr keeps the old window
// alive, so a new one cannot reuse its address and be mistaken for it.
void report_pairing_outcome(const HostState& state,
                            std::shared_ptr<svc_file::PairingWindow>& reported, std::int64_t now) {
  std::shared_ptr<svc_file::PairingWindow> window = state.pairing_window();
  if (!window || window == reported) return;
  const auto ended = window->ended(now);
  if (!ended) return;
  reported = window;
  if (*ended == svc_file::PairingRefusal::already_used) {
    const std::string id8 = window->paired_client();
    std::string name;
    // The window knows only the id8, so the name is looked up in the client list. A client that
    // has no name or is no longer listed prints as "unnamed".
    for (const ClientSummary& client : state.clients.list()) {
      if (client.id8 == id8) name = client.name;
    }
    print_console_error(
        id8.empty() ? std::string("a client paired; the pairing window is closed")
                    : fmt::format("a client paired: {} (id8 {}); the pairing window is closed",
                                  name.empty() ? std::string("unnamed") : name, id8));
    toolkit::emit_audit("orrelwick.host_lifecycle", "host_pairing_completed", {{"client", id8}});
    return;
  }
  if (*ended == svc_file::PairingRefusal::attempts_exhausted) {
    print_console_error(fmt::format(
        "the pairing window is closed: {} wrong codes were tried. Start the host with --pair "
        "again to pair a client.",
        svc_file::kPairingFailureLimit));
  } else {
    // The division drops any remainder, so a window of 150 seconds would be announced as 2
    // minutes.
    print_console_error(fmt::format(
        "the pairing window expired after {} minutes without a client. Start the host with "
        "--pair again to pair one.",
        svc_file::kPairingWindowSeconds / 60));
  }
  toolkit::emit_audit_failed("orrelwick.host_lifecycle_failed", "host_pairing_closed",
                             {{"reason", svc_file::pairing_refusal_reason(*ended)}});
}

}  // namespace orrelwick::host
