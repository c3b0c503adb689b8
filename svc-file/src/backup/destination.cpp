/*
 * Turns a folder into a backup destination and keeps its identity in a small JSON marker file.
 * Opening runs as a chain of checks that stops at the first failure: the path must lie outside any
 * notebook found, the folder is created and made private, its owner and mode are checked, and it
 * is searched for bundles. Only then is the marker read, or written with a new id, and room set
 * aside in a reserve object. Failures travel back as ServiceError values, and the marker parser
 * adds a position to shape errors.
 */
#include "svc-file/src/backup/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "svc-file/src/backup/object_store.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/json.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::svc_file {

namespace fs = std::filesystem;
using toolkit::OsError;

namespace {

// The marker is a few dozen bytes; clients can replace it through the object API, so a
// huge file there must not be pulled into memory at start-up.
constexpr std::size_t kMarkerReadLimit = 1048576;

ServiceError malformed(std::string reason) {
  return ServiceError::DestinationMarkerMalformed{std::move(reason)};
}

// Shape errors are found after the whole value was read: they point at its last byte.
std::string at_end(std::string_view text, std::string_view message) {
  // Trailing whitespace is skipped so that the position falls on the value itself: for `[1]` and a
  // newline, last is 2 and the offset passed on is 3. A text of whitespace alone falls back to 0,
  // since adding 1 to npos would wrap around.
  std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) last = 0;
  return fmt::format("{} at {}", message, toolkit::json_position_text(text, last + 1));
}

// Names the JSON type for an "invalid type" message, with the value itself for scalars. Strings go
// through debug_quote, as their content comes from the marker file.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", toolkit::debug_quote(value.get<std::string>()));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", toolkit::dump_json_lossy(value));
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", toolkit::dump_json_lossy(value));
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return "value";
  }
  return "value";
}

// Accepts 0 to 4294967295. 4294967296 and -1 are refused as invalid values, while 1.0 is a
// floating point number and so an invalid type. The unsigned test has to come first, because
// nlohmann's is_number_integer is true for unsigned numbers too.
Result<std::uint32_t, std::string> version_field(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
    return unexpected(fmt::format("invalid value: integer `{}`, expected u32", v));
  }
  if (value.is_number_integer())
    return unexpected(
        fmt::format("invalid value: integer `{}`, expected u32", toolkit::dump_json_lossy(value)));
  return unexpected(fmt::format("invalid type: {}, expected u32", describe(value)));
}

Result<std::string, std::string> id_field(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return unexpected(fmt::format("invalid type: {}, expected a string", describe(value)));
}

// stat follows links, so a link to a regular file counts. A path that cannot be examined counts as
// no file.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_notebook_folder(const fs::path& dir) {
  return regular_file(dir / "format.json") && regular_file(dir / "notebook.db");
}

// True when the nearest existing ancestor of the path, links resolved, is a notebook
// folder or lies inside one. Anything that cannot be looked at passes.
bool nearest_existing_inside_notebook(fs::path current) {
  // Climbs until stat succeeds, so a path whose last folders do not exist yet is judged by the
  // part that does. A parent equal to the path is the root, and an empty one means a relative path
  // has run out.
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) break;
    const fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
  std::error_code ec;
  // Links are resolved before the second climb because the parents of a link are not those of its
  // target: with `/backups` linking to `/home/Nb/x`, only the resolved path leads up through
  // `/home/Nb`.
  fs::path resolved = fs::canonical(current, ec);
  if (ec) return false;
  for (;;) {
    if (is_notebook_folder(resolved)) return true;
    const fs::path parent = resolved.parent_path();
    if (parent == resolved || parent.empty()) return false;
    resolved = parent;
  }
}

// The path as given, and also with its "." and ".." folded: "missing/../Notebook/x" has no
// existing ancestor inside the notebook until the directories are created, yet creating
// them lands inside it.
bool inside_notebook(const fs::path& replica_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(replica_dir, ec);
  if (ec) absolute = replica_dir;
  return nearest_existing_inside_notebook(absolute) ||
         nearest_existing_inside_notebook(absolute.lexically_normal());
}

// The marker's bytes; absent when there is none.
Result<std::optional<std::string>, ServiceError> read_marker_file(const fs::path& path) {
  // Only ENOENT means that there is no marker. Other failures are returned as errors, so
  // open_destination does not write a new identity over a marker it merely failed to read.
  auto text = toolkit::read_file(path, kMarkerReadLimit);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().too_large())
    return unexpected(
        malformed(fmt::format("the marker is larger than {} bytes", kMarkerReadLimit)));
  if (text.error().os->code == ENOENT) return std::optional<std::string>{};
  return unexpected(ServiceError::DestinationUnavailable{"read the destination marker: " +
                                                         text.error().display()});
}

}  // namespace

