/*
 * Serves a backup destination's objects over HTTP: free space, listing, put, get, head and delete.
 * Each route function answers 503 when no destination is configured and otherwise calls its
 * handler, which works through the object store and turns store errors into a status and an audit
 * reason. Lists and object bodies are sent by callbacks that run after the handler has returned,
 * so these own everything they use. A put may likewise leave its final answer to a callback that
 * waits for the directory flush. Audit events carry a bucket and a short hash in place of the full
 * key.
 */
#include "apps/host-http/src/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/json_request.h"
#include "svc-file/src/backup/object_store.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

using svc_file::BackupDestination;
using svc_file::ServiceError;
using toolkit::hash8;

constexpr std::string_view kFamily = "orrelwick.host_object";
constexpr std::string_view kFailedFamily = "orrelwick.host_object_failed";

// The slashless keys that `object_bucket` may name in audit events.
constexpr std::string_view kWellKnownNames[] = {
    svc_file::kDestinationMarkerName,
    svc_file::kEncryptionDeclarationName,
    svc_file::kReclaimDeclarationName,
    svc_file::kDestinationReserveName,
    svc_file::kLeaseName,
};

constexpr std::string_view kNoDestination =
    "this host is not configured as a backup destination — start it with --replica-dir";

// Only characters that stand for themselves in a URL path are accepted. `%` is not among them, so
// an encoded key is refused and not stored under its encoded spelling.
bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// With no slash, `find` gives npos and the whole text is returned.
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

// Shared by a get that fails to open, a get that fails while streaming, and a head; `mode` tells
// get from head.
void read_failed(std::string_view key, std::string_view mode, const ServiceError& error) {
  toolkit::emit_audit_failed(kFailedFamily, "host_object_read_failed",
                             {{"bucket", object_bucket(key)},
                              {"key8", hash8(key)},
                              {"mode", mode},
                              {"reason", object_failure_reason(error)}});
}

}  // namespace

// Gives either the key or the finished error answer. A path equal to the prefix has no key and is
// refused as well.
Result<std::string, Response> extract_object_key(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size() || !path.starts_with(prefix))
    return unexpected(json_error(400, "this route needs an object key after the prefix"));
  std::string_view key = path.substr(prefix.size());
  // Stops at the first character that cannot be sent. `decode_one` gives that character's length
  // in bytes, so the message shows a whole é and not its first byte.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key_char(key[i])) continue;
    return unexpected(json_error(
        400, fmt::format("object keys travel in the URL path and may use only A-Z a-z 0-9 - . _ "
                         "~ and / — `{}` cannot be sent this way. This host does not "
                         "percent-decode.",
                         toolkit::debug_escape(key.substr(i, toolkit::decode_one(key, i).length),
                                               toolkit::EscapeSet::char_literal))));
  }
  // The character check only covers what a URL can carry; the store's own key rules are applied
  // here.
  if (auto valid = svc_file::validate_key(key); !valid)
    return unexpected(object_error_response(valid.error()));
  return std::string(key);
}

// Gives known store errors the status a client can act on; any other kind, a digest mismatch
// included, becomes a 500 with the error's own text.
Response object_error_response(const ServiceError& error) {
  if (const auto* e = error.get_if<ServiceError::DestinationKeyInvalid>())
    return json_error(400, fmt::format("object key rejected: {}", e->reason));
  if (const auto* e = error.get_if<ServiceError::DestinationUnavailable>())
    return json_error(503, fmt::format("the replica directory is not available: {}", e->reason));
  if (const auto* e = error.get_if<ServiceError::DestinationObjectMissing>()) {
    return json_error_with_code(404, fmt::format("no object under key `{}`", e->key),
                                "object_missing");
  }
  if (error.get_if<ServiceError::DestinationObjectExists>())
    return json_error(403, kAppendOnlyRefusal);
  if (const auto* e = error.get_if<ServiceError::DestinationObjectTooLarge>()) {
    return json_error(413, fmt::format("object of {} bytes exceeds the destination's {}-byte limit",
                                       e->size, e->limit));
  }
  return json_error(500, fmt::format("the destination failed: {}", error.display()));
}

// Short fixed words for the audit log, kept apart from the messages, which may contain a key or a
// path. A digest mismatch has its own word here although its status is the general 500.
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
    case ServiceError::Kind::DestinationObjectExists:
      return "append_only";
    case ServiceError::Kind::DestinationObjectDigestMismatch:
      return "digest_mismatch";
    default:
      return "host_fault";
  }
}

