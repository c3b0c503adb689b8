/*
 * Checks how a notebook bundle, a directory holding a manifest, an SQLite database and a lock
 * file, is named, created, opened, migrated and refused. A test usually prepares a directory
 * inside a TempDir, calls create_bundle, create_bundle_in_place or open_bundle, then compares
 * three things: the returned value or error, the files left on disk, and the log events captured
 * meanwhile. A successful result holds the bundle's lock and connection, so tests end its scope
 * before they examine the closed database or take the lock again. Expected log text is compared as
 * flat lines, which makes event names, field order and field values part of what is pinned here.
 */
#include "svc-file/src/bundle.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "svc-file/src/migrations.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/process.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/log_event.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// Asks the sqlite3 command-line program, so the answer comes from a separate process and not from
// the connection code under test. The exit status is not looked at, only the text, which ends in a
// newline: a healthy integrity check reads "ok\n".
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  test_support::ProgramOptions options;
  options.merge_output = true;
  return test_support::run_program({"sqlite3", db.string(), sql}, options).out;
}

// The doubled braces are fmt's escape for literal ones. Both arguments are pasted in without JSON
// escaping, so they must hold no quotes or backslashes. The notebook id is fixed at nb-test, and
// the expected log lines of the opening tests depend on it.
std::string manifest_text(std::string_view format_version, std::string_view format = "orrelwick") {
  return fmt::format(
      "{{\"format\": \"{}\", \"format_version\": \"{}\", \"notebook_id\": \"nb-test\", "
      "\"created_at\": 1700000000, \"created_by\": \"test\"}}",
      format, format_version);
}

// One line per event: target, then each field's value (preformatted values as they are).
std::vector<std::string> event_lines(const toolkit::CaptureLogEvents& capture,
                                     std::string_view target_prefix) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    // A prefix match, not an exact one: asking for orrelwick.bundle_lifecycle also returns events
    // whose target is orrelwick.bundle_lifecycle_failed, which the test of too-new schemas relies
    // on.
    if (!e.target.starts_with(target_prefix)) continue;
    std::string line = e.target;
    for (const auto& f : e.fields) {
      line += " " + f.name + "=";
      // The value is a variant, so at most one of these three tests matches. A field of some other
      // type leaves just "name=" in the line, with nothing after it.
      if (const auto* text = std::get_if<std::string>(&f.value)) line += *text;
      if (const auto* pre = std::get_if<toolkit::Preformatted>(&f.value)) line += pre->text;
      if (const auto* u = std::get_if<std::uint64_t>(&f.value)) line += std::to_string(*u);
    }
    out.push_back(line);
  }
  return out;
}

// Takes the lock and gives it up again as the temporary result is destroyed. It must not be called
// while the test still holds an opened bundle that is expected to be released. The attempt logs
// lock events of its own, which land in a capture that is active at the time.
bool lock_is_free(const std::filesystem::path& bundle) {
  return acquire_bundle_lock(bundle).has_value();
}

// --- paths ---------------------------------------------------------------------------------

TEST(BundlePathTest, AcceptsBundleNamesAndRejectsTheRestWithAReason) {
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
  };
  // The accepted cases show that a trailing slash or "/." is ignored, that letter case does not
  // matter, and that the bare name ".orrelwick" counts although std::filesystem sees no extension
  // in it. Bytes that are not UTF-8 are refused as "extension" even where the ending fits.
  // "/home/\x7F/Notes.bak" has two faults and reports control_char, so that check comes first and
  // covers the directories too. "\xC2\x85" is U+0085, a control character beyond ASCII.
  const Case cases[] = {
      {"/home/me/Notes.ORRELWICK/", ""},
      {"Notes.orrelwick/.", ""},
      {".orrelwick", ""},
      {"rel/dir//Trip.Orrelwick", ""},
      {"/home/me/Notes.orrelwick.bak", "extension"},
      {"/", "extension"},
      {"Notes.orrelwick/..", "extension"},
      {"/home/me/orrelwick", "extension"},
      {"/home/\xFF/x\xFF.orrelwick", "extension"},
      {"", "empty"},
      {"/home/me/Tab\t.orrelwick", "control_char"},
      {"/home/me/Next\xC2\x85line.orrelwick", "control_char"},
      {"/home/\x7F/Notes.bak", "control_char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    toolkit::CaptureLogEvents capture;
    auto valid = validate_bundle_path(c.path);
    EXPECT_EQ(valid.has_value(), c.reason.empty());
    if (valid) {
      // Acceptance must be silent; the rejected cases below must log exactly one event.
      EXPECT_TRUE(event_lines(capture, "orrelwick_svc_file::bundle").empty());
      continue;
    }
    EXPECT_EQ(valid.error(), ServiceError(ServiceError::NotebookPathRejected{c.reason}));
    const auto lines = event_lines(capture, "orrelwick_svc_file::bundle");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after "basename=" is left open here
    // because it differs for each path; the next test pins it.
    EXPECT_EQ(lines[0].rfind("orrelwick_svc_file::bundle event=notebook_path_rejected reason=" +
                                 c.reason + " basename=",
                             0),
              0u);
  }
}

