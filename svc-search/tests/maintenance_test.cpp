/*
 * Runs the whole search maintenance on prepared notebooks and judges it by its outcome, its log
 * events and the index it leaves. An empty index is backfilled, within the call if the volume is
 * at most the inline limit and on a background thread otherwise, while a small notebook whose
 * index needs no filling gets an integrity check and, if needed, a repair. A SearchControl carries
 * the busy flag and the thread, so tests of background runs wait on it or stop it before they read
 * the results. The log capture has to exist before the run it is to observe.
 */
#include "svc-search/src/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "svc-search/src/index.h"
#include "svc-search/tests/support/search_fixture.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::search {
namespace {

using testing::audit_fields;
using testing::audit_ops;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SearchNotebook;

// These are the operation names as they appear in the log, so a renamed event has to be renamed
// here as well.
constexpr std::string_view kStarted = "search_backfill_started";
constexpr std::string_view kCompleted = "search_backfill_completed";
constexpr std::string_view kFailed = "search_index_failed";
constexpr std::string_view kRepaired = "search_integrity_repaired";

// Waits (bounded) for the background run to clear the busy flag.
bool wait_until_idle(const SearchControl& control) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (control.busy()) {
    // Gives up after 120 seconds, so a run that hangs fails the caller's assertion instead of
    // blocking the test program.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A notebook root with `pages` pages: pages + 1 indexable rows.
std::string add_notebook_with_pages(SearchNotebook& nb, int pages) {
  const auto notebook = nb.add_notebook("Logbook");
  if (pages > 0) nb.add_pages(notebook, pages);
  return notebook;
}

// Passes on the read-only state the connection has at the time of the call, so a test must set
// that flag first. A limit of 0 sends any notebook with indexable rows to the background, and a
// small batch makes such a run take many steps.
MaintenanceOutcome run(SearchNotebook& nb, SearchControl& control, std::uint64_t inline_limit,
                       std::uint32_t batch = kBackfillBatchSize) {
  return run_search_maintenance(nb.connection(), nb.connection()->read_only(), control,
                                inline_limit, batch);
}

TEST(SearchMaintenanceTest, FiveThousandRowsAreBackfilledInlineBeforeReturning) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 4999);
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // 4999 pages and the root make 5000 rows, exactly the limit, which still counts as inline. The
  // index is complete on return, so nothing below has to wait.
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Inline);
  EXPECT_FALSE(control.busy());
  EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 5000);
  const auto events = capture.events();
  EXPECT_THAT(audit_ops(events), ElementsAre(kStarted, kCompleted));
  EXPECT_THAT(audit_fields(events, kStarted),
              ElementsAre("orrelwick.search_mutation volume=5000 mode=inline"));
  EXPECT_THAT(audit_fields(events, kCompleted),
              ElementsAre("orrelwick.search_mutation rows=5000 skipped_orphans=0 mode=inline"));
  EXPECT_EQ(nb.matches("search_index_fts", "logbook"), 1);
  EXPECT_EQ(nb.matches("search_index_trgm", "page 4999"), 1);
}

TEST(SearchMaintenanceTest, FiveThousandAndOneRowsAreBackfilledInTheBackground) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 5000);
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // One row above the limit changes the mode. The started event is logged before the call returns,
  // so it can be checked at once, while the completed event comes later from the thread.
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Background);
  EXPECT_THAT(audit_fields(capture.events(), kStarted),
              ElementsAre("orrelwick.search_mutation volume=5001 mode=background"));
  // Reads share the connection with the thread, one batch at a time.
  while (control.busy()) {
    {
      // The guard has to be released before the sleep, or the thread could not get the connection
      // for its next batch and the loop would wait for it in vain.
      auto guard = svc_file::lock_connection(*nb.connection());
      ASSERT_TRUE(guard.has_value());
      auto nodes = guard->db().query_int64("SELECT count(*) FROM nodes");
      ASSERT_TRUE(nodes.has_value());
      EXPECT_EQ(nodes->value_or(0), 5001);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(wait_until_idle(control));
  EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 5001);
  const auto events = capture.events();
  EXPECT_THAT(audit_ops(events), ElementsAre(kStarted, kCompleted));
  EXPECT_THAT(audit_fields(events, kCompleted),
              ElementsAre("orrelwick.search_mutation rows=5001 skipped_orphans=0 mode=background"));
  // Stopping a control whose run has already ended is allowed.
  stop_search_maintenance(control);
}

