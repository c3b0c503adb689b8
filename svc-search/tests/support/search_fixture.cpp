/*
 * Keeps a migrated notebook database in a scratch directory and fills it through plain SQL text,
 * so that tests can index and query known content. The constructor opens and migrates the file and
 * inserts one shared blob row; after that each builder formats an INSERT, passes it to exec and,
 * as a rule, returns a new id for later builders to use as a parent. The readers rest on count and
 * column, which lock the connection for one query at a time. The free functions at the end filter
 * captured log events and lay down one sample of mixed content, some of it pointing at items that
 * do not exist.
 */
#include "svc-search/tests/support/search_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <system_error>

#include "svc-file/src/migrations.h"

namespace orrelwick::search::testing {

namespace fs = std::filesystem;

namespace {

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Builders pass
// their text through here because the statements are put together as text, without bound
// parameters.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// An absent value becomes the bare keyword NULL, while an empty string becomes '', so the two stay
// distinct in the database.
std::string quote_or_null(const std::optional<std::string_view>& text) {
  return text ? quote(*text) : "NULL";
}

// Spliced into the SQL without quotes, so it arrives as a number. One constant for all timestamps
// keeps the rows independent of the clock.
constexpr std::string_view kCreated = "1700000000";

}  // namespace

// ADD_FAILURE marks the test failed but does not stop it. The early returns leave connection_
// null, which exec checks for; after a failed migration the blob insert is still tried.
SearchNotebook::SearchNotebook() : blob_hash_(64, 'a') {
  if (scratch_.path().empty()) {
    ADD_FAILURE() << "no temporary directory";
    return;
  }
  dir_ = scratch_.path();
  auto opened = svc_file::open_connection(dir_ / "notebook.db");
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return;
  }
  connection_ = *opened;
  auto migrated = svc_file::migrate_to_latest(*connection_);
  if (!migrated) ADD_FAILURE() << migrated.error();
  // add_instance names this row as the source_hash of every instance, so it has to go in before
  // any of them.
  exec(
      fmt::format("INSERT INTO blobs (hash, size_bytes, refcount, created_at, updated_at) "
                  "VALUES ({}, 1, 0, {}, {})",
                  quote(blob_hash_), kCreated, kCreated));
}

// Drops this object's reference while the directory still exists, since scratch_ is destroyed
// after this body. A test that keeps a copy of connection() holds the database open beyond that
// point.
SearchNotebook::~SearchNotebook() { connection_.reset(); }

// A failed ASSERT returns from exec only, not from its caller. A builder whose INSERT failed
// therefore still returns its id, and the test runs on, already marked as failed.
void SearchNotebook::exec(std::string_view sql) {
  ASSERT_TRUE(connection_);
  auto guard = svc_file::lock_connection(*connection_);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  // Tests damage the full-text tables' storage directly, which defensive mode refuses.
  sqlite3_db_config(guard->get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  auto ran = guard->db().exec(sql);
  // Defensive mode goes back on before the result is checked, because a failing ASSERT returns at
  // once and would leave it off.
  sqlite3_db_config(guard->get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n in: " << sql;
}

// Gives -1 when the lock or the query fails and 0 when the query succeeds without a value. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::int64_t SearchNotebook::count(std::string_view sql) {
  auto guard = svc_file::lock_connection(*connection_);
  EXPECT_TRUE(guard.has_value());
  if (!guard) return -1;
  auto value = guard->db().query_int64(sql);
  EXPECT_TRUE(value.has_value()) << value.error().message << "\n in: " << sql;
  return value ? value->value_or(0) : -1;
}

std::vector<std::string> SearchNotebook::column(std::string_view sql) {
  std::vector<std::string> out;
  auto guard = svc_file::lock_connection(*connection_);
  EXPECT_TRUE(guard.has_value());
  if (!guard) return out;
  // Declared after the guard, so the statement is destroyed first, while the lock is still held.
  auto stmt = guard->db().prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message << "\n in: " << sql;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << row.error().message;
    // Stops on an error as well as after the last row. After an error the rows read so far are
    // returned, with the test already marked as failed.
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Zero padding to eight digits makes text order equal creation order; the first id is
// 00000001-0000-4000-8000-000000000000. One counter serves all the tables, so an id is not
// repeated between them.
std::string SearchNotebook::next_id() {
  return fmt::format("{:08d}-0000-4000-8000-000000000000", ++next_id_);
}

std::string SearchNotebook::add_node(std::string_view kind, std::optional<std::string> parent,
                                     std::string_view name) {
  std::string id = next_id();
  exec(
      fmt::format("INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
                  "VALUES ({}, {}, {}, {}, {}, {}, {})",
                  quote(id), quote(kind), parent ? quote(*parent) : "NULL", quote(name),
                  quote(fmt::format("{:06x}80", ++next_position_)), kCreated, kCreated));
  return id;
}

// `count` must be at least 1, because the recursion yields row 1 before it tests the bound.
// Numbering starts at 1 on each call, so a second call on the same notebook would produce the same
// ids again.
void SearchNotebook::add_pages(const std::string& parent, int count) {
  // Ids "p0000001-..." sort after every id of next_id().
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                  "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
                  "SELECT printf('p%07d-0000-4000-8000-000000000000', i), 'page', {1}, "
                  "'page ' || i, printf('p%07d80', i), {2}, {2} FROM n",
                  count, quote(parent), kCreated));
}

