#include "apps/host-http/src/objects.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/json_request.h"
#include "svc-file/src/backup/object_store.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

using svc_file::BackupDestination;
using svc_file::ServiceError;
using toolkit::hash8;

constexpr std::string_view kFamily = "orrelwick.host_object";
constexpr std::string_view kFailedFamily = "orrelwick.host_object_failed";

constexpr std::string_view kWellKnownNames[] = {
    svc_file::kDestinationMarkerName,
    svc_file::kEncryptionDeclarationName,
    svc_file::kReclaimDeclarationName,
    svc_file::kDestinationReserveName,
    svc_file::kLeaseName,
};

constexpr std::string_view kNoDestination =
    "this host is not configured as a backup destination — start it with --replica-dir";

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string first_segment(std::string_view text) {
  return std::string(text.substr(0, text.find('/')));
}

Response serialized(const Json& body) {
  auto text = to_compact_json(body);
  if (!text)
    return json_error(500, fmt::format("the response could not be serialized: {}", text.error()));
  return json_response(std::move(*text));
}

Response not_a_destination() { return json_error(503, kNoDestination); }

void read_failed(std::string_view key, std::string_view mode, const ServiceError& error) {
  toolkit::emit_audit_failed(kFailedFamily, "host_object_read_failed",
                             {{"bucket", object_bucket(key)},
                              {"key8", hash8(key)},
                              {"mode", mode},
                              {"reason", object_failure_reason(error)}});
}

// The connection's sink as the store sees it.
class SinkAdapter final : public svc_file::ObjectSink {
 public:
  explicit SinkAdapter(ByteSink& sink) : sink_(sink) {}
  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    return sink_.write_all(data);
  }

 private:
  ByteSink& sink_;
};

}  // namespace

Result<std::string, Response> extract_object_key(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size() || !path.starts_with(prefix))
    return unexpected(json_error(400, "this route needs an object key after the prefix"));
  std::string_view key = path.substr(prefix.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key_char(key[i])) continue;
    return unexpected(json_error(
        400, fmt::format("object keys travel in the URL path and may use only A-Z a-z 0-9 - . _ "
                         "~ and / — `{}` cannot be sent this way. This host does not "
                         "percent-decode.",
                         toolkit::debug_escape(key.substr(i, toolkit::decode_one(key, i).length),
                                               toolkit::EscapeSet::char_literal))));
  }
  if (auto valid = svc_file::validate_key(key); !valid)
    return unexpected(object_error_response(valid.error()));
  return std::string(key);
}

Response object_error_response(const ServiceError& error) {
  if (const auto* e = error.get_if<ServiceError::DestinationKeyInvalid>())
    return json_error(400, fmt::format("object key rejected: {}", e->reason));
  if (const auto* e = error.get_if<ServiceError::DestinationUnavailable>())
    return json_error(503, fmt::format("the replica directory is not available: {}", e->reason));
  if (const auto* e = error.get_if<ServiceError::DestinationObjectMissing>()) {
    return json_error_with_code(404, fmt::format("no object under key `{}`", e->key),
                                "object_missing");
  }
  if (const auto* e = error.get_if<ServiceError::DestinationObjectTooLarge>()) {
    return json_error(413, fmt::format("object of {} bytes exceeds the destination's {}-byte limit",
                                       e->size, e->limit));
  }
  return json_error(500, fmt::format("the destination failed: {}", error.display()));
}

std::string_view object_failure_reason(const ServiceError& error) {
  switch (error.kind()) {
    case ServiceError::Kind::DestinationKeyInvalid:
      return "key_invalid";
    case ServiceError::Kind::DestinationUnavailable:
      return "destination_unavailable";
    case ServiceError::Kind::DestinationObjectMissing:
      return "object_missing";
    case ServiceError::Kind::DestinationObjectTooLarge:
      return "object_too_large";
    default:
      return "host_fault";
  }
}

std::string object_bucket(std::string_view key) {
  if (key.find('/') != std::string_view::npos) return first_segment(key);
  for (std::string_view name : kWellKnownNames) {
    if (key == name) return std::string(key);
  }
  return "<other>";
}

std::string prefix_bucket(std::string_view prefix) {
  if (prefix.empty()) return "<all>";
  if (prefix.find('/') != std::string_view::npos) return first_segment(prefix);
  return "<other>";
}

