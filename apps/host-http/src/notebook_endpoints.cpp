/*
 * Answers the notebook read and search routes. Each route function takes the body and notebook
 * state out of the call and passes them to a handler, which decodes the body, runs one notebook
 * operation and writes the result as JSON text. Objects are written by `ObjectWriter` and joined
 * by `array_text`; an error at any level travels up as a `Result` and becomes a 500, so partly
 * written text is never sent. Search also checks what the decoder cannot and emits an audit event
 * for each query that reaches the notebook.
 */
#include "apps/host-http/src/notebook_endpoints.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "apps/host-http/src/host_state.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

constexpr std::string_view kUnserializable =
    "the operation succeeded but its response could not be serialized: {}";

// Writes one JSON object member by member; the first text that is not valid UTF-8 is kept
// as the error and later members are still written (the text is thrown away then).
class ObjectWriter {
 public:
  // Keeps a reference and appends to whatever `out` already holds, so the string must outlive the
  // writer.
  explicit ObjectWriter(std::string& out) : out_(out) {}

  // The value is appended even when it is invalid, which keeps the member sequence simple. The
  // caller learns of it only from `close`, so the result of `close` must not be dropped.
  void text(std::string_view name, std::string_view value) {
    key(name);
    if (!error_ && !toolkit::is_valid_utf8(value))
      error_ = fmt::format("invalid UTF-8 in member `{}`", name);
    append_json_string(out_, value);
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      null(name);
    }
  }
  // A non-finite double would come out as `nan` or `inf`, which JSON has no form for;
  // `append_hit_json` replaces such a score before calling this.
  template <class N>
  void number(std::string_view name, N value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void optional_number(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value) {
      number(name, *value);
    } else {
      null(name);
    }
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void null(std::string_view name) {
    key(name);
    out_ += "null";
  }

  // Call it once, after the last member. With no member written, no brace has been opened yet, so
  // both are added here. The kept error is moved out.
  Result<void, std::string> close() {
    out_ += first_ ? "{}" : "}";
    if (error_) return unexpected(std::move(*error_));
    return {};
  }

 private:
  // The first member opens the object and later ones add a comma. The name is copied without
  // escaping, so it must not contain quotes, backslashes or control characters.
  void key(std::string_view name) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
  std::optional<std::string> error_;
};

// Joins the items with commas, so two items give `[a,b]` and none gives `[]`. The first item that
// fails ends the loop and only its error is returned; the text built so far is dropped.
template <class T, class Append>
Result<std::string, std::string> array_text(const std::vector<T>& items, Append append) {
  std::string out;
  // A rough guess of 256 bytes an item that saves regrowth on long listings; larger items still
  // fit, as the string grows.
  out.reserve(64 + items.size() * 256);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    if (auto written = append(out, items[i]); !written) return unexpected(written.error());
  }
  out += ']';
  return out;
}

// The notebook operation has already succeeded by now, so a failure here is about writing the
// answer and gets a 500 instead of the 422 of `notebook_failure`.
Response text_result(Result<std::string, std::string> text) {
  if (!text) return json_error(500, fmt::format(kUnserializable, text.error()));
  return json_response(std::move(*text));
}

// The view points into the call's request and is valid only as long as that is.
std::string_view in_memory_body(const RouteCall& call) {
  // The route table gives these routes in-memory bodies only.
  if (const auto* text = std::get_if<std::string>(&call.request.body)) return *text;
  return {};
}

}  // namespace

// Copies unescaped stretches in one go and stops only at bytes that need an escape. For `a"b`, the
// quote at index 1 makes it copy `a`, set `run` to 2 and write `\"`; the append after the loop
// then copies `b`. It does not check UTF-8, which `ObjectWriter::text` does for its members.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto needs_escape = [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, would compare
    // below 0x20, and UTF-8 text would be escaped byte by byte.
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  };
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// In each `from_json_fields` the index into `values` is the position in that struct's
// `kJsonFields`, so the two must be changed together.
OpenNotebookRequest OpenNotebookRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}
NodeRef NodeRef::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}
GetChildrenRequest GetChildrenRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_nullable_string(values[0])};
}
// `scope` (1) and `after` (4) are both nullable strings, so exchanging their indexes would still
// compile and silently mix them up.
SearchRequest SearchRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0]), take_nullable_string(values[1]),
          take_nullable_string_list(values[2]), take_nullable_uint64(values[3]),
          take_nullable_string(values[4])};
}
ListInstancesRequest ListInstancesRequest::from_json_fields(std::vector<JsonValue>& values) {
  return {take_string(values[0])};
}

