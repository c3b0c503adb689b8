// The canvas instances of a page, read in layer order, and the lifecycle of each row
// (active, or archived with a reason and maybe a note) validated from its three columns.
// list_page_instances holds the connection's lock from the prepare to the last row and
// builds the whole result in memory; the first row that cannot be read fails the whole
// listing with Sqlite (no partial list). It does not look at the read-only flag: it only
// reads. Nothing here logs or emits events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

// Numbered 0 to 3 in this order; stored as their words.
enum class ArchiveReason { Superseded = 0, Wrong = 1, Irrelevant = 2, Other = 3 };

// "superseded", "wrong", "irrelevant", "other".
std::string_view archive_reason_text(ArchiveReason reason);
// Exact, with case.
std::optional<ArchiveReason> parse_archive_reason(std::string_view text);

struct InstanceLifecycle {
  enum class State { Active, Archived };
  State state = State::Active;
  ArchiveReason reason = ArchiveReason::Superseded;  // Archived only
  std::optional<std::string> note;                   // Archived only

  static InstanceLifecycle active() { return {}; }
  static InstanceLifecycle archived(ArchiveReason why, std::optional<std::string> text) {
    return {State::Archived, why, std::move(text)};
  }
  bool is_archived() const { return state == State::Archived; }
  bool operator==(const InstanceLifecycle&) const = default;
};

// One row of canvas_instances as read.
struct CanvasInstance {
  std::string id;
  std::string page_id;
  std::string kind;
  std::string source_hash;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t z_index = 0;
  std::string settings;
  std::uint32_t schema_version = 0;  // 0 when the stored value does not fit
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> group_id;
  InstanceLifecycle lifecycle;
  std::optional<std::int64_t> lifecycle_at;
  std::int64_t z_minor = 0;

  bool operator==(const CanvasInstance&) const = default;
};

inline constexpr std::size_t kMaxArchiveNoteBytes = 1024;

// By z_index, z_minor, created_at, id; a page with no instances (or no such page) gives
// an empty list. Errors: lock_connection's, Sqlite for any engine or row failure.
Result<std::vector<CanvasInstance>, ServiceError> list_page_instances(
    NotebookConnection& connection, std::string_view page_id);

// "active" ignores reason and note; "archived" needs a known reason and a note that fits
// it; anything else is UnknownState.
Result<InstanceLifecycle, LifecycleError> parse_lifecycle(std::string_view state,
                                                          std::optional<std::string_view> reason,
                                                          std::optional<std::string_view> note);

// The note to keep, trimmed of White_Space: required (at most 1024 bytes, no NUL, LF or
// CR) for `other`, refused for every other reason unless it trims to nothing.
Result<std::optional<std::string>, LifecycleError> validate_archive_note(
    ArchiveReason reason, std::optional<std::string_view> note);

}  // namespace orrelwick::svc_file
