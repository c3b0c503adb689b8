/*
 * Exercises the database checks, the validation of a rollback copy and the taking of one ahead of
 * a migration, against real SQLite files in temporary directories. The plain tests call the checks
 * directly and compare the collected findings or the full error text. The RollbackCopyTest cases
 * open a fixture database at a chosen schema version, take a copy and then look at the returned
 * result, the names left in the bundle root and the captured log events. Both take and source_dump
 * dereference the connection, so open_fixture, or a test's own setup, has to set it first.
 */
#include "svc-file/src/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "svc-file/src/connection.h"
#include "svc-file/src/rollback_copy.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/process.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::TempDir;

// What the real sqlite3 command-line tool says of a database's integrity.
std::string cli_integrity_check(const std::filesystem::path& file) {
  test_support::ProgramOptions options;
  options.merge_output = true;
  // For a sound database the tool prints the single line ok, so callers compare with "ok\n",
  // newline included.
  return test_support::run_program({"sqlite3", file.string(), "PRAGMA integrity_check"}, options)
      .out;
}

// Does not descend into subdirectories, but lists them by name like files, so a directory standing
// where a copy belongs shows up too.
std::set<std::string> directory_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The rollback copies and their temporaries in a bundle root.
std::set<std::string> rollback_names(const std::filesystem::path& dir) {
  std::set<std::string> names = directory_names(dir);
  // Matches by prefix, which takes in notebook.db.bak-v9 as well as notebook.db.bak-v5.tmp-1-2-3.
  // An empty result therefore means that neither a copy nor a temporary is there.
  std::erase_if(names, [](const std::string& n) { return !n.starts_with("notebook.db.bak"); });
  return names;
}

// The audit events of the bundle lifecycle families: "<target> <op> <fields>".
std::vector<std::string> lifecycle_events(const toolkit::CaptureLogEvents& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    // The prefix also lets orrelwick.bundle_lifecycle_failed through, so successes and failures
    // end up in one list.
    if (!e.target.starts_with("orrelwick.bundle_lifecycle")) continue;
    std::string line = e.target;
    for (const auto& f : e.fields) {
      // Field names are not printed, so the key=value parts in the expected lines come from the
      // values themselves. A value of another kind, such as a number, is left out of the line.
      if (const auto* text = std::get_if<std::string>(&f.value)) line += " " + *text;
      if (const auto* pre = std::get_if<toolkit::Preformatted>(&f.value)) line += " " + pre->text;
    }
    out.push_back(line);
  }
  return out;
}

// --- the checks and validate_rollback_copy ------------------------------------------------

TEST(IntegrityTest, CheckWordsAreTheFindingKinds) {
  EXPECT_EQ(integrity_check_word(IntegrityCheck::Integrity), "integrity");
  EXPECT_EQ(integrity_check_word(IntegrityCheck::ForeignKey), "foreign_key");
  EXPECT_EQ(integrity_check_word(IntegrityCheck::SchemaVersion), "schema_version");
  EXPECT_EQ(integrity_check_word(IntegrityCheck::TablePresence), "table_presence");
}

TEST(IntegrityTest, ValidateRollbackCopyReportsTheFirstFinding) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // empty: valid
  };
  // Returns a maker instead of running the SQL at once, because the file path is known only in the
  // loop below. The text is captured by value, since the parameter is gone by the time the maker
  // runs.
  const auto db_with = [](std::string sql) {
    return [sql](const std::filesystem::path& file) {
      Database db = fixtures::open_test_database(file);
      fixtures::exec_or_fail(db, sql);
    };
  };
  const std::string prefix = "pre-migration rollback copy failed (validate): ";
  // A file that cannot be opened is worded "could not be verified", one that opens but fails a
  // check "is not usable". The garbage file falls in the second group because SQLite does not read
  // the header on opening, only when the check first needs it. The foreign_key case turns
  // enforcement off before it inserts 7, a child without a parent, which enforcement would reject.
  const Case cases[] = {
      {"valid", db_with("CREATE TABLE t (x INTEGER); PRAGMA user_version = 4;"), ""},
      {"missing", [](const auto&) {},
       prefix + "the rollback copy could not be verified: the database could not be opened: "
                "unable to open database file"},
      {"garbage", [](const auto& file) { fixtures::write_file(file, std::string(8192, 'x')); },
       prefix + "the rollback copy is not usable: the integrity check could not be run: file is "
                "not a database"},
      {"wrong_version", db_with("CREATE TABLE t (x INTEGER); PRAGMA user_version = 3;"),
       prefix + "the rollback copy is not usable: the database is at schema version 3, "
                "expected 4"},
      {"no_tables", db_with("PRAGMA user_version = 4;"),
       prefix + "the rollback copy is not usable: the database contains no tables"},
      {"foreign_key",
       db_with("CREATE TABLE p (id INTEGER PRIMARY KEY);"
               "CREATE TABLE c (p INTEGER REFERENCES p(id));"
               "PRAGMA foreign_keys = OFF; INSERT INTO c VALUES (7);"
               "PRAGMA user_version = 4;"),
       prefix + "the rollback copy is not usable: the database has foreign-key violations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (c.name + ".db");
    c.make(file);
    auto valid = validate_rollback_copy(file, 4);
    // An empty error text stands for a valid file. Without this line, a case that wrongly
    // validated would skip the block below and pass.
    EXPECT_EQ(valid.has_value(), c.error.empty());
    if (!valid) {
      EXPECT_EQ(valid.error().display(), c.error);
      EXPECT_EQ(valid.error().get_if<ServiceError::PreMigrationBackupFailed>()->stage, "validate");
    }
  }
}

