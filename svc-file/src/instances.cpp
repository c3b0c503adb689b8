/*
 * Turns rows of canvas_instances into CanvasInstance values, one SELECT per page.
 * list_page_instances steps the statement and hands each row to instance_from_row, which copies
 * the columns out and gives the three lifecycle columns to parse_lifecycle. That relies on
 * parse_archive_reason and validate_archive_note, so a stored row must meet the same note rules as
 * any other input. Errors climb the same path: a LifecycleError becomes text naming the column,
 * and that text becomes ServiceError::Sqlite.
 */
#include "svc-file/src/instances.h"

#include <fmt/format.h>

#include "svc-file/src/hierarchy.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/text.h"

namespace orrelwick::svc_file {

namespace {

// canvas_instances_layer_idx serves the filter and the first two sort keys.
constexpr std::string_view kListSql =
    "SELECT id, page_id, kind, source_hash, x, y, width, height, z_index, settings, "
    "schema_version, created_at, updated_at, group_id, lifecycle, lifecycle_reason, "
    "lifecycle_note, lifecycle_at, z_minor FROM canvas_instances WHERE page_id = ?1 "
    "ORDER BY z_index, z_minor, created_at, id";

// Counted from 0 in kListSql's column list. Adding or moving a column in the SELECT shifts this
// index and the literal ones in instance_from_row.
constexpr int kLifecycleColumn = 14;

Result<CanvasInstance, std::string> instance_from_row(const Statement& stmt) {
  CanvasInstance row;
  // Columns are read in index order; the first failure ends the row.
  const auto text = [&](int index, std::string& out) -> Result<void, std::string> {
    auto value = stmt.column_text_strict(index);
    if (!value) return unexpected(value.error());
    out = std::move(*value);
    return {};
  };
  const auto integer = [&](int index, std::int64_t& out) -> Result<void, std::string> {
    auto value = stmt.column_int64_strict(index);
    if (!value) return unexpected(value.error());
    out = *value;
    return {};
  };
  if (auto r = text(0, row.id); !r) return unexpected(r.error());
  if (auto r = text(1, row.page_id); !r) return unexpected(r.error());
  if (auto r = text(2, row.kind); !r) return unexpected(r.error());
  if (auto r = text(3, row.source_hash); !r) return unexpected(r.error());
  if (auto r = integer(4, row.x); !r) return unexpected(r.error());
  if (auto r = integer(5, row.y); !r) return unexpected(r.error());
  if (auto r = integer(6, row.width); !r) return unexpected(r.error());
  if (auto r = integer(7, row.height); !r) return unexpected(r.error());
  if (auto r = integer(8, row.z_index); !r) return unexpected(r.error());
  if (auto r = text(9, row.settings); !r) return unexpected(r.error());
  // Read wide, then narrowed: 4294967295 is kept, while 4294967296 and -1 become 0 instead of
  // wrapping. Such a row is still listed, and its 0 looks the same as a stored 0.
  std::int64_t schema_version = 0;
  if (auto r = integer(10, schema_version); !r) return unexpected(r.error());
  row.schema_version = schema_version >= 0 && schema_version <= UINT32_MAX
                           ? static_cast<std::uint32_t>(schema_version)
                           : 0;
  if (auto r = integer(11, row.created_at); !r) return unexpected(r.error());
  if (auto r = integer(12, row.updated_at); !r) return unexpected(r.error());
  auto group_id = stmt.column_optional_text_strict(13);
  if (!group_id) return unexpected(group_id.error());
  row.group_id = std::move(*group_id);

  std::string state;
  if (auto r = text(kLifecycleColumn, state); !r) return unexpected(r.error());
  // Reason and note are read whatever the state, so a failed read of either ends an active row
  // too, though parse_lifecycle would ignore their values.
  auto reason = stmt.column_optional_text_strict(15);
  if (!reason) return unexpected(reason.error());
  auto note = stmt.column_optional_text_strict(16);
  if (!note) return unexpected(note.error());
  auto lifecycle = parse_lifecycle(state, *reason, *note);
  if (!lifecycle) {
    return unexpected(fmt::format("conversion failure of column {} (lifecycle): {}",
                                  kLifecycleColumn, lifecycle.error().display()));
  }
  row.lifecycle = std::move(*lifecycle);

  // Not checked against the state: an active row may carry a time and an archived one may lack it.
  auto lifecycle_at = stmt.column_optional_int64_strict(17);
  if (!lifecycle_at) return unexpected(lifecycle_at.error());
  row.lifecycle_at = *lifecycle_at;
  if (auto r = integer(18, row.z_minor); !r) return unexpected(r.error());
  return row;
}

}  // namespace

std::string_view archive_reason_text(ArchiveReason reason) {
  switch (reason) {
    case ArchiveReason::Superseded:
      return "superseded";
    case ArchiveReason::Wrong:
      return "wrong";
    case ArchiveReason::Irrelevant:
      return "irrelevant";
    case ArchiveReason::Other:
      return "other";
  }
  return "other";  // not reached: every enumerator is listed above
}

// Inverse of archive_reason_text, so the two word lists must change together: parse_lifecycle
// refuses a word missing here, which fails the whole page's listing.
std::optional<ArchiveReason> parse_archive_reason(std::string_view text) {
  if (text == "superseded") return ArchiveReason::Superseded;
  if (text == "wrong") return ArchiveReason::Wrong;
  if (text == "irrelevant") return ArchiveReason::Irrelevant;
  if (text == "other") return ArchiveReason::Other;
  return std::nullopt;
}

Result<std::optional<std::string>, LifecycleError> validate_archive_note(
    ArchiveReason reason, std::optional<std::string_view> note) {
  // An absent note counts as an empty one. The view only borrows its bytes, so the note that is
  // kept gets copied into a string below.
  const std::string_view trimmed = toolkit::trim_unicode_whitespace(note.value_or(""));
  if (reason == ArchiveReason::Other) {
    if (trimmed.empty()) return unexpected(LifecycleError::OtherWithoutNote{});
    // Counted after trimming: 1024 bytes with spaces around them pass, 1025 do not.
    if (trimmed.size() > kMaxArchiveNoteBytes) {
      return unexpected(LifecycleError::NoteTooLong{trimmed.size(), kMaxArchiveNoteBytes});
    }
    // The explicit length 3 matters because the literal starts with NUL; without it the set would
    // be empty and nothing would match. Line breaks at the ends are already trimmed, so a final LF
    // is accepted and dropped, while one inside the note is refused.
    if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
      return unexpected(LifecycleError::NoteHasControlChars{});
    }
    return std::optional<std::string>(std::string(trimmed));
  }
  // With Wrong, a note of two spaces gives no note, and "x" gives NoteWithoutOther.
  if (!trimmed.empty()) return unexpected(LifecycleError::NoteWithoutOther{});
  return std::optional<std::string>();
}