TEST(BundlePathTest, RejectionReportsTheLastPlainNameDecodedLossily) {
  toolkit::CaptureLogEvents capture;
  // The byte E9 starts a UTF-8 sequence that the slash cuts short, so it is shown as U+FFFD, the
  // bytes EF BF BD. The trailing slash does not count as an empty last name, while "/" has no
  // plain name at all and yields an empty basename.
  report_path_rejected("not_a_bundle", "/home/me/caf\xE9/");
  report_path_rejected("extension", "/");
  EXPECT_EQ(event_lines(capture, "orrelwick_svc_file::bundle"),
            (std::vector<std::string>{
                "orrelwick_svc_file::bundle event=notebook_path_rejected reason=not_a_bundle "
                "basename=caf\xEF\xBF\xBD",
                "orrelwick_svc_file::bundle event=notebook_path_rejected reason=extension "
                "basename="}));
}

// --- manifest text -------------------------------------------------------------------------

TEST(ManifestTest, ReadsStrictJsonObjectsAndTheArrayForm) {
  // Each accepted text below must decode to this one value, so those cases differ only in layout.
  // The order of the members is also the order that the array form uses.
  const FormatManifest expected{"orrelwick", "0.18.0", "id-1", -5, "me"};
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // a part of the description; empty: accepted
  };
  // Columns count from 1: the complete object in "trailing_text" is 103 characters long, a space
  // follows, and the stray x stands at column 105. Input that ends early reports the last column
  // read, 21 for "truncated" and 0 for empty text. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold, and 5.0 is refused although its value is whole. Unknown fields
  // are skipped, even when nested ones reuse the name "format".
  const Case cases[] = {
      {"in_order",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":-5,"created_by":"me"})",
       ""},
      {"any_order_unknown_fields",
       " {\"created_by\":\"me\",\"extra\":{\"a\":[1,{\"format\":2}]},\"created_at\":-5,"
       "\"notebook_id\":\"id-1\",\"format_version\":\"0.18.0\",\"more\":null,"
       "\"format\":\"orrelwick\"}\n\t ",
       ""},
      {"array_form", R"(["orrelwick","0.18.0","id-1",-5,"me"])", ""},
      {"duplicate",
       R"({"format":"orrelwick","format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":-5,"created_by":"me"})",
       "duplicate field `format`"},
      {"missing",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":-5})",
       "missing field `created_by`"},
      {"created_at_as_string",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":"5","created_by":"me"})",
       "invalid type for field `created_at`"},
      {"created_at_as_float",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":5.0,"created_by":"me"})",
       "invalid type for field `created_at`"},
      {"created_at_past_i64",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":9223372036854775808,"created_by":"me"})",
       "invalid type for field `created_at`"},
      {"format_as_number",
       R"({"format":7,"format_version":"0.18.0","notebook_id":"id-1","created_at":-5,"created_by":"me"})",
       "invalid type for field `format`"},
      {"notebook_id_as_object",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":{},"created_at":-5,"created_by":"me"})",
       "invalid type for field `notebook_id`"},
      {"trailing_text",
       R"({"format":"orrelwick","format_version":"0.18.0","notebook_id":"id-1","created_at":-5,"created_by":"me"} x)",
       "trailing characters at line 1 column 105"},
      {"two_values", R"(["orrelwick","0.18.0","id-1",-5,"me"] [])",
       "trailing characters at line 1 column 39"},
      {"truncated", R"({"format":"orrelwick")",
       "unexpected end of input; expected '}' at line 1 column 21"},
      {"empty", "", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"not_an_object", R"("orrelwick")", "invalid type"},
      {"short_array", R"(["orrelwick","0.18.0","id-1",-5])", "invalid length 4"},
      {"long_array", R"(["orrelwick","0.18.0","id-1",-5,"me","more"])", "invalid length 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parse_format_manifest(c.text);
    EXPECT_EQ(manifest.has_value(), c.error.empty());
    if (manifest) {
      EXPECT_EQ(*manifest, expected);
    } else {
      // Only a part of the message is compared; the full text is printed on a mismatch so that a
      // changed wording can be seen at once.
      EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
    }
  }
}

TEST(ManifestTest, WritesTheExactLayoutAndReadsItBack) {
  const FormatManifest manifest{"orrelwick", "0.18.0", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                                1772698502, "orrelwick-svc-file/0.9.2"};
  const std::string text = serialize_format_manifest(manifest);
  // Compared byte for byte: two-space indents, this field order, and no newline after the closing
  // brace.
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"orrelwick\",\n"
            "  \"format_version\": \"0.18.0\",\n"
            "  \"notebook_id\": \"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\n"
            "  \"created_at\": 1772698502,\n"
            "  \"created_by\": \"orrelwick-svc-file/0.9.2\"\n"
            "}");
  EXPECT_EQ(parse_format_manifest(text), manifest);
  // Holds a quote, a backslash, a newline and a tab, plus a negative time. The search checks how
  // the first three are escaped; the tab is covered by the round trip alone.
  const FormatManifest odd{"a\"b\\c\n", "0.1.0", "x", -1, "tab\there"};
  EXPECT_NE(serialize_format_manifest(odd).find(R"("a\"b\\c\n")"), std::string::npos);
  EXPECT_EQ(parse_format_manifest(serialize_format_manifest(odd)), odd);
  // The middle number agrees with schema version 18, which the tests below expect of a current
  // database.
  EXPECT_EQ(current_format_version(), "0.18.0");
}

// --- creating ------------------------------------------------------------------------------

