// The current schema's rules and triggers, exercised on a database built from version 0.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "svc-file/src/connection.h"
#include "svc-file/src/migrations.h"
#include "svc-file/tests/support/storage_fixtures.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::fixture_id;

// Each test gets its own database file with the latest schema and a small tree: root_ holds
// group_, group_ holds page_, and two blobs have no users yet. Tests send raw SQL, through run
// when it must succeed and through failure when the engine's message matters, and read back single
// numbers. dir_ is declared before db_, so the handle is destroyed before the directory object.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block drops the migrating connection before the same file is opened again. The
      // second handle comes from open_test_database, which turns on foreign keys and recursive
      // triggers; SQLite keeps both settings per connection.
      auto connection = open_connection(dir_ / "notebook.db");
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(migrate_to_latest(**connection).has_value());
    }
    db_ = fixtures::open_test_database(dir_ / "notebook.db");
    // A notebook, a group in it and a page in the group; two blobs.
    run(fmt::format(
        "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES"
        " ('{0}', 'notebook', NULL, 'Root', '80', 100, 100),"
        " ('{1}', 'group', '{0}', 'Group', '80', 110, 110),"
        " ('{2}', 'page', '{1}', 'Page', '80', 120, 120);"
        "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES"
        " ('{3}', 10, 1, 1), ('{4}', 20, 1, 1);",
        root_, group_, page_, blob_a_, blob_b_));
  }

  void run(const std::string& sql) { fixtures::exec_or_fail(db_, sql); }
  // The engine's message when the statement fails, empty when it succeeds.
  std::string failure(const std::string& sql) {
    auto ran = db_.exec(sql);
    return ran ? std::string() : ran.error().message;
  }
  // An empty result becomes -999, which no expected value in these tests equals, so it cannot pass
  // for a count of 0.
  std::int64_t number(const std::string& sql) { return db_.query_int64(sql)->value_or(-999); }
  // Builds the statement without running it, so the caller can hand it to run or to failure. An
  // empty parent must become the bare keyword NULL; in quotes it would be an empty text id and not
  // a missing parent. created fills both time columns.
  std::string insert_node(const std::string& id, std::string_view kind, const std::string& parent,
                          std::string_view position, std::int64_t created = 200) {
    const std::string parent_sql = parent.empty() ? "NULL" : "'" + parent + "'";
    return fmt::format(
        "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
        "VALUES ('{}', '{}', {}, 'n', '{}', {}, {})",
        id, kind, parent_sql, position, created, created);
  }
  std::string insert_instance(int n, std::string_view kind, const std::string& hash) {
    return fmt::format(
        "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
        "schema_version, created_at, updated_at) VALUES ('{}', '{}', '{}', '{}', 0, 0, 1, 1, 1, "
        "300, 300)",
        fixture_id('I', n), page_, kind, hash);
  }

  fixtures::TempDir dir_;
  Database db_;
  const std::string root_ = fixture_id('N', 1);
  const std::string group_ = fixture_id('N', 2);
  const std::string page_ = fixture_id('N', 3);
  const std::string blob_a_ = std::string(64, 'a');
  const std::string blob_b_ = std::string(64, 'b');
};

