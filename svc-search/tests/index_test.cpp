/*
 * Fills the search index in bounded steps and checks which rows land in it, then damages and
 * repairs the two full-text tables that answer searches on it. A cursor carries the stage and the
 * last key from one step to the next, so the order of steps and the point where a stage ends are
 * tested as closely as the written text. Source rows whose item is gone are counted as orphans
 * instead of being indexed. Tests put content into a notebook fixture first, take the connection
 * lock for each step or call, and then read the index tables back. Failing and read-only cases
 * check that neither the index nor the cursor has moved.
 */
#include "svc-search/src/index.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc-search/tests/support/search_fixture.h"

namespace orrelwick::search {
namespace {

using testing::add_every_kind;
using testing::Content;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SearchNotebook;

// Holds the lock for just one step, so a test can look at the notebook or change it between two
// steps. A failed lock comes back as an error of the same result type as a failed step. The cursor
// is the caller's and is moved on in place.
Result<BackfillProgress, ServiceError> step(SearchNotebook& nb, BackfillCursor& cursor,
                                            std::uint32_t batch) {
  auto guard = svc_file::lock_connection(*nb.connection());
  if (!guard) return unexpected(guard.error());
  return backfill_step(*guard, cursor, batch);
}

// Runs steps until done; the summed progress and the number of steps taken.
std::pair<BackfillProgress, int> backfill_all(SearchNotebook& nb, std::uint32_t batch) {
  BackfillCursor cursor;
  BackfillProgress total;
  int steps = 0;
  while (!total.done) {
    auto progress = step(nb, cursor, batch);
    // The streamed part runs only when the expectation fails, so error() is not asked of a step
    // that succeeded.
    EXPECT_TRUE(progress.has_value()) << progress.error();
    // A failed step leaves the loop before it is counted. The cap of 10000 ends a run whose cursor
    // no longer moves. In both cases total.done stays false, which tells a broken run from a
    // finished one.
    if (!progress || ++steps > 10000) break;
    total.rows_written += progress->rows_written;
    total.skipped_orphans += progress->skipped_orphans;
    total.done = progress->done;
  }
  return {total, steps};
}

TEST(SourceVolumeTest, CountsIndexableRowsAndLiveTagsAndMetadata) {
  SearchNotebook nb;
  {
    // The inner block gives the guard back before add_every_kind writes to the same notebook.
    auto guard = svc_file::lock_connection(*nb.connection());
    ASSERT_TRUE(guard.has_value());
    auto empty = source_volume(*guard);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
  }
  add_every_kind(nb);
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  auto volume = source_volume(*guard);
  ASSERT_TRUE(volume.has_value()) << volume.error();
  // 2 nodes, 1 rich text, 2 columns, 1 row, 1 event, 1 picture, 1 live tag pair, 1 live
  // folded meta row.
  EXPECT_EQ(*volume, 10u);
}

TEST(BackfillTest, IndexesEveryKindAndFullTextFindsIt) {
  SearchNotebook nb;
  const Content c = add_every_kind(nb);
  const auto [total, steps] = backfill_all(nb, 2);
  EXPECT_EQ(total.skipped_orphans, 3u);  // tag of a deleted node and of an unknown kind, meta
  // More entries than the volume of 10, because rows and entries are not one to one: the rich text
  // and the event give a title and a body each, the dataset row gives two cells, and only one of
  // the two columns gives a name. That is 10 + 1 + 1 + 1 - 1 = 12.
  EXPECT_EQ(total.rows_written, 12u);
  // Each line reads kind|id|scope|field|text. A cell's id joins dataset, row and column with '#',
  // and tag and meta ids begin with the kind of the item they belong to. The notebook is its own
  // scope and the page has the notebook as its scope, while everything placed on the page has the
  // page.
  EXPECT_THAT(
      nb.index_rows(),
      ElementsAre("calendar_event|" + c.event_id + "|" + c.page + "|body|Quay",
                  "calendar_event|" + c.event_id + "|" + c.page + "|title|Regatta",
                  "canvas|" + c.rich + "|" + c.page + "|body|caf\u00e9 lighthouse_keeper",
                  "canvas|" + c.rich + "|" + c.page + "|title|Voyage",
                  "dataset_cell|" + c.dataset + "#" + c.row + "#c1|" + c.page + "|cell|saffron",
                  "dataset_cell|" + c.dataset + "#" + c.row + "#c2|" + c.page + "|cell|42",
                  "dataset_column|" + c.dataset + "#c1|" + c.page + "|name|Cargo",
                  "meta|dataset_row:" + c.row + "#origin|" + c.page + "|meta|Zanzibar",
                  "node|" + c.notebook + "|" + c.notebook + "|name|Atlas",
                  "node|" + c.page + "|" + c.notebook + "|name|Harbour",
                  "picture_caption|" + c.picture + "|" + c.page + "|caption|Gull",
                  "tag|instance:" + c.picture + "|" + c.page + "|tag|nautical"));

  // Each word must hit exactly one entry. "cafe" finds the accented text because diacritics are
  // removed, and "lig*" and "sa*" are prefix searches for lighthouse_keeper and saffron.
  for (const char* word :
       {"atlas", "harbour", "voyage", "cafe", "lighthouse_keeper", "cargo", "saffron", "42",
        "regatta", "quay", "gull", "nautical", "zanzibar", "lig*", "sa*"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(nb.matches("search_index_fts", word), 1);
  }
  // Pieces from inside words, which only the trigram table can find. None is shorter than three
  // characters, the length of one trigram; "uay" and "ull" are exactly that long.
  for (const char* fragment : {"tlas", "arbou", "oyag", "ghthouse", "argo", "affro", "egatt", "uay",
                               "ull", "autic", "anzib"}) {
    SCOPED_TRACE(fragment);
    EXPECT_EQ(nb.matches("search_index_trgm", fragment), 1);
  }
  EXPECT_EQ(nb.matches("search_index_fts", "lighthouse"), 0);  // '_' joins words
}

TEST(BackfillTest, AFullLastBatchIsFinishedByAnEmptyRead) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook();
  for (int i = 0; i < 3; ++i) nb.add_page(notebook);  // 4 nodes, batch 2
  BackfillCursor cursor;
  auto first = step(nb, cursor, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rows_written, 2u);
  EXPECT_EQ(cursor.stage, BackfillStage::Node);
  auto second = step(nb, cursor, 2);
  ASSERT_TRUE(second.has_value());
  // A full batch cannot tell whether more rows follow, so the stage stays Node although all four
  // nodes are now written. The reads bring 2, 2 and 0 rows, and the empty one moves the stage on.
  EXPECT_EQ(second->rows_written, 2u);
  EXPECT_EQ(cursor.stage, BackfillStage::Node);
  EXPECT_EQ(cursor.last_key, "00000004-0000-4000-8000-000000000000");
  auto third = step(nb, cursor, 2);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->rows_written, 0u);
  EXPECT_EQ(cursor.stage, BackfillStage::Canvas);
  // The key has to be cleared with the change of stage: a node id kept here would make the next
  // stage skip its rows up to that id.
  EXPECT_EQ(cursor.last_key, "");

