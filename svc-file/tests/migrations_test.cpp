/*
 * Runs the schema migrations on real SQLite files and compares the outcome with a checked-in
 * schema listing, with the rows that went in, or with the error text. Whole runs go through
 * migrate_to_latest, starting from an empty database, from each version 0 to 17 and from databases
 * prepared to fail. Single steps go through apply_step_up and apply_step_down on a database built
 * at the version the step expects. Step 14 retires the legacy canvases table and the rows that
 * belong to it, so several tests work out what has to be missing after it.
 */
#include "svc-file/src/migrations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "svc-file/src/connection.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::read_file;
using fixtures::TempDir;

// The listing is tied to version 18, so a further step needs a new file and a new name here.
const std::filesystem::path kExpectedSchema =
    std::filesystem::path(ORRELWICK_SOURCE_DIR) / "svc-file/tests/fixtures/schema_v18.txt";

// Compares against the checked-in listing; a mismatch leaves the actual listing in the
// build directory to look at.
void expect_current_schema(Database& db) {
  const std::string actual = fixtures::schema_listing(db);
  const std::string expected = read_file(kExpectedSchema);
  if (actual != expected) {
    // The stream is a temporary and closes at the end of the statement, so the listing is complete
    // on disk before the expectation below reports the mismatch.
    std::ofstream(std::filesystem::path(ORRELWICK_BINARY_DIR) / "schema_v18.actual.txt") << actual;
  }
  EXPECT_EQ(actual, expected) << "schema differs from " << kExpectedSchema;
}

// The connection is dropped on return, so callers can open the file afterwards with a handle of
// their own.
Result<MigrationRun, ServiceError> migrate_file(const std::filesystem::path& file) {
  auto connection = open_connection(file);
  if (!connection) return unexpected(connection.error());
  return migrate_to_latest(**connection);
}

void expect_healthy(Database& db) {
  EXPECT_EQ(db.query_text("PRAGMA integrity_check")->value_or(""), "ok");
  // The default of 1 makes a query without a row count as a violation, so a missing answer cannot
  // look healthy.
  EXPECT_FALSE(db.query_int64("SELECT count(*) FROM pragma_foreign_key_check")->value_or(1));
  for (const char* fts : {"search_index_fts", "search_index_trgm"}) {
    // The full-text module takes commands as inserts into a column named like the table, hence the
    // name twice. This one adds no row and fails if the index is damaged.
    auto checked = db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", fts));
    EXPECT_TRUE(checked.has_value()) << fts << ": " << checked.error().message;
  }
}

TEST(MigrationsTest, EveryStepHasItsScriptsChecksAndHook) {
  const auto steps = migration_steps();
  ASSERT_EQ(steps.size(), CURRENT_SCHEMA_VERSION);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.version);
    EXPECT_FALSE(step.up_sql.empty());
    EXPECT_FALSE(step.down_sql.empty());
    // A new step that needs a foreign-key check or a hook has to be added to these two conditions.
    EXPECT_EQ(step.foreign_key_check, step.version == 14 || step.version == 17);
    EXPECT_EQ(step.has_hook, step.version == 14);
  }
}

TEST(MigrationsTest, ClassifiesSchemaVersions) {
  // The cases sit on the boundaries around version 18: one version ahead is still readable but not
  // writable, and from two ahead on the database is too new.
  EXPECT_EQ(classify_schema(0), SchemaClass::Older);
  EXPECT_EQ(classify_schema(17), SchemaClass::Older);
  EXPECT_EQ(classify_schema(18), SchemaClass::Current);
  EXPECT_EQ(classify_schema(19), SchemaClass::ReadOnly);
  EXPECT_EQ(classify_schema(20), SchemaClass::TooNew);
  EXPECT_EQ(classify_schema(UINT32_MAX), SchemaClass::TooNew);
}

