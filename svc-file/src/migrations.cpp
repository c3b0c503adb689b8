#include "svc-file/src/migrations.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <vector>

#include "svc-file/src/embedded_migrations.h"
#include "svc-file/src/schema_check.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::svc_file {

namespace {

constexpr std::uint32_t kFirstForeignKeyCheckStep = 14;
constexpr std::uint32_t kSecondForeignKeyCheckStep = 17;
constexpr std::uint32_t kLegacyCanvasStep = 14;

// The steps assembled from the embedded scripts "NN_name.up.sql" / "NN_name.down.sql".
struct StepTable {
  std::array<MigrationStep, CURRENT_SCHEMA_VERSION> steps{};
  std::size_t complete = 0;  // how many leading steps have both scripts
};

StepTable build_steps() {
  StepTable table;
  for (std::uint32_t i = 0; i < CURRENT_SCHEMA_VERSION; ++i) {
    auto& step = table.steps[i];
    step.version = i + 1;
    step.foreign_key_check =
        step.version == kFirstForeignKeyCheckStep || step.version == kSecondForeignKeyCheckStep;
    step.has_hook = step.version == kLegacyCanvasStep;
  }
  for (const auto& script : embedded_migration_scripts()) {
    std::uint32_t number = 0;
    const char* begin = script.name.data();
    const char* end = begin + script.name.size();
    const auto parsed = std::from_chars(begin, end, number);
    if (parsed.ec != std::errc() || number == 0 || number > CURRENT_SCHEMA_VERSION) continue;
    auto& step = table.steps[number - 1];
    if (script.name.ends_with(".up.sql")) step.up_sql = script.text;
    if (script.name.ends_with(".down.sql")) step.down_sql = script.text;
  }
  while (table.complete < table.steps.size() && !table.steps[table.complete].up_sql.empty() &&
         !table.steps[table.complete].down_sql.empty())
    ++table.complete;
  return table;
}

const StepTable& step_table() {
  static const StepTable table = build_steps();
  return table;
}

Result<void, std::string> check_foreign_keys(Database& db, std::uint32_t version) {
  auto stmt = db.prepare("SELECT * FROM pragma_foreign_key_check;");
  if (!stmt)
    return unexpected(fmt::format("step {}: foreign-key check: {}", version, stmt.error().message));
  auto row = stmt->step();
  if (!row)
    return unexpected(fmt::format("step {}: foreign-key check: {}", version, row.error().message));
  if (!*row) return {};
  // table, rowid, parent, fkid
  return unexpected(fmt::format(
      "step {}: foreign-key check failed: row {} of table {} has no parent in {}", version,
      stmt->column_is_null(1) ? std::string("(none)") : std::to_string(stmt->column_int64(1)),
      stmt->column_text(0), stmt->column_text(2)));
}

// Step 14's hook: reports what retiring the legacy canvases removed, then drops the census.
Result<void, std::string> legacy_canvas_hook(Database& db) {
  auto stmt =
      db.prepare("SELECT canvas_rows, index_rows, tag_rows, meta_rows FROM temp.v14_legacy_census");
  if (!stmt) return unexpected("step 14 hook: " + stmt.error().message);
  auto row = stmt->step();
  if (!row) return unexpected("step 14 hook: " + row.error().message);
  if (!*row) return unexpected(std::string("step 14 hook: the legacy census is empty"));
  toolkit::LogEvent event{"orrelwick.schema_migration",
                          toolkit::Level::Info,
                          "v14 retired the legacy canvases table",
                          {{"op", std::string("legacy_canvases_purged")},
                           {"canvas_rows", stmt->column_int64(0)},
                           {"index_rows", stmt->column_int64(1)},
                           {"tag_rows", stmt->column_int64(2)},
                           {"meta_rows", stmt->column_int64(3)}}};
  stmt = Statement();  // finalised before the table it read is dropped
  toolkit::log_event(event);
  if (auto dropped = db.exec("DROP TABLE IF EXISTS temp.v14_legacy_census;"); !dropped)
    return unexpected("step 14 hook: " + dropped.error().message);
  return {};
}

// Step 6 switches the legacy rename behaviour on for itself; a failure part-way must not
// leave it on for the connection.
struct LegacyAlterTableReset {
  Database& db;
  ~LegacyAlterTableReset() { (void)db.exec("PRAGMA legacy_alter_table = OFF"); }
};

// A migration rewrites and re-indexes the large tables, and the engine's default page cache
// (about 2 MiB) makes it read the same pages many times over. For the run's duration the
// connection gets a larger cache; its own value comes back afterwards.
constexpr std::int64_t kMigrationCacheKib = 65536;

struct MigrationCache {
  Database& db;
  bool set = false;
  std::int64_t cache_size = 0;