TEST(CreateBundleTest, NewBundleHasAnExactManifestAndACurrentDatabase) {
  TempDir dir;
  const auto bundle = dir / "New.orrelwick";
  std::filesystem::create_directory(bundle);
  // Taken before the call, so that created_at can be bounded from both sides without a fixed
  // clock.
  const auto before = toolkit::unix_seconds_now();
  toolkit::CaptureLogEvents capture;
  std::string notebook_id;
  {
    // The enclosing block ends the life of the connection and the lock before the outside checks.
    // Closing the last connection lets SQLite fold its write-ahead log into notebook.db and delete
    // the side files, and the released lock lets the same bundle be opened again further down.
    auto created = create_bundle(bundle);
    ASSERT_TRUE(created.has_value()) << created.error();
    const FormatManifest& m = created->manifest;
    // Copied out because the expected log line is built after the created bundle is gone.
    notebook_id = m.notebook_id;
    EXPECT_EQ(created->root, std::filesystem::canonical(bundle));
    EXPECT_FALSE(created->connection->read_only());
    auto id = toolkit::parse_uuid(m.notebook_id);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->version(), 7u);
    // Parsing and printing again gives the normal form of the id, so equality shows that the
    // manifest already holds that form.
    EXPECT_EQ(id->text(), m.notebook_id);  // lowercase
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, toolkit::unix_seconds_now());

    const std::string text = read_file(bundle / "format.json");
    EXPECT_EQ(text, fmt::format("{{\n  \"format\": \"orrelwick\",\n  \"format_version\": "
                                "\"0.18.0\",\n  \"notebook_id\": \"{}\",\n  \"created_at\": {},\n"
                                "  \"created_by\": \"orrelwick-svc-file/0.9.2\"\n}}",
                                m.notebook_id, m.created_at));
    // Declared after the bundle and so destroyed before it; the guard must not outlive the
    // connection it locks.
    auto guard = lock_connection(*created->connection);
    EXPECT_EQ(*read_user_version(*guard), 18u);
    EXPECT_EQ(guard->db().query_text("PRAGMA journal_mode")->value_or(""), "wal");
  }
  EXPECT_EQ(sqlite3_cli(bundle / "notebook.db", "PRAGMA integrity_check"), "ok\n");
  // Write-ahead logging is recorded in the database file itself, which is why a fresh process sees
  // the mode chosen by the connection that was closed above.
  EXPECT_EQ(sqlite3_cli(bundle / "notebook.db", "PRAGMA journal_mode"), "wal\n");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(bundle))
    names.insert(e.path().filename().string());
  // The exact set shows that no temporary manifest and no SQLite side file remains. The lock file
  // stays on disk after the lock is released, so its presence says nothing about whether a bundle
  // is in use.
  EXPECT_EQ(names, (std::set<std::string>{".orrelwick.lock", "format.json", "notebook.db"}));

  const auto lines = event_lines(capture, "orrelwick_svc_file::bundle");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"orrelwick_svc_file::bundle event=notebook_open outcome=created "
                                "notebook_id=" +
                                notebook_id + " basename=New.orrelwick"}));
  // Creating a bundle builds the schema without reporting a migration. This differs from
  // open_bundle, which reports one from version 0 when it has to build a database that is not
  // there.
  EXPECT_TRUE(event_lines(capture, "orrelwick.bundle_lifecycle").empty());

  // Opened again: nothing to migrate, no copy, the manifest read back.
  auto opened = open_bundle(bundle);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->manifest.notebook_id, notebook_id);
  EXPECT_FALSE(std::filesystem::exists(bundle / "notebook.db.bak-v18"));
}

TEST(CreateBundleTest, ManifestThatAppearedMeanwhileIsNeverReplaced) {
  TempDir dir;
  const auto bundle = dir / "Raced.orrelwick";
  std::filesystem::create_directory(bundle);
  // Deliberately not JSON: the content must survive unread, and creation has to fail because a
  // file exists and not because of what it says.
  write_file(bundle / "format.json", "someone else's manifest");
  for (auto create : {&create_bundle, &create_bundle_in_place}) {
    auto created = create(bundle);
    ASSERT_FALSE(created.has_value());
    const auto* io = created.error().get_if<ServiceError::NotebookIo>();
    ASSERT_NE(io, nullptr) << created.error();
    EXPECT_EQ(io->op, "persist_manifest");
    // EEXIST from the persist step means that the manifest is put in place by an operation that
    // refuses an existing name, so no separate check beforehand is relied on.
    EXPECT_EQ(io->source.code, EEXIST);
    EXPECT_EQ(read_file(bundle / "format.json"), "someone else's manifest");
    for (const auto& e : std::filesystem::directory_iterator(bundle))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    // The manifest is put in place before the database is made, so losing the race at this step
    // leaves no database behind.
    EXPECT_FALSE(std::filesystem::exists(bundle / "notebook.db"));
    // Also a condition for the second pass, which needs the lock for the same directory.
    EXPECT_TRUE(lock_is_free(bundle));
  }
}