TEST(MigrationsTest, NewDatabaseGetsExactlyTheCurrentSchema) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto run = migrate_to_latest(**connection);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->from_version, 0u);
  EXPECT_EQ(run->to_version, 18u);

  // Uses the connection that ran the migration, because temporary tables and the
  // legacy_alter_table setting belong to a connection. A fresh one would not show what the run
  // left behind.
  auto guard = lock_connection(**connection);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(*read_user_version(*guard), 18u);
  expect_current_schema(guard->db());
  EXPECT_EQ(guard->db().query_int64("SELECT count(*) FROM sqlite_temp_schema")->value_or(-1), 0);
  // Left on, this setting would change how later table renames on the same connection treat
  // references to the renamed table.
  EXPECT_EQ(guard->db().query_text("PRAGMA legacy_alter_table")->value_or(""), "0");
  expect_healthy(guard->db());
}

TEST(MigrationsTest, CurrentDatabaseIsLeftAloneWithoutATransaction) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(migrate_to_latest(**connection).has_value());

  // The trace callback writes through a pointer to this vector until the trace is switched off at
  // the end of the test.
  std::vector<std::string> statements;
  {
    // The inner scope lets the guard go before migrate_to_latest runs on the same connection.
    auto guard = lock_connection(**connection);
    sqlite3_trace_v2(
        guard->get(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* stmt, void*) {
          // For a statement event the third argument is the prepared statement. Its SQL text
          // belongs to SQLite, so it is copied into a string at once.
          static_cast<std::vector<std::string>*>(context)->push_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &statements);
  }
  auto run = migrate_to_latest(**connection);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->from_version, 18u);
  EXPECT_EQ(run->to_version, 18u);
  for (const auto& statement : statements)
    EXPECT_EQ(statement.find("BEGIN"), std::string::npos) << statement;
  EXPECT_FALSE(statements.empty());  // the version was read
  auto guard = lock_connection(**connection);
  // An event mask of 0 turns the trace off. This vector is destroyed before the connection, so a
  // trace left on could write into it after its end while the connection closes.
  sqlite3_trace_v2(guard->get(), 0, nullptr, nullptr);
}

TEST(MigrationsTest, ReadOnlyConnectionIsRefusedBeforeAnythingIsDone) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value());
  (*connection)->set_read_only(true);
  auto run = migrate_to_latest(**connection);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), ServiceError(ServiceError::ReadOnlyBundle{}));
  auto guard = lock_connection(**connection);
  EXPECT_EQ(*read_user_version(*guard), 0u);
  // Counts tables and indexes alike, so 0 shows that not even the first step left anything.
  EXPECT_EQ(guard->db().query_int64("SELECT count(*) FROM sqlite_schema")->value_or(-1), 0);
}

TEST(MigrationsTest, DatabaseAtVersionZeroThatHoldsTablesFailsAtStepOne) {
  TempDir dir;
  {
    Database db = fixtures::open_test_database(dir / "notebook.db");
    // The version stays at 0, so the run begins with step 1 and clashes with its own CREATE TABLE
    // nodes.
    fixtures::exec_or_fail(db, "CREATE TABLE nodes (x INTEGER)");
  }
  auto run = migrate_file(dir / "notebook.db");
  ASSERT_FALSE(run.has_value());
  const auto* failed = run.error().get_if<ServiceError::MigrationFailed>();
  ASSERT_NE(failed, nullptr) << run.error();
  EXPECT_NE(failed->text.find("step 1:"), std::string::npos) << failed->text;
  EXPECT_NE(failed->text.find("CREATE TABLE nodes"), std::string::npos) << failed->text;
}

// The rows step 14 retires from a fixture between versions 3 and 13, by their first column.
bool retired_at_step_14(const std::string& table, const std::string& row) {
  static const std::set<std::string> kSearchIds = {"3", "4", "5", "6", "7"};
  // A row is its columns joined by |, with text in single quotes and numbers bare:
  // "'picture'|1|100" gives 'picture', quotes included. That is why the search ids are bare and
  // the fixture ids below are wrapped in quotes.
  const std::string first = row.substr(0, row.find('|'));
  if (table == "canvases") return true;
  if (table == "search_index") return kSearchIds.contains(first);
  if (table == "item_tags") return first == "'" + fixtures::fixture_id('M', 1) + "'";
  if (table == "item_meta") return first == "'" + fixtures::fixture_id('M', 4) + "'";
  return false;
}