// The builders for rich text, datasets and events call this first and then add their own row that
// points at the instance.
std::string SearchNotebook::add_instance(const std::string& page, std::string_view kind,
                                         std::string_view settings) {
  std::string id = next_id();
  exec(fmt::format(
      "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
      "settings, schema_version, created_at, updated_at) "
      "VALUES ({}, {}, {}, {}, 0, 0, 10, 10, {}, 1, {}, {})",
      quote(id), quote(page), quote(kind), quote(blob_hash_), quote(settings), kCreated, kCreated));
  return id;
}

// The rich text row is keyed by its instance and has no id of its own, so the id returned is the
// instance's.
std::string SearchNotebook::add_rich_text(const std::string& page, std::string_view document) {
  std::string id = add_instance(page, "rich_text");
  exec(
      fmt::format("INSERT INTO rich_text_instances (instance_id, data, schema_version, created_at, "
                  "updated_at) VALUES ({}, {}, 1, {}, {})",
                  quote(id), quote(document), kCreated, kCreated));
  return id;
}

// Takes two ids, the instance's and then the dataset's, and returns the second, which add_column
// and add_row expect.
std::string SearchNotebook::add_dataset(const std::string& page) {
  std::string instance = add_instance(page, "database");
  std::string id = next_id();
  exec(
      fmt::format("INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at, "
                  "updated_at) VALUES ({}, {}, 'native', 1, {}, {})",
                  quote(id), quote(instance), kCreated, kCreated));
  return id;
}

std::string SearchNotebook::add_column(const std::string& dataset, std::string_view key,
                                       std::string_view name) {
  std::string id = next_id();
  // next_id_ still holds the number inside the id just made, so it serves as a rising position. In
  // add_every_kind the two columns get 6 and 7.
  exec(fmt::format(
      "INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, created_at, "
      "updated_at) VALUES ({}, {}, {}, {}, {}, {}, {})",
      quote(id), quote(dataset), quote(key), quote(name), next_id_, kCreated, kCreated));
  return id;
}

std::string SearchNotebook::add_row(const std::string& dataset, std::string_view cells) {
  std::string id = next_id();
  exec(
      fmt::format("INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
                  "VALUES ({}, {}, {}, {}, {}, {})",
                  quote(id), quote(dataset), next_id_, quote(cells), kCreated, kCreated));
  return id;
}

// Each event gets a calendar instance of its own, even when several are put on one page. The id
// returned is the event's.
std::string SearchNotebook::add_event(const std::string& page, std::string_view summary,
                                      std::string_view location, std::string_view description) {
  std::string instance = add_instance(page, "calendar");
  std::string id = next_id();
  exec(fmt::format(
      "INSERT INTO calendar_events (id, instance_id, summary, location, description, "
      "start_utc, end_utc, created_at, updated_at) VALUES ({}, {}, {}, {}, {}, 0, 0, {}, {})",
      quote(id), quote(instance), quote(summary), quote(location), quote(description), kCreated,
      kCreated));
  return id;
}

// The folding is done by SQLite's lower(), whose built-in form changes ASCII letters only.
std::string SearchNotebook::add_tag(std::string_view name) {
  std::string id = next_id();
  exec(
      fmt::format("INSERT INTO tags (id, name, name_folded, created_at, updated_at) "
                  "VALUES ({}, {}, lower({}), {}, {})",
                  quote(id), quote(name), quote(name), kCreated, kCreated));
  return id;
}

