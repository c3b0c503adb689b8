/*
 * Fills search_index from the source tables in resumable batches, and checks, rebuilds and tunes
 * the two full-text tables that go with it. Each backfill step reads the rows after the cursor's
 * key, turns them into entries through the extract functions, and writes them in one transaction.
 * The cursor moves on after the commit, and a batch shorter than asked for sends it to the next
 * stage. The caller keeps the cursor and repeats the step until it reports done. Functions that
 * change the database first ask whether the connection is writable.
 */
#include "svc-search/src/index.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "svc-search/src/extract.h"

namespace orrelwick::search {

namespace {

using svc_file::Database;
using svc_file::sqlite_service_error;
using svc_file::SqliteError;
using svc_file::Statement;

// A tagged or annotated item exists when a row of its kind's table has its id.
constexpr std::string_view kItemExistsSql = R"sql(
  CASE source_kind
    WHEN 'node' THEN EXISTS (SELECT 1 FROM nodes WHERE id = source_id)
    WHEN 'instance' THEN EXISTS (SELECT 1 FROM canvas_instances WHERE id = source_id)
    WHEN 'dataset' THEN EXISTS (SELECT 1 FROM datasets WHERE id = source_id)
    WHEN 'dataset_row' THEN EXISTS (SELECT 1 FROM dataset_rows WHERE id = source_id)
    ELSE 0
  END)sql";

// Counts the source rows that the backfill stages read, not the entries they produce: a dataset
// row with five cells counts once, and so does an item with three tags. Orphaned tags and metadata
// are left out by the shared condition, which is inserted in both places marked {0}.
const std::string kSourceVolumeSql = fmt::format(
    R"sql(
SELECT (SELECT count(*) FROM nodes)
     + (SELECT count(*) FROM rich_text_instances)
     + (SELECT count(*) FROM dataset_columns)
     + (SELECT count(*) FROM dataset_rows)
     + (SELECT count(*) FROM calendar_events)
     + (SELECT count(*) FROM canvas_instances WHERE kind = 'picture')
     + (SELECT count(*) FROM (SELECT DISTINCT source_kind, source_id FROM item_tags
                               WHERE {0}))
     + (SELECT count(*) FROM item_meta WHERE value_folded IS NOT NULL AND {0}))sql",
    kItemExistsSql);

// One batch of each stage: rows after the cursor's key in key order, the key columns
// first. ?1 (and ?2 for the tag pair) is the last key read, the final parameter the limit.
struct StageQuery {
  // The column order is a contract with extract_row, which picks values by position, and with
  // backfill_step, which takes the new key from the first columns.
  std::string_view sql;
  // Also fixes where the limit is bound: at parameter 2 for one key column, at 3 for two.
  int key_columns;
};
// Indexed by the stage's numeric value, so the order must follow BackfillStage. Continuing after a
// key, not at an offset, keeps the place when rows are added or removed between batches, though a
// row added behind the cursor is not read in this pass. The tag pair compares its second part only
// when the first is equal, so ('dataset_row', 'a') comes after ('dataset', 'z').
constexpr std::array<StageQuery, kBackfillStageCount> kStageQueries = {{
    {"SELECT id, name FROM nodes WHERE id > ?1 ORDER BY id LIMIT ?2", 1},
    {"SELECT r.instance_id, c.page_id, r.data FROM rich_text_instances AS r "
     "JOIN canvas_instances AS c ON c.id = r.instance_id "
     "WHERE r.instance_id > ?1 ORDER BY r.instance_id LIMIT ?2",
     1},
    {"SELECT dc.id, dc.dataset_id, dc.col_key, dc.name, c.page_id FROM dataset_columns AS dc "
     "JOIN datasets AS d ON d.id = dc.dataset_id "
     "JOIN canvas_instances AS c ON c.id = d.instance_id "
     "WHERE dc.id > ?1 ORDER BY dc.id LIMIT ?2",
     1},
    {"SELECT r.id, r.dataset_id, r.cells, c.page_id FROM dataset_rows AS r "
     "JOIN datasets AS d ON d.id = r.dataset_id "
     "JOIN canvas_instances AS c ON c.id = d.instance_id "
     "WHERE r.id > ?1 ORDER BY r.id LIMIT ?2",
     1},
    {"SELECT e.id, e.summary, e.location, e.description, c.page_id FROM calendar_events AS e "
     "JOIN canvas_instances AS c ON c.id = e.instance_id "
     "WHERE e.id > ?1 ORDER BY e.id LIMIT ?2",
     1},
    {"SELECT id, page_id, settings FROM canvas_instances "
     "WHERE kind = 'picture' AND id > ?1 ORDER BY id LIMIT ?2",
     1},
    {"SELECT DISTINCT source_kind, source_id FROM item_tags "
     "WHERE (source_kind, source_id) > (?1, ?2) ORDER BY source_kind, source_id LIMIT ?3",
     2},
    {"SELECT id, source_kind, source_id, key, value_text FROM item_meta "
     "WHERE value_folded IS NOT NULL AND id > ?1 ORDER BY id LIMIT ?2",
     1},
}};