// Writes the object form that parse_marker reads. The id is quoted as JSON, so quotes or control
// characters in it cannot break the text; the doubled braces are fmt's escape for single ones.
std::string serialize_marker(const DestinationMarker& marker) {
  return fmt::format("{{\n  \"format_version\": {},\n  \"destination_id\": {}\n}}",
                     marker.format_version, toolkit::json_quote(marker.destination_id));
}

// Accepts an object with both named fields, where further fields are ignored, or an array of
// exactly two elements in the order version, id, such as `[1, "abc"]`. Both forms then pass
// through the same type checks, version first.
Result<DestinationMarker, ServiceError> parse_marker(std::string_view text) {
  auto parsed = toolkit::parse_json(text);
  if (!parsed) return unexpected(malformed(parsed.error().text()));
  const nlohmann::json& json = *parsed;

  // These point into `parsed`, which must stay alive and unchanged until both fields have been
  // converted.
  const nlohmann::json* version = nullptr;
  const nlohmann::json* id = nullptr;
  if (json.is_object()) {
    auto v = json.find("format_version");
    if (v == json.end())
      return unexpected(malformed(at_end(text, "missing field `format_version`")));
    auto d = json.find("destination_id");
    if (d == json.end())
      return unexpected(malformed(at_end(text, "missing field `destination_id`")));
    version = &*v;
    id = &*d;
  } else if (json.is_array()) {
    if (json.size() != 2) {
      return unexpected(malformed(at_end(
          text, fmt::format("invalid length {}, expected an array of 2 elements", json.size()))));
    }
    version = &json[0];
    id = &json[1];
  } else {
    return unexpected(malformed(at_end(
        text, fmt::format("invalid type: {}, expected a destination marker", describe(json)))));
  }

  auto format_version = version_field(*version);
  if (!format_version) return unexpected(malformed(at_end(text, format_version.error())));
  auto destination_id = id_field(*id);
  if (!destination_id) return unexpected(malformed(at_end(text, destination_id.error())));
  // Only an upper limit: lower versions, 0 included, are returned as they stand. The test comes
  // after the shape checks, so a newer marker without a usable id is reported as malformed in that
  // field instead.
  if (*format_version > kMarkerFormatVersion) {
    return unexpected(
        malformed(fmt::format("marker format_version {} is newer than this build supports ({})",
                              *format_version, kMarkerFormatVersion)));
  }
  return DestinationMarker{*format_version, std::move(*destination_id)};
}

