/*
 * Opens, creates and reads the one notebook a NotebookState holds. open_notebook checks the path
 * text, records its intent, drops the previous notebook, then opens or creates the bundle, makes
 * sure it has a root node, and only then places it in the slot. The reads go through
 * with_active_connection, which holds the slot mutex while they run. Search maintenance gets its
 * own shared reference to the connection and is started without that mutex held. Once the intent
 * event is out, each way out of open_notebook emits either a failed or an opened event.
 */
#include "api-host/src/notebook_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "svc-file/src/lock.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

namespace orrelwick::api_host {

namespace fs = std::filesystem;
using svc_file::ServiceError;

// Reaches the private members of NotebookState for the operations below.
class NotebookStateAccess {
 public:
  // The accessors hand out bare references and lock nothing. Whoever touches `active` must already
  // hold `slot_mutex`; the search control is used without it.
  static std::mutex& slot_mutex(NotebookState& state) { return state.slot_mutex_; }
  static std::optional<svc_file::OpenBundle>& active(NotebookState& state) { return state.active_; }
  static search::SearchControl& search(NotebookState& state) { return state.search_; }
};

namespace {

constexpr std::string_view kLifecycleFamily = "orrelwick.bundle_lifecycle";
constexpr std::string_view kLifecycleFailedFamily = "orrelwick.bundle_lifecycle_failed";
// Whether this file exists is what tells a bundle from a plain directory, both in the creation
// guard and in inspect_path.
constexpr std::string_view kManifestName = "format.json";
// Has to stay lower case, because the comparison folds only the path's side.
constexpr std::string_view kBundleSuffix = ".orrelwick";

constexpr std::string_view kNonEmptyDirectory =
    "refusing to initialize a notebook in a non-empty, non-Orrelwick directory";
// Reported by the open itself; kDbUnavailable is the counterpart for reads on a bundle that is
// already in the slot.
constexpr std::string_view kDbUnavailableAfterOpen = "internal: notebook db unavailable after open";
constexpr std::string_view kNoActiveNotebook = "no active notebook";
constexpr std::string_view kInsideReplica =
    "bundle_root rejected: inside_replica (a notebook cannot be kept in the backup "
    "destination, where paired clients can read, replace and delete its files)";
constexpr std::string_view kDbUnavailable = "internal: notebook db unavailable";
constexpr std::string_view kReadOnly = "notebook is open read-only";
constexpr std::string_view kImmutable = "instance source is immutable";
constexpr std::string_view kInstanceFailed = "internal: instance operation failed";

// `handle_cleared` says whether the previous notebook had already been dropped when the step
// failed. It is false for the create guard alone, which runs before the slot is emptied.
void emit_open_failed(std::string_view step, bool handle_cleared) {
  toolkit::emit_audit_failed(kLifecycleFailedFamily, "notebook_open_failed",
                             {{"step", step}, {"handle_cleared", handle_cleared}});
}

// A backslash separates too, so `/a\..\x` is caught as a dot-dot segment although POSIX sees a
// single name there.
bool is_segment_separator(char c) { return c == '/' || c == '\\'; }

// Compares whole segments, so `..x` does not match `..`. Empty segments from doubled or trailing
// slashes are walked like the others.
bool has_segment(std::string_view path, std::string_view wanted) {
  std::size_t start = 0;
  // `<=` lets a trailing separator yield a last empty segment: for `/a/` the starts are 0, 1 and
  // 3, and substr accepts a start equal to the size. The next start, 4, ends the loop.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_segment_separator(path[end])) ++end;
    if (path.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (two bytes: C2 80..C2 9F).
bool has_control_char(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative and pass
    // the `< 0x20` test, so every accented name would be refused.
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // The lead byte C2 alone decides nothing, since C2 A0 and above are printable or spacing
    // characters. `é` is C3 A9 and never gets this far.
    if (b == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// `suffix` must be given in lower case, as only the text's tail is folded. Bytes outside A to Z
// are compared unchanged, independent of the locale.
bool ends_with_ascii_case_insensitive(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// True when the directory at `path` can be listed and holds at least one entry.
bool directory_has_entries(const fs::path& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return false;  // a directory that cannot be listed passes the guard
  // The iterator leaves out `.` and `..` but not hidden files, so a single dotfile makes a
  // directory non-empty.
  return it != fs::directory_iterator();
}

// What is at the bundle path, links followed.
enum class PathState { Missing, BundleDirectory, PlainDirectory, Other };

// Decides by the returned type and not by the error code. A missing path gives not_found, while a
// path whose status cannot be read gives another type and ends up as Other. If the manifest check
// itself fails, the directory counts as plain.
PathState inspect_path(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return PathState::Missing;
  if (status.type() != fs::file_type::directory) return PathState::Other;
  std::error_code manifest_error;
  return fs::exists(path / kManifestName, manifest_error) ? PathState::BundleDirectory
                                                          : PathState::PlainDirectory;
}

// Chooses between opening and creating from what is on disk at this moment. The caller has already
// applied the path rules and the non-empty guard, neither of which is repeated here.
Result<svc_file::OpenBundle, ServiceError> open_or_create(const std::string& path_text) {
  const fs::path path(path_text);
  switch (inspect_path(path)) {
    case PathState::Missing: {
      // Only the directory itself: a missing parent is the caller's mistake to see.
      // A notebook is private to this user, whatever the umask.
      if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int code = errno;
        // Something took the name after inspect_path looked, or the name is a link whose target is
        // missing. It is treated as an existing bundle and never as one to create.
        if (code == EEXIST) return svc_file::open_bundle(path);
        return unexpected(
            ServiceError::NotebookIo{"create_dir", toolkit::OsError::from_code(code)});
      }
      auto created = svc_file::create_bundle(path);
      // The directory was made by the mkdir above, so a failed creation can take it away again.
      // The in-place case below makes no such call, because that directory was there before.
      if (!created) svc_file::remove_bundle_dir(path);
      return created;
    }
    case PathState::BundleDirectory:
      return svc_file::open_bundle(path);
    case PathState::PlainDirectory:
      // Reached from open_notebook with a directory in which the guard saw no entries, or which it
      // could not list.
      return svc_file::create_bundle_in_place(path);
    case PathState::Other:
      svc_file::report_path_rejected("not_a_bundle", path_text);
      return unexpected(ServiceError::NotebookPathRejected{"not_a_bundle"});
  }
  return unexpected(ServiceError::NotebookPathRejected{"not_a_bundle"});  // not reached
}

// The part of opening that follows a successful open: the root listing, seeding a new
// notebook with its root node, and the second listing. The step word of a failure comes
// back with the service error.
struct RootFailure {
  std::string_view step;
  ServiceError error;
};

// `seeded` is true only when the root node was inserted by this very open; it goes into the opened
// event.
struct Roots {
  std::vector<svc_file::Node> nodes;
  bool seeded = false;
};

// A notebook that already has roots is returned untouched, so reopening never adds a second one.
// Both listings report the same step word, `list_root_nodes`.
Result<Roots, RootFailure> ensure_root(svc_file::NotebookConnection& connection,
                                       std::string_view path) {
  auto first = svc_file::list_children(connection, std::nullopt);
  if (!first) return unexpected(RootFailure{"list_root_nodes", first.error()});
  if (!first->empty()) return Roots{std::move(*first), false};

  auto seeded = svc_file::insert_node(
      connection, svc_file::NewNode{svc_file::NodeKind::Notebook, std::nullopt, seed_name_for(path),
                                    svc_file::Placement::last()});
  if (!seeded) return unexpected(RootFailure{"seed_insert", seeded.error()});
  // Listing again returns the stored rows in the same form as for an existing notebook, so callers
  // see no difference between the two paths.
  auto second = svc_file::list_children(connection, std::nullopt);
  if (!second) return unexpected(RootFailure{"list_root_nodes", second.error()});
  return Roots{std::move(*second), true};
}

// Search index maintenance for the newly active notebook; it reports its own outcome.
void start_search_maintenance(NotebookState& state) {
  std::shared_ptr<svc_file::NotebookConnection> connection;
  bool read_only = false;
  {
    std::lock_guard slot(NotebookStateAccess::slot_mutex(state));
    auto& active = NotebookStateAccess::active(state);
    if (!active || !active->connection) return;
    // Copying the shared pointer under the mutex keeps the connection alive after the block ends.
    // The maintenance run can then start with the slot unlocked, which keeps the two mutexes from
    // being held together.
    connection = active->connection;
    read_only = connection->read_only();
  }
  (void)search::run_search_maintenance(std::move(connection), read_only,
                                       NotebookStateAccess::search(state),
                                       search::kInlineBackfillLimit, search::kBackfillBatchSize);
}

// Turns a service error into the text for the client. Kinds that a request can explain keep their
// own wording, and the rest collapse into one generic message, so database text is not passed on.
std::string instance_error_message(const ServiceError& error) {
  using Kind = svc_file::ServiceErrorKind;
  switch (error.kind()) {
    case Kind::Sqlite: {
      const auto* sqlite = error.get_if<ServiceError::Sqlite>();
      // SQLite failures share one kind, so the word in their message is the only thing here that
      // tells a write to an immutable source from other failures.
      if (sqlite && sqlite->text.find("immutable") != std::string::npos)
        return std::string(kImmutable);
      return std::string(kInstanceFailed);
    }
    case Kind::ReadOnlyBundle:
      return std::string(kReadOnly);
    case Kind::NotebookStatementTimedOut:
    case Kind::NodeNotFound:
    case Kind::AlreadyArchived:
    case Kind::NotArchived:
    case Kind::UnknownInstanceKind:
    case Kind::InstanceNotFound:
    case Kind::InvalidLifecycle:
    case Kind::InstanceSourceMissing:
      return error.display();
    default:
      return std::string(kInstanceFailed);
  }
}

// Reason and note are filled in for archived instances only. Values left in an active instance's
// lifecycle do not show up in the record's own fields.
InstanceRecord resolve_lifecycle(svc_file::CanvasInstance instance) {
  InstanceRecord record;
  if (instance.lifecycle.is_archived()) {
    record.lifecycle = "archived";
    record.lifecycle_reason = std::string(svc_file::archive_reason_text(instance.lifecycle.reason));
    record.lifecycle_note = instance.lifecycle.note;
  } else {
    record.lifecycle = "active";
  }
  // Moved last, since the lines above still read its lifecycle.
  record.instance = std::move(instance);
  return record;
}

// Runs `read` on the active notebook's connection under the slot's mutex.
template <class Read>
auto with_active_connection(NotebookState& state, Read&& read)
    -> decltype(read(std::declval<svc_file::NotebookConnection&>())) {
  std::lock_guard slot(NotebookStateAccess::slot_mutex(state));
  auto& active = NotebookStateAccess::active(state);
  if (!active) return unexpected(std::string(kNoActiveNotebook));
  if (!active->connection) return unexpected(std::string(kDbUnavailable));
  return read(*active->connection);
}

}  // namespace

NotebookState::~NotebookState() {
  // Done before the slot is locked, in the same order as open_notebook, so the bundle goes away
  // only after its search thread has stopped.
  search::stop_search_maintenance(search_);
  std::lock_guard slot(slot_mutex_);
  active_.reset();
}

bool NotebookState::is_open() {
  // The answer is a snapshot; another thread may open or drop a notebook as soon as the lock is
  // released.
  std::lock_guard slot(slot_mutex_);
  return active_.has_value();
}

// The order of the checks decides which word is given when several rules are broken: `/a/./../x`
// answers dot_dot_segment. The limit is inclusive, so 4096 bytes pass and 4097 do not.
std::optional<std::string_view> bundle_root_violation(std::string_view path) {
  if (path.empty()) return "empty_path";
  if (path.size() > kMaxBundlePathBytes) return "length_exceeded";
  if (has_control_char(path)) return "control_char";
  if (!path.starts_with('/')) return "relative_path";
  if (has_segment(path, "..")) return "dot_dot_segment";
  if (has_segment(path, ".")) return "dot_segment";
  return std::nullopt;
}

std::string seed_name_for(std::string_view path) {
  const auto last = svc_file::last_plain_name(path);
  if (!last || last->empty()) return std::string(kUntitledNotebook);
  // Invalid UTF-8 is replaced before the ending is cut, so the stored name is valid text:
  // `bad\xff.orrelwick` becomes `bad` followed by U+FFFD.
  std::string name = toolkit::lossy_utf8(*last);
  if (ends_with_ascii_case_insensitive(name, kBundleSuffix)) {
    // The ending is ASCII, so cutting by bytes cannot split a character. `Work.ORRELWICK` has 14
    // bytes and the ending 10, which leaves `Work`.
    name.resize(name.size() - kBundleSuffix.size());
  }
  if (name.empty()) return std::string(kUntitledNotebook);
  return name;
}

Result<std::vector<svc_file::Node>, std::string> open_notebook(
    NotebookState& state, std::string_view path_text,
    const svc_file::BackupDestination* destination) {
  // Refusals up to the intent event leave the active notebook in place and emit no lifecycle event
  // from here.
  if (auto violation = bundle_root_violation(path_text)) {
    return unexpected("bundle_root rejected: " + std::string(*violation));
  }
  if (destination && svc_file::inside_destination(*destination, fs::path(path_text))) {
    svc_file::report_path_rejected("inside_replica", path_text);
    return unexpected(std::string(kInsideReplica));
  }
  const std::string path(path_text);
  const fs::path bundle_path(path);

  std::error_code manifest_error;
  // Sampled before anything is created, because it later decides the `created` field of the opened
  // event. An error while checking counts as no manifest.
  const bool had_manifest = fs::exists(bundle_path / kManifestName, manifest_error);
  bool had_active = false;
  {
    std::lock_guard slot(NotebookStateAccess::slot_mutex(state));
    had_active = NotebookStateAccess::active(state).has_value();
  }
  toolkit::emit_audit(kLifecycleFamily, "notebook_open_intent",
                      {{"create_if_absent", true}, {"had_active", had_active}});

  std::error_code dir_error;
  // Runs while the previous notebook is still open, so this refusal costs the user nothing. A
  // missing path or a regular file is not a directory and passes on to open_or_create.
  if (!had_manifest && fs::is_directory(bundle_path, dir_error) &&
      directory_has_entries(bundle_path)) {
    emit_open_failed("create_guard", false);
    return unexpected(std::string(kNonEmptyDirectory));
  }

  // The previous notebook goes: its search thread first, then the bundle with its lock.
  search::stop_search_maintenance(NotebookStateAccess::search(state));
  {
    std::lock_guard slot(NotebookStateAccess::slot_mutex(state));
    // The old bundle must be gone before the next open, which may name the same path. From here
    // until the new bundle is placed, reads answer `no active notebook`, and any failure leaves it
    // that way.
    NotebookStateAccess::active(state).reset();
  }

  // Joins path validation and the open into one Result, so both failures are reported under the
  // step `create_or_open`. Validation comes after the drop, so a wrong extension also costs the
  // active notebook.
  auto opened = [&]() -> Result<svc_file::OpenBundle, ServiceError> {
    if (auto valid = svc_file::validate_bundle_path(path); !valid) return unexpected(valid.error());
    return open_or_create(path);
  }();
  if (!opened) {
    emit_open_failed("create_or_open", true);
    return unexpected(opened.error().display());
  }
  if (!opened->connection) {
    emit_open_failed("db_unavailable", true);
    return unexpected(std::string(kDbUnavailableAfterOpen));
  }

  // Works on the local bundle before it is published. If it fails, `opened` goes out of scope and
  // the slot stays empty, so a notebook without a root is never active.
  auto roots = ensure_root(*opened->connection, path);
  if (!roots) {
    emit_open_failed(roots.error().step, true);
    return unexpected(roots.error().error.display());
  }

  {
    std::lock_guard slot(NotebookStateAccess::slot_mutex(state));
    NotebookStateAccess::active(state).emplace(std::move(*opened));
  }
  toolkit::emit_audit(kLifecycleFamily, "notebook_opened",
                      {{"created", !had_manifest}, {"seeded", roots->seeded}});

  // Has to follow the emplace, since it takes the connection from the slot.
  start_search_maintenance(state);
  // `nodes` is a member and not a local variable, so a plain return would copy it.
  return std::move(roots->nodes);
}

Result<std::optional<svc_file::Node>, std::string> get_node(NotebookState& state,
                                                            std::string_view node_id) {
  // The lambda spells out its return type because its two returns differ in type and the helper
  // derives its own result from it. An empty optional is a success; only a failed read is an
  // error.
  return with_active_connection(state,
                                [&](svc_file::NotebookConnection& connection)
                                    -> Result<std::optional<svc_file::Node>, std::string> {
                                  auto node = svc_file::read_node(connection, node_id);
                                  if (!node) return unexpected(node.error().display());
                                  return std::move(*node);
                                });
}

Result<std::vector<svc_file::Node>, std::string> get_children(
    NotebookState& state, std::optional<std::string_view> parent_id) {
  // An empty `parent_id` is passed on as it is and selects the roots, the same call that
  // ensure_root makes.
  return with_active_connection(state,
                                [&](svc_file::NotebookConnection& connection)
                                    -> Result<std::vector<svc_file::Node>, std::string> {
                                  auto children = svc_file::list_children(connection, parent_id);
                                  if (!children) return unexpected(children.error().display());
                                  return std::move(*children);
                                });
}

Result<std::vector<InstanceRecord>, std::string> list_instances(NotebookState& state,
                                                                std::string_view page_id) {
  // Errors go through instance_error_message here, unlike the node reads, which show the service's
  // own text.
  return with_active_connection(state,
                                [&](svc_file::NotebookConnection& connection)
                                    -> Result<std::vector<InstanceRecord>, std::string> {
                                  auto instances =
                                      svc_file::list_page_instances(connection, page_id);
                                  if (!instances)
                                    return unexpected(instance_error_message(instances.error()));
                                  std::vector<InstanceRecord> records;
                                  records.reserve(instances->size());
                                  // Each instance is moved out of the list, which is not used
                                  // again.
                                  for (auto& instance : *instances)
                                    records.push_back(resolve_lifecycle(std::move(instance)));
                                  return records;
                                });
}

Result<SearchAnswer, std::string> search_notebook(NotebookState& state,
                                                  const search::SearchQuery& query) {
  // Read before the query: a run that ends meanwhile still makes this page possibly partial.
  const bool indexing = NotebookStateAccess::search(state).busy();
  // The query holds the slot mutex until it ends, so a long search delays other reads and a switch
  // of notebook.
  return with_active_connection(
      state, [&](svc_file::NotebookConnection& connection) -> Result<SearchAnswer, std::string> {
        auto page = search::run_search(connection, query);
        if (!page) return unexpected(page.error().display());
        return SearchAnswer{std::move(*page), indexing};
      });
}

}  // namespace orrelwick::api_host