TEST(CreateBundleTest, InPlaceRemovesOnlyTheFilesItCreated) {
  TempDir dir;
  const auto bundle = dir / "Partial.orrelwick";
  std::filesystem::create_directory(bundle);
  // A database that was already there (and holds a table), so the build from version 0
  // fails after the manifest was written.
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    fixtures::exec_or_fail(db, "CREATE TABLE nodes (x INTEGER); INSERT INTO nodes VALUES (42);");
  }
  // The failure comes late, after the manifest is in place, which is the point where the two
  // creating functions differ: this one leaves its manifest, the in-place one takes it back.
  auto plain = create_bundle(bundle);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().get_if<ServiceError::MigrationFailed>() != nullptr) << plain.error();
  EXPECT_TRUE(std::filesystem::exists(bundle / "format.json"));  // create_bundle keeps it
  // Without this the in-place attempt would stop at the existing manifest with EEXIST and never
  // reach the migration.
  std::filesystem::remove(bundle / "format.json");

  auto in_place = create_bundle_in_place(bundle);
  ASSERT_FALSE(in_place.has_value());
  EXPECT_TRUE(in_place.error().get_if<ServiceError::MigrationFailed>() != nullptr);
  EXPECT_FALSE(std::filesystem::exists(bundle / "format.json"));
  Database db = fixtures::open_test_database(bundle / "notebook.db");
  // The row inserted before either attempt is still there, so the file is the original one and not
  // a new database under the same name.
  EXPECT_EQ(db.query_int64("SELECT x FROM nodes")->value_or(0), 42);  // not ours: kept
  EXPECT_TRUE(std::filesystem::exists(bundle / ".orrelwick.lock"));
}

TEST(CreateBundleTest, InPlaceRemovesTheDatabaseItCreated) {
  TempDir dir;
  const auto bundle = dir / "Fresh.orrelwick";
  std::filesystem::create_directory(bundle);
  // A directory where the database's log would go: the new database opens, then cannot
  // switch to write-ahead logging.
  std::filesystem::create_directory(bundle / "notebook.db-wal");
  auto created = create_bundle_in_place(bundle);
  ASSERT_FALSE(created.has_value());
  // An Sqlite error and not MigrationFailed: the failure arises before any schema step runs.
  EXPECT_TRUE(created.error().get_if<ServiceError::Sqlite>() != nullptr) << created.error();
  EXPECT_FALSE(std::filesystem::exists(bundle / "format.json"));
  // In contrast to the test above, notebook.db did not exist before the call, so it belongs to the
  // call and goes away with the manifest. The directory in the way of the log was there first and
  // is kept.
  EXPECT_FALSE(std::filesystem::exists(bundle / "notebook.db"));
  EXPECT_TRUE(std::filesystem::is_directory(bundle / "notebook.db-wal"));
}

// Runs `child` in a forked process which keeps running (and holding what it took) until the
// parent is done with it.
class Holder {
 public:
  // Two pipes join the processes: one byte on `ready` tells the parent whether the child
  // succeeded, and the closing of `release` tells the child to end. If a pipe cannot be made the
  // constructor returns early and ok() stays false, so a test must check ok() before it relies on
  // the child.
  template <class F>
  explicit Holder(F child) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    // A failed fork returns -1 and takes the parent's path below. With no child to hold the write
    // end, the read then meets end of file and ok() stays false.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child has already closed its own copy of the release pipe's write end. Had it kept
      // that copy, the pipe would stay open after the parent's close, and the wait below would not
      // end.
      const char ok = child() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent closes its end; no byte is ever sent. Leaving through _exit
      // afterwards skips destructors and exit handlers, so the copied test state, TempDir
      // included, is not cleaned up a second time by the child.
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    // Starts as failure, so a child that dies before writing counts as not ready. The parent
    // closed its own write end first; otherwise this read would hang in that case instead of
    // meeting end of file.
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ok_ = ok == 'y';
  }
  ~Holder() {
    // Must come before waitpid: the child waits for this close, so waiting for the child first
    // would block both processes for good.
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  // The -1 in these two members marks what was not obtained, so the destructor can run after an
  // early return or a failed fork.
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

TEST(CreateBundleTest, BundleHeldByAnotherProcessIsLeftAlone) {
  TempDir dir;
  const auto bundle = dir / "Held.orrelwick";
  std::filesystem::create_directory(bundle);
  // Neither text is a valid manifest or database. An attempt that looked at the files before
  // taking the lock would report some other error than NotebookLocked.
  write_file(bundle / "format.json", "theirs");
  write_file(bundle / "notebook.db", "theirs too");
  // Declared after the TempDir, so it is destroyed first and the child has ended before the
  // directory is removed.
  Holder other([&] {
    auto lock = acquire_bundle_lock(bundle);
    if (!lock) return false;
    // A local lock would be released on return from the lambda, before the parent makes its
    // attempts. The allocation is not freed on purpose.
    new BundleLock(std::move(*lock));  // held until the process ends
    return true;
  });
  ASSERT_TRUE(other.ok());
  for (auto attempt : {&create_bundle_in_place, &create_bundle, &open_bundle}) {
    auto result = attempt(bundle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServiceError(ServiceError::NotebookLocked{std::nullopt}));
  }
  EXPECT_EQ(read_file(bundle / "format.json"), "theirs");
  EXPECT_EQ(read_file(bundle / "notebook.db"), "theirs too");
}

TEST(CreateBundleTest, RemoveBundleDirRemovesTheTreeAndLogsFailures) {
  TempDir dir;
  const auto tree = dir / "Gone.orrelwick";
  std::filesystem::create_directories(tree / "a" / "b");
  write_file(tree / "a" / "b" / "f", "x");
  const auto outside = dir / "outside";
  std::filesystem::create_directory(outside);
  write_file(outside / "keep", "x");
  // Removing a bundle path that is a symbolic link must take away the link and leave the directory
  // it points to, with its contents.
  std::filesystem::create_directory_symlink(outside, dir / "Link.orrelwick");

  toolkit::CaptureLogEvents capture;
  remove_bundle_dir(tree);
  remove_bundle_dir(dir / "Link.orrelwick");
  EXPECT_FALSE(std::filesystem::exists(tree));
  // symlink_status looks at the link itself. A plain exists() follows links and would also report
  // false for a leftover link whose target was gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "Link.orrelwick")));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
  EXPECT_TRUE(event_lines(capture, "orrelwick_svc_file::bundle").empty());

  write_file(dir / "plain", "x");
  // "plain" is a regular file, so a path below it fails with ENOTDIR, an error distinct from a
  // name that is merely absent. The call's failure is observed through the log alone.
  remove_bundle_dir(dir / "plain" / "Sub.orrelwick");
  const auto lines = event_lines(capture, "orrelwick_svc_file::bundle");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "orrelwick_svc_file::bundle event=notebook_create_cleanup_failed "
            "basename=Sub.orrelwick error=" +
                toolkit::OsError::from_code(ENOTDIR).display());
}

