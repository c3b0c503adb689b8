/*
 * Exercises opening and reading notebooks on real bundles in a scratch directory. The pure path
 * and name rules are checked from tables, without a state. The fixture owns a single
 * NotebookState, and its tests compare returned messages with the captured lifecycle events to
 * show which step ran and whether the previous notebook survived. A derived fixture first builds a
 * bundle straight through the storage library and closes it, so that a test can open content the
 * host itself would not write.
 */
#include "api-host/src/notebook_state.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test-support/src/scratch.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::api_host {
namespace {

namespace fs = std::filesystem;
using svc_file::NodeKind;

// Each test gets a fresh directory and a state with nothing open. `state_` is declared after
// `scratch_`, so it is also destroyed before it.
class NotebookStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // Resolves links in the temporary directory's own path, so the tests start from a path without
    // any.
    dir_ = fs::canonical(scratch_.path());
  }
  // Closes the open bundle while its directory still exists.
  void TearDown() override { state_.reset(); }

  // Joining does not normalise, so `./` and `x/../` reach the code under test as written.
  std::string path_of(std::string_view name) const { return (dir_ / name).string(); }

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After
  // a failure it returns an empty list, so callers check the size before they index.
  std::vector<svc_file::Node> open_ok(std::string_view name) {
    auto roots = open_notebook(*state_, path_of(name));
    EXPECT_TRUE(roots.has_value()) << roots.error();
    return roots.value_or(std::vector<svc_file::Node>{});
  }

  // Lifecycle events seen by `capture`: op and rendered fields, in order.
  static std::vector<std::string> lifecycle_events(const toolkit::CaptureLogEvents& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
      // The prefix matches both the lifecycle family and its `_failed` sibling, which keeps
      // successes and failures in one ordered list.
      if (!event.target.starts_with("orrelwick.bundle_lifecycle")) continue;
      std::string op;
      std::string fields;
      for (const auto& field : event.fields) {
        // std::get throws if a field holds another type, so a change in how events are built fails
        // the test loudly.
        if (field.name == "op") op = std::get<std::string>(field.value);
        if (field.name == "fields") fields = std::get<toolkit::Preformatted>(field.value).text;
      }
      // Gives lines such as `notebook_open_failed step=create_guard handle_cleared=false`.
      out.push_back(op + " " + fields);
    }
    return out;
  }

  test_support::TempDir scratch_{"notebook-state"};  // removed after the state let go
  fs::path dir_;
  std::unique_ptr<NotebookState> state_ = std::make_unique<NotebookState>();
};