// Reduces a key to something fit for the log: `snapshots/ab/cd` gives `snapshots`, a well-known
// name gives itself, and any other slashless key gives `<other>`, so that its text is not logged.
std::string object_bucket(std::string_view key) {
  if (key.find('/') != std::string_view::npos) return first_segment(key);
  for (std::string_view name : kWellKnownNames) {
    if (key == name) return std::string(key);
  }
  return "<other>";
}

// A prefix without a slash may be just the beginning of a name, so it is never logged as it
// stands. An empty prefix means the whole listing.
std::string prefix_bucket(std::string_view prefix) {
  if (prefix.empty()) return "<all>";
  if (prefix.find('/') != std::string_view::npos) return first_segment(prefix);
  return "<other>";
}

namespace {

// Digits as a number, saturating at the largest value (a position past any object).
std::optional<std::uint64_t> range_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, which could otherwise wrap. For
    // 18446744073709551616 the value is 1844674407370955161 before the last digit 6, above the
    // bound 1844674407370955160, so it saturates; with a last digit of 5 the bound is one higher
    // and the result is exact. Once saturated, the value stays so, while later characters are
    // still checked to be digits.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
  }
  return value;
}

// The form of `std::equal` with both ends also compares lengths, so `byte` does not match `bytes`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

}  // namespace

// One range of RFC 9110 section 14.1.2: bytes=FIRST-LAST, bytes=FIRST- or bytes=-SUFFIX.
// Several ranges, other units and malformed values are ignored, as the RFC allows.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  // `std::monostate` means the header is ignored and the whole object is sent, whereas
  // `UnsatisfiableRange` leads to a 416. A list such as `bytes=0-99,200-299` is split at its first
  // dash, and `99,200-299` then fails as a number, so it is ignored.
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos) return std::monostate{};
  if (!ascii_iequal(toolkit::trim_unicode_whitespace(header.substr(0, equals)), "bytes"))
    return std::monostate{};
  const std::string_view range_text = toolkit::trim_unicode_whitespace(header.substr(equals + 1));
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::monostate{};
  const std::string_view first_text = range_text.substr(0, dash);
  const std::string_view last_text = range_text.substr(dash + 1);
  // A suffix counts from the end: with 1000 bytes, `-300` gives 700 to 999, and `-5000` is cut to
  // the size and gives 0 to 999.
  if (first_text.empty()) {
    const auto suffix = range_number(last_text);
    if (!suffix) return std::monostate{};
    // No byte can match here. The test on `size` also keeps `size - 1` below from wrapping for an
    // empty object.
    if (*suffix == 0 || size == 0) return UnsatisfiableRange{};
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  const auto first = range_number(first_text);
  if (!first) return std::monostate{};
  // An open end stays at the largest value and is cut to the last byte at the return.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto parsed = range_number(last_text);
    // An end before the start makes the header malformed, so it is ignored and does not become a
    // 416.
    if (!parsed || *parsed < *first) return std::monostate{};
    last = *parsed;
  }
  // With 1000 bytes, `990-2000` becomes 990 to 999 and `1000-` is unsatisfiable. An empty object
  // always ends here, so `size - 1` below cannot wrap.
  if (*first >= size) return UnsatisfiableRange{};
  return ByteRange{*first, std::min(last, size - 1)};
}

// The lease name counts at the top or after a slash, but not as the tail of a longer name. The
// index stays in range because a key equal to the name is accepted first, so one that merely ends
// with it is at least one byte longer.
bool is_lease_key(std::string_view key) {
  return key == svc_file::kLeaseName || (key.ends_with(svc_file::kLeaseName) &&
                                         key[key.size() - svc_file::kLeaseName.size() - 1] == '/');
}

Response handle_backup_space(const BackupDestination& destination) {
  auto available = svc_file::available_space(destination.root);
  if (!available) return object_error_response(available.error());
  Json body = Json::object();
  body["available"] = *available;
  // The reserve is reported by its nominal size when present and as 0 otherwise.
  body["reserved"] = svc_file::reserve_present(destination) ? svc_file::kReserveSize : 0;
  return serialized(body);
}