// --- opening -------------------------------------------------------------------------------

class OpenBundleTest : public ::testing::Test {
 protected:
  // Uses one fixed name and accepts a directory that is already there, so files from an earlier
  // call remain. Loops that build several bundles therefore remove the directory between cases. No
  // database is made here.
  std::filesystem::path make_bundle(std::string_view manifest) {
    const auto bundle = dir_ / "Book.orrelwick";
    std::filesystem::create_directories(bundle);
    write_file(bundle / "format.json", manifest);
    return bundle;
  }
  // A bundle whose database is the fixture at the given version.
  std::filesystem::path make_bundle_at(std::uint32_t version) {
    // The manifest says 0.18.0 whatever the schema version is: migration goes by the user_version
    // stored in the database, not by the manifest.
    const auto bundle = make_bundle(manifest_text("0.18.0"));
    fixtures::build_fixture_file(bundle / "notebook.db", version);
    return bundle;
  }
  // Reads the number through a separate connection, so it shows what is stored in the file and not
  // what an opened bundle remembers. The cast would turn -1 into 4294967295, so it suits versions
  // from 0 upwards.
  std::uint32_t stored_version(const std::filesystem::path& bundle) {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    return static_cast<std::uint32_t>(db.query_int64("PRAGMA user_version")->value_or(0));
  }

  TempDir dir_;
};

TEST_F(OpenBundleTest, RefusesBadManifestsAndReleasesTheLock) {
  struct Case {
    std::string name;
    // A function and not a finished path, because the cases share one directory and each must be
    // built after the previous one was removed.
    std::function<std::filesystem::path()> make;
    ServiceError error;
  };
  // The inner lambda copies the text, since the parameter of the outer one is gone by the time a
  // case is made.
  const auto with = [&](std::string text) { return [&, text] { return make_bundle(text); }; };
  // A directory named format.json counts as a missing manifest, the format name is compared with
  // regard to letter case, and "18" alone does not parse because a version needs all three
  // numbers.
  const Case cases[] = {
      {"missing",
       [&] {
         const auto b = make_bundle("");
         std::filesystem::remove(b / "format.json");
         return b;
       },
       ServiceError::NotebookFormatInvalid{"missing_manifest"}},
      {"directory",
       [&] {
         const auto b = dir_ / "Book.orrelwick";
         std::filesystem::create_directories(b / "format.json");
         return b;
       },
       ServiceError::NotebookFormatInvalid{"missing_manifest"}},
      {"capitalised_discriminator", with(manifest_text("0.18.0", "Orrelwick")),
       ServiceError::NotebookFormatInvalid{"wrong_format_discriminator"}},
      {"bare_major", with(manifest_text("18")),
       ServiceError::NotebookFormatInvalid{"unparseable_format_version"}},
      {"major_one", with(manifest_text("1.0.0")),
       ServiceError::NotebookFormatTooNew{"1.0.0", "0.x.y or 0.x.y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "Book.orrelwick");
    const auto bundle = c.make();
    toolkit::CaptureLogEvents capture;
    auto opened = open_bundle(bundle);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_TRUE(lock_is_free(bundle));
    // The manifest is judged before the database is touched; without that order a refused bundle
    // would gain a fresh notebook.db.
    EXPECT_FALSE(std::filesystem::exists(bundle / "notebook.db"));
    const auto lines = event_lines(capture, "orrelwick_svc_file::lock");
    // The first two events belong to the lock taken by open_bundle; the lock_is_free call above
    // adds its own after them. The id is None because the open failed before it accepted a
    // manifest.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find("notebook_id=None"), std::string::npos) << lines[1];
  }

  std::filesystem::remove_all(dir_ / "Book.orrelwick");
  std::string huge = manifest_text("0.18.0");
  // Index 1 is just after the opening brace, so the text stays valid JSON with one more unknown
  // field, which the parser would skip. The padding alone is 1 << 20 = 1048576 bytes and the other
  // fields push the file past that limit, so size is the sole ground for refusal.
  huge.insert(1, "\"padding\": \"" + std::string(1 << 20, 'x') + "\", ");
  auto oversized = open_bundle(make_bundle(huge));
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error(),
            ServiceError(ServiceError::NotebookFormatInvalid{
                "malformed_manifest: the manifest is larger than 1048576 bytes"}));

  std::filesystem::remove_all(dir_ / "Book.orrelwick");
  auto malformed = open_bundle(make_bundle(R"({"format": "orrelwick", "created_at": "x"})"));
  ASSERT_FALSE(malformed.has_value());
  const auto* invalid = malformed.error().get_if<ServiceError::NotebookFormatInvalid>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->reason.rfind("malformed_manifest: ", 0), 0u) << invalid->reason;
}