// The settings a background run works under are put back when it ends, finished or stopped.
TEST(SearchMaintenanceTest, TheBackgroundRunPutsItsSettingsBack) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "finished");
    SearchNotebook nb;
    add_notebook_with_pages(nb, 300);
    nb.exec("PRAGMA wal_autocheckpoint = 1234");
    // An insert into the column named like the table is an FTS5 command, not a row: it sets
    // automerge for this table only.
    nb.exec("INSERT INTO search_index_fts (search_index_fts, rank) VALUES ('automerge', 2)");
    SearchControl control;
    // The volume is 301. A batch of 50 finishes in a few steps, while a batch of 1 needs more than
    // 300, so that the stop below arrives while the run is still under way.
    ASSERT_EQ(run(nb, control, 0, stopped ? 1 : 50), MaintenanceOutcome::Background);
    if (!stopped) {
      ASSERT_TRUE(wait_until_idle(control));
    }
    // Has to come before the settings are read: in the stopped case this call is the only thing
    // that waits for the thread, which still has to put them back.
    stop_search_maintenance(control);
    if (!stopped) {
      EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 301);
    }
    EXPECT_EQ(nb.count("PRAGMA wal_autocheckpoint"), 1234);
    auto guard = svc_file::lock_connection(*nb.connection());
    ASSERT_TRUE(guard.has_value());
    auto fts = read_fts_merge_settings(*guard, kFtsTable);
    auto trgm = read_fts_merge_settings(*guard, kTrigramTable);
    ASSERT_TRUE(fts.has_value() && trgm.has_value());
    // Each table gets its own values back: automerge 2 for the word table and the defaults for the
    // trigram table.
    EXPECT_EQ(*fts, (FtsMergeSettings{2, 16}));
    EXPECT_EQ(*trgm, FtsMergeSettings{});
  }
}

TEST(SearchMaintenanceTest, OrphansAreCountedAsSkipped) {
  SearchNotebook nb;
  const auto notebook = add_notebook_with_pages(nb, 0);
  const auto tag = nb.add_tag("lost");
  // Three orphans follow: a tag on a node that does not exist, a tag on an instance that has only
  // the notebook's id, and metadata of a missing dataset. The notebook and its own metadata are
  // the two rows that count.
  nb.tag_item(tag, "node", "00000077-gone-4000-8000-000000000000");
  nb.tag_item(tag, "instance", notebook);
  nb.add_meta("dataset", "00000078-gone-4000-8000-000000000000", "k", "v");
  nb.add_meta("node", notebook, "k", "kept");
  SearchControl control;
  // With a volume of 2, the limit 100 gives an inline run and 0 a background run. The logged
  // numbers must be the same in both modes.
  for (std::uint64_t inline_limit : {100u, 0u}) {
    SCOPED_TRACE(inline_limit);
    // Only an empty index is backfilled, so the entries of the first pass have to go before the
    // second.
    nb.exec("DELETE FROM search_index");
    toolkit::CaptureLogEvents capture;
    run(nb, control, inline_limit);
    // Waiting comes before stopping, because a stopped run logs no completed event.
    ASSERT_TRUE(wait_until_idle(control));
    stop_search_maintenance(control);
    const std::string mode = inline_limit == 0 ? "background" : "inline";
    EXPECT_THAT(audit_fields(capture.events(), kStarted),
                ElementsAre("orrelwick.search_mutation volume=2 mode=" + mode));
    EXPECT_THAT(audit_fields(capture.events(), kCompleted),
                ElementsAre("orrelwick.search_mutation rows=2 skipped_orphans=3 mode=" + mode));
  }
}

TEST(SearchMaintenanceTest, AnIndexWithRowsIsNotBackfilled) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 20);
  nb.exec(
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
      "VALUES ('node', 'x', 'x', 'name', 'only row')");
  SearchControl control;
  for (std::uint64_t inline_limit : {5000u, 5u}) {
    SCOPED_TRACE(inline_limit);
    toolkit::CaptureLogEvents capture;
    // The volume is 21 and the index already has a row. Under the limit of 5000 the call still
    // checks the tables, which counts as Inline; above the limit of 5 there is no backfill to
    // start and the check is left out too, so the outcome is NothingToDo.
    EXPECT_EQ(run(nb, control, inline_limit),
              inline_limit == 5 ? MaintenanceOutcome::NothingToDo : MaintenanceOutcome::Inline);
    EXPECT_FALSE(control.busy());
    EXPECT_THAT(capture.events(), IsEmpty());
    EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 1);
  }
}