Response handle_object_list(const BackupDestination& destination, const ListQuery& query) {
  const std::string bucket = prefix_bucket(query.prefix);
  const std::string prefix8 = hash8(query.prefix);
  // Captures copies, not references, because the streaming callback keeps this lambda and calls it
  // after the handler has returned.
  auto list_failed = [bucket, prefix8](const ServiceError& error) {
    toolkit::emit_audit_failed(
        kFailedFamily, "host_object_list_failed",
        {{"bucket", bucket}, {"prefix8", prefix8}, {"reason", object_failure_reason(error)}});
  };
  // The first entry is read before the answer starts, so that a missing root or an
  // unreadable top directory still gets its own status.
  auto lister = svc_file::ObjectLister::open(destination.root, query.prefix, query.after);
  if (!lister) {
    list_failed(lister.error());
    return object_error_response(lister.error());
  }
  auto first = lister->next();
  if (!first) {
    list_failed(first.error());
    return object_error_response(first.error());
  }

  StreamedBody streamed;
  streamed.chunked = true;
  // The callback owns the walk, the entry already read and the audit values. The shared pointer
  // means that copies of the callback continue one and the same walk. It is mutable because
  // `pending` moves on with each entry.
  streamed.copy = [walk = std::make_shared<svc_file::ObjectLister>(std::move(*lister)),
                   pending = std::move(*first), limit = query.limit, bucket, prefix8,
                   list_failed](ByteSink& sink) mutable -> Result<std::uint64_t, std::string> {
    std::uint64_t written = 0;
    // Every piece goes through here, so `written` matches the bytes handed to the sink.
    auto put = [&](std::string_view text) -> Result<void, std::string> {
      if (auto w = sink.write_all(text); !w) return unexpected(w.error().display());
      written += text.size();
      return {};
    };
    if (auto w = put(R"({"objects":[)"); !w) return unexpected(w.error());
    std::uint64_t count = 0;
    std::string last;
    // `pending` is always one entry ahead of what has been sent. With limit 2 and objects a, b, c,
    // the loop ends after b with c pending; with only a and b it ends with nothing pending.
    while (pending && (!limit || count < *limit)) {
      Json entry = Json::object();
      entry["key"] = pending->key;
      entry["size"] = pending->size;
      entry["sha256"] = pending->sha256 ? Json(*pending->sha256) : Json(nullptr);
      auto text = to_compact_json(entry);
      if (!text) return unexpected(text.error());
      if (count > 0) text->insert(0, 1, ',');
      if (auto w = put(*text); !w) return unexpected(w.error());
      ++count;
      // The key is taken before `pending` is replaced below, and serves as the cursor if the limit
      // ends the loop here.
      last = std::move(pending->key);
      auto next = walk->next();
      if (!next) {
        // The head is gone already: the answer ends without its last chunk.
        list_failed(next.error());
        return unexpected(next.error().display());
      }
      pending = std::move(*next);
    }
    std::string tail = "]";
    // `next` appears only when a limit was given. It is the last key sent if more entries follow,
    // b in the example above, and null at the end. The limit must be at least 1, which
    // `route_object_list` ensures, or the cursor would be an empty key.
    if (limit) {
      Json next = pending ? Json(last) : Json(nullptr);
      auto text = to_compact_json(next);
      if (!text) return unexpected(text.error());
      tail += R"(,"next":)" + *text;
    }
    tail += "}";
    if (auto w = put(tail); !w) return unexpected(w.error());
    // Reached only after the closing text has been written, so a broken listing leaves no success
    // event.
    toolkit::emit_audit(kFamily, "host_object_list",
                        {{"bucket", bucket}, {"prefix8", prefix8}, {"count", count}});
    return written;
  };
  Response response;
  response.status = 200;
  response.body = std::move(streamed);
  return response;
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

// The answer of an object renamed into place whose directories are flushed together with
// other puts' once the dispatch lock is released: stored only once that flush has ended.
Response flushed_later(svc_file::DirectoryFlusher& flusher,
                       std::vector<toolkit::UniqueFd> directories, std::string_view key,
                       std::uint64_t size) {
  // Never a success unless the flush below has answered.
  Response response = json_error(500, "the stored object was not confirmed durable");
  // The ticket is taken while this function runs, still under the dispatch lock; only the wait
  // comes later. The key is copied because the view need not last that long, and the flusher, held
  // by reference, must outlive the response.
  response.after_dispatch = [&flusher, ticket = flusher.add(std::move(directories)),
                             object_key = std::string(key), size](Response& answer) {
    const std::string bucket = object_bucket(object_key);
    const std::string key8 = hash8(object_key);
    if (auto flushed = flusher.wait(ticket); !flushed) {
      // A failed flush is presented as an unavailable destination, which gives a 503 and not a
      // success, although the object has already been renamed into place.
      const ServiceError failure = ServiceError::DestinationUnavailable{fmt::format(
          "the object's directory could not be flushed: {}", flushed.error().display())};
      toolkit::emit_audit_failed(
          kFailedFamily, "host_object_put_failed",
          {{"bucket", bucket}, {"key8", key8}, {"reason", object_failure_reason(failure)}});
      answer = object_error_response(failure);
      return;
    }
    // Replaces the provisional 500 now that the directories have been flushed.
    answer = object_stored(object_key, bucket, key8, size);
  };
  return response;
}

}  // namespace