TEST_F(OpenBundleTest, AnyMajorZeroVersionOpensAndANewDatabaseIsBuilt) {
  // Minor version 99 is far above the host's 18, and a pre-release and a build part are attached,
  // yet the bundle opens: with major 0 the rest of the number does not limit access.
  const auto bundle = make_bundle(manifest_text("0.99.7-rc.1+build.5"));
  toolkit::CaptureLogEvents capture;
  auto opened = open_bundle(bundle);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->manifest.format_version, "0.99.7-rc.1+build.5");
  EXPECT_EQ(opened->lock.notebook_id(), "nb-test");
  // The exact list also shows that no backup event is logged, as there was no earlier database to
  // copy.
  EXPECT_EQ(event_lines(capture, "orrelwick.bundle_lifecycle"),
            (std::vector<std::string>{"orrelwick.bundle_lifecycle op=schema_migrated "
                                      "fields=notebook_id=nb-test from_version=0 to_version=18"}));
}

TEST_F(OpenBundleTest, OlderSchemaIsCopiedThenMigratedAndTheManifestKept) {
  const auto bundle = make_bundle_at(13);
  const std::string manifest_before = read_file(bundle / "format.json");
  toolkit::CaptureLogEvents capture;
  {
    auto opened = open_bundle(bundle);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_FALSE(opened->connection->read_only());
  }
  EXPECT_EQ(stored_version(bundle), 18u);
  EXPECT_EQ(read_file(bundle / "format.json"), manifest_before);
  // The copy is named after the version it was taken from, 13, and must open as a database with
  // its rows, not merely exist.
  Database copy = fixtures::open_test_database(bundle / "notebook.db.bak-v13");
  EXPECT_EQ(copy.query_int64("SELECT count(*) FROM canvases")->value_or(-1), 2);

  const auto lifecycle = event_lines(capture, "orrelwick.bundle_lifecycle");
  // Two events in this order: the copy has to be complete before the migration may change the
  // database. Only the start of the first is compared, and what follows from_version is left open.
  ASSERT_EQ(lifecycle.size(), 2u);
  EXPECT_EQ(lifecycle[0].rfind("orrelwick.bundle_lifecycle op=pre_migration_backup_taken "
                               "fields=notebook_id=nb-test from_version=13 ",
                               0),
            0u);
  EXPECT_EQ(lifecycle[1],
            "orrelwick.bundle_lifecycle op=schema_migrated fields=notebook_id=nb-test "
            "from_version=13 to_version=18");
  const auto opens = event_lines(capture, "orrelwick_svc_file::bundle");
  // A migration on the way does not change the outcome: it is still "opened", logged once.
  EXPECT_EQ(opens, (std::vector<std::string>{"orrelwick_svc_file::bundle event=notebook_open "
                                             "outcome=opened notebook_id=nb-test "
                                             "basename=Book.orrelwick"}));
}

TEST_F(OpenBundleTest, FailedMigrationKeepsTheDatabaseAndReusesTheCopyNextTime) {
  const auto bundle = make_bundle_at(5);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    // Occupies the name of an index that a later schema step creates, so a migration starting at
    // version 5 fails partway.
    fixtures::exec_or_fail(db, "CREATE INDEX canvas_instances_lifecycle_idx ON nodes(name);");
  }
  // The first pass makes the copy; the second finds notebook.db.bak-v5 in place and skips it.
  // Replacing the copy on each attempt would risk the earlier one, and both passes must leave the
  // stored version at 5.
  for (const char* expected_backup :
       {"pre_migration_backup_taken", "pre_migration_backup_skipped"}) {
    SCOPED_TRACE(expected_backup);
    toolkit::CaptureLogEvents capture;
    auto opened = open_bundle(bundle);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().get_if<ServiceError::MigrationFailed>() != nullptr);
    EXPECT_TRUE(lock_is_free(bundle));
    EXPECT_EQ(stored_version(bundle), 5u);
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "notebook.db.bak-v5"));
    const auto lifecycle = event_lines(capture, "orrelwick.bundle_lifecycle");
    ASSERT_EQ(lifecycle.size(), 1u);  // no schema_migrated
    EXPECT_NE(lifecycle[0].find(expected_backup), std::string::npos) << lifecycle[0];
  }
}

TEST_F(OpenBundleTest, TooLittleSpaceForTheCopyRefusesTheOpen) {
  const auto bundle = make_bundle_at(9);
  auto opened =
      open_bundle(bundle, [](const auto&) -> Result<std::uint64_t, toolkit::OsError> { return 1; });
  ASSERT_FALSE(opened.has_value());
  const auto* failed = opened.error().get_if<ServiceError::PreMigrationBackupFailed>();
  ASSERT_NE(failed, nullptr) << opened.error();
  EXPECT_EQ(failed->stage, "disk_preflight");
  EXPECT_EQ(failed->available_bytes, 1u);
  EXPECT_TRUE(failed->required_bytes.has_value());
  EXPECT_TRUE(lock_is_free(bundle));
  EXPECT_EQ(stored_version(bundle), 9u);
}