TEST(IntegrityTest, ChecksAppendFindingsInsteadOfFailing) {
  TempDir dir;
  Database db = fixtures::open_test_database(dir / "t.db");
  IntegrityFindings findings;
  check_integrity(db, IntegrityDepth::Full, findings);
  check_integrity(db, IntegrityDepth::Quick, findings);
  check_foreign_keys(db, findings);
  // The new database is at user_version 0, SQLite's default, so 0 matches here and 9 below does
  // not.
  check_schema_version(db, 0, findings);
  // The calls share one list, so this covers all four checks above.
  EXPECT_TRUE(findings.empty());
  check_schema_version(db, 9, findings);
  check_table_presence(db, findings);
  // Two entries in call order: the version finding did not keep the table check from adding its
  // own.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], (IntegrityFinding{"the database is at schema version 0, expected 9",
                                           IntegrityCheck::SchemaVersion, true}));
  EXPECT_EQ(findings[1].check, IntegrityCheck::TablePresence);
}

// --- take_rollback_copy -------------------------------------------------------------

class RollbackCopyTest : public ::testing::Test {
 protected:
  // Builds the file first and then opens it through open_connection. The version is remembered so
  // that take passes the same number the file was built at.
  void open_fixture(std::uint32_t version) {
    version_ = version;
    fixtures::build_fixture_file(root() / "notebook.db", version);
    auto connection = open_connection(root() / "notebook.db");
    ASSERT_TRUE(connection.has_value()) << connection.error();
    connection_ = *connection;
  }
  // Passes false for read-only, and the real free space unless a test brings its own reader. The
  // read-only case has to call take_rollback_copy itself.
  Result<RollbackCopy, ServiceError> take(
      const FreeSpaceReader& free_space = filesystem_free_space) {
    return take_rollback_copy(*connection_, false, root(), "nb-1", version_, free_space);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path copy_path(std::uint32_t version) const {
    return root() / fmt::format("notebook.db.bak-v{}", version);
  }
  // Dumps through the connection under test, not a second handle. The guard is let go on return,
  // so the connection is free again for the next call.
  std::string source_dump() {
    auto guard = lock_connection(*connection_);
    return fixtures::database_dump(guard->db());
  }

  TempDir dir_;
  std::shared_ptr<NotebookConnection> connection_;
  std::uint32_t version_ = 0;
};

TEST_F(RollbackCopyTest, VersionZeroNeedsNoCopyAndEmitsNothing) {
  open_fixture(0);
  // Capturing starts once the fixture is open, so the list holds only what take logs.
  toolkit::CaptureLogEvents capture;
  auto backup = take();
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_EQ(backup->outcome, CopyOutcome::NotNeeded);
  EXPECT_TRUE(lifecycle_events(capture).empty());
  EXPECT_TRUE(rollback_names(root()).empty());
}

TEST_F(RollbackCopyTest, TakesAVerifiedPrivateCopyOfTheDatabaseAsItWas) {
  open_fixture(17);
  // This dump is used twice: the copy has to equal it, and the source still has to equal it after
  // the copy was taken.
  const std::string before = source_dump();
  toolkit::CaptureLogEvents capture;
  auto backup = take();
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_EQ(backup->outcome, CopyOutcome::Taken);
  EXPECT_EQ(backup->path, copy_path(17));

  struct stat st {};
  ASSERT_EQ(::stat(copy_path(17).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), backup->size_bytes);
  EXPECT_EQ(cli_integrity_check(copy_path(17)), "ok\n");
  {
    Database copy = fixtures::open_test_database(copy_path(17));
    // A query without a row turns into -1, which cannot pass for 17.
    EXPECT_EQ(copy.query_int64("PRAGMA user_version")->value_or(-1), 17);
    EXPECT_EQ(fixtures::database_dump(copy), before);
  }
  EXPECT_EQ(source_dump(), before);
  for (const auto& name : directory_names(root()))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

  EXPECT_EQ(lifecycle_events(capture),
            (std::vector<std::string>{fmt::format(
                "orrelwick.bundle_lifecycle pre_migration_backup_taken notebook_id=nb-1 "
                "from_version=17 basename=notebook.db.bak-v17 validated_user_version=17 "
                "size_bytes={}",
                backup->size_bytes)}));
}

TEST_F(RollbackCopyTest, ReusesAFreshValidCopyForADay) {
  open_fixture(9);
  ASSERT_EQ(take()->outcome, CopyOutcome::Taken);
  struct stat first {};
  ASSERT_EQ(::stat(copy_path(9).c_str(), &first), 0);

  toolkit::CaptureLogEvents capture;
  auto again = take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, CopyOutcome::Skipped);
  EXPECT_EQ(again->size_bytes, static_cast<std::uint64_t>(first.st_size));
  struct stat second {};
  ASSERT_EQ(::stat(copy_path(9).c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // not rewritten
  ASSERT_EQ(lifecycle_events(capture).size(), 1u);
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // "starts with". The rest of the line is not compared.
  EXPECT_EQ(lifecycle_events(capture)[0].rfind(
                "orrelwick.bundle_lifecycle pre_migration_backup_skipped notebook_id=nb-1 "
                "from_version=9 basename=notebook.db.bak-v9 validated_user_version=9",
                0),
            0u);

  // Against a fixed clock: exactly a day old is fresh, a second more is not, and a copy
  // from the future is not trusted.
  const auto now = toolkit::time_from_unix(1800000000, 250000);
  // The fixed time and the file times below share the same fraction, 250000 microseconds or 250000
  // * 1000 nanoseconds, so the age of the copy is a whole number of seconds and the limit can be
  // hit exactly.
  toolkit::set_clock_for_testing([now] { return now; });
  const auto set_mtime = [&](std::int64_t seconds_before_now) {
    // The first entry is the access time, left alone by UTIME_OMIT, the second the modification
    // time. An argument of 86400 gives 1799913600, and -10 gives 1800000010, ten seconds ahead of
    // the fixed clock.
    const timespec times[2] = {{0, UTIME_OMIT}, {1800000000 - seconds_before_now, 250000 * 1000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy_path(9).c_str(), times, 0), 0);
  };
  set_mtime(86400);
  EXPECT_EQ(take()->outcome, CopyOutcome::Skipped);
  set_mtime(86401);
  EXPECT_EQ(take()->outcome, CopyOutcome::Taken);
  // The time is set anew before each check, as the take before it may have put a new file in
  // place.
  set_mtime(-10);
  EXPECT_EQ(take()->outcome, CopyOutcome::Taken);
  // The replaced clock is shared by the whole process. Left in place, it would give later tests
  // the fixed time.
  toolkit::set_clock_for_testing(nullptr);
}

TEST_F(RollbackCopyTest, KeepsTheTwoHighestCopiesAndNothingElseIsPruned) {
  open_fixture(17);
  // Together with the new v17, the plain copies are v9, v12 and v17, so v9 is the one to go. The
  // number 99999999999 does not fit in 32 bits; if it counted as a version it would rank highest
  // and push v12 out.
  for (const char* name : {"notebook.db.bak-v9", "notebook.db.bak-v12", "notebook.db.bak-v12.old",
                           "notebook.db.bak-v99999999999", "notebook.db.bak-v"})
    fixtures::write_file(root() / name, "old copy");
  ASSERT_TRUE(take().has_value());
  const auto names = directory_names(root());
  EXPECT_FALSE(names.contains("notebook.db.bak-v9"));
  for (const char* kept : {"notebook.db.bak-v12", "notebook.db.bak-v17", "notebook.db.bak-v12.old",
                           "notebook.db.bak-v99999999999", "notebook.db.bak-v"})
    EXPECT_TRUE(names.contains(kept)) << kept;
}

TEST_F(RollbackCopyTest, ClearsTemporaryLeftoversOfEarlierRuns) {
  open_fixture(5);
  // The first two belong to rollback copies, one of the version now copied and one of another
  // version with nothing after the marker. The third contains .tmp- but does not start like a
  // rollback copy, so it has to stay.
  for (const char* name :
       {"notebook.db.bak-v5.tmp-1-2-3", "notebook.db.bak-v2.tmp-", "x.tmp-abcdefghijklmn"})
    fixtures::write_file(root() / name, "partial");
  ASSERT_TRUE(take().has_value());
  const auto names = directory_names(root());
  EXPECT_FALSE(names.contains("notebook.db.bak-v5.tmp-1-2-3"));
  EXPECT_FALSE(names.contains("notebook.db.bak-v2.tmp-"));
  EXPECT_TRUE(names.contains("x.tmp-abcdefghijklmn"));
}

TEST_F(RollbackCopyTest, DamagedSourceGetsNoCopy) {
  const auto file = root() / "notebook.db";
  fixtures::build_fixture_file(file, 13);
  {
    // Leaving WAL mode moves all content into the main file. Pages still in a -wal file would be
    // read in place of the damaged ones, and the damage would not show.
    Database db = fixtures::open_test_database(file);
    fixtures::exec_or_fail(db, "PRAGMA journal_mode = DELETE");
  }
  // Scribble over the headers of the last pages, away from the schema at the start.
  {
    const auto pages = static_cast<int>(std::filesystem::file_size(file) / 4096);
    // Opening for both reading and writing keeps the contents; out alone would truncate the file.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    // With 100 pages this hits pages 94 to 99, at offsets 385024 to 405504. The byte 0x7f is no
    // valid b-tree page type, so such a page cannot be read as a table or index.
    for (int page = pages - 6; page < pages; ++page) {
      out.seekp(4096 * page);
      out << std::string(64, '\x7f');
    }
  }
  auto connection = open_connection(file);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  connection_ = *connection;
  // open_fixture would build an undamaged file, so this test sets the connection and the version
  // that take passes itself.
  version_ = 13;
  // The content need not be a database: the test only looks at whether the name is still there
  // afterwards.
  fixtures::write_file(copy_path(12), "an older copy");
  const auto names_before = rollback_names(root());

  toolkit::CaptureLogEvents capture;
  auto backup = take();
  ASSERT_FALSE(backup.has_value());
  const auto* failed = backup.error().get_if<ServiceError::PreMigrationBackupFailed>();
  ASSERT_NE(failed, nullptr) << backup.error();
  EXPECT_EQ(failed->stage, "source_integrity");
  // The part in parentheses depends on the damage found, so only the fixed beginning and end are
  // compared.
  EXPECT_EQ(failed->reason.rfind("the database failed its integrity check (", 0), 0u)
      << failed->reason;
  EXPECT_TRUE(failed->reason.ends_with(
      ", so no rollback copy was made and the existing rollback copy was left untouched"));
  EXPECT_EQ(rollback_names(root()), names_before);
  EXPECT_EQ(lifecycle_events(capture),
            (std::vector<std::string>{"orrelwick.bundle_lifecycle_failed "
                                      "pre_migration_backup_failed notebook_id=nb-1 "
                                      "from_version=13 stage=source_integrity"}));
}

TEST(RequiredSpaceTest, AddsTheLargerOfATenthAndOneMebibyte) {
  // A tenth of 2 MiB is 209715, less than 1048576, so the mebibyte is added.
  EXPECT_EQ(required_space(2097152, 0), 3145728u);
  // A tenth of 100 MiB is 10485760, more than a mebibyte, so the tenth is added.
  EXPECT_EQ(required_space(104857600, 0), 115343360u);
  EXPECT_EQ(required_space(0, 0), 1048576u);
  // The two sizes are summed before the margin is worked out: 15000000 plus 1500000.
  EXPECT_EQ(required_space(10000000, 5000000), 16500000u);
  // The sum would wrap to 0 and ask for a mere mebibyte, so the result stays at the maximum
  // instead.
  EXPECT_EQ(required_space(UINT64_MAX, 1), UINT64_MAX);
}

TEST_F(RollbackCopyTest, TooLittleFreeSpaceFailsBeforeAnythingIsWritten) {
  open_fixture(11);
  // Reports 4096 bytes for whatever path it is asked about. That is below the one mebibyte margin
  // alone, so the outcome does not depend on the size of the fixture.
  auto backup = take([](const auto&) -> Result<std::uint64_t, toolkit::OsError> { return 4096; });
  ASSERT_FALSE(backup.has_value());
  const auto* failed = backup.error().get_if<ServiceError::PreMigrationBackupFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->stage, "disk_preflight");
  // Content waiting in the -wal file counts as well. That file is there to be measured because the
  // fixture's connection is still open.
  const std::uint64_t required =
      required_space(std::filesystem::file_size(root() / "notebook.db"),
                     std::filesystem::file_size(root() / "notebook.db-wal"));
  EXPECT_EQ(failed->required_bytes, required);
  EXPECT_EQ(failed->available_bytes, 4096u);
  EXPECT_EQ(failed->reason,
            fmt::format("not enough free space for the pre-migration rollback copy: {} bytes "
                        "required, 4096 bytes available. Free up space and open the notebook "
                        "again.",
                        required));
  EXPECT_TRUE(rollback_names(root()).empty());

  // A reader that fails ends in the same stage but keeps its own error text; it is not treated as
  // zero bytes free.
  auto unreadable = take([](const auto&) -> Result<std::uint64_t, toolkit::OsError> {
    return unexpected(toolkit::OsError::from_code(EIO));
  });
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().display(),
            "pre-migration rollback copy failed (disk_preflight): could not read free space: " +
                toolkit::OsError::from_code(EIO).display());
}