// The rows come in by value, so the caller's recorded list stays complete. A run that starts at
// version 14 or later gets them back unchanged.
std::vector<std::string> surviving(const std::string& table, std::vector<std::string> rows,
                                   bool crosses_step_14) {
  if (!crosses_step_14) return rows;
  std::erase_if(rows, [&](const std::string& row) { return retired_at_step_14(table, row); });
  return rows;
}

// Returns a pointer into the given vector, or null if the run did not log a purge.
const toolkit::LogEvent* find_purge_event(const std::vector<toolkit::LogEvent>& events) {
  for (const auto& e : events)
    if (e.target == "orrelwick.schema_migration") return &e;
  return nullptr;
}

class FromEveryVersionTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FromEveryVersionTest, LandsAtTheCurrentSchemaWithItsDataCarriedOver) {
  const std::uint32_t version = GetParam();
  TempDir dir;
  const auto file = dir / "notebook.db";
  fixtures::build_fixture_file(file, version);

  // The columns are recorded along with the rows, so that those added by later steps can be left
  // out of the comparison.
  std::map<std::string, std::vector<std::string>> columns, before;
  {
    // The scope ends this handle before the migration opens the same file.
    Database db = fixtures::open_test_database(file);
    for (const auto& [table, count] : fixtures::table_row_counts(db)) {
      columns[table] = fixtures::table_columns(db, table);
      before[table] = fixtures::table_rows(db, table);
    }
  }

  toolkit::CaptureLogEvents capture;
  auto run = migrate_file(file);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->from_version, version);
  EXPECT_EQ(run->to_version, 18u);

  Database db = fixtures::open_test_database(file);
  expect_current_schema(db);
  expect_healthy(db);
  // A database at 13 still runs step 14, while one at 14 starts with step 15.
  const bool crosses_14 = version < 14;
  for (const auto& [table, rows] : before) {
    SCOPED_TRACE(table);
    if (table == "canvases") {
      EXPECT_EQ(db.query_int64("SELECT count(*) FROM sqlite_schema WHERE name = 'canvases'")
                    ->value_or(-1),
                0);
      continue;
    }
    // Same rows in the columns the table had before, updated_at and refcounts included.
    EXPECT_EQ(fixtures::table_rows(db, table, columns[table]), surviving(table, rows, crosses_14));
  }

  // Kept in a variable because purge points into it.
  const auto events = capture.events();
  const auto* purge = find_purge_event(events);
  if (!crosses_14) {
    EXPECT_EQ(purge, nullptr);
    return;
  }
  ASSERT_NE(purge, nullptr);
  EXPECT_EQ(purge->message, "v14 retired the legacy canvases table");
  // What the purge reports depends on what the fixture can hold at the starting version. From
  // version 5 the expected counts are 2, 0, 0 and 0, from version 9 they are 2, 2, 0 and 0, and
  // from version 10 on 2, 2, 1 and 1.
  const std::int64_t canvases = version >= 3 ? 2 : 0;
  const std::int64_t index_rows = version >= 9 ? 2 : 0;
  const std::int64_t tagged = version >= 10 ? 1 : 0;
  const std::vector<toolkit::LogField> expected = {{"op", std::string("legacy_canvases_purged")},
                                                   {"canvas_rows", canvases},
                                                   {"index_rows", index_rows},
                                                   {"tag_rows", tagged},
                                                   {"meta_rows", tagged}};
  ASSERT_EQ(purge->fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(purge->fields[i].name, expected[i].name);
    EXPECT_EQ(purge->fields[i].value, expected[i].value) << expected[i].name;
  }
}

