#include "apps/host-http/src/routes.h"

#include <fmt/format.h>

#include "apps/host-http/src/notebook_endpoints.h"
#include "apps/host-http/src/objects.h"
#include "apps/host-http/src/pairing_endpoints.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/digest.h"

namespace orrelwick::host {

namespace {

constexpr std::string_view kObjectPrefixes[] = {
    "/backup/object/put/",
    "/backup/object/get/",
    "/backup/object/head/",
    "/backup/object/delete/",
};

// Every fixed path of the API (the routes below and the pairing exchange): each is its own
// label.
constexpr std::string_view kFixedPaths[] = {
    "/pair/hello",         "/pair/confirm",           "/health",        "/notebook/open",
    "/hierarchy/get-node", "/hierarchy/get-children", "/instance/list", "/backup/space",
    "/backup/object/list", "/search/query",
};

constexpr std::string_view kPairHello = "/pair/hello";
constexpr std::string_view kPairConfirm = "/pair/confirm";

// One row per answered path; a path without a row is answered like any unknown path, never
// with a pretended success.
constexpr Route kRoutes[] = {
    {Method::get, "/health", false, BodyUse::ignored, false, handle_health, nullptr},
    {Method::post, "/notebook/open", false, BodyUse::in_memory, false, route_notebook_open,
     nullptr},
    {Method::post, "/hierarchy/get-node", false, BodyUse::in_memory, false, route_get_node,
     nullptr},
    {Method::post, "/hierarchy/get-children", false, BodyUse::in_memory, false, route_get_children,
     nullptr},
    {Method::post, "/instance/list", false, BodyUse::in_memory, false, route_instance_list,
     nullptr},
    {Method::post, "/search/query", false, BodyUse::in_memory, false, route_search, nullptr},
    {Method::get, "/backup/space", false, BodyUse::ignored, true, route_backup_space, nullptr},
    {Method::post, "/backup/object/list", false, BodyUse::in_memory, true, route_object_list,
     nullptr},
    {Method::post, "/backup/object/put/", true, BodyUse::spooled, true, route_object_put,
     extract_object_key},
    {Method::get, "/backup/object/get/", true, BodyUse::ignored, true, route_object_get,
     extract_object_key},
    {Method::get, "/backup/object/head/", true, BodyUse::ignored, true, route_object_head,
     extract_object_key},
    {Method::post, "/backup/object/delete/", true, BodyUse::ignored, true, route_object_delete,
     extract_object_key},
};

// The refusals of the router, with the status and message each is answered with.
struct RouteRefusal {
  std::string_view reason;
  std::uint16_t status;
  std::string_view message;
};
constexpr RouteRefusal kNotADestination{
    "not_a_destination", 503,
    "this host is not configured as a backup destination — start it with --replica-dir"};
constexpr RouteRefusal kMethodNotAllowed{"method_not_allowed", 405,
                                         "that path exists but not for this method"};
constexpr RouteRefusal kNoSuchRoute{"no_such_route", 404, "no such route"};
constexpr std::string_view kKeyRejected = "key_rejected";
constexpr std::string_view kStreamedBodyRefused = "this route does not accept a streamed body";

Response refuse(HostState& state, const RouteRefusal& refusal, std::string_view label,
                std::int64_t now, const Peer& peer) {
  report_refusal(state.refusals, now, RefusalLayer::route, refusal.reason, refusal.status, label,
                 peer);
  return json_error(refusal.status, refusal.message);
}

bool matches(const Route& route, std::string_view path) {
  return route.prefix ? path.starts_with(route.path) : path == route.path;
}

bool is_pairing_request(const Request& request) {
  return request.method == Method::post &&
         (request.path == kPairHello || request.path == kPairConfirm);
}

// The pairing exchange answers POST /pair/hello and /pair/confirm while a window is armed:
// unsigned, without an accepted-request event, its 403 refusals reported with layer pair.
// Nothing while no window is armed.
std::optional<Response> answer_pairing(HostState& state, const Request& request, std::int64_t now,
                                       const Peer& peer) {
  if (!is_pairing_request(request)) return std::nullopt;
  const auto window = state.pairing_window();
  if (!window) return std::nullopt;
  if (!std::holds_alternative<std::string>(request.body)) {
    return json_error(400, kStreamedBodyRefused);
  }
  auto answer = handle_pairing(*window, request.path, std::get<std::string>(request.body), now);
  if (answer.refusal) {
    report_refusal(state.refusals, now, RefusalLayer::pair, *answer.refusal, answer.response.status,
                   route_label(request.path), peer);
  }
  return std::move(answer.response);
}

toolkit::Sha256Digest body_digest(const RequestBody& body) {
  if (const auto* spooled = std::get_if<SpooledBody>(&body)) return spooled->digest();
  return toolkit::sha256(std::get<std::string>(body));
}

bool run_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

Response dispatch_request(std::span<const Route> table, HostState& state, const Request& request,
                          std::string_view label, std::int64_t now, const Peer& peer) {
  for (const Route& route : table) {
    if (route.method != request.method || !matches(route, request.path)) continue;
    if (route.destination_gate && !state.has_destination()) {
      return refuse(state, kNotADestination, label, now, peer);
    }
    if (route.body == BodyUse::in_memory && !std::holds_alternative<std::string>(request.body)) {
      return json_error(400, kStreamedBodyRefused);
    }
    std::string key = route.prefix ? request.path.substr(route.path.size()) : std::string();
    if (route.prefix && route.extract_key) {
      auto extracted = route.extract_key(request.path, route.path);
      if (!extracted) {
        report_refusal(state.refusals, now, RefusalLayer::route, kKeyRejected,
                       extracted.error().status, route.path, peer);
        return std::move(extracted.error());
      }
      key = std::move(*extracted);
    }
    return route.handler(RouteCall{state, request, key, now, peer});
  }
  for (const Route& route : table) {
    if (route.method != request.method && matches(route, request.path)) {
      return refuse(state, kMethodNotAllowed, label, now, peer);
    }
  }
  return refuse(state, kNoSuchRoute, label, now, peer);
}

std::string route_label(std::string_view path) {
  for (std::string_view fixed : kFixedPaths) {
    if (path == fixed) return std::string(path);
  }
  for (std::string_view prefix : kObjectPrefixes) {
    if (path.starts_with(prefix)) return std::string(prefix);
  }
  return "<unknown>/" + toolkit::hash8(path);
}

std::string run_id(std::optional<std::string_view> header) {
  if (!header) return "<none>";
  if (header->empty() || header->size() > 64) return "<malformed>";
  for (char c : *header) {
    if (!run_char(c)) return "<malformed>";
  }
  return std::string(*header);
}

bool answered_unsigned(const HostState& state, Method method, std::string_view path) {
  return state.has_pairing_window() && method == Method::post &&
         (path == kPairHello || path == kPairConfirm);
}

Response route_request(HostState& state, const Request& request, std::int64_t now, const Peer& peer,
                       bool* authenticated) {
  if (authenticated) *authenticated = false;
  if (auto paired = answer_pairing(state, request, now, peer)) return std::move(*paired);

  const std::string label = route_label(request.path);
  const std::string_view method = method_text(request.method);
  const auto keys = state.signing_keys();
  std::string signer;
  AuthOutcome outcome = state.auth.verify(request.header("authorization"), method, request.path,
                                          body_digest(request.body), *keys, now, &signer);
  if (outcome != AuthOutcome::ok) {
    auto refusal = auth_refusal(state.refusals, method, label, outcome, now, peer);
    return json_error(refusal.status, refusal.message);
  }
  if (authenticated) *authenticated = true;

  toolkit::emit_audit("orrelwick.host_request", "host_request_accepted",
                      {{"peer", peer_text(peer)},
                       {"method", method},
                       {"route", label},
                       {"run", run_id(request.header(kRunHeader))},
                       {"client", signer}});
  if (signer != kPrimarySigner) state.clients.seen(signer, now);

  Response response;
  {
    std::lock_guard dispatch_guard(state.dispatch_lock);
    response = dispatch_request(kRoutes, state, request, label, now, peer);
  }
  if (response.after_dispatch) std::exchange(response.after_dispatch, nullptr)(response);
  return response;
}

Response handle_health(const RouteCall& call) {
  Json body = Json::object();
  body["status"] = "ok";
  body["host"] = "orrelwick-host";
  body["notebook"] = call.state.notebook_is_open();
  body["single_writer"] = true;
  auto text = to_compact_json(body);
  if (!text)
    return json_error(500, fmt::format("health response could not be built: {}", text.error()));
  return json_response(std::move(*text));
}

}  // namespace orrelwick::host