TEST(BundleRootRules, FirstBrokenRuleIsNamed) {
  struct Case {
    std::string path;
    std::optional<std::string_view> word;
  };
  // The two long paths sit on either side of the limit: a slash plus 4096 letters is 4097 bytes
  // and fails, while 4095 letters make exactly 4096 and pass. The NUL case gives its length,
  // because a plain literal would end at the NUL. The cases without a word guard against refusing
  // too much: `..x`, accented letters and empty segments are all allowed.
  const Case cases[] = {
      {"", "empty_path"},
      {"/" + std::string(4096, 'a'), "length_exceeded"},
      {"/" + std::string(4095, 'a'), std::nullopt},
      {"/a/b\tc.orrelwick", "control_char"},
      {"/a/b\x7f.orrelwick", "control_char"},
      {"/a/b\xc2\x85.orrelwick", "control_char"},
      {"/a/b\xc2\x9f.orrelwick", "control_char"},
      {std::string("/a/\0b", 5), "control_char"},
      {"relative/x.orrelwick", "relative_path"},
      {"\\\\server\\x.orrelwick", "relative_path"},
      {"/a/../x.orrelwick", "dot_dot_segment"},
      {"/a\\..\\x.orrelwick", "dot_dot_segment"},
      {"/a/x.orrelwick/..", "dot_dot_segment"},
      {"/a/./x.orrelwick", "dot_segment"},
      {"/a/x.orrelwick/.", "dot_segment"},
      {"/a/..x/x.orrelwick", std::nullopt},
      {"/a/Notizbücher/Café.orrelwick", std::nullopt},
      {"/a//x.orrelwick/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Shortens the label, since one path is over 4000 bytes long.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(bundle_root_violation(c.path), c.word);
  }
}

TEST(SeedName, BundleNameWithoutItsEnding) {
  // Covers an ending in any letter case, a trailing slash, names with nothing left, an ending that
  // is not last, and a byte that is not UTF-8, which comes back as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"/n/Work.orrelwick", "Work"},
      {"/n/Work.ORRELWICK", "Work"},
      {"/n/Work.OrrelWick/", "Work"},
      {"/n/.orrelwick", "Untitled Notebook"},
      {"/", "Untitled Notebook"},
      {"/n/plain", "plain"},
      {"/n/Work.orrelwick.bak", "Work.orrelwick.bak"},
      {"/n/bad\xff.orrelwick", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(seed_name_for(path), name);
  }
}

// A notebook in the backup destination would be open to every paired client: refused with
// its own reason, directly or through a link, and nothing is created there.
TEST_F(NotebookStateTest, ABundleInsideTheBackupDestinationIsRefused) {
  const fs::path replica = dir_ / "replica";
  fs::create_directories(replica / "objects");
  // `alias` lies outside the replica by its text but leads into it, so comparing path strings
  // alone would let the third case through.
  fs::create_directory_symlink(replica / "objects", dir_ / "alias");
  const svc_file::BackupDestination destination{replica, "id"};
  // The second path has a missing parent `x`, so the check must also work for places that do not
  // exist yet.
  for (const fs::path& path :
       {replica / "Book.orrelwick", replica / "objects" / "x" / "B.orrelwick",
        dir_ / "alias" / "C.orrelwick"}) {
    SCOPED_TRACE(path.string());
    auto refused = open_notebook(*state_, path.string(), &destination);
    ASSERT_FALSE(refused.has_value());
    // Only the start is compared, which leaves the explanation in brackets free to change.
    EXPECT_TRUE(refused.error().starts_with("bundle_root rejected: inside_replica ("))
        << refused.error();
    EXPECT_FALSE(fs::exists(path));
  }
  // The same destination must not block a path beside it; otherwise a check that refuses
  // everything would pass this test.
  auto outside = open_notebook(*state_, path_of("Desk.orrelwick"), &destination);
  EXPECT_TRUE(outside.has_value()) << outside.error();
}

// A notebook the host creates is readable by this user alone, whatever the umask allows:
// the folder 0700, and its manifest, database, log, shared memory and lock file 0600.
TEST_F(NotebookStateTest, ANewNotebookIsPrivate) {
  // With a umask of 0 nothing is masked out, so the modes seen below are the ones the code asked
  // for. The umask belongs to the whole process, so it is restored right after the open.
  const mode_t previous = ::umask(0);
  open_ok("Private.orrelwick");
  ::umask(previous);
  const fs::path bundle = dir_ / "Private.orrelwick";
  // Returns 0 when the file is missing, which matches no expected mode, so absence fails the test
  // too. The mask 07777 keeps the set-id and sticky bits in the comparison.
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(bundle), 0700u);
  // The notebook must still be open here: SQLite normally removes the `-wal` and `-shm` files when
  // the last connection closes.
  for (const char* name :
       {"format.json", "notebook.db", "notebook.db-wal", "notebook.db-shm", ".orrelwick.lock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode(bundle / name), 0600u);
  }
}

TEST_F(NotebookStateTest, NewBundleIsCreatedAndSeeded) {
  toolkit::CaptureLogEvents capture;
  // The upper-case ending must be accepted as an extension and also be cut from the root's name.
  auto roots = open_ok("Journal.ORRELWICK");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].kind, NodeKind::Notebook);
  EXPECT_EQ(roots[0].name, "Journal");
  EXPECT_EQ(roots[0].position, "80");
  EXPECT_EQ(roots[0].parent_id, std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Journal.ORRELWICK" / "format.json"));
  EXPECT_TRUE(state_->is_open());

  const auto events = lifecycle_events(capture);
  // Only the first and last events are fixed, so further lifecycle events in between do not break
  // the test.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "notebook_open_intent create_if_absent=true had_active=false");
  EXPECT_EQ(events.back(), "notebook_opened created=true seeded=true");

  // Reads the seeded root back through the slot, which shows that the returned nodes belong to the
  // notebook that is now active.
  auto node = get_node(*state_, roots[0].id);
  ASSERT_TRUE(node.has_value()) << node.error();
  ASSERT_TRUE(node->has_value());
  EXPECT_EQ((*node)->id, roots[0].id);
  auto children = get_children(*state_, std::nullopt);
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(children->size(), 1u);
}