// The end of the range is not included, so this makes the cases v0 to v17. It has to grow along
// with the schema version.
INSTANTIATE_TEST_SUITE_P(Versions, FromEveryVersionTest, ::testing::Range(0u, 18u),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(MigrationsTest, LayerOrderFollowsKindThenCreationThenId) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  fixtures::build_fixture_file(file, 17);
  ASSERT_TRUE(migrate_file(file).has_value());
  Database db = fixtures::open_test_database(file);
  const auto I = [](int n) { return fixtures::fixture_id('I', n); };
  // Page N3 at z_index 0: rich text, sketch, the earlier picture, the later picture,
  // calendar, database. Page N4 at z_index 1: two pictures by creation.
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {I(8), 0}, {I(10), 1}, {I(1), 2}, {I(2), 3}, {I(4), 4},
      {I(7), 5}, {I(3), 0},  {I(9), 1}, {I(5), 0}, {I(6), 0}};
  // Places are counted from 0 within each page and z_index. I(5) and I(6) both get 0, each as the
  // first of its own group.
  for (const auto& [id, place] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(db.query_int64("SELECT z_minor FROM canvas_instances WHERE id = '" + id + "'")
                  ->value_or(-1),
              place);
  }
}

TEST(MigrationsTest, RichTextCreatedLaterStillComesBeforeAPicture) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  // Without the fixture's rows, the two instances inserted below are the only ones to be ordered.
  fixtures::build_fixture_file(file, 17, /*populate=*/false);
  {
    Database db = fixtures::open_test_database(file);
    const std::string page = fixtures::fixture_id('N', 2);
    // Both instances share a page and z_index 4; the picture is created at 100 and the rich text
    // at 200. Ordering by creation alone would put the picture first. The notebook, page and blob
    // are inserted ahead of the rows that refer to them.
    fixtures::exec_or_fail(
        db, fmt::format(
                "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at)"
                " VALUES ('{0}', 'notebook', NULL, 'n', '80', 10, 10),"
                " ('{1}', 'page', '{0}', 'p', '80', 10, 10);"
                "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES"
                " ('{2}', 1, 1, 1);"
                "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, "
                "height, z_index, schema_version, created_at, updated_at) VALUES"
                " ('{3}', '{1}', 'picture', '{2}', 0, 0, 1, 1, 4, 1, 100, 100),"
                " ('{4}', '{1}', 'rich_text', '{2}', 0, 0, 1, 1, 4, 1, 200, 200);",
                fixtures::fixture_id('N', 1), page, std::string(64, 'e'),
                fixtures::fixture_id('I', 1), fixtures::fixture_id('I', 2)));
  }
  ASSERT_TRUE(migrate_file(file).has_value());
  Database db = fixtures::open_test_database(file);
  // The rich text gets place 0 despite its later creation. The updated_at values of 100 and 200
  // show that filling in z_minor did not touch them.
  EXPECT_EQ(fixtures::table_rows(db, "canvas_instances", {"kind", "z_minor", "updated_at"}),
            (std::vector<std::string>{"'picture'|1|100", "'rich_text'|0|200"}));
}

// Every step, applied alone to a populated database of the version below it, keeps every
// table's rows: a rebuild that emptied a table through a cascade would show here.
TEST(MigrationsTest, EachStepKeepsTheRowsOfEveryTable) {
  for (std::uint32_t version = 0; version < CURRENT_SCHEMA_VERSION; ++version) {
    SCOPED_TRACE(fmt::format("step {}", version + 1));
    TempDir dir;
    Database db = fixtures::open_test_database(dir / "notebook.db");
    fixtures::build_schema(db, version);
    fixtures::populate_fixture(db, version);
    const auto before = fixtures::table_row_counts(db);
    {
      auto transaction = Transaction::begin_deferred(db);
      ASSERT_TRUE(transaction.has_value());
      // Step n sits at index n - 1, so the entry at index version is the step that leads from
      // version to version + 1.
      auto applied = apply_step_up(db, migration_steps()[version]);
      ASSERT_TRUE(applied.has_value()) << applied.error();
      ASSERT_TRUE(transaction->commit().has_value());
    }
    const auto after = fixtures::table_row_counts(db);
    std::map<std::string, std::int64_t> retired;
    // What goes along with the canvases: the search rows with ids 3 to 7, which makes 5, and one
    // row each of tags and meta.
    if (version + 1 == 14 && version >= 3)
      retired = {{"search_index", 5}, {"item_tags", 1}, {"item_meta", 1}};
    for (const auto& [table, count] : before) {
      SCOPED_TRACE(table);
      if (table == "canvases" && version + 1 == 14) {
        EXPECT_FALSE(after.contains(table));
        continue;
      }
      ASSERT_TRUE(after.contains(table));
      // For a table that is not listed, the lookup in retired inserts and yields 0, so its count
      // has to be unchanged.
      EXPECT_EQ(after.at(table), count - retired[table]);
    }
  }
}