// Kind and id are stored as given, without a check here, so a test can tag an item that does not
// exist.
void SearchNotebook::tag_item(const std::string& tag, std::string_view kind, std::string_view id) {
  exec(
      fmt::format("INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
                  "VALUES ({}, {}, {}, {}, {})",
                  quote(next_id()), quote(tag), quote(kind), quote(id), kCreated));
}

// value_folded is a fixed word or NULL and is not derived from value_text, so a test can set
// either one without the other.
std::string SearchNotebook::add_meta(std::string_view kind, std::string_view id,
                                     std::string_view key,
                                     std::optional<std::string_view> value_text, bool folded) {
  std::string meta_id = next_id();
  exec(fmt::format(
      "INSERT INTO item_meta (id, source_kind, source_id, key, value_text, value_folded, "
      "created_at, updated_at) VALUES ({}, {}, {}, {}, {}, {}, {}, {})",
      quote(meta_id), quote(kind), quote(id), quote(key), quote_or_null(value_text),
      folded ? "'folded'" : "NULL", kCreated, kCreated));
  return meta_id;
}

// In SQL, joining with NULL gives NULL, so a row with a NULL in any of these columns shows up as
// an empty string.
std::vector<std::string> SearchNotebook::index_rows() {
  return column(
      "SELECT source_kind || '|' || source_id || '|' || scope || '|' || field || '|' || text "
      "FROM search_index ORDER BY source_kind, source_id, field");
}

// The table name is an identifier and goes in bare. The query is quoted for SQL only: full-text
// operators inside it keep their meaning.
std::int64_t SearchNotebook::matches(std::string_view table, std::string_view query) {
  return count(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH {1}", table, quote(query)));
}

namespace {
// Returns the first field of that name that holds text. An empty result can mean a missing field,
// one of another type or an empty text.
std::string text_field(const toolkit::LogEvent& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name != name) continue;
    if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
    if (const auto* pre = std::get_if<toolkit::Preformatted>(&field.value)) return pre->text;
  }
  return {};
}
}  // namespace

std::vector<std::string> audit_fields(const std::vector<toolkit::LogEvent>& events,
                                      std::string_view op) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (text_field(event, "op") == op)
      out.push_back(event.target + " " + text_field(event, "fields"));
  }
  return out;
}

std::vector<std::string> audit_ops(const std::vector<toolkit::LogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    std::string op = text_field(event, "op");
    if (!op.empty()) out.push_back(op);
  }
  return out;
}

// On a fresh notebook the call order fixes the ids: page 2, rich text 3, dataset 5, row 8, event
// 10. Inserting a call in the middle shifts all later ones.
Content add_every_kind(SearchNotebook& nb) {
  Content c;
  c.notebook = nb.add_notebook("Atlas");
  c.page = nb.add_page(c.notebook, "Harbour");
  c.rich = nb.add_rich_text(
      c.page,
      R"({"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"Voyage"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"caf\u00e9 lighthouse_keeper"}]}]})");
  c.dataset = nb.add_dataset(c.page);
  nb.add_column(c.dataset, "c1", "Cargo");
  // A column whose name is only a blank; the row below puts a number under it and a null under c3,
  // which has no column.
  nb.add_column(c.dataset, "c2", " ");
  c.row = nb.add_row(c.dataset, R"({"c1":"saffron","c2":42,"c3":null})");
  c.event_id = nb.add_event(c.page, "Regatta", "Quay", "");
  c.picture = nb.add_instance(c.page, "picture", R"({"caption":"Gull","alt":5})");
  c.sketch = nb.add_instance(c.page, "sketch", R"({"caption":"not a picture"})");
  const auto tag = nb.add_tag("nautical");
  nb.tag_item(tag, "instance", c.picture);
  nb.tag_item(tag, "node", "00000099-gone-4000-8000-000000000000");  // deleted item
  nb.tag_item(tag, "canvas", c.rich);                                // unknown kind
  nb.add_meta("dataset_row", c.row, "origin", "Zanzibar");
  nb.add_meta("node", "00000099-gone-4000-8000-000000000000", "k", "lost");
  nb.add_meta("node", c.page, "unfolded", "skipped", /*folded=*/false);
  return c;
}

}  // namespace orrelwick::search::testing