TEST_F(SchemaTest, ParentKindRulesAbortWithTheirMessages) {
  struct Case {
    std::string sql;
    std::string message;
  };
  // Inserts and updates are refused with different texts: a group without a parent gives "group
  // requires parent" on insert and "non-notebook requires parent" on update. The cases share one
  // database, and since all of them must be refused, the tree stays as SetUp left it for the next
  // case.
  const Case cases[] = {
      {insert_node(fixture_id('N', 10), "page", page_, "80"),
       "parent_kind_violation: page is a leaf"},
      {insert_node(fixture_id('N', 11), "group", "", "81"),
       "parent_kind_violation: group requires parent"},
      {insert_node(fixture_id('N', 12), "page", "", "82"),
       "parent_kind_violation: page requires parent"},
      {insert_node(fixture_id('N', 13), "notebook", root_, "83"),
       "parent_kind_violation: notebook must be root"},
      {"UPDATE nodes SET parent_id = NULL WHERE id = '" + group_ + "'",
       "parent_kind_violation: non-notebook requires parent"},
      {"UPDATE nodes SET kind = 'notebook' WHERE id = '" + group_ + "'",
       "parent_kind_violation: notebook must be root"},
      {"UPDATE nodes SET parent_id = '" + page_ + "' WHERE id = '" + group_ + "'",
       "parent_kind_violation: page is a leaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(failure(c.sql), c.message);
  }
}

// page_ already holds '80' under group_, so a second '80' there breaks the unique pair. Roots have
// a NULL parent, and SQLite treats NULLs as distinct in unique constraints, so two notebooks can
// both hold '80'.
TEST_F(SchemaTest, SiblingPositionsAreUniqueButRootsMayShareOne) {
  EXPECT_NE(failure(insert_node(fixture_id('N', 20), "page", group_, "80"))
                .find("nodes.parent_id, nodes.position"),
            std::string::npos);
  EXPECT_EQ(failure(insert_node(fixture_id('N', 21), "notebook", "", "80")), "");
}

TEST_F(SchemaTest, ChildCountsFollowInsertsMovesAndDeletes) {
  // Direct children alone are counted: page_ is one level further down, so root_ has 1 and not 2.
  EXPECT_EQ(number("SELECT child_count FROM nodes WHERE id = '" + root_ + "'"), 1);
  // The parent takes the new child's creation time.
  EXPECT_EQ(number("SELECT updated_at FROM nodes WHERE id = '" + group_ + "'"), 120);

  const std::string second_group = fixture_id('N', 4);
  run(insert_node(second_group, "group", root_, "90", 130));
  EXPECT_EQ(number("SELECT child_count FROM nodes WHERE id = '" + root_ + "'"), 2);

  // The time comes from the database in whole seconds. The move may happen within the same second,
  // so the check after it uses >= and not >.
  const std::int64_t before = number("SELECT unixepoch()");
  run("UPDATE nodes SET parent_id = '" + second_group + "' WHERE id = '" + page_ + "'");
  EXPECT_EQ(number("SELECT child_count FROM nodes WHERE id = '" + group_ + "'"), 0);
  EXPECT_EQ(number("SELECT child_count FROM nodes WHERE id = '" + second_group + "'"), 1);
  EXPECT_GE(number("SELECT updated_at FROM nodes WHERE id = '" + group_ + "'"), before);

  run("DELETE FROM nodes WHERE id = '" + page_ + "'");
  EXPECT_EQ(number("SELECT child_count FROM nodes WHERE id = '" + second_group + "'"), 0);
}

TEST_F(SchemaTest, DeletingANodeRemovesItsWholeSubtreeAndReleasesBlobs) {
  run(insert_instance(1, "calendar", blob_a_));
  run(insert_instance(2, "database", blob_b_));
  run(insert_instance(3, "rich_text", blob_a_));
  // Rows come parent first, since foreign keys are enforced: the group before the instance update,
  // the event before its attendee, the dataset before its row. Numbered placeholders let one id
  // serve several statements, such as {3}, which is the event's own id and the attendee's
  // event_id.
  run(fmt::format(
      "INSERT INTO groups (id, page_id, schema_version, created_at, updated_at) VALUES"
      " ('{0}', '{1}', 1, 300, 300);"
      "UPDATE canvas_instances SET group_id = '{0}' WHERE id = '{2}';"
      "INSERT INTO rich_text_instances VALUES ('{2}', 'x', 1, 300, 300);"
      "INSERT INTO calendar_events (id, instance_id, start_utc, end_utc, created_at, updated_at)"
      " VALUES ('{3}', '{4}', 0, 0, 300, 300);"
      "INSERT INTO calendar_event_attendees (id, event_id, ordinal, created_at, updated_at)"
      " VALUES ('{5}', '{3}', 0, 300, 300);"
      "INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
      "updated_at) VALUES ('{6}', '{7}', 'csv', 1, 300, 300);"
      "INSERT INTO dataset_rows (id, dataset_id, seq, created_at, updated_at) VALUES"
      " ('{8}', '{6}', 0, 300, 300);",
      fixture_id('G', 1), page_, fixture_id('I', 3), fixture_id('E', 1), fixture_id('I', 1),
      fixture_id('P', 1), fixture_id('D', 1), fixture_id('I', 2), fixture_id('R', 1)));
  EXPECT_EQ(number("SELECT refcount FROM blobs WHERE hash = '" + blob_a_ + "'"), 2);

  run("DELETE FROM nodes WHERE id = '" + group_ + "'");
  // The tables listed here each got at least one row above, so 0 proves a removal. A table added
  // to the schema is not covered until it is named here.
  for (const char* table : {"canvas_instances", "groups", "rich_text_instances", "calendar_events",
                            "calendar_event_attendees", "datasets", "dataset_rows"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(number(std::string("SELECT count(*) FROM ") + table), 0);
  }
  EXPECT_EQ(number("SELECT count(*) FROM nodes"), 1);
  // Blobs stay; at refcount 0 they carry their deletion time.
  EXPECT_EQ(number("SELECT count(*) FROM blobs WHERE refcount = 0 AND deleted_at > 0"), 2);
}

TEST_F(SchemaTest, BlobReferencesAndImmutableSource) {
  // The length is right and the letters are hex digits, so it is the upper case that is refused;
  // SetUp inserts the lowercase form.
  EXPECT_NE(failure("INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ('" +
                    std::string(64, 'A') + "', 1, 1, 1)"),
            "");
  run(insert_instance(1, "picture", blob_a_));
  run(insert_instance(2, "picture", blob_a_));
  EXPECT_EQ(number("SELECT refcount FROM blobs WHERE hash = '" + blob_a_ + "'"), 2);
  run("DELETE FROM canvas_instances WHERE id = '" + fixture_id('I', 2) + "'");
  EXPECT_EQ(number("SELECT refcount FROM blobs WHERE hash = '" + blob_a_ + "'"), 1);
  EXPECT_EQ(number("SELECT deleted_at IS NULL FROM blobs WHERE hash = '" + blob_a_ + "'"), 1);

  const std::string id = fixture_id('I', 1);
  EXPECT_EQ(failure("UPDATE canvas_instances SET source_hash = '" + blob_b_ + "' WHERE id = '" +
                    id + "'"),
            "canvas_instances.source_hash is immutable");
  // Writing the value that is already there passes: the rule looks at a change of value, not at
  // the column being named in SET.
  EXPECT_EQ(failure("UPDATE canvas_instances SET source_hash = '" + blob_a_ + "' WHERE id = '" +
                    id + "'"),
            "");
  EXPECT_NE(failure(insert_instance(3, "video", blob_a_)), "");
}

TEST_F(SchemaTest, UpdatesThatLeaveUpdatedAtAloneSetItToNow) {
  const std::int64_t before = number("SELECT unixepoch()");
  run("UPDATE nodes SET name = 'Renamed' WHERE id = '" + page_ + "'");
  // The row held 120 before, far below the current time, so an untouched column would fail the
  // lower bound.
  const std::int64_t touched = number("SELECT updated_at FROM nodes WHERE id = '" + page_ + "'");
  EXPECT_GE(touched, before);
  EXPECT_LE(touched, number("SELECT unixepoch()"));
  // An update that sets updated_at itself keeps that value.
  run("UPDATE nodes SET name = 'Again', updated_at = 150 WHERE id = '" + page_ + "'");
  EXPECT_EQ(number("SELECT updated_at FROM nodes WHERE id = '" + page_ + "'"), 150);
}

TEST_F(SchemaTest, ValueRulesRefuseBadRows) {
  const std::string ds = fixture_id('D', 1);
  run(insert_instance(1, "database", blob_a_));
  run(
      fmt::format("INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
                  "updated_at) VALUES ('{}', '{}', 'anything', 1, 300, 300)",
                  ds, fixture_id('I', 1)));
  // The id is made from the text's length, and "not json" and {"a": 1} both have 8 characters.
  // That works because the first is refused and leaves no row; two accepted texts of equal length
  // would get the same id.
  const auto row = [&](std::string_view cells) {
    return fmt::format(
        "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES "
        "('{}', '{}', 0, '{}', 300, 300)",
        fixture_id('R', static_cast<int>(cells.size())), ds, cells);
  };
  // An array is valid JSON, so this refusal shows that parsing is not enough; the accepted row
  // holds an object.
  EXPECT_NE(failure(row("[1, 2]")), "");
  EXPECT_NE(failure(row("not json")), "");
  EXPECT_EQ(failure(row("{\"a\": 1}")), "");

  // name is spliced in as an SQL expression, quotes included, so that char(10) and char(0) can put
  // control characters into the value.
  const auto named = [&](const std::string& name) {
    return fmt::format(
        "INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES ('{}', {}, "
        "'f', 1, 1)",
        fixture_id('T', static_cast<int>(name.size())), name);
  };
  EXPECT_NE(failure(named("''")), "");
  EXPECT_NE(failure(named("'a' || char(10) || 'b'")), "");
  EXPECT_NE(failure(named("'a' || char(0) || 'b'")), "");
  EXPECT_NE(failure(named("'" + std::string(256, 'x') + "'")), "");
  EXPECT_EQ(failure(named("'" + std::string(255, 'x') + "'")), "");
  // group_ is a valid parent and '99' is free in it, so neither the tree rules nor the unique
  // position explains the refusal.
  EXPECT_NE(failure("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
                    "updated_at) VALUES ('short', 'page', '" +
                    group_ + "', 'n', '99', 1, 1)"),
            "");
}

TEST_F(SchemaTest, SearchRowsAreMirroredInBothFullTextTables) {
  run("INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', 'x', 's', 'name', 'Crème brûlée_recipe')");
  // FTS5 accepts the table's own name on the left of MATCH to search its columns. The query is
  // placed in single quotes, so it must not contain one.
  const auto matches = [&](const std::string& table, const std::string& query) {
    return number("SELECT count(*) FROM " + table + " WHERE " + table + " MATCH '" + query + "'");
  };
  EXPECT_EQ(matches("search_index_fts", "creme"), 1);          // diacritics removed
  EXPECT_EQ(matches("search_index_fts", "brulee_recipe"), 1);  // underscore joins a token
  // The trigram table finds substrings, here one that starts inside a word and crosses the
  // underscore. Such a query needs at least three characters.
  EXPECT_EQ(matches("search_index_trgm", "lée_r"), 1);

  run("UPDATE search_index SET text = 'plain words' WHERE source_id = 'x'");
  // The update has to remove the old terms as well as add the new ones.
  EXPECT_EQ(matches("search_index_fts", "creme"), 0);
  EXPECT_EQ(matches("search_index_fts", "plain"), 1);
  EXPECT_EQ(matches("search_index_trgm", "words"), 1);

  run("DELETE FROM search_index");
  EXPECT_EQ(matches("search_index_fts", "plain"), 0);
  EXPECT_EQ(matches("search_index_trgm", "words"), 0);
  // Inserting this command into the column named after the table, hence the name twice, makes FTS5
  // check its index and fail if it is damaged. No row is stored.
  for (const char* fts : {"search_index_fts", "search_index_trgm"})
    EXPECT_EQ(failure(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", fts)), "");
}

}  // namespace
}  // namespace orrelwick::svc_file