  // Every later stage is empty and ends at once: seven more steps.
  for (int i = 0; i < 7; ++i) {
    auto next = step(nb, cursor, 2);
    ASSERT_TRUE(next.has_value());
    // Canvas is the first of the seven stages left, so i runs from 0 to 6 and only the last step
    // reports done.
    EXPECT_EQ(next->done, i == 6);
  }
  EXPECT_TRUE(cursor.done());
  // A step on a finished cursor is allowed and reports done again without writing, so a caller
  // need not test the cursor first.
  auto after = step(nb, cursor, 2);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->done);
  EXPECT_EQ(after->rows_written, 0u);
}

TEST(BackfillTest, TagPairsAreReadInPairOrderOneBatchAtATime) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook();
  const auto page = nb.add_page(notebook);
  const auto instance = nb.add_instance(page, "picture");
  const auto tag_a = nb.add_tag("anchor");
  const auto tag_b = nb.add_tag("buoy");
  // Two kinds share one id and one kind has two ids: pairs, not ids, are the key.
  nb.tag_item(tag_a, "node", page);
  nb.tag_item(tag_b, "node", page);
  nb.tag_item(tag_a, "node", notebook);
  nb.tag_item(tag_a, "instance", instance);
  nb.tag_item(tag_b, "instance", page);  // orphan: no instance has that id

  // Starting at the Tag stage leaves the earlier kinds out, so search_index holds nothing but tag
  // entries when it is read below.
  BackfillCursor cursor{BackfillStage::Tag, "", ""};
  std::vector<std::string> keys;
  std::uint64_t orphans = 0;
  while (cursor.stage == BackfillStage::Tag) {
    auto progress = step(nb, cursor, 1);
    ASSERT_TRUE(progress.has_value()) << progress.error();
    orphans += progress->skipped_orphans;
    // Four steps read one pair each; the fifth finds nothing and moves the stage on, which clears
    // the keys. That step is left out, or an empty pair would end the list.
    if (cursor.stage == BackfillStage::Tag)
      keys.push_back(cursor.last_key + ":" + cursor.last_key2);
  }
  // Five taggings make four pairs, since the page as a node carries both tags. Pairs are ordered
  // by kind first and id second. The orphan pair is in the list too: the cursor has to pass it, or
  // the loop would read it again without end.
  EXPECT_THAT(keys, ElementsAre("instance:" + page, "instance:" + instance, "node:" + notebook,
                                "node:" + page));
  EXPECT_EQ(orphans, 1u);
  // A pair gives one entry with its tag names joined, here "anchor buoy" for the page. The orphan
  // pair has no entry.
  EXPECT_THAT(nb.column("SELECT source_id || '=' || text FROM search_index ORDER BY source_id"),
              ElementsAre("instance:" + instance + "=anchor", "node:" + notebook + "=anchor",
                          "node:" + page + "=anchor buoy"));
}