TEST_F(OpenBundleTest, NextSchemaVersionOpensReadOnlyWithoutACopy) {
  const auto bundle = make_bundle_at(18);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    // One above the host's 18, the single later version that still opens, and then for reading
    // alone; 20 is refused in a later test.
    fixtures::exec_or_fail(db, "PRAGMA user_version = 19");
  }
  toolkit::CaptureLogEvents capture;
  auto opened = open_bundle(bundle);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->connection->read_only());
  // An explicit migration on such a connection must be refused too, so that a newer schema is not
  // rewritten by an older host.
  EXPECT_EQ(migrate_to_latest(*opened->connection).error(),
            ServiceError(ServiceError::ReadOnlyBundle{}));
  EXPECT_EQ(stored_version(bundle), 19u);
  EXPECT_FALSE(std::filesystem::exists(bundle / "notebook.db.bak-v19"));
  EXPECT_EQ(event_lines(capture, "orrelwick.bundle_lifecycle"),
            (std::vector<std::string>{"orrelwick.bundle_lifecycle op=bundle_opened_read_only "
                                      "fields=notebook_id=nb-test observed=19 max_supported=1"}));
}

// A database is outside input: a schema the host did not make is refused before anything
// runs on it or writes to it.
TEST_F(OpenBundleTest, ASchemaThatIsNotTheHostsIsRefusedUntouched) {
  struct Case {
    std::string_view name;
    std::uint32_t version;
    std::string_view damage;
    std::string_view message;  // part of the refusal; empty: the bundle opens
  };
  // The recursion has no limit, so a query that reads this view to its end would not finish.
  // Refusal therefore has to come from inspecting the schema, before any query on nodes.
  // printf('%036d', n) pads to 36 characters, the length of a UUID's text. Foreign keys are
  // switched off so that dropping the table does not fail on rows that refer to it.
  constexpr std::string_view kRecursiveNodes =
      "PRAGMA foreign_keys = OFF; DROP TABLE nodes; CREATE VIEW nodes AS "
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
      "SELECT printf('%036d', n) AS id, 'notebook' AS kind, NULL AS parent_id, 'x' AS name, "
      "'80' AS position, 0 AS child_count, 0 AS is_template, 1 AS created_at, 1 AS updated_at, "
      "0 AS is_archived, NULL AS archive_reason, NULL AS archive_note, NULL AS archived_at, "
      "NULL AS settings FROM r";
  // At version 18 the schema must match in both directions, with nothing missing and nothing
  // added: one more column makes 8 where 7 belong. At version 19 additions are tolerated, since a
  // later host may have made them, but what this host reads must still be there and be of the
  // right kind.
  const Case cases[] = {
      {"recursive view for nodes", 18, kRecursiveNodes, "`nodes` is a view where a table belongs"},
      {"table replaced by a view", 18,
       "PRAGMA foreign_keys = OFF; DROP TABLE tags; CREATE VIEW tags AS SELECT 1 AS id",
       "`tags` is a view where a table belongs"},
      {"extra trigger", 18, "CREATE TRIGGER spy AFTER INSERT ON nodes BEGIN SELECT 1; END",
       "the trigger `spy` is not one of this host's"},
      {"extra view", 18, "CREATE VIEW spy AS SELECT 1", "the view `spy` is not one of this host's"},
      {"missing index", 18, "DROP INDEX nodes_kind_idx", "the index `nodes_kind_idx` is missing"},
      {"index on another table", 18,
       "DROP INDEX nodes_kind_idx; CREATE INDEX nodes_kind_idx ON tags(name)",
       "the index `nodes_kind_idx` belongs to `tags` instead of `nodes`"},
      {"extra column", 18, "ALTER TABLE tags ADD COLUMN extra TEXT",
       "table `tags` has 8 columns where 7 belong"},
      {"other full-text module", 18,
       "DROP TABLE search_index_trgm; CREATE VIRTUAL TABLE search_index_trgm USING fts4(text)",
       "`search_index_trgm` is a virtual table (fts4) where a virtual table (fts5) belongs"},
      {"read-only version with more", 19,
       "CREATE TABLE later (x INTEGER); ALTER TABLE tags ADD COLUMN extra TEXT; "
       "CREATE VIEW spy AS SELECT 1",
       ""},
      {"read-only version with a view for nodes", 19, kRecursiveNodes,
       "`nodes` is a view where a table belongs"},
      {"read-only version missing a column", 19, "ALTER TABLE tags DROP COLUMN description",
       "table `tags` has no column `description`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a version 18 file in all cases; the version named by the case is just stamped on
    // after the damage, without any migration.
    const auto bundle = make_bundle_at(18);
    {
      Database db = fixtures::open_test_database(bundle / "notebook.db");
      fixtures::exec_or_fail(db, c.damage);
      fixtures::exec_or_fail(db, fmt::format("PRAGMA user_version = {}", c.version));
      // The host keeps its databases in write-ahead-log mode; one already in it is not
      // touched by the switch.
      ASSERT_EQ(db.query_text("PRAGMA journal_mode = WAL")->value_or(""), "wal");
    }
    // Read after the preparing connection has closed and its log has been folded into the main
    // file, so these bytes are the complete database.
    const std::string before = read_file(bundle / "notebook.db");
    {
      // The inner block closes an accepted bundle before the file is compared and the lock is
      // tried. Writes still sitting in the log would otherwise escape the comparison.
      auto opened = open_bundle(bundle);
      if (c.message.empty()) {
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_TRUE(opened->connection->read_only());
      } else {
        ASSERT_FALSE(opened.has_value());
        const auto* invalid = opened.error().get_if<ServiceError::NotebookFormatInvalid>();
        ASSERT_NE(invalid, nullptr) << opened.error();
        EXPECT_TRUE(invalid->reason.starts_with("damaged_schema: ")) << invalid->reason;
        EXPECT_NE(invalid->reason.find(c.message), std::string::npos) << invalid->reason;
      }
    }
    // Compared through EXPECT_TRUE so that a mismatch prints the short message instead of two
    // whole binary files.
    EXPECT_TRUE(read_file(bundle / "notebook.db") == before) << "the database was written";
    EXPECT_TRUE(lock_is_free(bundle));
    std::filesystem::remove_all(bundle);
  }
}

// An older file is migrated first; what the steps make of a foreign object is refused and
// the migration rolled back.
TEST_F(OpenBundleTest, AnOlderSchemaWithAForeignObjectIsRefusedAfterItsMigrationRollsBack) {
  const auto bundle = make_bundle_at(17);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    // A view that no step from 17 to 18 removes. The schema check runs on the migrated state
    // before it is committed, which is why the stored version is still 17 afterwards.
    fixtures::exec_or_fail(db, "CREATE VIEW spy AS SELECT 1");
  }
  auto opened = open_bundle(bundle);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ServiceError(ServiceError::NotebookFormatInvalid{
                                "damaged_schema: the view `spy` is not one of this host's"}));
  EXPECT_EQ(stored_version(bundle), 17u);
}

