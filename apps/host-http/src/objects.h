// The backup object endpoints: space, list, put, get, head and delete over the filesystem
// object store of the host's backup destination. Each handler makes one store call,
// records the outcome in the audit trail (family orrelwick.host_object, failures in
// orrelwick.host_object_failed) with the key only as its hash8 and coarse bucket, and
// answers a small JSON body; a get answers the object's bytes as a streamed body copied
// while the response is written. Store errors become HTTP answers in
// object_error_response. Handlers run on the serving thread under the dispatch lock.
#pragma once

#include <string>
#include <string_view>

#include "apps/host-http/src/response.h"
#include "apps/host-http/src/routes.h"
#include "apps/host-http/src/wire.h"
#include "svc-file/src/backup/destination.h"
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

// The handlers, over a given destination.
Response handle_backup_space(const svc_file::BackupDestination& destination);
Response handle_object_list(const svc_file::BackupDestination& destination,
                            std::string_view prefix);
Response handle_object_put(const svc_file::BackupDestination& destination, std::string_view key,
                           const RequestBody& body);
Response handle_object_get(const svc_file::BackupDestination& destination, std::string_view key);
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