namespace {

// Judges the folder as it is now, following links. The owner must be the effective user, and
// neither group nor others may have write permission: 0755 passes, 0775 is refused. Read
// permission for others is no ground for refusal here.
Result<void, ServiceError> check_replica_owner(const fs::path& replica_dir) {
  struct stat st {};
  if (::stat(replica_dir.c_str(), &st) != 0)
    return unexpected(ServiceError::DestinationUnavailable{"check the replica folder: " +
                                                           OsError::last().display()});
  if (st.st_uid != ::geteuid())
    return unexpected(ServiceError::DestinationUnavailable{fmt::format(
        "the replica folder belongs to another account (uid {}, this user is uid {}), which "
        "could read, change or remove every backup in it; use a folder of this user's",
        st.st_uid, ::geteuid())});
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unexpected(ServiceError::DestinationUnavailable{fmt::format(
        "the replica folder is mode {:o} and could not be made private, so other accounts "
        "could change its backups; make it private with: chmod 700 {}",
        st.st_mode & 07777, replica_dir.string())});
  return {};
}

// Compares the end of the name with the suffix, ignoring ASCII case: `Notes.Orrelwick` has 15
// characters, so the comparison starts at index 5. A name that is just the suffix matches too.
bool is_bundle_name(const std::string& name) {
  constexpr std::string_view kSuffix = ".orrelwick";
  if (name.size() < kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = name[name.size() - kSuffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// Breadth first, folders only, links not followed: the first bundle folder, if any, among
// at most kNotebookScanFolders folders. Folders that cannot be read are passed over.
std::optional<fs::path> find_bundle_folder(const fs::path& root) {
  std::vector<fs::path> queue{root};
  // Entries are not removed from the queue, so its size counts the root and every folder queued so
  // far, and the limit bounds both work and memory. Finding nothing therefore does not prove that
  // a large tree holds no bundle.
  for (std::size_t next = 0; next < queue.size() && next < kNotebookScanFolders; ++next) {
    const fs::path folder = queue[next];  // copied: the queue grows below
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, so the symlink test is what keeps linked folders, and loops
      // through them, out of the scan. The separate error code keeps one bad entry from ending the
      // listing of its folder.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (is_bundle_name(it->path().filename().string())) return it->path();
      // The name was tested before this limit applies, so a bundle directly inside a scanned
      // folder is found even when the queue is full.
      if (queue.size() < kNotebookScanFolders) queue.push_back(it->path());
    }
  }
  return std::nullopt;
}

}  // namespace

// Resolves links in the existing part of both paths, so the target need not exist yet. The root
// itself counts as inside. False can also mean that a path could not be resolved.
bool inside_destination(const BackupDestination& destination, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(destination.root, ec), ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = target.begin();
  // Compares whole path elements: `/srv/backup2` is not inside `/srv/backup`, though the strings
  // share a prefix. An empty element, as a trailing separator leaves, ends the root's part of the
  // comparison.
  for (; r != root.end() && !r->empty(); ++r, ++t)
    if (t == target.end() || *r != *t) return false;
  return true;
}

Result<BackupDestination, ServiceError> open_destination(const fs::path& replica_dir) {
  return open_destination(replica_dir, available_space);
}

Result<BackupDestination, ServiceError> open_destination(const fs::path& replica_dir,
                                                         const SpaceReader& space) {
  // Comes before create_directories, so a refused path leaves no new folders inside a notebook.
  if (inside_notebook(replica_dir))
    return unexpected(ServiceError::BackupDestinationInsideNotebook{});

  std::error_code ec;
  fs::create_directories(replica_dir, ec);
  if (ec) {
    return unexpected(ServiceError::DestinationUnavailable{
        "create the replica folder: " + OsError::from_code(ec.value()).display()});
  }
  // The error code is deliberately not tested, as the check below looks at the mode that resulted.
  // A 0775 folder passes once this has made it 0700, and a 0755 one passes even if the change
  // failed.
  fs::permissions(replica_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Clients' backups live here: another account must neither own the folder nor be able to
  // write into it, whether or not the mode could be set just now.
  if (auto owned = check_replica_owner(replica_dir); !owned) return unexpected(owned.error());
  // Runs before the marker and the reserve are written, so a folder refused here gains neither.
  if (auto bundle = find_bundle_folder(replica_dir))
    return unexpected(
        ServiceError::BackupDestinationHoldsNotebook{bundle->string(), kNotebookScanFolders});

  BackupDestination destination{replica_dir, ""};
  const fs::path marker_path = replica_dir / kDestinationMarkerName;
  auto text = read_marker_file(marker_path);
  if (!text) return unexpected(text.error());
  if (!*text) {
    // First use of the folder: the marker is serialized before its id is moved out, and a failed
    // write returns an error, so no caller receives an id that was not stored. Later openings read
    // the same id back.
    DestinationMarker marker{kMarkerFormatVersion, toolkit::uuid_v4_text()};
    const std::string bytes = serialize_marker(marker);
    toolkit::MemorySource source(bytes);
    if (auto w = write_object(marker_path, source, bytes.size()); !w) return unexpected(w.error());
    destination.destination_id = std::move(marker.destination_id);
  } else {
    auto marker = parse_marker(**text);
    if (!marker) return unexpected(marker.error());
    destination.destination_id = std::move(marker->destination_id);
  }

  if (auto r = ensure_reserve(destination, space); !r) return unexpected(r.error());
  return destination;
}

Result<void, ServiceError> ensure_reserve(const BackupDestination& destination) {
  return ensure_reserve(destination, available_space);
}

// Leaves a reserve of exactly kReserveSize alone and otherwise writes one of zeros. Success does
// not mean that the reserve exists: with unknown or too little free space nothing is written and
// no error is returned. Callers that need to know ask reserve_present.
Result<void, ServiceError> ensure_reserve(const BackupDestination& destination,
                                          const SpaceReader& space) {
  auto head = head_object(destination.root, kDestinationReserveName);
  if (!head) return unexpected(head.error());
  if (*head && (*head)->size == kReserveSize) return {};
  auto available = space(destination.root);
  if (!available || *available < kReserveSize) return {};
  toolkit::ZeroSource zeros(kReserveSize);
  return put_object(destination.root, kDestinationReserveName, zeros, kReserveSize);
}

// A failed lookup, a missing object and one of another size all give false; the lookup's error is
// not passed on.
bool reserve_present(const BackupDestination& destination) {
  auto head = head_object(destination.root, kDestinationReserveName);
  return head && *head && (*head)->size == kReserveSize;
}

}  // namespace orrelwick::svc_file
