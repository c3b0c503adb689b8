// The notebook read endpoints: open a bundle by path, read one node, the children of a
// node, and the canvas instances of a page. Each handler decodes its small JSON body,
// calls one operation of the active-notebook state and answers compact JSON with members
// in a fixed order: 400 when the body is not the request struct, 422 with the
// operation's message when it fails, 500 when the result cannot be serialised. These
// failures are answers, not refusal reports. Handlers run under the dispatch lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/src/notebook_state.h"
#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/response.h"
#include "apps/host-http/src/routes.h"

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

// The wire forms: members in the order clients read them.
Json node_json(const svc_file::Node& node);
Json instance_json(const api_host::InstanceRecord& record);

// The handlers over a given notebook state and in-memory body.
Response handle_notebook_open(api_host::NotebookState& notebook, std::string_view body);
Response handle_get_node(api_host::NotebookState& notebook, std::string_view body);
Response handle_get_children(api_host::NotebookState& notebook, std::string_view body);
Response handle_instance_list(api_host::NotebookState& notebook, std::string_view body);

// The same as route handlers: the notebook state from HostState, the body from the request.
Response route_notebook_open(const RouteCall& call);
Response route_get_node(const RouteCall& call);
Response route_get_children(const RouteCall& call);
Response route_instance_list(const RouteCall& call);

}  // namespace orrelwick::host
