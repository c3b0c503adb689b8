// The backup object endpoints: space, list, put, get, head and delete over the filesystem
// object store of the host's backup destination. Each handler makes one store call,
// records the outcome in the audit trail (family orrelwick.host_object, failures in
// orrelwick.host_object_failed) with the key only as its hash8 and coarse bucket, and
// answers a small JSON body; a get answers the object's bytes as a streamed body copied
// while the response is written. Store errors become HTTP answers in
// object_error_response. Handlers run on the serving thread under the dispatch lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/host-http/src/response.h"
#include "apps/host-http/src/routes.h"
#include "apps/host-http/src/wire.h"
#include "svc-file/src/backup/destination.h"
#include "svc-file/src/backup/directory_flush.h"
#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

// The key of a prefix route: the rest of the path after the prefix, taken as it arrived
// (nothing is percent-decoded), made only of A-Z a-z 0-9 - . _ ~ and /, and valid for the
// store. A refusal is the ready 400 answer.
Result<std::string, Response> extract_object_key(std::string_view path, std::string_view prefix);

// The HTTP answer to a store error: 400, 503, 404 (code object_missing), 413 or 500.
Response object_error_response(const svc_file::ServiceError& error);

// The reason word of a store error in a _failed event.
std::string_view object_failure_reason(const svc_file::ServiceError& error);

// The audit class of a key (its first segment, a well-known name, or "<other>") and of a
// list prefix ("<all>" when empty, its first segment, or "<other>").
std::string object_bucket(std::string_view key);
std::string prefix_bucket(std::string_view prefix);

// Most keys one list answer carries when the client asks for pages.
inline constexpr std::uint64_t kMaxListLimit = 10000;
// The response header that carries a whole object's stored digest on a get.
inline constexpr std::string_view kDigestHeader = "X-Orrelwick-Sha256";
inline constexpr std::string_view kAppendOnlyRefusal = "this backup destination is append-only";

// What a list asks for: a key prefix, optionally only keys after `after`, and optionally
// at most `limit` of them (the answer then says where the next page starts).
struct ListQuery {
  std::string prefix;
  std::optional<std::string> after;
  std::optional<std::uint64_t> limit;
};

// The byte range a Range header asks of an object of `size` bytes: a range, a range that
// cannot be satisfied (416), or nothing when the header is absent or not one plain byte
// range (the whole object is sent).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
struct UnsatisfiableRange {
  bool operator==(const UnsatisfiableRange&) const = default;
};
using RangeRequest = std::variant<std::monostate, ByteRange, UnsatisfiableRange>;
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// Whether a key names a client's lease (its last segment is .lease), which append-only
// destinations still let clients replace and delete.
bool is_lease_key(std::string_view key);

// The handlers, over a given destination. A list answer is streamed in chunks as the
// store is walked; a get answers the object (or the range asked for) from the file opened
// here, streamed when the response is written.
Response handle_backup_space(const svc_file::BackupDestination& destination);
Response handle_object_list(const svc_file::BackupDestination& destination, const ListQuery& query);
// With a flusher, a put's directory flush is shared with other puts' and waited for in
// the answer's after_dispatch step; without one the put flushes its own directory here.
Response handle_object_put(const svc_file::BackupDestination& destination, std::string_view key,
                           const RequestBody& body, svc_file::DirectoryFlusher* flusher = nullptr);
Response handle_object_get(const svc_file::BackupDestination& destination, std::string_view key,
                           std::optional<std::string_view> range = std::nullopt);
Response handle_object_head(const svc_file::BackupDestination& destination, std::string_view key);
Response handle_object_delete(const svc_file::BackupDestination& destination, std::string_view key);

// The same as route handlers: the destination from HostState, the key from the router, and
// for the list the ListRequest body ({"prefix": text}, absent or null meaning "").
Response route_backup_space(const RouteCall& call);
Response route_object_list(const RouteCall& call);
Response route_object_put(const RouteCall& call);
Response route_object_get(const RouteCall& call);
Response route_object_head(const RouteCall& call);
Response route_object_delete(const RouteCall& call);

}  // namespace orrelwick::host