TEST_F(RollbackCopyTest, ReadOnlyBundleIsRefusedWithStageUnknown) {
  open_fixture(4);
  toolkit::CaptureLogEvents capture;
  auto backup = take_rollback_copy(*connection_, true, root(), "nb-1", 4);
  ASSERT_FALSE(backup.has_value());
  // The returned error carries no stage of its own; stage=unknown appears only in the log line.
  EXPECT_EQ(backup.error(), ServiceError(ServiceError::ReadOnlyBundle{}));
  EXPECT_EQ(lifecycle_events(capture),
            (std::vector<std::string>{"orrelwick.bundle_lifecycle_failed "
                                      "pre_migration_backup_failed notebook_id=nb-1 "
                                      "from_version=4 stage=unknown"}));
}

TEST_F(RollbackCopyTest, FailedPublishLeavesItsTemporaryForTheNextRun) {
  open_fixture(6);
  // A file cannot be renamed over a directory, and this one is not even empty, so the copy gets as
  // far as its last stage before failing.
  std::filesystem::create_directories(copy_path(6) / "in-the-way");
  auto backup = take();
  ASSERT_FALSE(backup.has_value());
  const auto* failed = backup.error().get_if<ServiceError::PreMigrationBackupFailed>();
  ASSERT_NE(failed, nullptr) << backup.error();
  EXPECT_EQ(failed->stage, "publish");
  EXPECT_EQ(failed->reason.rfind("could not publish the rollback copy: ", 0), 0u) << failed->reason;
  // Each name with the marker adds 1, so the total shows that exactly one temporary stayed behind.
  std::size_t temporaries = 0;
  for (const auto& name : directory_names(root()))
    temporaries += name.find(".tmp-") != std::string::npos;
  EXPECT_EQ(temporaries, 1u);

  // With the obstacle gone the next run can publish, and it also has to sweep up what the failed
  // run left.
  std::filesystem::remove_all(copy_path(6));
  ASSERT_TRUE(take().has_value());
  for (const auto& name : directory_names(root()))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  EXPECT_TRUE(std::filesystem::is_regular_file(copy_path(6)));
}

TEST(PreMigrationBackupPathTest, RootThatIsNotUtf8FailsAtTheSnapshot) {
  TempDir dir;
  // In UTF-8 the byte E9 opens a three-byte sequence, but a plain dot follows, so the name is
  // invalid. The dot also ends the hex escape in the literal.
  const auto root = dir / "caf\xE9.orrelwick";
  std::filesystem::create_directory(root);
  fixtures::build_fixture_file(root / "notebook.db", 3);
  auto connection = open_connection(root / "notebook.db");
  ASSERT_TRUE(connection.has_value());
  auto backup = take_rollback_copy(**connection, false, root, "nb", 3);
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().display(),
            "pre-migration rollback copy failed (snapshot): rollback copy path is not valid UTF-8");
  // Looks for temporaries as well as finished copies, since both start with this prefix.
  for (const auto& entry : std::filesystem::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with("notebook.db.bak"));
}

}  // namespace
}  // namespace orrelwick::svc_file