// On an error `out` still holds the object with the invalid text in it, so the caller must discard
// it.
Result<void, std::string> append_node_json(std::string& out, const svc_file::Node& node) {
  ObjectWriter json(out);
  json.text("id", node.id);
  json.text("kind", svc_file::node_kind_text(node.kind));
  json.optional_text("parent_id", node.parent_id);
  json.text("name", node.name);
  json.text("position", node.position);
  json.number("child_count", node.child_count);
  json.boolean("is_template", node.is_template);
  json.boolean("is_archived", node.is_archived);
  json.optional_text("settings", node.settings);
  json.number("created_at", node.created_at);
  json.number("updated_at", node.updated_at);
  return json.close();
}

// `lifecycle`, its reason and its note come from the record, while `lifecycle_at` comes from the
// instance inside it.
Result<void, std::string> append_instance_json(std::string& out,
                                               const api_host::InstanceRecord& record) {
  const svc_file::CanvasInstance& instance = record.instance;
  ObjectWriter json(out);
  json.text("id", instance.id);
  json.text("page_id", instance.page_id);
  json.text("kind", instance.kind);
  json.text("source_hash", instance.source_hash);
  json.number("x", instance.x);
  json.number("y", instance.y);
  json.number("width", instance.width);
  json.number("height", instance.height);
  json.number("z_index", instance.z_index);
  json.number("z_minor", instance.z_minor);
  json.text("settings", instance.settings);
  json.number("schema_version", instance.schema_version);
  json.number("created_at", instance.created_at);
  json.number("updated_at", instance.updated_at);
  json.optional_text("group_id", instance.group_id);
  json.text("lifecycle", record.lifecycle);
  json.optional_text("lifecycle_reason", record.lifecycle_reason);
  json.optional_text("lifecycle_note", record.lifecycle_note);
  json.optional_number("lifecycle_at", instance.lifecycle_at);
  return json.close();
}

namespace {

// A notebook operation that failed: 422, except a statement the notebook's deadline
// stopped, which is the host's failure to answer rather than the request's.
Response notebook_failure(const std::string& message) {
  // The operations report failure as text only, so the deadline is recognised by comparing with
  // the very constant that defines its message.
  if (message == svc_file::ServiceError::NotebookStatementTimedOut::kDisplay)
    return json_error(500, message);
  return json_error(422, message);
}

}  // namespace

Response handle_notebook_open(api_host::NotebookState& notebook, std::string_view body,
                              const svc_file::BackupDestination* destination) {
  auto request = decode_json_request<OpenNotebookRequest>(body);
  if (!request) return body_rejected(request.error());
  auto roots = api_host::open_notebook(notebook, request->path, destination);
  if (!roots) return notebook_failure(roots.error());
  // The node array is built before the wrapping object, so a node that cannot be written yields a
  // 500 and no half-made answer.
  auto nodes = array_text(*roots, append_node_json);
  if (!nodes) return text_result(std::move(nodes));
  return json_response("{\"root_nodes\":" + *nodes + "}");
}

Response handle_get_node(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<NodeRef>(body);
  if (!request) return body_rejected(request.error());
  auto node = api_host::get_node(notebook, request->node_id);
  if (!node) return notebook_failure(node.error());
  // The outer result is the operation and the inner optional is the node. An unknown node is
  // therefore no failure: the answer is the JSON value `null`.
  if (!*node) return json_response("null");
  std::string out;
  if (auto written = append_node_json(out, **node); !written)
    return text_result(unexpected(written.error()));
  return json_response(std::move(out));
}

Response handle_get_children(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<GetChildrenRequest>(body);
  if (!request) return body_rejected(request.error());
  // The view points into `request`, which lives until the handler returns. Left empty, it asks for
  // the root level.
  std::optional<std::string_view> parent;
  if (request->parent_id) parent = *request->parent_id;
  auto children = api_host::get_children(notebook, parent);
  if (!children) return notebook_failure(children.error());
  return text_result(array_text(*children, append_node_json));
}

Response handle_instance_list(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<ListInstancesRequest>(body);
  if (!request) return body_rejected(request.error());
  auto instances = api_host::list_instances(notebook, request->page_id);
  if (!instances) return notebook_failure(instances.error());
  return text_result(array_text(*instances, append_instance_json));
}