// Takes one of three ways: a spool already inside this replica is linked into place, with its
// directories flushed at once or, given a flusher, after dispatch; any other body is copied
// through `put_object`. All of them use the same options, so the replace rule and the digest do
// not depend on the way taken.
Response handle_object_put(const BackupDestination& destination, std::string_view key,
                           const RequestBody& body, svc_file::DirectoryFlusher* flusher) {
  const std::string bucket = object_bucket(key);
  const std::string key8 = hash8(key);
  const auto* spooled = std::get_if<SpooledBody>(&body);
  const std::uint64_t declared = spooled ? spooled->length() : std::get<std::string>(body).size();
  // Emitted before any check, so an attempt that is refused or cut off still leaves a trace next
  // to its outcome.
  toolkit::emit_audit(kFamily, "host_object_put_intent",
                      {{"bucket", bucket}, {"key8", key8}, {"size", declared}});
  auto refuse = [&](const ServiceError& error) {
    toolkit::emit_audit_failed(
        kFailedFamily, "host_object_put_failed",
        {{"bucket", bucket}, {"key8", key8}, {"reason", object_failure_reason(error)}});
    return object_error_response(error);
  };
  // Append-only forbids overwriting, except for lease objects, which stay replaceable.
  const bool may_replace = !destination.append_only || is_lease_key(key);
  if (!may_replace) {
    // Refused before the body is copied; the store's no-replace rename decides for good.
    auto present = svc_file::head_object(destination.root, key);
    // A failed lookup is not reported here; the store call further down meets the problem itself
    // and returns its own error.
    if (present && *present) return refuse(ServiceError::DestinationObjectExists{std::string(key)});
  }

  // The digest kept with the object: the wire layer hashed the body as it arrived.
  svc_file::PutOptions options;
  options.replace = may_replace;
  options.sha256 = spooled ? spooled->digest() : toolkit::sha256(std::get<std::string>(body));

  // A spool that is already an unnamed, sealed file of the replica becomes the object
  // itself: only its link, its rename and the directory flush happen here.
  if (spooled && !spooled->store_root().empty() && spooled->store_root() == destination.root) {
    if (flusher == nullptr) {
      auto placed = svc_file::place_object(destination.root, key, spooled->fd(), declared, options);
      if (!placed) return refuse(placed.error());
      // An empty result without an error means the spool could not be placed this way, and control
      // goes on to the copy below.
      if (*placed) return object_stored(key, bucket, key8, declared);
    } else {
      auto placed =
          svc_file::place_object_unflushed(destination.root, key, spooled->fd(), declared, options);
      if (!placed) return refuse(placed.error());
      // The object has its name now, but success is announced only after the shared flush, so the
      // directory descriptors move into that.
      if (*placed) return flushed_later(*flusher, std::move((*placed)->directories), key, declared);
    }
  }

  // Otherwise the spool is copied into the store: it is the wire layer's file.
  std::optional<toolkit::UniqueFd> spool_fd;
  std::optional<toolkit::FdSource> file_source;
  std::optional<toolkit::MemorySource> memory_source;
  toolkit::ByteSource* source = nullptr;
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

  auto stored = svc_file::put_object(destination.root, key, *source, declared, options);
  if (!stored) return refuse(stored.error());
  return object_stored(key, bucket, key8, declared);
}