// Each step's downward script really reverses it: up then down on a populated database of
// the version below gives back the same schema and rows.
TEST(MigrationsTest, EachStepGoesUpAndBackDown) {
  for (std::uint32_t step = 1; step <= CURRENT_SCHEMA_VERSION; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    TempDir dir;
    Database db = fixtures::open_test_database(dir / "notebook.db");
    fixtures::build_schema(db, step - 1);
    fixtures::populate_fixture(db, step - 1);
    if (step == 14) {
      // The legacy canvases are gone for good after step 14; leave none to compare.
      fixtures::exec_or_fail(db,
                             "DELETE FROM search_index WHERE id BETWEEN 3 AND 7;"
                             "DELETE FROM item_tags WHERE source_kind = 'canvas';"
                             "DELETE FROM item_meta WHERE source_kind = 'canvas';"
                             "DELETE FROM canvases;");
    }
    // Taken after the deletion for step 14, so that the dump holds nothing the way down could not
    // bring back.
    const std::string before = fixtures::database_dump(db);
    {
      auto transaction = Transaction::begin_deferred(db);
      ASSERT_TRUE(transaction.has_value());
      auto up = apply_step_up(db, migration_steps()[step - 1]);
      ASSERT_TRUE(up.has_value()) << up.error();
      // Runs in the same transaction as the way up, so the downward script meets exactly what the
      // upward one left.
      auto down = apply_step_down(db, migration_steps()[step - 1]);
      ASSERT_TRUE(down.has_value()) << down.error();
      ASSERT_TRUE(transaction->commit().has_value());
    }
    EXPECT_EQ(fixtures::database_dump(db), before);
    // Equal dumps only show equal contents; this also looks at the structure of the pages and at
    // the indexes.
    EXPECT_EQ(db.query_text("PRAGMA integrity_check")->value_or(""), "ok");
    EXPECT_FALSE(db.query_int64("SELECT count(*) FROM pragma_foreign_key_check")->value_or(1));
  }
}

// Downward scripts refuse to lose what the older schema cannot hold.
TEST(MigrationsTest, DownwardStepsRefuseContentTheOlderSchemaCannotHold) {
  // The step under test is both the version the database is built at and the one undone, so step 6
  // is taken back from a populated version 6.
  struct Case {
    std::uint32_t step;
    bool succeeds;
  };
  // Steps 6, 8, 11 and 13 would drop instance kinds in use; 10 a dataset source kind;
  // step 7 deletes its database instances by design.
  constexpr Case kCases[] = {{6, false},  {7, true},   {8, false},
                             {10, false}, {11, false}, {13, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("step {}", c.step));
    TempDir dir;
    Database db = fixtures::open_test_database(dir / "notebook.db");
    fixtures::build_schema(db, c.step);
    fixtures::populate_fixture(db, c.step);
    auto transaction = Transaction::begin_deferred(db);
    ASSERT_TRUE(transaction.has_value());
    auto down = apply_step_down(db, migration_steps()[c.step - 1]);
    // The error text is asked for only on failure, since a successful result holds none.
    EXPECT_EQ(down.has_value(), c.succeeds) << (down ? "" : down.error());
  }
  // Step 7 down takes its database instance's blob reference with it.
  TempDir dir;
  Database db = fixtures::open_test_database(dir / "notebook.db");
  fixtures::build_schema(db, 7);
  fixtures::populate_fixture(db, 7);
  const std::string blob_a =
      "SELECT refcount FROM blobs WHERE hash = '" + std::string(64, 'a') + "'";
  // If the blob were missing, both queries would give -1, and the comparison with refs - 1, then
  // -2, would fail.
  const auto refs = db.query_int64(blob_a)->value_or(-1);
  // Index 6 holds step 7.
  ASSERT_TRUE(apply_step_down(db, migration_steps()[6]).has_value());
  EXPECT_EQ(db.query_int64(blob_a)->value_or(-1), refs - 1);
  EXPECT_EQ(
      db.query_int64("SELECT count(*) FROM canvas_instances WHERE kind = 'database'")->value_or(-1),
      0);
}

