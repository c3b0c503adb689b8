// Opening a notebook starts its search maintenance; opening another (or the same) stops the
// background run before the previous bundle and its lock go.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api-host/src/notebook_state.h"
#include "svc-file/src/connection.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::api_host {
namespace {

namespace fs = std::filesystem;

// Each test works on a real notebook bundle in a scratch directory: prepare leaves it with an
// emptied search index, the test opens it again, and search_events turns the captured log into
// lines to compare.
class SearchOnOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = fs::canonical(scratch_.path());
  }
  void TearDown() override { state_.reset(); }

  // Creates the notebook, then gives it `pages` more pages and an empty search index
  // through a second connection, as another program could have left it.
  std::string prepare(std::string_view name, int pages) {
    const std::string path = (dir_ / name).string();
    auto roots = open_notebook(*state_, path);
    // The ASSERT macros need a function returning void, so failures here are recorded with EXPECT
    // and followed by an early return of the path.
    EXPECT_TRUE(roots.has_value() && roots->size() == 1);
    if (!roots || roots->empty()) return path;
    auto other = svc_file::open_connection(fs::path(path) / "notebook.db");
    EXPECT_TRUE(other.has_value());
    if (!other) return path;
    auto guard = svc_file::lock_connection(**other);
    EXPECT_TRUE(guard.has_value());
    // For i = 1 the id starts with p0000001 and the position is p000000180; zero padding keeps
    // text order equal to number order. The recursion yields its first row before testing the
    // bound, so `pages` must be at least 1.
    auto filled = guard->db().exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
        "SELECT printf('p%07d-0000-4000-8000-000000000000', i), 'page', '{1}', 'page ' || i, "
        "printf('p%07d80', i), unixepoch(), unixepoch() FROM n; DELETE FROM search_index;",
        pages, roots->front().id));
    EXPECT_TRUE(filled.has_value()) << filled.error().message;
    root_ = roots->front().id;
    return path;
  }

  // Keeps log order and gives one "op fields" line per kept event. std::get throws if a field
  // holds another type, so a changed log format fails the test.
  static std::vector<std::string> search_events(const toolkit::CaptureLogEvents& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
      std::string op, fields;
      for (const auto& field : event.fields) {
        if (field.name == "op") op = std::get<std::string>(field.value);
        if (field.name == "fields") fields = std::get<toolkit::Preformatted>(field.value).text;
      }
      if (event.target.starts_with("orrelwick.search_mutation") || op == "notebook_opened")
        out.push_back(op + " " + fields);
    }
    return out;
  }

  test_support::TempDir scratch_{"search-on-open"};  // removed after the state let go
  fs::path dir_;
  std::string root_;
  std::unique_ptr<NotebookState> state_ = std::make_unique<NotebookState>();
};

// The 4999 added pages and the root make 5000 rows, the largest volume these tests expect to be
// indexed inline.
TEST_F(SearchOnOpenTest, FiveThousandRowsAreIndexedBeforeTheOpenAnswers) {
  const std::string path = prepare("small.orrelwick", 4999);
  // Capture starts after prepare, so the events of the first open are not among those compared.
  toolkit::CaptureLogEvents capture;
  auto roots = open_notebook(*state_, path);
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // The completed event must already be there when open_notebook returns, which is what shows that
  // the run was inline.
  EXPECT_THAT(search_events(capture),
              ::testing::ElementsAre("notebook_opened created=false seeded=false",
                                     "search_backfill_started volume=5000 mode=inline",
                                     "search_backfill_completed rows=5000 skipped_orphans=0 "
                                     "mode=inline"));
}

// One row more than the test above, 5000 pages and the root, moves the run to the background.
TEST_F(SearchOnOpenTest, ABackgroundRunServesRequestsAndStopsAtTheNextOpen) {
  const std::string path = prepare("large.orrelwick", 5000);
  toolkit::CaptureLogEvents capture;
  ASSERT_TRUE(open_notebook(*state_, path).has_value());
  auto children = get_children(*state_, root_);
  ASSERT_TRUE(children.has_value()) << children.error();
  EXPECT_EQ(children->size(), 5000u);

  // Reopening the same bundle needs its lock back: the thread has ended by then.
  auto again = open_notebook(*state_, path);
  ASSERT_TRUE(again.has_value()) << again.error();
  const auto events = search_events(capture);
  // Guards the indexing below. Later events are left unchecked, because the second open may start
  // a run of its own.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "notebook_opened created=false seeded=false");
  EXPECT_EQ(events[1], "search_backfill_started volume=5001 mode=background");
  EXPECT_EQ(events[2], "notebook_opened created=false seeded=false");
}

}  // namespace
}  // namespace orrelwick::api_host