TEST(SearchMaintenanceTest, AnEmptyNotebookIsCheckedButNotBackfilled) {
  SearchNotebook nb;
  // An index entry without its content row: damaged, with a volume of 0.
  nb.exec("INSERT INTO search_index_trgm (rowid, text) VALUES (7, 'phantom')");
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // A volume of 0 is within the limit, so the check runs and finds the phantom entry. There is
  // nothing to backfill, which is why no started or completed event comes before the repair.
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Inline);
  EXPECT_THAT(audit_ops(capture.events()), ElementsAre(kRepaired));
}

TEST(SearchMaintenanceTest, ADamagedTrigramTableAloneIsRepairedAndReported) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 30);
  SearchControl control;
  ASSERT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Inline);
  // The first run has filled both tables. Removing the trigram table's pages leaves the word table
  // working, as the next line shows, so the repair event must name the trigram table alone.
  nb.exec("DELETE FROM search_index_trgm_data WHERE id > 10");
  ASSERT_EQ(nb.matches("search_index_fts", "logbook"), 1);

  toolkit::CaptureLogEvents capture;
  // The index has rows now, so this run goes straight to the check and its single event is the
  // repair.
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Inline);
  EXPECT_THAT(audit_fields(capture.events(), kRepaired),
              ElementsAre("orrelwick.search_mutation table=search_index_trgm"));
  EXPECT_THAT(audit_ops(capture.events()), ElementsAre(kRepaired));
  EXPECT_EQ(nb.matches("search_index_trgm", "ogboo"), 1);
  EXPECT_EQ(nb.matches("search_index_fts", "logbook"), 1);
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  auto check = check_fts_integrity(*guard);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*check, std::nullopt);
}

TEST(SearchMaintenanceTest, ReadOnlyBundleStartsThenFailsAtTheNodeStage) {
  SearchControl control;
  for (std::uint64_t inline_limit : {5000u, 0u}) {
    SCOPED_TRACE(inline_limit);
    SearchNotebook nb;
    add_notebook_with_pages(nb, 3);
    nb.connection()->set_read_only(true);
    toolkit::CaptureLogEvents capture;
    // Volume is 4. Inline, the failure is the outcome itself; in the background the call has
    // returned before the thread meets it, so only the failed event tells of it.
    EXPECT_EQ(run(nb, control, inline_limit),
              inline_limit == 0 ? MaintenanceOutcome::Background : MaintenanceOutcome::Failed);
    ASSERT_TRUE(wait_until_idle(control));
    // The control outlives the notebook of each pass, so the thread has to be ended here, before
    // the notebook goes and the control is used again.
    stop_search_maintenance(control);
    const auto events = capture.events();
    EXPECT_THAT(audit_ops(events), ElementsAre(kStarted, kFailed));
    EXPECT_THAT(audit_fields(events, kFailed),
                ElementsAre("orrelwick.search_mutation_failed source_kind=node "
                            "source_id=<backfill> reason=backfill_step_failed"));
    EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 0);
  }
}

TEST(SearchMaintenanceTest, AFailedStepNamesItsStage) {
  SearchNotebook nb;
  const auto notebook = add_notebook_with_pages(nb, 2);
  nb.add_event(notebook, "boom", "", "");
  nb.exec(
      "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON search_index "
      "WHEN NEW.text = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // Nodes come before events, so their batch of three entries is written before the event's title
  // is refused. The failed event names the stage that broke, calendar_event, and not the one that
  // succeeded.
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Failed);
  EXPECT_THAT(audit_fields(capture.events(), kFailed),
              ElementsAre("orrelwick.search_mutation_failed source_kind=calendar_event "
                          "source_id=<backfill> reason=backfill_step_failed"));
  EXPECT_THAT(audit_fields(capture.events(), kCompleted), IsEmpty());
  EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 3);  // earlier batches stay
  EXPECT_FALSE(control.busy());
}