// Entries are written many to a statement. Inside a transaction the engine opens a
// savepoint for every writing statement, and the full-text tables flush their pending terms
// to a new segment at each savepoint; one statement per entry would make a segment (and
// later merges) per entry. One statement per batch keeps it to a segment per batch.
constexpr std::size_t kEntriesPerStatement = 1000;
// Must match the placeholders in upsert_sql and the values bound in write_entries. A full
// statement of 1000 entries therefore takes 5000 parameters.
constexpr int kColumnsPerEntry = 5;

// Builds one insert with a group of five placeholders per entry. An entry whose kind, id and field
// are already present has its scope and text replaced, so writing the same batch twice leaves one
// row per key. The count must be at least 1, or the statement has no values.
std::string upsert_sql(std::size_t entries) {
  std::string sql = "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES ";
  for (std::size_t i = 0; i < entries; ++i) sql += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
  sql +=
      " ON CONFLICT (source_kind, source_id, field) "
      "DO UPDATE SET scope = excluded.scope, text = excluded.text";
  return sql;
}

// One source row as read: each column's text, or nothing for NULL.
using SourceRow = std::vector<std::optional<std::string>>;

// NULL turns into an empty view, which the extractors treat as blank. The view points into the
// row, which must outlive it.
std::string_view text_of(const SourceRow& row, std::size_t column) {
  return row[column] ? std::string_view(*row[column]) : std::string_view();
}

