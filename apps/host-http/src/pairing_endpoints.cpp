#include "apps/host-http/src/pairing_endpoints.h"

#include <algorithm>
#include <iostream>

#include "apps/host-http/src/command_line.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/startup.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {

namespace {

// Every refusal carries the same message, so the answer never tells which check failed.
constexpr std::string_view kNotAvailable = "pairing is not available";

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
  static constexpr JsonField kJsonFields[] = {{"session_id", JsonFieldType::string},
                                              {"client_confirmation", JsonFieldType::string}};
  static ConfirmRequest from_json_fields(std::vector<JsonValue>& values) {
    return ConfirmRequest{take_string(values[0]), take_string(values[1])};
  }
  std::string session_id;
  std::string client_confirmation;
};

PairingAnswer failed(const svc_file::PairingFailure& failure) {
  if (failure.refusal)
    return {json_error(403, kNotAvailable), svc_file::pairing_refusal_reason(*failure.refusal)};
  return {json_error(500, failure.message), std::nullopt};
}

PairingAnswer reply(const Json& body) {
  auto text = to_compact_json(body);
  if (!text) return {json_error(500, "the pairing reply could not be built: " + text.error()), {}};
  return {json_response(std::move(*text)), std::nullopt};
}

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

PairingAnswer confirm(svc_file::PairingWindow& window, std::string_view body, std::int64_t now) {
  auto request = decode_json_request<ConfirmRequest>(body);
  if (!request) return {body_rejected(request.error()), std::nullopt};
  auto confirmation = toolkit::from_hex(request->client_confirmation);
  if (!confirmation)
    return {json_error(400, "client_confirmation is not hexadecimal"), std::nullopt};
  auto answered = window.confirm(request->session_id, *confirmation, now);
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

Result<std::unique_ptr<svc_file::PairingWindow>, int> arm_pairing_window(
    const ServerSettings& settings, std::span<const std::uint8_t> secret, std::int64_t now) {
  const std::string address = svc_file::address_text(settings.bind, settings.port);
  const Fingerprint fp = fingerprint(settings.identity.cert_der);
  auto credential = svc_file::build_credential(address, fp, secret);
  if (!credential) {
    return unexpected(report_start_failure(
        kPairingRefused,
        "could not build the credential to hand over: " + credential.error().debug()));
  }
  auto code = svc_file::mint_pairing_code();
  if (!code) {
    return unexpected(report_start_failure(
        kPairingRefused, "could not mint a pairing code: " + code.error().debug()));
  }

  const std::string fp_text = fingerprint_text(fp);
  svc_file::print_pairing_armed(fp_text, address, code->text, std::cout, std::cerr);

  std::optional<IpAddress> bind;
  if (settings.bind) bind = IpAddress::parse(*settings.bind);
  toolkit::emit_audit("orrelwick.host_lifecycle", "host_pairing_armed",
                      {{"window_seconds", svc_file::kPairingWindowSeconds},
                       {"max_failures", svc_file::kPairingFailureLimit},
                       {"fingerprint8", fingerprint8(fp)},
                       {"bind", settings.bind ? "interface" : "loopback"},
                       {"routable", is_routable(bind)}});

  // Unix time before 1970 reads as 0.
  return std::make_unique<svc_file::PairingWindow>(std::move(*credential), fp, code->code,
                                                   std::max<std::int64_t>(now, 0));
}

std::optional<int> arm_pairing(HostState& state, const ServerSettings& settings, std::int64_t now) {
  auto armed = arm_pairing_window(settings, state.secret.bytes, now);
  if (!armed) return armed.error();
  state.pairing_window = std::move(*armed);
  return std::nullopt;
}

}  // namespace orrelwick::host
