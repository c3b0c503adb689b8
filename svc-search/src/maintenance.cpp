#include "svc-search/src/maintenance.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "svc-search/src/index.h"
#include "toolkit/src/audit_emit.h"

namespace orrelwick::search {

namespace {

using svc_file::NotebookConnection;

constexpr std::string_view kFamily = "orrelwick.search_mutation";
constexpr std::string_view kFailedFamily = "orrelwick.search_mutation_failed";

constexpr std::string_view kMaintenanceKind = "<maintenance>";
constexpr std::string_view kOpenId = "<open>";
constexpr std::string_view kBackfillId = "<backfill>";

void emit_index_failed(std::string_view source_kind, std::string_view source_id,
                       std::string_view reason) {
  toolkit::emit_audit_failed(
      kFailedFamily, "search_index_failed",
      {{"source_kind", source_kind}, {"source_id", source_id}, {"reason", reason}});
}

void emit_backfill_started(std::uint64_t volume, std::string_view mode) {
  toolkit::emit_audit(kFamily, "search_backfill_started", {{"volume", volume}, {"mode", mode}});
}

void emit_backfill_completed(std::uint64_t rows, std::uint64_t orphans, std::string_view mode) {
  toolkit::emit_audit(kFamily, "search_backfill_completed",
                      {{"rows", rows}, {"skipped_orphans", orphans}, {"mode", mode}});
}

// One batch under the connection's mutex, taken and released here.
Result<BackfillProgress, ServiceError> locked_step(NotebookConnection& connection, bool read_only,
                                                   BackfillCursor& cursor,
                                                   std::uint32_t batch_size) {
  if (read_only) return unexpected(ServiceError::ReadOnlyBundle{});
  auto guard = svc_file::lock_connection(connection, svc_file::Hold::Maintenance);
  if (!guard) return unexpected(guard.error());
  return backfill_step(*guard, cursor, batch_size);
}

// Between two batches of the background run: a request that queued for the connection
// during the batch takes it before the next batch does, so it waits for one batch at most.
// Bounded, so a steady stream of waiters cannot stall the run.
void give_way(const NotebookConnection& connection) {
  constexpr auto kMaxWait = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  while (connection.waiting() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Settings the background run works under, put back when it ends, however it ends:
// - the write-ahead log is checkpointed every 10000 pages instead of the connection's 1000,
//   so pages that many batches rewrite (full-text segments being merged) are copied back
//   once rather than many times, with fewer flushes to disk;
// - the full-text tables merge a level at 16 segments instead of 4 and merge all at once
//   only at 64: a batch commits a small segment per table, and the default settings rewrite
//   those segments several times over, now and then in one long merge inside one batch.
// What the index holds is the same either way; only how its segments are laid out differs.
constexpr std::int64_t kBackfillCheckpointPages = 10000;
constexpr FtsMergeSettings kBackfillMerge{16, 64};

constexpr std::string_view kFullTextTables[2] = {kFtsTable, kTrigramTable};

struct RunSettings {
  std::optional<std::int64_t> checkpoint_pages;  // the connection's own, when changed
  std::optional<FtsMergeSettings> merge[2];      // each table's own, when changed
};

// Failures here only leave a setting as it was; the run goes on either way.
RunSettings settle_in(NotebookConnection& connection) {
  RunSettings before;
  auto guard = svc_file::lock_connection(connection, svc_file::Hold::Maintenance);
  if (!guard) return before;
  auto pages = guard->db().query_int64("PRAGMA wal_autocheckpoint");
  if (pages && *pages &&
      guard->db().query_int64(
          fmt::format("PRAGMA wal_autocheckpoint = {}", kBackfillCheckpointPages)))
    before.checkpoint_pages = **pages;
  for (int t = 0; t < 2; ++t) {
    auto merge = read_fts_merge_settings(*guard, kFullTextTables[t]);
    if (merge && write_fts_merge_settings(*guard, kFullTextTables[t], kBackfillMerge))
      before.merge[t] = *merge;
  }
  return before;
}

void settle_out(NotebookConnection& connection, const RunSettings& before) {
  auto guard = svc_file::lock_connection(connection, svc_file::Hold::Maintenance);
  if (!guard) return;
  if (before.checkpoint_pages)
    (void)guard->db().query_int64(
        fmt::format("PRAGMA wal_autocheckpoint = {}", *before.checkpoint_pages));
  for (int t = 0; t < 2; ++t) {
    if (before.merge[t])
      (void)write_fts_merge_settings(*guard, kFullTextTables[t], *before.merge[t]);
  }
}

struct Probe {
  bool backfill_needed = false;
  std::uint64_t volume = 0;
};

Result<Probe, ServiceError> probe(NotebookConnection& connection) {
  auto guard = svc_file::lock_connection(connection, svc_file::Hold::Maintenance);
  if (!guard) return unexpected(guard.error());
  auto empty = search_index_empty(*guard);
  if (!empty) return unexpected(empty.error());
  auto volume = source_volume(*guard);
  if (!volume) return unexpected(volume.error());
  return Probe{*empty && *volume > 0, *volume};
}

// Checks both full-text tables and rebuilds them when one is damaged. False on a failure
// (already reported).
bool check_and_repair(NotebookConnection& connection) {
  auto guard = svc_file::lock_connection(connection, svc_file::Hold::Maintenance);
  if (!guard) {
    emit_index_failed(kMaintenanceKind, kOpenId, "integrity_check_failed");
    return false;
  }
  auto damaged = check_fts_integrity(*guard);
  if (!damaged) {
    emit_index_failed(kMaintenanceKind, kOpenId, "integrity_check_failed");
    return false;
  }
  if (!*damaged) return true;
  const std::string_view table = **damaged;
  if (auto rebuilt = rebuild_fts(*guard); !rebuilt) {
    emit_index_failed(kMaintenanceKind, table, "fts_rebuild_failed");
    return false;
  }
  toolkit::emit_audit(kFamily, "search_integrity_repaired", {{"table", table}});
  return true;
}

}  // namespace

// Reaches into SearchControl for the run and the thread; nothing else may.
class MaintenanceAccess {
 public:
  // Sets the busy flag; false when a run is already in progress.
  static bool try_begin(SearchControl& control) {
    std::lock_guard lock(control.mutex_);
    if (control.busy_) return false;
    control.busy_ = true;
    return true;
  }

  static void end(SearchControl& control) {
    std::lock_guard lock(control.mutex_);
    control.busy_ = false;
  }

  // Stores the new run's token and thread; hands back a handle still stored from an
  // earlier run, whose thread has already cleared the busy flag and is ending.
  static std::thread store(SearchControl& control, std::shared_ptr<std::atomic<bool>> cancel,
                           std::thread thread) {
    std::lock_guard lock(control.mutex_);
    control.cancel_ = std::move(cancel);
    return std::exchange(control.thread_, std::move(thread));
  }

  static void stop(SearchControl& control) {
    std::thread thread;
    {
      std::lock_guard lock(control.mutex_);
      if (control.cancel_) control.cancel_->store(true, std::memory_order_release);
      thread = std::move(control.thread_);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(control.mutex_);
    control.cancel_.reset();
  }
};

namespace {

// Runs backfill steps until the index is filled, reporting the completion with `mode` as
// its word. Between two steps `keep_going` decides whether to go on (it may also yield the
// connection). False when a step failed; a run stopped by `keep_going` is not a failure.
template <typename KeepGoing>
bool run_backfill(NotebookConnection& connection, bool read_only, std::uint32_t batch_size,
                  std::string_view mode, KeepGoing keep_going) {
  BackfillCursor cursor;
  std::uint64_t rows = 0;
  std::uint64_t orphans = 0;
  for (;;) {
    auto step = locked_step(connection, read_only, cursor, batch_size);
    if (!step) {
      emit_index_failed(backfill_stage_name(cursor.stage), kBackfillId, "backfill_step_failed");
      return false;
    }
    rows += step->rows_written;
    orphans += step->skipped_orphans;
    if (step->done) {
      emit_backfill_completed(rows, orphans, mode);
      return true;
    }
    if (!keep_going()) return true;
  }
}

void background_backfill(std::shared_ptr<NotebookConnection> connection, bool read_only,
                         SearchControl* control, std::shared_ptr<std::atomic<bool>> cancel,
                         std::uint32_t batch_size) {
  if (!cancel->load(std::memory_order_acquire)) {
    const RunSettings before = read_only ? RunSettings{} : settle_in(*connection);
    run_backfill(*connection, read_only, batch_size, "background", [&] {
      if (cancel->load(std::memory_order_acquire)) return false;
      give_way(*connection);
      return true;
    });
    settle_out(*connection, before);
  }
  connection.reset();
  cancel.reset();
  MaintenanceAccess::end(*control);
}

}  // namespace

SearchControl::~SearchControl() { MaintenanceAccess::stop(*this); }

bool SearchControl::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

void stop_search_maintenance(SearchControl& control) { MaintenanceAccess::stop(control); }

MaintenanceOutcome run_search_maintenance(std::shared_ptr<NotebookConnection> connection,
                                          bool read_only, SearchControl& control,
                                          std::uint64_t inline_limit, std::uint32_t batch_size) {
  if (!connection) return MaintenanceOutcome::NothingToDo;
  if (!MaintenanceAccess::try_begin(control)) return MaintenanceOutcome::NothingToDo;

  auto probed = probe(*connection);
  if (!probed) {
    emit_index_failed(kMaintenanceKind, kOpenId, "maintenance_probe_failed");
    MaintenanceAccess::end(control);
    return MaintenanceOutcome::Failed;
  }

  if (probed->volume > inline_limit) {
    if (!probed->backfill_needed) {
      MaintenanceAccess::end(control);
      return MaintenanceOutcome::NothingToDo;
    }
    emit_backfill_started(probed->volume, "background");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    // std::thread reports a failure to start only by throwing.
    try {
      thread =
          std::thread(background_backfill, connection, read_only, &control, cancel, batch_size);
    } catch (const std::system_error&) {
      emit_index_failed(kMaintenanceKind, kBackfillId, "backfill_thread_failed");
      MaintenanceAccess::end(control);
      return MaintenanceOutcome::Failed;
    }
    std::thread earlier = MaintenanceAccess::store(control, std::move(cancel), std::move(thread));
    if (earlier.joinable()) earlier.join();
    return MaintenanceOutcome::Background;
  }

  bool failed = !check_and_repair(*connection);

  if (probed->backfill_needed) {
    emit_backfill_started(probed->volume, "inline");
    if (!run_backfill(*connection, read_only, batch_size, "inline", [] { return true; }))
      failed = true;
  }

  MaintenanceAccess::end(control);
  return failed ? MaintenanceOutcome::Failed : MaintenanceOutcome::Inline;
}

}  // namespace orrelwick::search
