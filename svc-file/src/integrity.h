// Integrity checks of a notebook database and the verification of a rollback copy. Each
// check appends findings to a list and never fails itself; an empty list means the
// database passed. validate_rollback_copy opens a copy read-only, with none of the host's
// connection settings, runs the full integrity, foreign-key, schema-version and
// table-presence checks in that order, and reports the first finding as a
// PreMigrationBackupFailed of stage `validate`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

enum class IntegrityCheck { Integrity, ForeignKey, SchemaVersion, TablePresence };

// `integrity`, `foreign_key`, `schema_version`, `table_presence`.
std::string_view integrity_check_word(IntegrityCheck check);

struct IntegrityFinding {
  std::string message;
  IntegrityCheck check = IntegrityCheck::Integrity;
  bool failed = true;
  bool operator==(const IntegrityFinding&) const = default;
};

using IntegrityFindings = std::vector<IntegrityFinding>;

enum class IntegrityDepth { Full, Quick };

// PRAGMA integrity_check, or quick_check(1), which stops at the first problem.
void check_integrity(Database& db, IntegrityDepth depth, IntegrityFindings& findings);
void check_foreign_keys(Database& db, IntegrityFindings& findings);
void check_schema_version(Database& db, std::uint32_t expected, IntegrityFindings& findings);
void check_table_presence(Database& db, IntegrityFindings& findings);

Result<void, ServiceError> validate_rollback_copy(const std::filesystem::path& copy,
                                                  std::uint32_t expected_version);

}  // namespace orrelwick::svc_file
