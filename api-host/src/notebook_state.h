// The host's active notebook: at most one open bundle at a time, opened (or created and
// seeded with its root node) at a path a client names, and read through three operations.
// One NotebookState lives in the host's shared state for the life of the process. The
// slot has its own mutex, held for each read and for each change of the slot; the search
// maintenance control has another, and the two are never held together. Opening always
// stops the previous notebook's search thread before it drops that bundle, so a bundle's
// lock is released only once nothing uses its connection. Every operation answers its
// result or the message text that the caller shows the client.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/backup/destination.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/hierarchy.h"
#include "svc-file/src/instances.h"
#include "svc-search/src/maintenance.h"
#include "svc-search/src/query.h"
#include "toolkit/src/result.h"

namespace orrelwick::api_host {

inline constexpr std::size_t kMaxBundlePathBytes = 4096;
inline constexpr std::string_view kUntitledNotebook = "Untitled Notebook";

class NotebookState {
 public:
  NotebookState() = default;
  NotebookState(const NotebookState&) = delete;
  NotebookState& operator=(const NotebookState&) = delete;
  // Stops the search thread before the bundle (and its lock) goes.
  ~NotebookState();

  // Whether a notebook is active right now.
  bool is_open();

 private:
  friend class NotebookStateAccess;

  std::mutex slot_mutex_;
  std::optional<svc_file::OpenBundle> active_;  // guarded by slot_mutex_
  search::SearchControl search_;                // destroyed first: its thread ends first
};

// A canvas instance with its lifecycle in the words the client receives.
struct InstanceRecord {
  svc_file::CanvasInstance instance;
  std::string lifecycle;                        // "active" or "archived"
  std::optional<std::string> lifecycle_reason;  // the reason word when archived
  std::optional<std::string> lifecycle_note;    // the archive note, when there is one
};

// Opens or creates the bundle at `path` and makes it the active notebook; the root nodes.
// A path inside the backup destination, when there is one, is refused (inside_replica):
// clients can read, replace and delete everything there.
Result<std::vector<svc_file::Node>, std::string> open_notebook(
    NotebookState& state, std::string_view path,
    const svc_file::BackupDestination* destination = nullptr);
// One node of the active notebook, or nothing.
Result<std::optional<svc_file::Node>, std::string> get_node(NotebookState& state,
                                                            std::string_view node_id);
// The children of a node in sibling order, or the roots for nothing.
Result<std::vector<svc_file::Node>, std::string> get_children(
    NotebookState& state, std::optional<std::string_view> parent_id);
// The canvas instances of a page in layer order.
Result<std::vector<InstanceRecord>, std::string> list_instances(NotebookState& state,
                                                                std::string_view page_id);

// One page of search hits over the active notebook's index. `indexing` is true while the
// background backfill runs, so the page may be missing entries not yet indexed.
struct SearchAnswer {
  search::SearchPage page;
  bool indexing = false;
};
Result<SearchAnswer, std::string> search_notebook(NotebookState& state,
                                                  const search::SearchQuery& query);

// The first rule the path text breaks, as its word (empty_path, length_exceeded,
// control_char, relative_path, dot_dot_segment, dot_segment), or nothing.
std::optional<std::string_view> bundle_root_violation(std::string_view path);

// The name a new notebook's root gets: the path's last name without a `.orrelwick`
// ending (any ASCII case), or "Untitled Notebook" when that leaves nothing.
std::string seed_name_for(std::string_view path);

}  // namespace orrelwick::api_host