// Opening the same path works only if the first bundle is let go before the second open. The
// unchanged root id shows that the notebook was not seeded again.
TEST_F(NotebookStateTest, ReopeningTheActiveNotebookClosesAndOpensIt) {
  const auto first = open_ok("Book.orrelwick");
  // Created after the first open, so the list starts with the second open's events.
  toolkit::CaptureLogEvents capture;
  const auto again = open_ok("Book.orrelwick");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, first[0].id);
  const auto events = lifecycle_events(capture);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "notebook_open_intent create_if_absent=true had_active=true");
  EXPECT_EQ(events.back(), "notebook_opened created=false seeded=false");
}

TEST_F(NotebookStateTest, BareBundleNameSeedsUntitled) {
  // The whole name is the ending, so cutting it leaves nothing and the fallback name is used.
  auto roots = open_ok(".orrelwick");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "Untitled Notebook");
}

// These refusals come before the intent event, so the capture must stay empty and the root of the
// open notebook must still be readable afterwards.
TEST_F(NotebookStateTest, StepOneRefusalsKeepTheActiveNotebookAndEmitNothing) {
  const auto roots = open_ok("Keep.orrelwick");
  toolkit::CaptureLogEvents capture;
  const std::pair<std::string, std::string> cases[] = {
      {"", "bundle_root rejected: empty_path"},
      {"Keep.orrelwick", "bundle_root rejected: relative_path"},
      {path_of("x/../Keep.orrelwick"), "bundle_root rejected: dot_dot_segment"},
      {path_of("./Keep.orrelwick"), "bundle_root rejected: dot_segment"},
      {"/" + std::string(4096, 'p'), "bundle_root rejected: length_exceeded"},
      {path_of("a\x7f.orrelwick"), "bundle_root rejected: control_char"},
      {path_of("a\xc2\x85.orrelwick"), "bundle_root rejected: control_char"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(message);
    auto refused = open_notebook(*state_, path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), message);
  }
  EXPECT_TRUE(lifecycle_events(capture).empty());
  EXPECT_TRUE(state_->is_open());
  auto node = get_node(*state_, roots[0].id);
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->has_value());
}

TEST_F(NotebookStateTest, CreationGuardRefusesANonEmptyDirectory) {
  open_ok("Keep.orrelwick");
  fs::create_directory(dir_ / "Busy.orrelwick");
  // One hidden file is enough to make the directory count as non-empty.
  std::ofstream(dir_ / "Busy.orrelwick" / ".hidden") << "x";

  toolkit::CaptureLogEvents capture;
  auto refused = open_notebook(*state_, path_of("Busy.orrelwick"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "refusing to initialize a notebook in a non-empty, non-Orrelwick directory");
  // The whole list is compared here: the intent, then the guard's failure with the handle kept.
  // Nothing may be opened or created in between.
  EXPECT_EQ(
      lifecycle_events(capture),
      (std::vector<std::string>{"notebook_open_intent create_if_absent=true had_active=true",
                                "notebook_open_failed step=create_guard handle_cleared=false"}));
  EXPECT_TRUE(state_->is_open());
  EXPECT_FALSE(fs::exists(dir_ / "Busy.orrelwick" / "format.json"));
}

TEST_F(NotebookStateTest, EmptyDirectoryIsInitialisedInPlace) {
  fs::create_directory(dir_ / "Empty.orrelwick");
  toolkit::CaptureLogEvents capture;
  auto roots = open_ok("Empty.orrelwick");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "Empty");
  // `created` is true although the directory existed, because it reports that there was no
  // manifest before the open.
  EXPECT_EQ(lifecycle_events(capture).back(), "notebook_opened created=true seeded=true");
}

