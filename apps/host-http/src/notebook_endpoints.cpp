#include "apps/host-http/src/notebook_endpoints.h"

#include <fmt/format.h>

#include "apps/host-http/src/host_state.h"

namespace orrelwick::host {

namespace {

constexpr std::string_view kUnserializable =
    "the operation succeeded but its response could not be serialized: {}";

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Response json_result(const Json& value) {
  auto text = to_compact_json(value);
  if (!text) return json_error(500, fmt::format(kUnserializable, text.error()));
  return json_response(std::move(*text));
}

Json node_array(const std::vector<svc_file::Node>& nodes) {
  Json array = Json::array();
  for (const auto& node : nodes) array.push_back(node_json(node));
  return array;
}

std::string_view in_memory_body(const RouteCall& call) {
  // The route table gives these routes in-memory bodies only.
  if (const auto* text = std::get_if<std::string>(&call.request.body)) return *text;
  return {};
}

}  // namespace

OpenNotebookRequest OpenNotebookRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}
NodeRef NodeRef::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}
GetChildrenRequest GetChildrenRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_nullable_string(values[0])};
}
ListInstancesRequest ListInstancesRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}

Json node_json(const svc_file::Node& node) {
  Json out = Json::object();
  out["id"] = node.id;
  out["kind"] = svc_file::node_kind_text(node.kind);
  out["parent_id"] = optional_text(node.parent_id);
  out["name"] = node.name;
  out["position"] = node.position;
  out["child_count"] = node.child_count;
  out["is_template"] = node.is_template;
  out["is_archived"] = node.is_archived;
  out["settings"] = optional_text(node.settings);
  out["created_at"] = node.created_at;
  out["updated_at"] = node.updated_at;
  return out;
}

Json instance_json(const api_host::InstanceRecord& record) {
  const svc_file::CanvasInstance& instance = record.instance;
  Json out = Json::object();
  out["id"] = instance.id;
  out["page_id"] = instance.page_id;
  out["kind"] = instance.kind;
  out["source_hash"] = instance.source_hash;
  out["x"] = instance.x;
  out["y"] = instance.y;
  out["width"] = instance.width;
  out["height"] = instance.height;
  out["z_index"] = instance.z_index;
  out["z_minor"] = instance.z_minor;
  out["settings"] = instance.settings;
  out["schema_version"] = instance.schema_version;
  out["created_at"] = instance.created_at;
  out["updated_at"] = instance.updated_at;
  out["group_id"] = optional_text(instance.group_id);
  out["lifecycle"] = record.lifecycle;
  out["lifecycle_reason"] = optional_text(record.lifecycle_reason);
  out["lifecycle_note"] = optional_text(record.lifecycle_note);
  out["lifecycle_at"] = instance.lifecycle_at ? Json(*instance.lifecycle_at) : Json(nullptr);
  return out;
}

Response handle_notebook_open(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<OpenNotebookRequest>(body);
  if (!request) return body_rejected(request.error());
  auto roots = api_host::open_notebook(notebook, request->path);
  if (!roots) return json_error(422, roots.error());
  Json out = Json::object();
  out["root_nodes"] = node_array(*roots);
  return json_result(out);
}

Response handle_get_node(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<NodeRef>(body);
  if (!request) return body_rejected(request.error());
  auto node = api_host::get_node(notebook, request->node_id);
  if (!node) return json_error(422, node.error());
  return json_result(*node ? node_json(**node) : Json(nullptr));
}

Response handle_get_children(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<GetChildrenRequest>(body);
  if (!request) return body_rejected(request.error());
  std::optional<std::string_view> parent;
  if (request->parent_id) parent = *request->parent_id;
  auto children = api_host::get_children(notebook, parent);
  if (!children) return json_error(422, children.error());
  return json_result(node_array(*children));
}

Response handle_instance_list(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<ListInstancesRequest>(body);
  if (!request) return body_rejected(request.error());
  auto instances = api_host::list_instances(notebook, request->page_id);
  if (!instances) return json_error(422, instances.error());
  Json array = Json::array();
  for (const auto& record : *instances) array.push_back(instance_json(record));
  return json_result(array);
}

Response route_notebook_open(const RouteCall& call) {
  return handle_notebook_open(call.state.notebook, in_memory_body(call));
}
Response route_get_node(const RouteCall& call) {
  return handle_get_node(call.state.notebook, in_memory_body(call));
}
Response route_get_children(const RouteCall& call) {
  return handle_get_children(call.state.notebook, in_memory_body(call));
}
Response route_instance_list(const RouteCall& call) {
  return handle_instance_list(call.state.notebook, in_memory_body(call));
}

}  // namespace orrelwick::host
