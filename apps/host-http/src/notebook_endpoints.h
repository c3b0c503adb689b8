// The notebook read endpoints: open a bundle by path, read one node, the children of a
// node, and the canvas instances of a page. Each handler decodes its small JSON body,
// calls one operation of the active-notebook state and answers compact JSON with members
// in a fixed order: 400 when the body is not the request struct, 422 with the
// operation's message when it fails, 500 when the result cannot be serialised. These
// failures are answers, not refusal reports. Handlers run under the dispatch lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/src/notebook_state.h"
#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/response.h"
#include "apps/host-http/src/routes.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

struct OpenNotebookRequest {
  std::string path;
  static constexpr std::string_view kJsonName = "OpenNotebookRequest";
  static constexpr JsonField kJsonFields[] = {{"path", JsonFieldType::string}};
  static OpenNotebookRequest from_json_fields(std::vector<JsonValue>& values);
};

struct NodeRef {
  std::string node_id;
  static constexpr std::string_view kJsonName = "NodeRef";
  static constexpr JsonField kJsonFields[] = {{"node_id", JsonFieldType::string}};
  static NodeRef from_json_fields(std::vector<JsonValue>& values);
};

struct GetChildrenRequest {
  std::optional<std::string> parent_id;  // null or left out: the root level
  static constexpr std::string_view kJsonName = "GetChildrenRequest";
  static constexpr JsonField kJsonFields[] = {{"parent_id", JsonFieldType::nullable_string}};
  static GetChildrenRequest from_json_fields(std::vector<JsonValue>& values);
};

struct ListInstancesRequest {
  std::string page_id;
  static constexpr std::string_view kJsonName = "ListInstancesRequest";
  static constexpr JsonField kJsonFields[] = {{"page_id", JsonFieldType::string}};
  static ListInstancesRequest from_json_fields(std::vector<JsonValue>& values);
};

// POST /search/query. Only `query` is required; `limit` defaults to kDefaultSearchLimit.
struct SearchRequest {
  std::string query;
  std::optional<std::string> scope;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> after;
  static constexpr std::string_view kJsonName = "SearchRequest";
  static constexpr JsonField kJsonFields[] = {{"query", JsonFieldType::string},
                                              {"scope", JsonFieldType::nullable_string},
                                              {"kinds", JsonFieldType::nullable_string_list},
                                              {"limit", JsonFieldType::nullable_uint64},
                                              {"after", JsonFieldType::nullable_string}};
  static SearchRequest from_json_fields(std::vector<JsonValue>& values);
};
inline constexpr std::size_t kMaxSearchQueryChars = 256;
inline constexpr std::uint64_t kMaxSearchLimit = 100;
inline constexpr std::uint64_t kDefaultSearchLimit = 20;

// The wire forms, written straight into compact JSON text with members in the order
// clients read them (large listings are the point of these routes, so no document tree is
// built). A text that is not valid UTF-8 cannot be sent: the error names its member.
Result<void, std::string> append_node_json(std::string& out, const svc_file::Node& node);
Result<void, std::string> append_instance_json(std::string& out,
                                               const api_host::InstanceRecord& record);
// A JSON string literal with the escapes of the JSON library's compact output.
void append_json_string(std::string& out, std::string_view text);

// The handlers over a given notebook state and in-memory body.
// `destination`: the backup destination, whose folder no notebook may be opened in.
Response handle_notebook_open(api_host::NotebookState& notebook, std::string_view body,
                              const svc_file::BackupDestination* destination = nullptr);
Response handle_get_node(api_host::NotebookState& notebook, std::string_view body);
Response handle_get_children(api_host::NotebookState& notebook, std::string_view body);
Response handle_instance_list(api_host::NotebookState& notebook, std::string_view body);
// Answers {"hits":[...],"next":cursor or null,"indexing":bool} and records
// host_search_queried with the hit count and the query's length, never its text.
Response handle_search(api_host::NotebookState& notebook, std::string_view body);

// The same as route handlers: the notebook state from HostState, the body from the request.
Response route_notebook_open(const RouteCall& call);
Response route_get_node(const RouteCall& call);
Response route_get_children(const RouteCall& call);
Response route_instance_list(const RouteCall& call);
Response route_search(const RouteCall& call);

}  // namespace orrelwick::host