TEST(BackfillTest, ABatchWithManyEntriesIsWrittenWhole) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook();
  const auto page = nb.add_page(notebook);
  const auto dataset = nb.add_dataset(page);
  std::string cells = "{";
  // Builds one JSON object with the cells k0 to k2499, the comma being written before every cell
  // but the first.
  for (int i = 0; i < 2500; ++i) cells += fmt::format("{}\"k{}\":\"v{}\"", i ? "," : "", i, i);
  cells += "}";
  nb.add_row(dataset, cells);
  nb.add_row(dataset, R"({"a":"dup"})");
  BackfillCursor cursor{BackfillStage::DatasetCell, "", ""};
  auto progress = step(nb, cursor, 200);
  ASSERT_TRUE(progress.has_value()) << progress.error();
  // The batch size counts source rows, not entries: two dataset rows fit easily into a batch of
  // 200, yet give 2500 + 1 entries, and all of them must be written in the one step.
  EXPECT_EQ(progress->rows_written, 2501u);
  EXPECT_EQ(nb.count("SELECT count(*) FROM search_index WHERE source_kind = 'dataset_cell'"), 2501);
  EXPECT_EQ(nb.matches("search_index_fts", "v2499"), 1);
  EXPECT_EQ(nb.matches("search_index_trgm", "v1234"), 1);
}

TEST(BackfillTest, UpdatesExistingEntriesAndNeverDeletes) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook("Fresh name");
  // The first row has the kind, id and field of the notebook's own name entry, so the backfill
  // must overwrite its text and its scope. The second belongs to no node, and the backfill must
  // leave it alone.
  nb.exec(
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
      "('node', '" +
      notebook +
      "', 'old-scope', 'name', 'Stale name'), "
      "('node', 'long-gone', 'x', 'name', 'Kept')");
  const auto [total, steps] = backfill_all(nb, 200);
  EXPECT_EQ(total.rows_written, 1u);
  EXPECT_THAT(nb.index_rows(), ElementsAre("node|" + notebook + "|" + notebook + "|name|Fresh name",
                                           "node|long-gone|x|name|Kept"));
  // The full-text table has to follow the update: the old word must be gone from it, not just
  // joined by the new one.
  EXPECT_EQ(nb.matches("search_index_fts", "stale"), 0);
  EXPECT_EQ(nb.matches("search_index_fts", "fresh"), 1);
}