namespace {

constexpr std::string_view kSearchFamily = "orrelwick.host_search";
constexpr std::string_view kSearchFailedFamily = "orrelwick.host_search_failed";
// Must equal the message `search_notebook` gives in this case, or the audit reason turns into
// `query_failed`.
constexpr std::string_view kNoActiveNotebook = "no active notebook";

// Counts every byte except UTF-8 continuation bytes, which have the top bits 10. For é, stored as
// C3 A9, C3 counts and A9 does not, giving 1.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The checks the decoder cannot make; the message of the first one broken.
Result<search::SearchQuery, JsonDecodeError> search_query_of(SearchRequest request) {
  auto refuse = [](std::string message) { return unexpected(JsonDecodeError{std::move(message)}); };
  // The limit is in characters and not bytes, so 256 characters of four bytes each still pass.
  const std::size_t chars = char_count(request.query);
  if (chars == 0 || chars > kMaxSearchQueryChars)
    return refuse(fmt::format("`query` must hold 1 to {} characters", kMaxSearchQueryChars));
  search::SearchQuery query;
  query.text = std::move(request.query);
  query.scope = std::move(request.scope);
  // A list left out keeps the query's default kinds, while an empty list is refused. The list is
  // moved only after every entry has been checked.
  if (request.kinds) {
    if (request.kinds->empty()) return refuse("`kinds` must name at least one source kind");
    for (const auto& kind : *request.kinds) {
      if (!search::is_source_kind(kind))
        return refuse(fmt::format("unknown source kind {} in `kinds`", toolkit::debug_quote(kind)));
    }
    query.kinds = std::move(*request.kinds);
  }
  const std::uint64_t limit = request.limit.value_or(kDefaultSearchLimit);
  if (limit < 1 || limit > kMaxSearchLimit)
    return refuse(fmt::format("`limit` must be 1 to {}", kMaxSearchLimit));
  // The narrowing loses nothing, since the check above leaves at most 100.
  query.limit = static_cast<std::uint32_t>(limit);
  if (request.after) {
    // An undecodable cursor leaves `query.after` empty, just like a request without one. Without
    // the check the caller would be given results from the start again.
    query.after = search::decode_cursor(*request.after);
    if (!query.after) return refuse("`after` is not a cursor this host gave");
  }
  return query;
}

Result<void, std::string> append_hit_json(std::string& out, const search::SearchHit& hit) {
  ObjectWriter json(out);
  json.text("source_kind", hit.source_kind);
  json.text("source_id", hit.source_id);
  json.text("scope", hit.scope);
  json.text("field", hit.field);
  json.text("snippet", hit.snippet);
  // JSON cannot carry an infinite or NaN score, so such a hit gets rank 0.
  json.number("rank", std::isfinite(hit.score) ? hit.score : 0.0);
  return json.close();
}

}  // namespace

Response handle_search(api_host::NotebookState& notebook, std::string_view body) {
  auto request = decode_json_request<SearchRequest>(body);
  if (!request) return body_rejected(request.error());
  auto query = search_query_of(std::move(*request));
  if (!query) return body_rejected(query.error());
  // Counted on the finished query because `request` has been moved from; both audit events carry
  // this length in place of the text.
  const std::uint64_t query_chars = char_count(query->text);

  auto answer = api_host::search_notebook(notebook, *query);
  if (!answer) {
    const std::string_view reason =
        answer.error() == kNoActiveNotebook ? "no_active_notebook" : "query_failed";
    toolkit::emit_audit_failed(kSearchFailedFamily, "host_search_failed",
                               {{"reason", reason}, {"query_chars", query_chars}});
    return json_error(422, answer.error());
  }
  const auto& page = answer->page;
  // Emitted before the page is serialised, so it records that the query ran, even if writing a hit
  // then fails with a 500.
  toolkit::emit_audit(
      kSearchFamily, "host_search_queried",
      {{"hits", static_cast<std::uint64_t>(page.hits.size())},
       {"query_chars", query_chars},
       {"mode", std::string_view(page.mode == search::SearchMode::word ? "word" : "substring")},
       {"paged", query->after.has_value()},
       {"indexing", answer->indexing}});

  auto hits = array_text(page.hits, append_hit_json);
  if (!hits) return text_result(std::move(hits));
  // An empty last page comes out as `{"hits":[],"next":null,"indexing":false}`.
  std::string out = "{\"hits\":" + *hits + ",\"next\":";
  if (page.next) {
    append_json_string(out, search::encode_cursor(*page.next));
  } else {
    out += "null";
  }
  out += answer->indexing ? ",\"indexing\":true}" : ",\"indexing\":false}";
  return json_response(std::move(out));
}

Response route_notebook_open(const RouteCall& call) {
  // The dispatch lock, which guards the destination, is held for the whole request.
  const auto& destination = call.state.destination;
  // The optional destination becomes a pointer, null when the host has none.
  return handle_notebook_open(call.state.notebook, in_memory_body(call),
                              destination ? &*destination : nullptr);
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
Response route_search(const RouteCall& call) {
  return handle_search(call.state.notebook, in_memory_body(call));
}

}  // namespace orrelwick::host
