// The search index of a notebook: search_index and its two full-text tables, which the
// schema's triggers keep in step. Here it is measured (source_volume), checked
// (check_fts_integrity), repaired (rebuild_fts) and filled stage by stage (backfill_step,
// one immediate transaction per batch; entries are inserted or updated, never deleted).
// Every operation takes the connection's guard: the caller holds the connection's mutex for
// exactly one call. Errors: Sqlite with the engine's text; ReadOnlyBundle before any write
// on a read-only bundle. A failed write leaves nothing of its transaction behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::search {

using svc_file::ServiceError;

// The backfill's stages in order; each name is also the source_kind of its entries.
enum class BackfillStage : std::uint8_t {
  Node,
  Canvas,
  DatasetColumn,
  DatasetCell,
  CalendarEvent,
  PictureCaption,
  Tag,
  Meta,
  Done,
};
inline constexpr int kBackfillStageCount = 8;  // Done excluded

// "node", "canvas", ..., "meta"; "<done>" for Done.
std::string_view backfill_stage_name(BackfillStage stage);

// Where a backfill run stands: the stage and the last key read in it (both parts for the
// tag stage, whose key is a (source_kind, source_id) pair). Lives in memory for one run.
struct BackfillCursor {
  BackfillStage stage = BackfillStage::Node;
  std::string last_key;
  std::string last_key2;  // tag stage only

  bool done() const { return stage == BackfillStage::Done; }
};

struct BackfillProgress {
  std::uint64_t rows_written = 0;
  std::uint64_t skipped_orphans = 0;
  bool done = false;
};

// The number of indexable source rows (tag pairs and metadata of existing items only).
Result<std::uint64_t, ServiceError> source_volume(svc_file::ConnectionGuard& guard);

// True when search_index has no rows.
Result<bool, ServiceError> search_index_empty(svc_file::ConnectionGuard& guard);

inline constexpr std::string_view kFtsTable = "search_index_fts";
inline constexpr std::string_view kTrigramTable = "search_index_trgm";

// The first full-text table whose content check reports corruption, or nothing.
Result<std::optional<std::string_view>, ServiceError> check_fts_integrity(
    svc_file::ConnectionGuard& guard);

// Rebuilds both full-text tables from search_index in one immediate transaction.
Result<void, ServiceError> rebuild_fts(svc_file::ConnectionGuard& guard);

// How eagerly a full-text table merges its segments: it merges a level once it holds
// `automerge` segments, a little per write, and all at once when it holds `crisismerge`.
// Stored with the table; the engine's defaults are 4 and 16.
struct FtsMergeSettings {
  std::int64_t automerge = 4;
  std::int64_t crisismerge = 16;
  bool operator==(const FtsMergeSettings&) const = default;
};

// `table` is kFtsTable or kTrigramTable; any other name is refused with Sqlite.
Result<FtsMergeSettings, ServiceError> read_fts_merge_settings(svc_file::ConnectionGuard& guard,
                                                               std::string_view table);
Result<void, ServiceError> write_fts_merge_settings(svc_file::ConnectionGuard& guard,
                                                    std::string_view table,
                                                    const FtsMergeSettings& settings);

// Reads the cursor's stage's next batch (batch_size 0 counts as 1), writes its entries and
// commits; only then is the cursor moved. At Done: nothing written, done.
Result<BackfillProgress, ServiceError> backfill_step(svc_file::ConnectionGuard& guard,
                                                     BackfillCursor& cursor,
                                                     std::uint32_t batch_size);

}  // namespace orrelwick::search
