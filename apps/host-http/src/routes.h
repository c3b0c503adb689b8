// Routing of a request that the wire layer has read: the pairing routes first while a
// pairing window is armed (unsigned), then the signature check, the accepted-request audit
// event and, under the dispatch lock, the route table with its checks (destination gate,
// in-memory body, object key). Every refusal here is reported to the refusal tracker and
// answered with a json_error body. Runs on the serving thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/response.h"
#include "apps/host-http/src/wire.h"

namespace orrelwick::host {

inline constexpr std::string_view kRunHeader = "x-orrelwick-run";

// What a handler is given: the state (dispatch lock held), the request, the object key of
// a prefix route (empty otherwise), the connection's now and the peer.
struct RouteCall {
  HostState& state;
  const Request& request;
  std::string_view key;
  std::int64_t now;
  const Peer& peer;
};

using RouteHandler = Response (*)(const RouteCall& call);
// Checks the key of a prefix route (the path after the prefix); a refusal is the ready
// answer, which the router reports as key_rejected.
using KeyExtractor = Result<std::string, Response> (*)(std::string_view path,
                                                       std::string_view prefix);

enum class BodyUse { ignored, in_memory, spooled };

struct Route {
  Method method;
  std::string_view path;  // the whole path, or the prefix of a prefix route
  bool prefix;
  BodyUse body;
  bool destination_gate;  // answered 503 on a host without a backup destination
  RouteHandler handler;
  KeyExtractor extract_key;  // prefix routes only
};

// The route table, in match order.
std::span<const Route> route_table();

// `authenticated`, when given, is set to whether the request passed the signature check.
Response route_request(HostState& state, const Request& request, std::int64_t now, const Peer& peer,
                       bool* authenticated = nullptr);

// Whether the request goes to the pairing exchange unsigned: a POST to a pairing route
// while a pairing window is armed.
bool answered_unsigned(const HostState& state, Method method, std::string_view path);

// The dispatch step of route_request over a given table (the caller holds the dispatch
// lock): the matching route's checks and handler, else 405 for a path that exists under
// the other method, else 404. Tests give their own table.
Response dispatch_request(std::span<const Route> table, HostState& state, const Request& request,
                          std::string_view label, std::int64_t now, const Peer& peer);

// The path as logs show it: a fixed route's path, an object prefix alone, or
// "<unknown>/" followed by hash8 of the path, so no key or stray text reaches a log.
std::string route_label(std::string_view path);

// The x-orrelwick-run value when it is 1 to 64 of A-Z a-z 0-9 . _ -; "<malformed>"
// otherwise; "<none>" without the header.
std::string run_id(std::optional<std::string_view> header);

// GET /health.
Response handle_health(const RouteCall& call);

}  // namespace orrelwick::host
