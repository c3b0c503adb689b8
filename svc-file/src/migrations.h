// The notebook schema's 18 numbered steps and the runner that applies them. A database
// records the last step applied in its user_version; migrate_to_latest applies every step
// above it, in order, inside one deferred transaction, then sets user_version to 18 and
// commits. Any failure rolls the whole run back: the database stays at its old version
// with its old schema and data. Foreign keys stay on throughout (the pragma cannot change
// inside a transaction), so table rebuilds drop dependent tables before their parents.
// Errors: ReadOnlyBundle (nothing done), Sqlite from the version reads, MigrationFailed
// naming the failing step and statement or check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 18;

// How a bundle opener treats a database's schema version.
enum class SchemaClass {
  Current,   // 18: nothing to migrate
  Older,     // below 18: rollback copy, then migrate
  ReadOnly,  // 19: opened read-only, never migrated
  TooNew,    // 20 and above: refused
};
SchemaClass classify_schema(std::uint32_t version);

struct MigrationStep {
  std::uint32_t version = 0;  // takes a database from version - 1 to version
  std::string_view up_sql;    // run as one batch of statements
  std::string_view down_sql;  // reverses the step; never run by the host
  bool foreign_key_check = false;
  bool has_hook = false;  // step 14 retires the legacy canvases and logs their counts
};

// The steps in order, step N at index N - 1.
std::span<const MigrationStep> migration_steps();

struct MigrationRun {
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;
};

Result<MigrationRun, ServiceError> migrate_to_latest(NotebookConnection& connection);

// One step applied in whatever transaction the caller holds (none is started here):
// the script, then the foreign-key check and the hook where the step has them. The error
// is the runner's description of what failed. migrate_to_latest uses the upward form; the
// downward form and direct use serve the tests and fixture builders.
Result<void, std::string> apply_step_up(Database& db, const MigrationStep& step);
Result<void, std::string> apply_step_down(Database& db, const MigrationStep& step);

}  // namespace orrelwick::svc_file
