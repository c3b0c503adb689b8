// Test fixtures of the notebook storage tests: fresh temporary directories, notebook
// databases built at any older schema version (steps 1..N applied to an empty database,
// then filled with representative rows of that version), and readings of a database's
// schema and contents for before/after comparisons.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/sqlite.h"
#include "test-support/src/scratch.h"

namespace orrelwick::svc_file::fixtures {

// A fresh directory under the temporary directory, removed with everything in it when the
// object goes away.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("orrelwick-storage") {}
};

// The bytes of a file ("" when it cannot be read); writing a file's bytes, replacing it.
using test_support::read_file;
using test_support::write_file;
// The permission bits of a path itself (a symbolic link is not followed), 0 when missing.
unsigned mode_of(const std::filesystem::path& path);

// A database file migrated to the current schema with its log folded in, built once per
// test program: copy it to start a test from a fresh, current notebook database.
const std::filesystem::path& migrated_template();

// Opens a database file the way a test pokes at it: read-write, created when missing,
// foreign keys and recursive triggers on. Fails the test (and returns an empty handle)
// when it cannot.
Database open_test_database(const std::filesystem::path& file);

// Runs `sql` and fails the test with the engine's message if it fails.
void exec_or_fail(Database& db, std::string_view sql);

// Applies steps 1..version to the (empty) database without a transaction per step, sets
// user_version and, when asked, fills it with the fixture rows of that version.
void build_schema(Database& db, std::uint32_t version);
void populate_fixture(Database& db, std::uint32_t version);
void build_fixture_file(const std::filesystem::path& file, std::uint32_t version,
                        bool populate = true);

// The ids of the legacy canvases the fixture holds (versions 3 to 13), which step 14
// retires together with their search rows, tags and metadata.
std::vector<std::string> legacy_canvas_ids();

// Well-known fixture ids.
std::string fixture_id(char kind, int n);  // 36-character id, e.g. fixture_id('I', 1)

// Ordinary tables (no full-text shadow tables, no sqlite_ tables) and their row counts.
std::map<std::string, std::int64_t> table_row_counts(Database& db);

// Every row of a table, restricted to the given columns (all when empty), each row one
// text with the values quoted as SQL literals, sorted.
std::vector<std::string> table_rows(Database& db, const std::string& table,
                                    const std::vector<std::string>& columns = {});
std::vector<std::string> table_columns(Database& db, const std::string& table);

// "type name tbl_name" and the SQL text of each schema object, sorted by type and name.
std::string schema_listing(Database& db);
// The same, with the SQL folded (quotes and whitespace removed), for comparing schemas
// that differ only in how the engine rewrote names after a rename.
std::string schema_shape(Database& db);

// The whole logical content: schema_shape plus every row of every ordinary table.
std::string database_dump(Database& db);

}  // namespace orrelwick::svc_file::fixtures
