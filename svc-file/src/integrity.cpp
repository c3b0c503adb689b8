#include "svc-file/src/integrity.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace orrelwick::svc_file {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ServiceError validate_failure(std::string reason) {
  return ServiceError::PreMigrationBackupFailed{"validate", std::move(reason), std::nullopt,
                                                std::nullopt};
}

}  // namespace

std::string_view integrity_check_word(IntegrityCheck check) {
  switch (check) {
    case IntegrityCheck::Integrity:
      return "integrity";
    case IntegrityCheck::ForeignKey:
      return "foreign_key";
    case IntegrityCheck::SchemaVersion:
      return "schema_version";
    case IntegrityCheck::TablePresence:
      return "table_presence";
  }
  return "integrity";  // not reached: every enumerator is listed above
}

void check_integrity(Database& db, IntegrityDepth depth, IntegrityFindings& findings) {
  auto result = db.query_text(depth == IntegrityDepth::Full ? "PRAGMA integrity_check"
                                                            : "PRAGMA quick_check(1)");
  if (!result) {
    findings.push_back({"the integrity check could not be run: " + result.error().message,
                        IntegrityCheck::Integrity});
    return;
  }
  const std::string text = result->value_or("");
  if (equals_ignoring_ascii_case(text, "ok")) return;
  findings.push_back({fmt::format("the database failed its integrity check ({})", text),
                      IntegrityCheck::Integrity});
}

void check_foreign_keys(Database& db, IntegrityFindings& findings) {
  auto stmt = db.prepare("PRAGMA foreign_key_check");
  Result<bool, SqliteError> row =
      stmt ? stmt->step() : Result<bool, SqliteError>(unexpected(stmt.error()));
  if (!row) {
    findings.push_back({"the foreign-key check could not be run: " + row.error().message,
                        IntegrityCheck::ForeignKey});
    return;
  }
  if (*row)
    findings.push_back({"the database has foreign-key violations", IntegrityCheck::ForeignKey});
}

void check_schema_version(Database& db, std::uint32_t expected, IntegrityFindings& findings) {
  auto found = db.query_int64("PRAGMA user_version");
  if (!found) {
    findings.push_back({"could not read the database's schema version: " + found.error().message,
                        IntegrityCheck::SchemaVersion});
    return;
  }
  const std::int64_t version = found->value_or(0);
  if (version != static_cast<std::int64_t>(expected))
    findings.push_back(
        {fmt::format("the database is at schema version {}, expected {}", version, expected),
         IntegrityCheck::SchemaVersion});
}

void check_table_presence(Database& db, IntegrityFindings& findings) {
  auto count = db.query_int64("SELECT count(*) FROM sqlite_schema WHERE type='table'");
  if (!count) {
    findings.push_back({"could not read the database's schema: " + count.error().message,
                        IntegrityCheck::TablePresence});
    return;
  }
  if (count->value_or(0) <= 0)
    findings.push_back({"the database contains no tables", IntegrityCheck::TablePresence});
}

Result<void, ServiceError> validate_rollback_copy(const std::filesystem::path& copy,
                                                  std::uint32_t expected_version) {
  IntegrityFindings findings;
  {
    auto db = Database::open(copy.native(), SQLITE_OPEN_READONLY);
    if (!db)
      return unexpected(validate_failure(
          "the rollback copy could not be verified: the database could not be opened: " +
          db.error().message));
    // The copy does not change while it is checked, so the foreign-key check runs beside the
    // (much longer) full integrity check, on a connection of its own; their findings keep
    // the order of the checks. Without a second connection the two run one after the other.
    IntegrityFindings key_findings;
    auto second = Database::open(copy.native(), SQLITE_OPEN_READONLY);
    std::jthread key_check;  // joined on every way out, before `second` closes
    if (second) {
      try {
        key_check = std::jthread([&] { check_foreign_keys(*second, key_findings); });
      } catch (const std::system_error&) {
        // no thread to spare: the check runs below, after the integrity check
      }
    }
    // The full check compares every index with its table: with the engine's small default
    // cache it reads the same pages over and over. The connection is private and read-only.
    (void)db->exec("PRAGMA cache_size = -65536");
    check_integrity(*db, IntegrityDepth::Full, findings);
    if (key_check.joinable())
      key_check.join();
    else
      check_foreign_keys(*db, key_findings);
    findings.insert(findings.end(), key_findings.begin(), key_findings.end());
    check_schema_version(*db, expected_version, findings);
    check_table_presence(*db, findings);
  }  // both closed before anything is decided, so the copy can be renamed or removed
  for (const auto& finding : findings) {
    if (finding.failed)
      return unexpected(validate_failure("the rollback copy is not usable: " + finding.message));
  }
  return {};
}

}  // namespace orrelwick::svc_file