// Everything that affects the status is settled here: the open, the range and the headers. The
// callback only sends bytes, since by then the status can no longer change.
Response handle_object_get(const BackupDestination& destination, std::string_view key,
                           std::optional<std::string_view> range_header) {
  // Opened here, under the dispatch lock; the bytes are streamed after it is released, and
  // a later put that renames a new file into place leaves this descriptor on the old one.
  auto opened = svc_file::open_object(destination.root, key);
  if (!opened) {
    read_failed(key, "get", opened.error());
    return object_error_response(opened.error());
  }
  const std::uint64_t size = opened->size;
  Response response;
  std::uint64_t first = 0;
  std::uint64_t length = size;
  const RangeRequest range =
      range_header ? parse_range(*range_header, size) : RangeRequest(std::monostate{});
  if (std::holds_alternative<UnsatisfiableRange>(range)) {
    toolkit::emit_audit_failed(kFailedFamily, "host_object_read_failed",
                               {{"bucket", object_bucket(key)},
                                {"key8", hash8(key)},
                                {"mode", "get"},
                                {"reason", "range_not_satisfiable"}});
    response = json_error(
        416, fmt::format("the range asked for lies outside the object's {} bytes", size));
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return response;
  }
  if (const auto* part = std::get_if<ByteRange>(&range)) {
    first = part->first;
    // Both ends are inclusive, so 200 to 299 is 100 bytes.
    length = part->last - part->first + 1;
    response.status = 206;
    response.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", part->first, part->last, size));
  } else {
    response.status = 200;
    // The stored digest covers the whole object, so a partial answer goes without it.
    if (opened->sha256) response.headers.emplace_back(std::string(kDigestHeader), *opened->sha256);
  }

  StreamedBody streamed;
  streamed.length = length;
  // The callback owns the open object, which keeps its descriptor open until the bytes have been
  // sent.
  streamed.copy = [object = std::make_shared<svc_file::OpenObject>(std::move(*opened)), first,
                   length](ByteSink& sink) -> Result<std::uint64_t, std::string> {
    // A whole copy is checked against the stored digest and cut short on a mismatch; never
    // more than announced, nor than the file held when it was opened.
    auto copied = svc_file::stream_object(*object, sink, first, length);
    // The answer has already begun, so the failure can only be logged and passed to the caller as
    // an error.
    if (!copied) {
      read_failed(object->key, "get", copied.error());
      return unexpected(copied.error().display());
    }
    toolkit::emit_audit(kFamily, "host_object_read",
                        {{"bucket", object_bucket(object->key)},
                         {"key8", hash8(object->key)},
                         {"mode", "get"},
                         {"size", fmt::format("{}", *copied)}});
    return *copied;
  };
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
  // Text and not a number, so that a missing object can be logged as `absent` in the same field.
  const std::string size_text = *head ? fmt::format("{}", (*head)->size) : std::string("absent");
  toolkit::emit_audit(kFamily, "host_object_read",
                      {{"bucket", object_bucket(key)},
                       {"key8", hash8(key)},
                       {"mode", "head"},
                       {"size", size_text}});
  Json body = Json::object();
  // A missing object is a normal answer here, with `present` false and neither size nor digest;
  // only a failed lookup becomes an error status.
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
  // The same rule as for replacing: an append-only destination gives up only its lease objects.
  // The intent event is already out, so the refused attempt is recorded too.
  if (destination.append_only && !is_lease_key(key)) {
    toolkit::emit_audit_failed(kFailedFamily, "host_object_delete_failed",
                               {{"bucket", bucket}, {"key8", key8}, {"reason", "append_only"}});
    return json_error(403, kAppendOnlyRefusal);
  }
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
  ListQuery query;

  static constexpr std::string_view kJsonName = "ListRequest";
  static constexpr JsonField kJsonFields[] = {{"prefix", JsonFieldType::nullable_string},
                                              {"after", JsonFieldType::added_string},
                                              {"limit", JsonFieldType::added_uint64}};
  static ListRequest from_json_fields(std::vector<JsonValue>& values) {
    // The indexes follow `kJsonFields` above. A null or absent prefix becomes the empty one, which
    // lists everything.
    return ListRequest{ListQuery{take_nullable_string(values[0]).value_or(""),
                                 take_nullable_string(values[1]), take_nullable_uint64(values[2])}};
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
  // A body that is not held in memory is decoded as empty text.
  auto parsed = decode_json_request<ListRequest>(text ? std::string_view(*text) : "");
  if (!parsed) return body_rejected(parsed.error());
  // The decoder checks only the type, so the bounds are applied here. Without a limit the listing
  // runs to the end and carries no `next`.
  if (const auto limit = parsed->query.limit; limit && (*limit < 1 || *limit > kMaxListLimit)) {
    return body_rejected(JsonDecodeError{
        fmt::format("invalid value: limit {}, expected 1 to {}", *limit, kMaxListLimit)});
  }
  return handle_object_list(*call.state.destination, parsed->query);
}

Response route_object_put(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  // The host's flusher is always passed, so a spool linked into place on this route is confirmed
  // after dispatch; the immediate flush is for callers of the handler that pass null.
  return handle_object_put(*call.state.destination, call.key, call.request.body,
                           &call.state.directory_flusher);
}

Response route_object_get(const RouteCall& call) {
  if (!call.state.destination) return not_a_destination();
  // With no Range header the handler sends the whole object.
  return handle_object_get(*call.state.destination, call.key, call.request.header("range"));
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