TEST(SearchMaintenanceTest, ProbeAndCheckFailuresAreReported) {
  struct Case {
    const char* damage;
    const char* expected;
  };
  const Case cases[] = {
      {"DROP TABLE search_index",
       "orrelwick.search_mutation_failed source_kind=<maintenance> source_id=<open> "
       "reason=maintenance_probe_failed"},
      {"DROP TABLE search_index_fts",
       "orrelwick.search_mutation_failed source_kind=<maintenance> source_id=<open> "
       "reason=integrity_check_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    SearchNotebook nb;
    add_notebook_with_pages(nb, 1);
    // This row keeps the run from backfilling. With an empty index the second case would start a
    // backfill before it came to the integrity check. It has to be inserted before the damage,
    // since the first case drops the very table it goes into.
    nb.exec(
        "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
        "VALUES ('node', 'x', 'x', 'name', 'row')");
    nb.exec(c.damage);
    SearchControl control;
    toolkit::CaptureLogEvents capture;
    EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Failed);
    EXPECT_THAT(audit_fields(capture.events(), kFailed), ElementsAre(c.expected));
    // The failed event is the only one: the run ends at the first failure, without a started or
    // repaired event.
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_FALSE(control.busy());
  }
}

TEST(SearchMaintenanceTest, ARepairRefusedOnAReadOnlyBundleNamesTheTable) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 5);
  SearchControl control;
  // The first run needs a writable notebook to fill the tables; the damage and the read-only flag
  // come after it.
  ASSERT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Inline);
  nb.exec("DELETE FROM search_index_fts_data WHERE id > 10");
  nb.connection()->set_read_only(true);
  toolkit::CaptureLogEvents capture;
  EXPECT_EQ(run(nb, control, kInlineBackfillLimit), MaintenanceOutcome::Failed);
  // Finding the damage works on a read-only notebook, only the rebuild is refused. The event
  // therefore carries the table's name where the other maintenance failures have a placeholder.
  EXPECT_THAT(audit_fields(capture.events(), kFailed),
              ElementsAre("orrelwick.search_mutation_failed source_kind=<maintenance> "
                          "source_id=search_index_fts reason=fts_rebuild_failed"));
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(SearchMaintenanceTest, StoppingEndsTheThreadAfterItsStepWithoutACompletedEvent) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 400);
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // 401 rows in batches of one keep the thread busy long enough for the two calls below to meet a
  // running backfill.
  ASSERT_EQ(run(nb, control, 0, 1), MaintenanceOutcome::Background);
  // A second run while the first is busy is refused at once.
  EXPECT_EQ(run(nb, control, 0, 1), MaintenanceOutcome::NothingToDo);
  stop_search_maintenance(control);
  EXPECT_FALSE(control.busy());
  const auto events = capture.events();
  // One started event for two calls: the refused run logs nothing, and the stopped one reports no
  // end.
  EXPECT_THAT(audit_ops(events), ElementsAre(kStarted));
  // Fewer than 401 entries show that the thread stopped between steps instead of finishing its
  // work first.
  EXPECT_LT(nb.count("SELECT count(*) FROM search_index"), 401);
  // Nothing of the stopped run is left running or locked.
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->db().in_transaction());
}

TEST(SearchMaintenanceTest, DestroyingTheControlStopsItsThread) {
  SearchNotebook nb;
  add_notebook_with_pages(nb, 400);
  // A weak pointer sees how many owners the connection has without being one itself.
  std::weak_ptr<svc_file::NotebookConnection> watched = nb.connection();
  {
    SearchControl control;
    // The control goes out of scope with its thread still working. Its destructor has to wait for
    // the thread, or the thread's share of the connection would still be counted below.
    ASSERT_EQ(run(nb, control, 0, 1), MaintenanceOutcome::Background);
  }
  // Only the fixture holds the connection now.
  EXPECT_EQ(watched.use_count(), 1);
}

TEST(SearchMaintenanceTest, NoConnectionMeansNoRun) {
  SearchControl control;
  toolkit::CaptureLogEvents capture;
  // A null connection is an accepted argument and ends the run before it sets the busy flag or
  // logs anything.
  EXPECT_EQ(run_search_maintenance(nullptr, false, control, 5000, 200),
            MaintenanceOutcome::NothingToDo);
  EXPECT_FALSE(control.busy());
  EXPECT_THAT(capture.events(), IsEmpty());
}

}  // namespace
}  // namespace orrelwick::search