// Copies the whole batch into memory, so the query is finished before the first entry is written.
Result<std::vector<SourceRow>, ServiceError> read_batch(Database& db, const BackfillCursor& cursor,
                                                        std::uint32_t batch_size) {
  const StageQuery& query = kStageQueries[static_cast<std::size_t>(cursor.stage)];
  const std::string context = fmt::format("backfill {}: ", backfill_stage_name(cursor.stage));
  auto stmt = db.prepare(query.sql);
  if (!stmt) return unexpected(sqlite_service_error(context, stmt.error()));
  // Each bind runs only if the one before it succeeded, so the first error is the one reported.
  Result<void, SqliteError> bound = stmt->bind_text(1, cursor.last_key);
  if (bound && query.key_columns == 2) bound = stmt->bind_text(2, cursor.last_key2);
  if (bound) bound = stmt->bind_int64(query.key_columns + 1, batch_size);
  if (!bound) return unexpected(sqlite_service_error(context, bound.error()));

  std::vector<SourceRow> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return unexpected(sqlite_service_error(context, has_row.error()));
    if (!*has_row) break;
    // Starts with every column unset; a column stays unset when it is NULL, which keeps NULL apart
    // from an empty text.
    SourceRow row(static_cast<std::size_t>(stmt->column_count()));
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (!stmt->column_is_null(c)) row[static_cast<std::size_t>(c)] = stmt->column_text(c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Appends the entries of one row of the stage; false when the row is an orphan.
Result<bool, ServiceError> extract_row(BackfillStage stage, ExtractionQueries& queries,
                                       const SourceRow& row, std::vector<SearchEntry>& out) {
  // Columns are addressed by their position in the stage's query, so a change to a column list in
  // kStageQueries must be matched here. Only the tag and metadata stages can report an orphan. The
  // dataset and canvas queries join to their parent rows, so a row without a parent is not read at
  // all and is not counted as skipped.
  auto append = [&out](std::vector<SearchEntry> entries) {
    for (auto& e : entries) out.push_back(std::move(e));
  };
  auto t = [&row](std::size_t column) { return text_of(row, column); };
  switch (stage) {
    case BackfillStage::Node: {
      auto entries = extract_node(queries, t(0), t(1));
      if (!entries) return unexpected(entries.error());
      append(std::move(*entries));
      return true;
    }
    case BackfillStage::Canvas:
      append(extract_canvas(t(0), t(1), t(2)));
      return true;
    case BackfillStage::DatasetColumn:
      // Column 0 is the row's own id, which serves as the cursor key alone; the entry's id is made
      // from the dataset id and the column key.
      append(extract_dataset_column(t(1), t(2), t(3), t(4)));
      return true;
    case BackfillStage::DatasetCell:
      append(extract_dataset_cells(t(0), t(1), t(2), t(3)));
      return true;
    case BackfillStage::CalendarEvent:
      append(extract_calendar_event(t(0), t(1), t(2), t(3), t(4)));
      return true;
    case BackfillStage::PictureCaption:
      append(extract_picture_caption(t(0), t(1), t(2)));
      return true;
    case BackfillStage::Tag: {
      auto entries = extract_tags(queries, t(0), t(1));
      if (!entries) return unexpected(entries.error());
      if (!*entries) return false;
      append(std::move(**entries));
      return true;
    }
    case BackfillStage::Meta: {
      // NULL is passed on as no value, which text_of would have turned into an empty text. The
      // query requires value_folded but not value_text, so NULL can occur here.
      std::optional<std::string_view> value;
      if (row[4]) value = *row[4];
      auto entries = extract_meta(queries, t(1), t(2), t(3), value);
      if (!entries) return unexpected(entries.error());
      if (!*entries) return false;
      append(std::move(**entries));
      return true;
    }
    // Done has no query of its own, and backfill_step returns before it gets here with that stage.
    case BackfillStage::Done:
      return true;
  }
  return true;
}

// Returns the number of rows inserted or updated, and does nothing for an empty list. With 2500
// entries and 1000 per statement it runs the full statement twice and a partial one for the
// remaining 500.
Result<std::uint64_t, ServiceError> write_entries(Database& db,
                                                  const std::vector<SearchEntry>& entries) {
  // Within the engine's bound on parameters per statement (32766 unless built otherwise).
  const int variable_limit = sqlite3_limit(db.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // With a limit of 32766 parameters there is room for 6553 entries, so the cap of 1000 applies;
  // with a limit of 999 it is 199 entries, or 995 parameters. The inner max keeps a very small
  // limit from giving a size of zero, with which the loop below would not advance.
  const std::size_t per_statement = std::max<std::size_t>(
      1, std::min(kEntriesPerStatement,
                  static_cast<std::size_t>(std::max(variable_limit, kColumnsPerEntry)) /
                      kColumnsPerEntry));
  std::uint64_t changed = 0;
  std::optional<Statement> full;  // reused for every chunk of the full size
  for (std::size_t offset = 0; offset < entries.size(); offset += per_statement) {
    const std::size_t count = std::min(per_statement, entries.size() - offset);
    std::optional<Statement> partial;
    // A full-sized chunk reuses the prepared statement kept outside the loop. A shorter one can
    // only be the last, so its statement lasts for that pass alone.
    std::optional<Statement>& slot = count == per_statement ? full : partial;
    if (!slot) {
      auto prepared = db.prepare(upsert_sql(count));
      if (!prepared) return unexpected(sqlite_service_error("backfill write: ", prepared.error()));
      slot = std::move(*prepared);
    }
    Statement& stmt = *slot;
    stmt.reset();
    Result<void, SqliteError> done;
    // Runs on across all entries of the chunk and starts again at 1 for the next. The values must
    // be bound in the order of the column list in upsert_sql.
    int index = 1;
    for (std::size_t i = offset; done && i < offset + count; ++i) {
      const SearchEntry& e = entries[i];
      for (const std::string* value : {&e.source_kind, &e.source_id, &e.scope, &e.field, &e.text})
        if (done) done = stmt.bind_text(index++, *value);
    }
    if (done) done = stmt.run();
    if (!done) return unexpected(sqlite_service_error("backfill write: ", done.error()));
    // Read straight after the run, because SQLite reports the count of the latest statement. An
    // entry that was overwritten counts even when its text stayed the same, and rows changed by
    // triggers do not count.
    changed += static_cast<std::uint64_t>(sqlite3_changes64(db.get()));
  }
  return changed;
}

// Relies on the stages having consecutive values with Done after the last one. It must not be
// called with Done.
BackfillStage next_stage(BackfillStage stage) {
  return static_cast<BackfillStage>(static_cast<std::uint8_t>(stage) + 1);
}

}  // namespace

std::string_view backfill_stage_name(BackfillStage stage) {
  switch (stage) {
    case BackfillStage::Node:
      return "node";
    case BackfillStage::Canvas:
      return "canvas";
    case BackfillStage::DatasetColumn:
      return "dataset_column";
    case BackfillStage::DatasetCell:
      return "dataset_cell";
    case BackfillStage::CalendarEvent:
      return "calendar_event";
    case BackfillStage::PictureCaption:
      return "picture_caption";
    case BackfillStage::Tag:
      return "tag";
    case BackfillStage::Meta:
      return "meta";
    case BackfillStage::Done:
      return "<done>";
  }
  return "<done>";
}

// The sum cannot be negative in practice, but the result is unsigned, and a negative value would
// turn into a huge count without the clamp.
Result<std::uint64_t, ServiceError> source_volume(svc_file::ConnectionGuard& guard) {
  auto count = guard.db().query_int64(kSourceVolumeSql);
  if (!count) return unexpected(sqlite_service_error("source volume: ", count.error()));
  const std::int64_t value = count->value_or(0);
  return value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(value);
}

// EXISTS stops at the first row, so the cost does not grow with the index.
Result<bool, ServiceError> search_index_empty(svc_file::ConnectionGuard& guard) {
  auto any = guard.db().query_int64("SELECT EXISTS (SELECT 1 FROM search_index)");
  if (!any) return unexpected(sqlite_service_error("search index rows: ", any.error()));
  return any->value_or(0) == 0;
}

// Returns the name of the first damaged table, or nothing when both pass. A damaged first table
// ends the loop, so the second is then not examined.
Result<std::optional<std::string_view>, ServiceError> check_fts_integrity(
    svc_file::ConnectionGuard& guard) {
  for (std::string_view table : {kFtsTable, kTrigramTable}) {
    // rank 1 compares the index with the content table, not only its own structure.
    const std::string sql =
        fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('integrity-check', 1)", table);
    auto checked = guard.db().exec(sql);
    if (checked) continue;
    // Corruption is the finding this check looks for, so it is returned as a result. Other
    // failures, such as a busy database, say nothing about the index and are returned as errors.
    // The primary code is compared because FTS5 reports damage with an extended code of
    // SQLITE_CORRUPT.
    if (checked.error().primary() == SQLITE_CORRUPT) return std::optional<std::string_view>(table);
    return unexpected(
        sqlite_service_error(fmt::format("integrity check of {}: ", table), checked.error()));
  }
  return std::optional<std::string_view>();
}

// Both tables are rebuilt from their content within one transaction, and the commit comes after
// the second, so other connections do not see one rebuilt without the other.
Result<void, ServiceError> rebuild_fts(svc_file::ConnectionGuard& guard) {
  if (auto writable = svc_file::ensure_writable(guard.connection()); !writable)
    return unexpected(writable.error());
  auto tx = svc_file::Transaction::begin_immediate(guard.db());
  if (!tx) return unexpected(sqlite_service_error("rebuild full-text tables: ", tx.error()));
  for (std::string_view table : {kFtsTable, kTrigramTable}) {
    const std::string sql = fmt::format("INSERT INTO {0} ({0}) VALUES ('rebuild')", table);
    if (auto rebuilt = guard.db().exec(sql); !rebuilt)
      return unexpected(
          sqlite_service_error(fmt::format("rebuild of {}: ", table), rebuilt.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return unexpected(sqlite_service_error("rebuild full-text tables: ", committed.error()));
  return {};
}

namespace {

// Table names cannot be bound as parameters and are formatted into the SQL text, so the two
// functions below accept nothing but the two known names.
Result<void, ServiceError> check_fts_table(std::string_view table) {
  if (table == kFtsTable || table == kTrigramTable) return {};
  return unexpected(ServiceError::Sqlite{fmt::format("not a full-text table: {}", table)});
}

}  // namespace

Result<FtsMergeSettings, ServiceError> read_fts_merge_settings(svc_file::ConnectionGuard& guard,
                                                               std::string_view table) {
  if (auto known = check_fts_table(table); !known) return unexpected(known.error());
  const std::string context = fmt::format("merge settings of {}: ", table);
  auto stmt =
      guard.db().prepare(fmt::format("SELECT k, v FROM {}_config WHERE k IN "
                                     "('automerge', 'crisismerge')",
                                     table));
  if (!stmt) return unexpected(sqlite_service_error(context, stmt.error()));
  // An option with no row in the config table leaves its field at the value FtsMergeSettings
  // starts with. The query admits two keys, so any key other than automerge must be crisismerge.
  FtsMergeSettings settings;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(sqlite_service_error(context, row.error()));
    if (!*row) break;
    (stmt->column_text(0) == "automerge" ? settings.automerge : settings.crisismerge) =
        stmt->column_int64(1);
  }
  return settings;
}

Result<void, ServiceError> write_fts_merge_settings(svc_file::ConnectionGuard& guard,
                                                    std::string_view table,
                                                    const FtsMergeSettings& settings) {
  if (auto known = check_fts_table(table); !known) return unexpected(known.error());
  if (auto writable = svc_file::ensure_writable(guard.connection()); !writable)
    return unexpected(writable.error());
  const std::string context = fmt::format("merge settings of {}: ", table);
  // Both options are set in one transaction, so they take effect together.
  auto tx = svc_file::Transaction::begin_immediate(guard.db());
  if (!tx) return unexpected(sqlite_service_error(context, tx.error()));
  // This is the command form of FTS5: the column named after the table takes the option's name and
  // rank takes its value, and no document is added.
  auto stmt = guard.db().prepare(fmt::format("INSERT INTO {0} ({0}, rank) VALUES (?1, ?2)", table));
  if (!stmt) return unexpected(sqlite_service_error(context, stmt.error()));
  const std::pair<std::string_view, std::int64_t> values[] = {
      {"automerge", settings.automerge}, {"crisismerge", settings.crisismerge}};
  for (const auto& [name, value] : values) {
    stmt->reset();
    Result<void, SqliteError> done = stmt->bind_text(1, name);
    if (done) done = stmt->bind_int64(2, value);
    if (done) done = stmt->run();
    if (!done) return unexpected(sqlite_service_error(context, done.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return unexpected(sqlite_service_error(context, committed.error()));
  return {};
}

// Handles one batch of one stage. An error leaves the cursor as it was, so the next call reads the
// same batch again.
Result<BackfillProgress, ServiceError> backfill_step(svc_file::ConnectionGuard& guard,
                                                     BackfillCursor& cursor,
                                                     std::uint32_t batch_size) {
  if (cursor.done()) return BackfillProgress{0, 0, true};
  if (auto writable = svc_file::ensure_writable(guard.connection()); !writable)
    return unexpected(writable.error());
  // With a limit of 0 no rows would be read, and since 0 is not less than 0 the stage would not
  // advance, so a caller looping until done would never finish.
  if (batch_size == 0) batch_size = 1;
  Database& db = guard.db();

  // Takes the write lock before reading, so no other connection can change the source rows between
  // the read and the write of their entries.
  auto tx = svc_file::Transaction::begin_immediate(db);
  if (!tx) return unexpected(sqlite_service_error("backfill begin: ", tx.error()));

  auto rows = read_batch(db, cursor, batch_size);
  if (!rows) return unexpected(rows.error());

  BackfillProgress progress;
  std::vector<SearchEntry> entries;
  {
    // The block ends the life of the cached look-up statements before the entries are written.
    // They are shared by all rows of the batch, so each look-up is prepared at most once per step.
    ExtractionQueries queries(db);
    for (const SourceRow& row : *rows) {
      auto extracted = extract_row(cursor.stage, queries, row, entries);
      if (!extracted) return unexpected(extracted.error());
      if (!*extracted) ++progress.skipped_orphans;
    }
  }
  auto written = write_entries(db, entries);
  if (!written) return unexpected(written.error());
  progress.rows_written = *written;

  if (auto committed = tx->commit(); !committed)
    return unexpected(sqlite_service_error("backfill commit: ", committed.error()));

  // Moved after the commit, so that a failed commit does not skip rows. The key comes from the
  // last source row read and not from the last entry written, so rows that are blank or orphaned
  // are passed over too.
  if (!rows->empty()) {
    const SourceRow& last = rows->back();
    cursor.last_key = last[0].value_or("");
    // The tag stage alone has a two-part key; in the other stages column 1 holds data.
    if (cursor.stage == BackfillStage::Tag) cursor.last_key2 = last[1].value_or("");
  }
  // A short batch shows that the stage is exhausted. With a batch size of 100, 250 rows take three
  // steps; 200 rows also take three, the last reading nothing. A step that writes nothing is
  // therefore no sign of the end, and callers must go by done. The keys are cleared so that the
  // next stage starts from its lowest id.
  if (rows->size() < batch_size) {
    cursor.stage = next_stage(cursor.stage);
    cursor.last_key.clear();
    cursor.last_key2.clear();
  }
  progress.done = cursor.done();
  return progress;
}

}  // namespace orrelwick::search