TEST(BackfillTest, AFailedBatchWritesNothingAndKeepsTheCursor) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook("fine");
  nb.add_page(notebook, "boom");
  // The trigger makes SQLite abort the insert of "boom". Both nodes fit into the batch of 10, so
  // the entry for "fine" belongs to the same batch as the refused one.
  nb.exec(
      "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON search_index "
      "WHEN NEW.text = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  BackfillCursor cursor;
  auto failed = step(nb, cursor, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ServiceError::Kind::Sqlite);
  EXPECT_THAT(failed.error().display(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(cursor.stage, BackfillStage::Node);
  EXPECT_EQ(cursor.last_key, "");
  // Not even "fine" remains. With the cursor still at the start, a later step reads the same rows
  // again and nothing is lost.
  EXPECT_EQ(nb.count("SELECT count(*) FROM search_index"), 0);
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  // A transaction left open here would be in the way of the next step on this connection.
  EXPECT_FALSE(guard->db().in_transaction());
}

TEST(BackfillTest, ReadOnlyBundleIsRefusedBeforeAnyWrite) {
  SearchNotebook nb;
  nb.add_notebook();
  nb.connection()->set_read_only(true);
  BackfillCursor cursor;
  auto refused = step(nb, cursor, 200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::ReadOnlyBundle);
  // The refused step leaves the cursor at its start, as a failed write does.
  EXPECT_EQ(cursor.stage, BackfillStage::Node);
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  auto rebuilt = rebuild_fts(*guard);
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_EQ(rebuilt.error().kind(), ServiceError::Kind::ReadOnlyBundle);
}

TEST(BackfillTest, BatchSizeZeroReadsOneRow) {
  SearchNotebook nb;
  const auto notebook = nb.add_notebook();
  nb.add_page(notebook);
  BackfillCursor cursor;
  // Zero is raised to one row. A read without rows ends a stage, so a batch of really zero rows
  // would run through the stages and index nothing.
  auto progress = step(nb, cursor, 0);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->rows_written, 1u);
  EXPECT_EQ(cursor.last_key, notebook);
}

TEST(FtsMergeSettingsTest, ReadsDefaultsWritesAndRefusesOtherTables) {
  SearchNotebook nb;
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  auto initial = read_fts_merge_settings(*guard, kTrigramTable);
  ASSERT_TRUE(initial.has_value()) << initial.error();
  EXPECT_EQ(*initial, (FtsMergeSettings{4, 16}));
  ASSERT_TRUE(write_fts_merge_settings(*guard, kTrigramTable, {16, 64}).has_value());
  auto written = read_fts_merge_settings(*guard, kTrigramTable);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (FtsMergeSettings{16, 64}));
  // SQLite cannot bind a table name as a parameter, so both functions must turn away names other
  // than the full-text tables, even that of the real table search_index.
  EXPECT_FALSE(read_fts_merge_settings(*guard, "search_index").has_value());
  EXPECT_FALSE(write_fts_merge_settings(*guard, "nodes; DROP TABLE nodes", {}).has_value());
  guard->connection().set_read_only(true);
  auto refused = write_fts_merge_settings(*guard, kFtsTable, {16, 64});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::ReadOnlyBundle);
}

class FtsIntegrityTest : public ::testing::TestWithParam<std::string> {};

// Runs once for each full-text table, with its name as the parameter. Both tables are filled, one
// is damaged, and the check has to name that one. rebuild_fts takes no name, so both tables are
// searched at the end.
TEST_P(FtsIntegrityTest, FindsADamagedTableAndRebuildRepairsIt) {
  const std::string damaged = GetParam();
  SearchNotebook nb;
  const auto notebook = nb.add_notebook("Lighthouse keeper");
  nb.add_page(notebook, "Harbour master");
  backfill_all(nb, 200);
  // Takes and releases the lock on each call, so the damage and the rebuild between the checks can
  // have the connection. The lock is tested with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto check = [&nb]() {
    auto guard = svc_file::lock_connection(*nb.connection());
    EXPECT_TRUE(guard.has_value());
    return check_fts_integrity(*guard);
  };
  auto clean = check();
  ASSERT_TRUE(clean.has_value()) << clean.error();
  // The check has three answers: an error when it could not run, nullopt when both tables are
  // sound, and otherwise the name of a damaged table.
  EXPECT_EQ(*clean, std::nullopt);

  // Segment pages live above the averages (1) and structure (10) records.
  nb.exec("DELETE FROM " + damaged + "_data WHERE id > 10");
  auto found = check();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, std::optional<std::string_view>(damaged));

  {
    auto guard = svc_file::lock_connection(*nb.connection());
    ASSERT_TRUE(guard.has_value());
    auto rebuilt = rebuild_fts(*guard);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  }
  auto repaired = check();
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(*repaired, std::nullopt);
  EXPECT_EQ(nb.matches("search_index_fts", "keeper"), 1);
  EXPECT_EQ(nb.matches("search_index_trgm", "bour"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothTables, FtsIntegrityTest,
                         ::testing::Values("search_index_fts", "search_index_trgm"));

// A missing table is an error of the check, not a damaged table, so the caller does not take it
// for something a rebuild can repair.
TEST(FtsCheckTest, AnotherErrorFailsTheCheck) {
  SearchNotebook nb;
  nb.exec("DROP TABLE search_index_fts");
  auto guard = svc_file::lock_connection(*nb.connection());
  ASSERT_TRUE(guard.has_value());
  auto check = check_fts_integrity(*guard);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().kind(), ServiceError::Kind::Sqlite);
}

}  // namespace
}  // namespace orrelwick::search