  explicit MigrationCache(Database& database) : db(database) {
    if (auto cache = db.query_int64("PRAGMA cache_size"); cache && *cache) {
      cache_size = **cache;
      set = db.exec(fmt::format("PRAGMA cache_size = -{}", kMigrationCacheKib)).has_value();
    }
  }
  ~MigrationCache() {
    if (set) (void)db.exec(fmt::format("PRAGMA cache_size = {}", cache_size));
  }
  MigrationCache(const MigrationCache&) = delete;
  MigrationCache& operator=(const MigrationCache&) = delete;
};

}  // namespace

SchemaClass classify_schema(std::uint32_t version) {
  if (version == CURRENT_SCHEMA_VERSION) return SchemaClass::Current;
  if (version < CURRENT_SCHEMA_VERSION) return SchemaClass::Older;
  if (version == CURRENT_SCHEMA_VERSION + 1) return SchemaClass::ReadOnly;
  return SchemaClass::TooNew;
}

std::span<const MigrationStep> migration_steps() {
  const auto& table = step_table();
  return std::span<const MigrationStep>(table.steps.data(), table.complete);
}

Result<void, std::string> apply_step_up(Database& db, const MigrationStep& step) {
  LegacyAlterTableReset reset{db};
  if (auto ran = db.exec_batch(step.up_sql); !ran)
    return unexpected(fmt::format("step {}: {}", step.version, ran.error().display()));
  if (step.foreign_key_check) {
    if (auto checked = check_foreign_keys(db, step.version); !checked)
      return unexpected(checked.error());
  }
  if (step.has_hook) {
    if (auto hooked = legacy_canvas_hook(db); !hooked) return unexpected(hooked.error());
  }
  return {};
}

Result<void, std::string> apply_step_down(Database& db, const MigrationStep& step) {
  LegacyAlterTableReset reset{db};
  if (auto ran = db.exec_batch(step.down_sql); !ran)
    return unexpected(fmt::format("step {} down: {}", step.version, ran.error().display()));
  return {};
}

Result<MigrationRun, ServiceError> migrate_to_latest(NotebookConnection& connection) {
  if (auto writable = ensure_writable(connection); !writable) return unexpected(writable.error());
  auto guard = lock_connection(connection, Hold::Maintenance);
  if (!guard) return unexpected(guard.error());
  Database& db = guard->db();

  auto before = read_user_version(db);
  if (!before) return unexpected(before.error());
  const std::uint32_t from = *before;
  if (from == CURRENT_SCHEMA_VERSION) return MigrationRun{from, from};
  // A newer schema is never touched; the opener classifies before it gets here.
  if (from > CURRENT_SCHEMA_VERSION) return unexpected(ServiceError::SchemaTooNew{from});

  const auto steps = migration_steps();
  if (steps.size() != CURRENT_SCHEMA_VERSION)
    return unexpected(ServiceError::MigrationFailed{fmt::format(
        "this build holds {} of the {} migration steps", steps.size(), CURRENT_SCHEMA_VERSION)});

  {
    MigrationCache cache{db};  // outlives the transaction: restored after it ends
    auto transaction = Transaction::begin_deferred(db);
    if (!transaction)
      return unexpected(ServiceError::MigrationFailed{"begin: " + transaction.error().message});
    for (std::uint32_t version = from + 1; version <= CURRENT_SCHEMA_VERSION; ++version) {
      if (auto applied = apply_step_up(db, steps[version - 1]); !applied) {
        if (guard->deadline_passed()) return unexpected(ServiceError::NotebookStatementTimedOut{});
        return unexpected(ServiceError::MigrationFailed{applied.error()});
      }
    }
    // An old file is outside input as much as a current one: what the steps made of it must
    // be the host's schema, or nothing of the run is kept.
    if (auto checked = check_notebook_schema(db, SchemaMatch::Exact); !checked)
      return unexpected(checked.error());
    if (auto set = db.exec(fmt::format("PRAGMA user_version = {}", CURRENT_SCHEMA_VERSION)); !set)
      return unexpected(ServiceError::MigrationFailed{"set user_version: " + set.error().message});
    if (auto committed = transaction->commit(); !committed)
      return unexpected(ServiceError::MigrationFailed{"commit: " + committed.error().message});
  }

  auto after = read_user_version(db);
  if (!after) return unexpected(after.error());
  return MigrationRun{from, *after};
}

}  // namespace orrelwick::svc_file