Response handle_backup_space(const BackupDestination& destination) {
  auto available = svc_file::available_space(destination.root);
  if (!available) return object_error_response(available.error());
  Json body = Json::object();
  body["available"] = *available;
  body["reserved"] = svc_file::reserve_present(destination) ? svc_file::kReserveSize : 0;
  return serialized(body);
}

Response handle_object_list(const BackupDestination& destination, std::string_view prefix) {
  auto listed = svc_file::list_objects(destination.root, prefix);
  if (!listed) {
    toolkit::emit_audit_failed(kFailedFamily, "host_object_list_failed",
                               {{"bucket", prefix_bucket(prefix)},
                                {"prefix8", hash8(prefix)},
                                {"reason", object_failure_reason(listed.error())}});
    return object_error_response(listed.error());
  }
  toolkit::emit_audit(
      kFamily, "host_object_list",
      {{"bucket", prefix_bucket(prefix)}, {"prefix8", hash8(prefix)}, {"count", listed->size()}});
  Json objects = Json::array();
  for (const auto& info : *listed) {
    Json entry = Json::object();
    entry["key"] = info.key;
    entry["size"] = info.size;
    entry["sha256"] = info.sha256 ? Json(*info.sha256) : Json(nullptr);
    objects.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["objects"] = std::move(objects);
  return serialized(body);
}

namespace {

// The audit event and the answer of a stored object.
Response object_stored(std::string_view key, const std::string& bucket, const std::string& key8,
                       std::uint64_t size) {
  toolkit::emit_audit(kFamily, "host_object_put",
                      {{"bucket", bucket}, {"key8", key8}, {"size", size}});
  Json answer = Json::object();
  answer["key"] = std::string(key);
  answer["size"] = size;
  return serialized(answer);
}

}  // namespace

Response handle_object_put(const BackupDestination& destination, std::string_view key,
                           const RequestBody& body) {
  const std::string bucket = object_bucket(key);
  const std::string key8 = hash8(key);
  const auto* spooled = std::get_if<SpooledBody>(&body);
  const std::uint64_t declared = spooled ? spooled->length() : std::get<std::string>(body).size();
  toolkit::emit_audit(kFamily, "host_object_put_intent",
                      {{"bucket", bucket}, {"key8", key8}, {"size", declared}});

  // A spool that is already an unnamed, fsynced file of the replica becomes the object
  // itself: only its link, its rename and the directory flush happen here.
  if (spooled && !spooled->store_root().empty() && spooled->store_root() == destination.root) {
    auto placed = svc_file::place_object(destination.root, key, spooled->fd(), declared);
    if (!placed) {
      toolkit::emit_audit_failed(
          kFailedFamily, "host_object_put_failed",
          {{"bucket", bucket}, {"key8", key8}, {"reason", object_failure_reason(placed.error())}});
      return object_error_response(placed.error());
    }
    if (*placed) return object_stored(key, bucket, key8, declared);
  }

  // Otherwise the spool is copied into the store: it is the wire layer's file.
  std::optional<toolkit::UniqueFd> spool_fd;
  std::optional<svc_file::FdObjectSource> file_source;
  std::optional<svc_file::MemoryObjectSource> memory_source;
  svc_file::ObjectSource* source = nullptr;
  if (spooled) {
    auto reopened = spooled->reopen();
    if (!reopened) {
      toolkit::emit_audit_failed(
          kFailedFamily, "host_object_put_failed",
          {{"bucket", bucket}, {"key8", key8}, {"reason", "spool_unreadable"}});
      return json_error(500, fmt::format("the spooled request body could not be reopened: {}",
                                         reopened.error().display()));
    }
    spool_fd.emplace(std::move(*reopened));
    source = &file_source.emplace(spool_fd->get());
  } else {
    source = &memory_source.emplace(std::get<std::string>(body));
  }

  auto stored = svc_file::put_object(destination.root, key, *source, declared);
  if (!stored) {
    toolkit::emit_audit_failed(
        kFailedFamily, "host_object_put_failed",
        {{"bucket", bucket}, {"key8", key8}, {"reason", object_failure_reason(stored.error())}});
    return object_error_response(stored.error());
  }
  return object_stored(key, bucket, key8, declared);
}

Response handle_object_get(const BackupDestination& destination, std::string_view key) {
  // Opened here, under the dispatch lock; the bytes are streamed after it is released, and
  // a later put that renames a new file into place leaves this descriptor on the old one.
  auto opened = svc_file::open_object(destination.root, key);
  if (!opened) {
    read_failed(key, "get", opened.error());
    return object_error_response(opened.error());
  }
  const std::uint64_t size = opened->size;
  auto object = std::make_shared<svc_file::OpenObject>(std::move(*opened));

  StreamedBody streamed;
  streamed.length = size;
  streamed.copy = [object, key = std::string(key),
                   size](ByteSink& sink) -> Result<std::uint64_t, std::string> {
    SinkAdapter adapter(sink);
    // Bounded by the announced length: a file that grew since it was opened is not sent whole.
    auto copied = svc_file::copy_object(*object, adapter, size);
    if (!copied) {
      read_failed(key, "get", copied.error());
      return unexpected(copied.error().display());
    }
    toolkit::emit_audit(kFamily, "host_object_read",
                        {{"bucket", object_bucket(key)},
                         {"key8", hash8(key)},
                         {"mode", "get"},
                         {"size", fmt::format("{}", *copied)}});
    return *copied;
  };
  Response response;
  response.status = 200;
  response.content_type = std::string(kOctetStreamContentType);
  response.body = std::move(streamed);
  return response;
}

Response handle_object_head(const BackupDestination& destination, std::string_view key) {
  auto head = svc_file::head_object(destination.root, key);
  if (!head) {
    read_failed(key, "head", head.error());
    return object_error_response(head.error());
  }
  const std::string size_text = *head ? fmt::format("{}", (*head)->size) : std::string("absent");
  toolkit::emit_audit(kFamily, "host_object_read",
                      {{"bucket", object_bucket(key)},
                       {"key8", hash8(key)},
                       {"mode", "head"},
                       {"size", size_text}});
  Json body = Json::object();
  body["present"] = head->has_value();
  if (*head) {
    body["size"] = (*head)->size;
    body["sha256"] = (*head)->sha256 ? Json(*(*head)->sha256) : Json(nullptr);
  }
  return serialized(body);
}

Response handle_object_delete(const BackupDestination& destination, std::string_view key) {
  const std::string bucket = object_bucket(key);
  const std::string key8 = hash8(key);
  toolkit::emit_audit(kFamily, "host_object_delete_intent", {{"bucket", bucket}, {"key8", key8}});
  auto deleted = svc_file::delete_object(destination.root, key);
  if (!deleted) {
    toolkit::emit_audit_failed(
        kFailedFamily, "host_object_delete_failed",
        {{"bucket", bucket}, {"key8", key8}, {"reason", object_failure_reason(deleted.error())}});
    return object_error_response(deleted.error());
  }
  toolkit::emit_audit(kFamily, "host_object_deleted", {{"bucket", bucket}, {"key8", key8}});
  Json body = Json::object();
  body["key"] = std::string(key);
  body["deleted"] = true;
  return serialized(body);
}

namespace {

struct ListRequest {
  std::string prefix;

  static constexpr std::string_view kJsonName = "ListRequest";
  static constexpr JsonField kJsonFields[] = {{"prefix", JsonFieldType::nullable_string}};
  static ListRequest from_json_fields(std::vector<JsonValue>& values) {
    return ListRequest{take_nullable_string(values[0]).value_or("")};
  }
};

}  // namespace

Response route_backup_space(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  return handle_backup_space(*call.state.destination);
}

Response route_object_list(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  const auto* text = std::get_if<std::string>(&call.request.body);
  auto parsed = decode_json_request<ListRequest>(text ? std::string_view(*text) : "");
  if (!parsed) return body_rejected(parsed.error());
  return handle_object_list(*call.state.destination, parsed->prefix);
}

Response route_object_put(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  return handle_object_put(*call.state.destination, call.key, call.request.body);
}

Response route_object_get(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  return handle_object_get(*call.state.destination, call.key);
}

Response route_object_head(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  return handle_object_head(*call.state.destination, call.key);
}

Response route_object_delete(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  return handle_object_delete(*call.state.destination, call.key);
}

}  // namespace orrelwick::host
