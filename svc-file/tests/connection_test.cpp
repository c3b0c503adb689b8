/*
 * Checks how a notebook database connection is opened, configured, shared between holders and
 * refused, using real SQLite files in a temporary folder. Most tests call open_connection, then
 * lock_connection, and reach the Database through the guard, so the deadline and the turn-taking
 * belong to that hold. A few open a Database directly with the fixtures, either to prepare a file
 * that open_connection must cope with or to exercise Transaction and exec_batch without a
 * connection. Scopes matter here: leaving one ends a hold, closes a database or drops a
 * transaction before the next step looks at the result.
 */
#include "svc-file/src/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "svc-file/src/sqlite.h"
#include "svc-file/tests/support/storage_fixtures.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::TempDir;

TEST(ConnectionTest, NewDatabaseIsCreatedWithTheHostSettings) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  auto connection = open_connection(file);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE((*connection)->read_only());

  auto guard = lock_connection(**connection);
  ASSERT_TRUE(guard.has_value());
  Database& db = guard->db();
  EXPECT_EQ(db.query_text("PRAGMA journal_mode")->value_or(""), "wal");
  EXPECT_EQ(db.query_int64("PRAGMA foreign_keys")->value_or(-1), 1);
  EXPECT_EQ(db.query_int64("PRAGMA recursive_triggers")->value_or(-1), 1);
  EXPECT_EQ(db.query_int64("PRAGMA synchronous")->value_or(-1), 1);  // NORMAL
  EXPECT_EQ(db.query_int64("PRAGMA busy_timeout")->value_or(-1), 5000);
  EXPECT_EQ(*read_user_version(*guard), 0u);

  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER) STRICT").has_value());
  // SQLite removes the -wal file when the last connection closes cleanly, so this must be checked
  // while the connection is still open.
  EXPECT_TRUE(std::filesystem::exists(dir / "notebook.db-wal"));
}

// A statement that would never end (a recursive query, as a crafted view or trigger makes)
// is stopped once the hold's deadline passes, and the connection serves the next hold.
TEST(ConnectionTest, AStatementPastTheDeadlineIsStoppedAndTheConnectionStaysUsable) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  {
    // The inner scope ends this hold before the same thread asks for the next one.
    auto guard = lock_connection(**connection);
    ASSERT_TRUE(guard.has_value());
    // UNION ALL drops no rows and the recursion has no bound, so count(*) can never finish by
    // itself; only an interruption from outside ends the query.
    auto endless = guard->db().query_int64(
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(sqlite_service_error("read: ", endless.error()),
              ServiceError(ServiceError::NotebookStatementTimedOut{}));
    EXPECT_TRUE(guard->deadline_passed());
  }
  auto guard = lock_connection(**connection);
  ASSERT_TRUE(guard.has_value());
  // The deadline belongs to a hold, not to the connection: the new guard starts with its own,
  // although the previous one ran out.
  EXPECT_FALSE(guard->deadline_passed());
  EXPECT_EQ(guard->db().query_int64("SELECT 41 + 1")->value_or(0), 42);
}

// Defensive mode: no SQL may rewrite the schema table directly.
TEST(ConnectionTest, TheSchemaCannotBeWrittenDirectly) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto guard = lock_connection(**connection);
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(guard->db().exec("CREATE TABLE t (x INTEGER)").has_value());
  EXPECT_FALSE(guard->db()
                   .exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                         "'CREATE VIEW t AS SELECT 1' WHERE name = 't'")
                   .has_value());
}

TEST(ConnectionTest, UserVersionOutsideU32IsReported) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  {
    // The scope closes this plain database before open_connection opens the same file. SQLite
    // stores user_version as a signed 32-bit number, so -1 is accepted here and comes back as -1.
    Database db = fixtures::open_test_database(file);
    fixtures::exec_or_fail(db, "PRAGMA user_version = -1");
  }
  auto connection = open_connection(file);
  // Opening succeeds despite the bad version; the range is enforced only when read_user_version is
  // called.
  ASSERT_TRUE(connection.has_value());
  auto guard = lock_connection(**connection);
  auto version = read_user_version(*guard);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(),
            ServiceError(ServiceError::Sqlite{"user_version -1 out of range for u32"}));
  EXPECT_EQ(version.error().display(), "sqlite error: user_version -1 out of range for u32");
}