// A run that fails part-way leaves the database as it was: same version, same schema, same
// rows, and the same bytes on disk.
TEST(MigrationsTest, FailedRunLeavesTheDatabaseExactlyAsItWas) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  fixtures::build_fixture_file(file, 5);
  {
    // A name step 14 wants for its index: steps 6 to 13 and half of 14 run before the clash.
    Database db = fixtures::open_test_database(file);
    fixtures::exec_or_fail(db, "CREATE INDEX canvas_instances_lifecycle_idx ON nodes(name);");
  }
  { ASSERT_TRUE(open_connection(file).has_value()); }  // into WAL mode, then closed
  Database probe = fixtures::open_test_database(file);
  const std::string dump_before = fixtures::database_dump(probe);
  // Puts an empty handle in place of the open one, so the probe no longer holds the file when its
  // bytes are read.
  probe = Database();
  // Read only after the switch to WAL mode, which itself changes the file header. Bytes taken
  // earlier would differ even if the failed run had left no trace.
  const std::string bytes_before = read_file(file);

  auto run = migrate_file(file);
  ASSERT_FALSE(run.has_value());
  const auto* failed = run.error().get_if<ServiceError::MigrationFailed>();
  ASSERT_NE(failed, nullptr) << run.error();
  EXPECT_NE(failed->text.find("step 14:"), std::string::npos) << failed->text;
  EXPECT_NE(failed->text.find("canvas_instances_lifecycle_idx"), std::string::npos) << failed->text;
  EXPECT_EQ(run.error().display().rfind("migration failed: step 14:", 0), 0u);

  // Compared before the file is opened again, so that nothing but the failed run can have changed
  // it.
  EXPECT_EQ(read_file(file), bytes_before);
  Database db = fixtures::open_test_database(file);
  // Steps 6 to 13 had succeeded before the clash, yet the version is 5 again: a run takes effect
  // as a whole or not at all.
  EXPECT_EQ(*read_user_version(db), 5u);
  EXPECT_EQ(fixtures::database_dump(db), dump_before);
}

TEST(MigrationsTest, ForeignKeyViolationAfterStep14FailsTheRun) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  fixtures::build_fixture_file(file, 13);
  {
    Database db = fixtures::open_test_database(file);
    // With enforcement off, the group can refer to page N99, which no row provides. The violation
    // then waits in the file until the check that follows step 14 finds it.
    fixtures::exec_or_fail(db,
                           "PRAGMA foreign_keys = OFF;"
                           "INSERT INTO groups (id, page_id, schema_version, created_at, "
                           "updated_at) VALUES ('" +
                               fixtures::fixture_id('G', 99) + "', '" +
                               fixtures::fixture_id('N', 99) + "', 1, 5, 5);");
  }
  auto run = migrate_file(file);
  ASSERT_FALSE(run.has_value());
  const auto* failed = run.error().get_if<ServiceError::MigrationFailed>();
  ASSERT_NE(failed, nullptr) << run.error();
  EXPECT_NE(failed->text.find("step 14: foreign-key check failed"), std::string::npos)
      << failed->text;
  Database db = fixtures::open_test_database(file);
  EXPECT_EQ(*read_user_version(db), 13u);
  // The table that step 14 removes is back with both its rows, so the failed check undid the
  // finished step too.
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM canvases")->value_or(-1), 2);
}

}  // namespace
}  // namespace orrelwick::svc_file