Result<InstanceLifecycle, LifecycleError> parse_lifecycle(std::string_view state,
                                                          std::optional<std::string_view> reason,
                                                          std::optional<std::string_view> note) {
  if (state == "active") return InstanceLifecycle::active();
  if (state != "archived") return unexpected(LifecycleError::UnknownState{std::string(state)});
  if (!reason) return unexpected(LifecycleError::ArchivedWithoutReason{});
  auto why = parse_archive_reason(*reason);
  if (!why) return unexpected(LifecycleError::UnknownReason{std::string(*reason)});
  auto kept = validate_archive_note(*why, note);
  if (!kept) return unexpected(kept.error());
  return InstanceLifecycle::archived(*why, std::move(*kept));
}

Result<std::vector<CanvasInstance>, ServiceError> list_page_instances(
    NotebookConnection& connection, std::string_view page_id) {
  // Declared before the statement and so destroyed after it, on the error returns as well: the
  // statement never outlives the lock.
  auto guard = lock_connection(connection);
  if (!guard) return unexpected(guard.error());

  auto stmt = guard->db().prepare(kListSql);
  if (!stmt) return unexpected(sqlite_service_error("", stmt.error()));
  if (auto bound = stmt->bind_text(1, page_id); !bound)
    return unexpected(sqlite_service_error("", bound.error()));

  std::vector<CanvasInstance> instances;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(sqlite_service_error("", row.error()));
    if (!*row) break;
    auto instance = instance_from_row(*stmt);
    if (!instance) return unexpected(ServiceError::Sqlite{std::move(instance.error())});
    instances.push_back(std::move(*instance));
  }
  return instances;
}

}  // namespace orrelwick::svc_file