TEST(ConnectionTest, JournalModeThatCannotChangeFailsAtOnceWithItsMessage) {
  TempDir dir;
  const auto file = dir / "notebook.db";
  // The holder stays alive with its exclusive transaction open during open_connection, which is
  // what makes the journal mode change meet a lock.
  Database holder = fixtures::open_test_database(file);
  fixtures::exec_or_fail(holder,
                         "CREATE TABLE t (x INTEGER); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");

  // The time limit below also shows that the 5000 ms busy timeout is not waited out in this step.
  const auto started = std::chrono::steady_clock::now();
  auto connection = open_connection(file);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(),
            ServiceError(ServiceError::Sqlite{"pragma journal_mode: database is locked"}));
  // Not an I/O error, so not retried (three attempts would take at least 100 ms).
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

TEST(ConnectionTest, UnopenablePathIsAnSqliteError) {
  TempDir dir;
  auto missing_dir = open_connection(dir / "absent" / "notebook.db");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().display(), "sqlite error: unable to open database file");

  // The explicit length of 12 (4 letters, the NUL, 7 more characters) keeps the NUL inside the
  // string. Without it the path would be cut to "note", a valid name.
  auto with_nul = open_connection(std::string("note\0book.db", 12));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_TRUE(with_nul.error().get_if<ServiceError::Sqlite>() != nullptr);
}

TEST(ConnectionTest, ReadOnlyFlagRefusesWritesBeforeTheDatabase) {
  TempDir dir;
  auto connection = open_connection(dir / "notebook.db");
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(ensure_writable(**connection).has_value());
  (*connection)->set_read_only(true);
  // The file itself is still writable; the refusal follows from the flag alone.
  EXPECT_EQ(ensure_writable(**connection).error(), ServiceError(ServiceError::ReadOnlyBundle{}));
}

TEST(ConnectionTest, HoldersTakeTheConnectionInTurns) {
  TempDir dir;
  auto opened = open_connection(dir / "notebook.db");
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<NotebookConnection> connection = *opened;
  {
    auto guard = lock_connection(*connection);
    ASSERT_TRUE(guard->db().exec("CREATE TABLE t (n INTEGER) STRICT").has_value());
  }
  // Each thread runs a read-modify-write per turn; a second holder inside a turn would
  // lose increments.
  auto worker = [connection] {
    for (int i = 0; i < 200; ++i) {
      auto guard = lock_connection(*connection);
      ASSERT_TRUE(guard.has_value());
      // The row count becomes the next n. If two threads both read 7, both insert 7, and the
      // distinct count ends below the row count.
      const auto count = guard->db().query_int64("SELECT count(*) FROM t")->value_or(0);
      ASSERT_TRUE(
          guard->db().exec("INSERT INTO t VALUES (" + std::to_string(count) + ")").has_value());
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  auto guard = lock_connection(*connection);
  // Two threads with 200 turns each must leave the values 0 to 399, which is 400 distinct ones.
  // Both joins come first, or the count could be taken midway.
  EXPECT_EQ(guard->db().query_int64("SELECT count(DISTINCT n) FROM t")->value_or(0), 400);
}

TEST(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Database db = fixtures::open_test_database(dir / "t.db");
  fixtures::exec_or_fail(db, "CREATE TABLE t (x INTEGER)");
  {
    // No commit follows, so leaving the scope must undo the insert.
    auto transaction = Transaction::begin_immediate(db);
    ASSERT_TRUE(transaction.has_value());
    fixtures::exec_or_fail(db, "INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t")->value_or(-1), 0);
  {
    auto transaction = Transaction::begin_deferred(db);
    fixtures::exec_or_fail(db, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(transaction->commit().has_value());
  }
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t")->value_or(-1), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST(ConnectionTest, BatchErrorNamesTheFailingStatement) {
  TempDir dir;
  Database db = fixtures::open_test_database(dir / "t.db");
  auto ran = db.exec_batch(
      "-- a comment\nCREATE TABLE t (x INTEGER);\n\n  INSERT INTO\n  missing VALUES (1);\n");
  ASSERT_FALSE(ran.has_value());
  // The reported statement leaves out the comment and the statement before it, and its line break
  // and indentation are folded into single spaces.
  EXPECT_EQ(ran.error().statement, "INSERT INTO missing VALUES (1);");
  EXPECT_EQ(ran.error().display(), "no such table: missing (in: INSERT INTO missing VALUES (1);)");
  EXPECT_EQ(ran.error().error.primary(), SQLITE_ERROR);
  // What ran before the failure stays (no transaction here).
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM sqlite_schema")->value_or(-1), 1);
}

}  // namespace
}  // namespace orrelwick::svc_file