TEST_F(OpenBundleTest, NotebookIdFromTheManifestCannotForgeAnAuditLine) {
  // In the JSON the id contains the escape \n, which the parser turns into a real line break,
  // followed by text shaped like a log line.
  const auto bundle = make_bundle(
      "{\"format\": \"orrelwick\", \"format_version\": \"0.18.0\", \"notebook_id\": "
      "\"x\\n2026-01-01T00:00:00.000000Z  INFO forged\", \"created_at\": 1700000000, "
      "\"created_by\": \"test\"}");
  fixtures::build_fixture_file(bundle / "notebook.db", 18);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    // Version 19 makes the open log exactly one lifecycle event, the read-only one, so there is a
    // single line to examine.
    fixtures::exec_or_fail(db, "PRAGMA user_version = 19");
  }
  toolkit::CaptureLogEvents capture;
  auto opened = open_bundle(bundle);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The manifest keeps the id exactly as decoded. Escaping belongs to the logging alone.
  EXPECT_EQ(opened->manifest.notebook_id, "x\n2026-01-01T00:00:00.000000Z  INFO forged");
  const auto lines = event_lines(capture, "orrelwick.bundle_lifecycle");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("notebook_id=\"x\\u{a}2026"), std::string::npos) << lines[0];
}

TEST_F(OpenBundleTest, LaterSchemaVersionsAreRefusedAndTheLockReleased) {
  const auto bundle = make_bundle_at(18);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    fixtures::exec_or_fail(db, "PRAGMA user_version = 20");
  }
  toolkit::CaptureLogEvents capture;
  auto opened = open_bundle(bundle);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ServiceError(ServiceError::SchemaTooNew{20}));
  EXPECT_TRUE(lock_is_free(bundle));
  EXPECT_EQ(stored_version(bundle), 20u);
  // The target here ends in _failed and is still found through the prefix match. Being the sole
  // line, it also shows that no copy was made before the refusal.
  EXPECT_EQ(event_lines(capture, "orrelwick.bundle_lifecycle"),
            (std::vector<std::string>{"orrelwick.bundle_lifecycle_failed "
                                      "op=schema_rejected_too_new fields=notebook_id=nb-test "
                                      "observed=20 max_supported=1"}));
  const auto locks = event_lines(capture, "orrelwick_svc_file::lock");
  ASSERT_GE(locks.size(), 2u);  // the open's own, then the check of the lock above
  // The lock already knows the id, unlike in the manifest refusals above, because the manifest is
  // accepted before the schema version is examined.
  EXPECT_NE(locks[1].find("notebook_id=Some(\"nb-test\")"), std::string::npos) << locks[1];
}

TEST_F(OpenBundleTest, NegativeUserVersionIsReported) {
  const auto bundle = make_bundle_at(0);
  {
    Database db = fixtures::open_test_database(bundle / "notebook.db");
    // SQLite keeps user_version as a signed 32-bit number, so a file can hold -1. Converted
    // without a range check it would become 4294967295 and look like a schema that is too new; the
    // error must name the stored value instead.
    fixtures::exec_or_fail(db, "PRAGMA user_version = -1");
  }
  auto opened = open_bundle(bundle);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            ServiceError(ServiceError::Sqlite{"user_version -1 out of range for u32"}));
  EXPECT_TRUE(lock_is_free(bundle));
}

}  // namespace
}  // namespace orrelwick::svc_file