// Each of these paths gets past the creation guard and fails only after the previous notebook was
// dropped.
TEST_F(NotebookStateTest, FailuresAfterClosingLeaveNoActiveNotebook) {
  struct Case {
    std::string path;
    std::string message;
  };
  std::ofstream(dir_ / "file.orrelwick") << "not a directory";
  // The first fails in mkdir because its parent is missing, the second in path validation because
  // it lacks the ending, and the third because a regular file is neither a directory nor missing.
  const Case cases[] = {
      {path_of("missing/Book.orrelwick"),
       "notebook io error during create_dir: No such file or directory (os error 2)"},
      {path_of("Notes"), "notebook bundle path rejected: extension"},
      {path_of("file.orrelwick"), "notebook bundle path rejected: not_a_bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opened anew in each round, since the round before left the slot empty; without it there
    // would be nothing to lose.
    open_ok("Keep.orrelwick");
    ASSERT_TRUE(state_->is_open());
    toolkit::CaptureLogEvents capture;
    auto refused = open_notebook(*state_, c.path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_FALSE(state_->is_open());
    EXPECT_EQ(lifecycle_events(capture).back(),
              "notebook_open_failed step=create_or_open handle_cleared=true");
    auto read = get_children(*state_, std::nullopt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "no active notebook");
  }
  // Only the last directory of a path is ever made, so the missing parent must not have appeared.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A state that never opened anything answers with the same message as one whose last open failed.
TEST_F(NotebookStateTest, ReadsBeforeAnyOpenFail) {
  auto node = get_node(*state_, "x");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error(), "no active notebook");
  auto children = get_children(*state_, std::nullopt);
  ASSERT_FALSE(children.has_value());
  EXPECT_EQ(children.error(), "no active notebook");
  auto instances = list_instances(*state_, "x");
  ASSERT_FALSE(instances.has_value());
  EXPECT_EQ(instances.error(), "no active notebook");
}

// A bundle built through the storage library and closed again before the test opens it.
class PreparedBundleTest : public NotebookStateTest {
 protected:
  // Runs `fill` on a new bundle's connection, then closes the bundle.
  template <class Fill>
  void prepare(std::string_view name, Fill&& fill) {
    // The directory is made first, as open_or_create does before it calls create_bundle.
    fs::create_directory(dir_ / name);
    auto bundle = svc_file::create_bundle(dir_ / name);
    // A failed ASSERT leaves only this helper and not the test that called it, so later checks may
    // fail as well.
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    // `bundle` is destroyed when the helper returns, which closes it before the test opens the
    // same path through the host.
    fill(*bundle->connection);
  }

  static void exec(svc_file::NotebookConnection& connection, const std::string& sql) {
    // The guard stays in scope until the statement has run and its result is checked.
    auto guard = svc_file::lock_connection(connection);
    ASSERT_TRUE(guard.has_value());
    auto ran = guard->db().exec(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
  }
};

// The first root listing succeeds and is empty, so seeding is tried and fails on the read-only
// bundle. That is why the step is `seed_insert` and not `create_or_open`, and why the slot ends up
// empty.
TEST_F(PreparedBundleTest, ReadOnlyBundleWithoutRootsCannotBeOpened) {
  prepare("Future.orrelwick", [](svc_file::NotebookConnection& connection) {
    exec(connection, "PRAGMA user_version = 19");
  });
  toolkit::CaptureLogEvents capture;
  auto refused = open_notebook(*state_, path_of("Future.orrelwick"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "notebook bundle is open in read-only mode (forward-compat drift)");
  EXPECT_EQ(lifecycle_events(capture).back(),
            "notebook_open_failed step=seed_insert handle_cleared=true");
  EXPECT_FALSE(state_->is_open());
}

TEST_F(PreparedBundleTest, InstancesCarryTheirLifecycleWords) {
  // Declared outside the lambda because the id is only known once the page is inserted, and the
  // test needs it after the bundle is closed.
  std::string page_id;
  prepare("Shelf.orrelwick", [&](svc_file::NotebookConnection& connection) {
    auto root = svc_file::insert_node(connection, {NodeKind::Notebook, std::nullopt, "Shelf", {}});
    ASSERT_TRUE(root.has_value());
    auto page = svc_file::insert_node(connection, {NodeKind::Page, root->id, "P", {}});
    ASSERT_TRUE(page.has_value());
    page_id = page->id;
    // The instances below name this hash as their source.
    exec(connection, "INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('" +
                         std::string(64, 'b') + "', 1, 1, 1)");
    // `lifecycle` is pasted into the SQL and supplies the last three columns. The id is `n` padded
    // with zeros to 36 characters, and `n` is also the z_index, so the records come back in the
    // order in which they were added.
    const auto add = [&](int n, std::string_view lifecycle) {
      exec(connection,
           fmt::format("INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, "
                       "height, z_index, schema_version, created_at, updated_at, lifecycle, "
                       "lifecycle_reason, lifecycle_note) VALUES ('{:036}', '{}', 'sketch', '{}', "
                       "0, 0, 1, 1, {}, 1, 5, 5, {})",
                       n, page_id, std::string(64, 'b'), n, lifecycle));
    };
    // An active row with leftover reason and note: neither may appear in the record.
    add(1, "'active', 'wrong', 'left over'");
    add(2, "'archived', 'other', ' why '");
    add(3, "'archived', 'superseded', NULL");
  });
  open_ok("Shelf.orrelwick");
  auto records = list_instances(*state_, page_id);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].lifecycle, "active");
  EXPECT_EQ((*records)[0].lifecycle_reason, std::nullopt);
  EXPECT_EQ((*records)[0].lifecycle_note, std::nullopt);
  EXPECT_EQ((*records)[1].lifecycle, "archived");
  EXPECT_EQ((*records)[1].lifecycle_reason, std::optional<std::string>("other"));
  // The stored note is ` why `. resolve_lifecycle copies notes unchanged, so the spaces are
  // already gone when the storage library returns the instance.
  EXPECT_EQ((*records)[1].lifecycle_note, std::optional<std::string>("why"));
  EXPECT_EQ((*records)[2].lifecycle_reason, std::optional<std::string>("superseded"));
  EXPECT_EQ((*records)[2].lifecycle_note, std::nullopt);
}

TEST_F(PreparedBundleTest, ABadInstanceRowIsAnInternalFailure) {
  std::string page_id;
  prepare("Bad.orrelwick", [&](svc_file::NotebookConnection& connection) {
    auto root = svc_file::insert_node(connection, {NodeKind::Notebook, std::nullopt, "Bad", {}});
    ASSERT_TRUE(root.has_value());
    auto page = svc_file::insert_node(connection, {NodeKind::Page, root->id, "P", {}});
    ASSERT_TRUE(page.has_value());
    page_id = page->id;
    exec(connection, "INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('" +
                         std::string(64, 'c') + "', 1, 1, 1)");
    // The row is written with plain SQL, so its lifecycle can be a word that is neither `active`
    // nor `archived`.
    exec(connection,
         fmt::format("INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, "
                     "height, schema_version, created_at, updated_at, lifecycle) VALUES "
                     "('{:036}', '{}', 'sketch', '{}', 0, 0, 1, 1, 1, 5, 5, 'deleted')",
                     1, page_id, std::string(64, 'c')));
  });
  // Opening still succeeds, because the bad row matters only once the page's instances are listed.
  open_ok("Bad.orrelwick");
  auto records = list_instances(*state_, page_id);
  ASSERT_FALSE(records.has_value());
  // One bad row fails the whole list, and the client sees the generic message instead of the
  // detail.
  EXPECT_EQ(records.error(), "internal: instance operation failed");
  // The notebook itself stays readable.
  EXPECT_TRUE(get_children(*state_, std::nullopt).has_value());
}

}  // namespace
}  // namespace orrelwick::api_host
