/*
 * Builds throw-away SQLite databases at a chosen schema version, fills them with fixed rows, and
 * turns a database back into text or counts for comparison. build_fixture_file ties the first half
 * together: it opens the file, applies the migration steps in order, then adds rows for the
 * versions up to the target. The reading half goes through ordinary_tables and table_rows, which
 * sort names and rows, so the order in which rows were written does not affect a dump.
 */
#include "svc-file/tests/support/storage_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "svc-file/src/migrations.h"

namespace orrelwick::svc_file::fixtures {

// lstat reports on a symbolic link itself and not on its target. The mask drops the file type, so
// a regular file with mode 0100600 gives 0600. A path that cannot be examined gives 0, the same as
// a file without permission bits.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The first call builds the template and later calls return the same path, because made is a
// function-local static. The file sits in a TempDir held by that static. Callers share the one
// file, so a test that wants to change it should work on a copy.
const std::filesystem::path& migrated_template() {
  struct Template {
    TempDir dir;
    // file is initialised from dir, so dir has to stay declared first.
    std::filesystem::path file = dir / "notebook.db";
    Template() {
      auto opened = open_connection(file);
      if (!opened || !migrate_to_latest(**opened)) std::abort();
      auto guard = lock_connection(**opened);
      // Fold the write-ahead log into the file so that a plain copy holds everything.
      if (!guard || !guard->db().exec("PRAGMA journal_mode = DELETE")) std::abort();
    }
  };
  static const Template made;
  return made.file;
}

Database open_test_database(const std::filesystem::path& file) {
  auto db = Database::open(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    ADD_FAILURE() << "open " << file << ": " << db.error().message;
    return Database();
  }
  // Durability is of no interest for throw-away test files; speed is.
  exec_or_fail(
      *db, "PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON; PRAGMA synchronous = OFF;");
  return std::move(*db);
}

// The failure is recorded without leaving the caller, so code after a failed batch still runs.
void exec_or_fail(Database& db, std::string_view sql) {
  auto ran = db.exec_batch(sql);
  if (!ran) ADD_FAILURE() << ran.error().display();
}

// Gives the same id for the same letter and number, in the layout of a UUID. 'N' is 0x4e and n is
// written in hex, so fixture_id('N', 10) is 0000004e-0000-7000-8000-00000000000a.
std::string fixture_id(char kind, int n) {
  return fmt::format("{:08x}-0000-7000-8000-{:012x}", static_cast<unsigned char>(kind), n);
}

// These are the ids that add_rows gives the two canvases of step 3; the two places must change
// together.
std::vector<std::string> legacy_canvas_ids() { return {fixture_id('L', 1), fixture_id('L', 2)}; }

// Step v sits at index v - 1, so version 3 applies steps[0] to steps[2], and version must not
// exceed the number of steps. Version 0 applies none. user_version is written once, after the last
// step. If a step fails, the ASSERT leaves this function before that, but the caller goes on.
void build_schema(Database& db, std::uint32_t version) {
  const auto steps = migration_steps();
  ASSERT_EQ(steps.size(), CURRENT_SCHEMA_VERSION);
  for (std::uint32_t v = 1; v <= version; ++v) {
    auto applied = apply_step_up(db, steps[v - 1]);
    ASSERT_TRUE(applied.has_value()) << applied.error();
  }
  exec_or_fail(db, fmt::format("PRAGMA user_version = {}", version));
}

namespace {

constexpr std::int64_t kT0 = 1700000000;

std::string hash_of(char c) { return std::string(64, c); }

// The rows of one version's features, inserted with the columns that version has.
void add_rows(Database& db, std::uint32_t version) {
  // These shorthands fix the letter of fixture_id, so N(3) here is the row a test names as
  // fixture_id('N', 3). Numbers run on across cases, which lets a later case refer to an earlier
  // row.
  const auto N = [](int n) { return fixture_id('N', n); };
  const auto L = [](int n) { return fixture_id('L', n); };
  const auto I = [](int n) { return fixture_id('I', n); };
  const auto E = [](int n) { return fixture_id('E', n); };
  const auto D = [](int n) { return fixture_id('D', n); };
  const auto C = [](int n) { return fixture_id('C', n); };
  const auto R = [](int n) { return fixture_id('R', n); };
  const auto T = [](int n) { return fixture_id('T', n); };
  const auto G = [](int n) { return fixture_id('G', n); };
  const auto M = [](int n) { return fixture_id('M', n); };
  const auto A = [](int n) { return fixture_id('A', n); };
  // Doubled braces are literal to fmt, so for n = 4 settings becomes {"n":4}; x is then 40 and y
  // is -20. updated_at lies 7 seconds after created_at, so a mix-up of the two columns would show.
  const auto instance = [&](int n, const std::string& page, std::string_view kind, char blob, int z,
                            std::int64_t created) {
    return fmt::format(
        "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height, "
        "z_index, settings, schema_version, created_at, updated_at) VALUES "
        "('{}', '{}', '{}', '{}', {}, {}, 100, 80, {}, '{{\"n\":{}}}', 1, {}, {});\n",
        I(n), page, kind, hash_of(blob), n * 10, -n * 5, z, n, created, created + 7);
  };

  std::string sql;
  // A version without a case, such as 15, leaves sql empty and adds nothing. Later cases build on
  // earlier ones: case 12 puts I(1) from case 5 into a group, and case 17 updates E(1) from case
  // 6.
  switch (version) {
    case 1:
      sql = fmt::format(
          "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES"
          " ('{0}', 'notebook', NULL, 'Notebook', '80', {4}, {4}),"
          " ('{1}', 'group', '{0}', 'Trips', '7f80', {5}, {5}),"
          " ('{2}', 'page', '{1}', 'Day one', '80', {6}, {6}),"
          " ('{3}', 'page', '{0}', 'Loose page', '8080', {7}, {7});\n",
          N(1), N(2), N(3), N(4), kT0, kT0 + 1, kT0 + 2, kT0 + 3);
      break;
    case 2:
      sql = fmt::format("UPDATE nodes SET is_archived = 1 WHERE id = '{}';\n", N(4));
      break;
    case 3:
      sql = fmt::format(
          "INSERT INTO canvases (id, page_id, kind, z_index, schema_version, data, created_at, "
          "updated_at) VALUES ('{}', '{}', 'rich_text', 0, 1, 'legacy one', {}, {}),"
          " ('{}', '{}', 'rich_text', 2, 1, 'legacy two', {}, {});\n",
          L(1), N(3), kT0 + 10, kT0 + 11, L(2), N(4), kT0 + 12, kT0 + 12);
      break;
    case 4:
      // Blobs a and b start at refcount 0 and are used by the instances of later cases. Blob c
      // already has a deletion time, and no instance here uses it.
      sql = fmt::format(
          "INSERT INTO blobs (hash, size_bytes, refcount, deleted_at, created_at, updated_at) "
          "VALUES ('{}', 1000, 0, NULL, {}, {}), ('{}', 2000, 0, NULL, {}, {}),"
          " ('{}', 30, 0, {}, {}, {});\n",
          hash_of('a'), kT0 + 20, kT0 + 20, hash_of('b'), kT0 + 21, kT0 + 21, hash_of('c'),
          kT0 + 25, kT0 + 22, kT0 + 25);
      break;
    case 5:
      sql = instance(1, N(3), "picture", 'a', 0, kT0 + 30) +
            instance(2, N(3), "picture", 'b', 0, kT0 + 31) +
            instance(3, N(4), "picture", 'a', 1, kT0 + 32);
      break;
    case 6:
      // E(1) lasts 3600 seconds and has its text columns filled, while E(2) starts and ends at the
      // same second and has a NULL uid and tzid.
      sql = instance(4, N(3), "calendar", 'b', 0, kT0 + 40) +
            fmt::format(
                "INSERT INTO calendar_events (id, instance_id, uid, summary, location, "
                "description, start_utc, end_utc, all_day, tzid, created_at, updated_at) VALUES"
                " ('{}', '{}', 'uid-1', 'Ferry', 'Harbour', 'Early boat', {}, {}, 0, "
                "'Europe/Oslo', {}, {}),"
                " ('{}', '{}', NULL, 'Museum', '', '', {}, {}, 1, NULL, {}, {});\n",
                E(1), I(4), kT0 + 1000, kT0 + 4600, kT0 + 41, kT0 + 41, E(2), I(4), kT0 + 2000,
                kT0 + 2000, kT0 + 42, kT0 + 43);
      break;
    case 7:
      sql = instance(5, N(4), "database", 'a', 0, kT0 + 50) +
            fmt::format(
                "INSERT INTO datasets (id, instance_id, shape, source_kind, row_count, "
                "schema_version, created_at, updated_at) VALUES ('{}', '{}', 'table', 'csv', 2, "
                "1, {}, {});\n"
                "INSERT INTO dataset_columns (id, dataset_id, col_key, name, type_hint, position,"
                " created_at, updated_at) VALUES ('{}', '{}', 'a', 'Name', 'text', 0, {}, {}),"
                " ('{}', '{}', 'b', 'Cost', 'number', 1, {}, {});\n"
                "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
                "VALUES ('{}', '{}', 0, '{{\"a\":\"tea\",\"b\":3}}', {}, {}),"
                " ('{}', '{}', 1, '{{\"a\":\"bread\",\"b\":2.5}}', {}, {});\n",
                D(1), I(5), kT0 + 51, kT0 + 51, C(1), D(1), kT0 + 52, kT0 + 52, C(2), D(1),
                kT0 + 52, kT0 + 53, R(1), D(1), kT0 + 54, kT0 + 54, R(2), D(1), kT0 + 55, kT0 + 56);
      break;
    case 8:
      sql = instance(6, N(4), "spreadsheet", 'b', 3, kT0 + 60) +
            fmt::format(
                "INSERT INTO datasets (id, instance_id, shape, source_kind, row_count, "
                "schema_version, created_at, updated_at) VALUES ('{}', '{}', 'list', 'paste', 1,"
                " 1, {}, {});\n"
                "INSERT INTO dataset_columns (id, dataset_id, col_key, position, created_at, "
                "updated_at) VALUES ('{}', '{}', 'x', 0, {}, {});\n"
                "INSERT INTO dataset_rows (id, dataset_id, seq, created_at, updated_at) VALUES "
                "('{}', '{}', 0, {}, {});\n",
                D(2), I(6), kT0 + 61, kT0 + 61, C(3), D(2), kT0 + 62, kT0 + 62, R(3), D(2),
                kT0 + 63, kT0 + 63);
      break;
    case 9: {
      // Rows of ordinary items, rows of the legacy canvases (retired at step 14) and rows
      // that only look like them.
      const std::string scope = "page:" + N(3);
      // Of the eleven rows, five belong to the legacy canvases, three to ordinary items, and three
      // are lookalikes: a canvas: prefix with an instance's id, a metadata id without a # key, and
      // a prefixed id under source_kind 'canvas'. Code that matched on the prefix alone would hit
      // the lookalikes too.
      sql = fmt::format(
          "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES"
          " ('node', '{0}', '{2}', 'name', 'Day one'),"
          " ('instance', '{1}', '{2}', 'caption', 'sunset over the harbour'),"
          " ('canvas', '{3}', '{2}', 'body', 'legacy one'),"
          " ('canvas', '{4}', 'page:x', 'body', 'legacy two'),"
          " ('tag', 'canvas:{3}', '{2}', 'tag', 'legacy-tag'),"
          " ('meta', 'canvas:{3}#mood', '{2}', 'meta', 'calm'),"
          " ('meta', 'canvas:{4}#topic', '{2}', 'meta', 'boats'),"
          " ('tag', 'instance:{1}', '{2}', 'tag', 'travel'),"
          " ('meta', 'canvas:{1}#mood', '{2}', 'meta', 'not a legacy canvas'),"
          " ('meta', 'canvas:{3}', '{2}', 'meta', 'no key, so not metadata of it'),"
          " ('canvas', 'canvas:{3}', '{2}', 'body', 'prefixed, so not its id');\n",
          N(3), I(1), scope, L(1), L(2));
      break;
    }
    case 10:
      sql =
          instance(7, N(3), "database", 'a', 0, kT0 + 70) +
          fmt::format(
              "INSERT INTO datasets (id, instance_id, source_kind, schema_version, created_at,"
              " updated_at) VALUES ('{}', '{}', 'sheet_import', 1, {}, {});\n"
              "INSERT INTO tags (id, name, name_folded, color, description, created_at, "
              "updated_at) VALUES ('{}', 'Travel', 'travel', '#00ff00', NULL, {}, {}),"
              " ('{}', 'Food', 'food', NULL, 'things to eat', {}, {});\n"
              "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) VALUES"
              " ('{}', '{}', 'canvas', '{}', {}), ('{}', '{}', 'instance', '{}', {}),"
              " ('{}', '{}', 'node', '{}', {});\n"
              "INSERT INTO tag_aliases (id, alias_name, alias_folded, tag_id, created_at) "
              "VALUES ('{}', 'Trip', 'trip', '{}', {});\n"
              "INSERT INTO item_meta (id, source_kind, source_id, key, value_text, "
              "value_folded, value_num, value_num2, source, created_at, updated_at) VALUES"
              " ('{}', 'canvas', '{}', 'mood', 'Calm', 'calm', NULL, NULL, 'user', {}, {}),"
              " ('{}', 'node', '{}', 'rating', NULL, NULL, 4.5, 5.0, 'import', {}, {});\n",
              D(3), I(7), kT0 + 71, kT0 + 71, T(1), kT0 + 72, kT0 + 72, T(2), kT0 + 73, kT0 + 74,
              M(1), T(1), L(1), kT0 + 75, M(2), T(1), I(1), kT0 + 75, M(3), T(2), N(3), kT0 + 76,
              A(1), T(1), kT0 + 77, M(4), L(1), kT0 + 78, kT0 + 78, M(5), N(3), kT0 + 79, kT0 + 80);
      break;
    case 11:
      sql = instance(8, N(3), "rich_text", 'a', 0, kT0 + 90) +
            fmt::format(
                "INSERT INTO rich_text_instances (instance_id, data, schema_version, created_at,"
                " updated_at) VALUES ('{}', '{{\"text\":\"hello\"}}', 1, {}, {});\n",
                I(8), kT0 + 91, kT0 + 92);
      break;
    case 12:
      // G(1) is listed before G(2), which names it as parent, and both exist before I(1) is moved
      // into G(2).
      sql = fmt::format(
                "INSERT INTO groups (id, page_id, parent_group_id, settings, schema_version, "
                "created_at, updated_at) VALUES ('{}', '{}', NULL, '{{}}', 1, {}, {}),"
                " ('{}', '{}', '{}', '{{\"c\":1}}', 1, {}, {});\n"
                "UPDATE canvas_instances SET group_id = '{}' WHERE id = '{}';\n",
                G(1), N(3), kT0 + 100, kT0 + 100, G(2), N(3), G(1), kT0 + 101, kT0 + 102, G(2),
                I(1)) +
            instance(9, N(4), "picture", 'b', 1, kT0 + 103);
      break;
    case 13:
      sql = instance(10, N(3), "sketch", 'b', 0, kT0 + 110) +
            fmt::format(
                "INSERT INTO sketch_instances (instance_id, data, schema_version, created_at, "
                "updated_at) VALUES ('{}', '[1,2,3]', 2, {}, {});\n",
                I(10), kT0 + 111, kT0 + 111);
      break;
    case 14:
      sql = fmt::format(
          "UPDATE canvas_instances SET lifecycle = 'archived', lifecycle_reason = 'other', "
          "lifecycle_note = 'old trip', lifecycle_at = {} WHERE id = '{}';\n"
          "UPDATE nodes SET archive_reason = 'done', archive_note = 'kept', archived_at = {} "
          "WHERE id = '{}';\n",
          kT0 + 120, I(2), kT0 + 121, N(4));
      break;
    case 16:
      sql = fmt::format("UPDATE nodes SET settings = '{{\"zoom\":2}}' WHERE id = '{}';\n", N(3));
      break;
    case 17:
      sql = fmt::format(
          "UPDATE calendar_events SET source_ordinal = 0, url = 'https://example.invalid/e1', "
          "organizer_value = 'mailto:a@example.invalid', organizer_cn = 'A', status = "
          "'CONFIRMED', categories = 'travel', rrule_text = 'FREQ=DAILY;COUNT=2', attachments "
          "= '[]', dtstamp_utc = {}, last_modified_utc = {}, sequence_no = 3 WHERE id = '{}';\n"
          "INSERT INTO calendar_event_attendees (id, event_id, ordinal, value, cn, role, "
          "partstat, rsvp, created_at, updated_at) VALUES"
          " ('{}', '{}', 0, 'mailto:b@example.invalid', 'B', 'REQ-PARTICIPANT', 'ACCEPTED', 1,"
          " {}, {}), ('{}', '{}', 1, 'mailto:c@example.invalid', NULL, NULL, NULL, 0, {}, {});\n",
          kT0 + 130, kT0 + 131, E(1), fixture_id('P', 1), E(1), kT0 + 132, kT0 + 132,
          fixture_id('P', 2), E(1), kT0 + 133, kT0 + 134);
      break;
    default:
      break;
  }
  if (!sql.empty()) exec_or_fail(db, sql);
}

}  // namespace

// build_fixture_file calls this after the whole schema is built, so the rows of case 1 go into the
// tables as they are at the target version, not as step 1 left them. An insert in add_rows must
// therefore stay valid in the later schemas that get populated, not just in that of its own step.
void populate_fixture(Database& db, std::uint32_t version) {
  for (std::uint32_t v = 1; v <= version; ++v) {
    // The legacy canvases only exist from step 3 to step 13.
    if (v == 3 && version >= 14) continue;
    add_rows(db, v);
  }
}

void build_fixture_file(const std::filesystem::path& file, std::uint32_t version, bool populate) {
  Database db = open_test_database(file);
  ASSERT_TRUE(db);
  build_schema(db, version);
  if (populate) populate_fixture(db, version);
}

namespace {

// search_index itself stays in the list. The full-text tables drop out as virtual tables, and the
// tables FTS5 creates behind them, such as search_index_fts_data, drop out by prefix. A further
// full-text table would need its own prefix here.
std::vector<std::string> ordinary_tables(Database& db) {
  std::vector<std::string> names;
  auto stmt = db.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' AND name NOT LIKE 'search_index_fts_%' "
      "AND name NOT LIKE 'search_index_trgm_%' ORDER BY name");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return names;
  }
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

// A double quote inside a name is doubled, as SQL requires: a"b becomes "a""b".
std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Drops double quotes and white space, so CREATE TABLE "t" (id) and CREATE TABLE t(id) both fold
// to CREATETABLEt(id). Letter case is kept. The cast is needed because isspace is undefined for
// negative char values.
std::string fold_sql(std::string_view sql) {
  std::string out;
  for (char c : sql)
    if (c != '"' && !std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

}  // namespace

// An empty table appears with 0, whereas a table that cannot be counted is reported and left out
// of the map.
std::map<std::string, std::int64_t> table_row_counts(Database& db) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& name : ordinary_tables(db)) {
    auto count = db.query_int64("SELECT count(*) FROM " + quote_identifier(name));
    if (!count) {
      ADD_FAILURE() << name << ": " << count.error().message;
      continue;
    }
    counts[name] = count->value_or(0);
  }
  return counts;
}

std::vector<std::string> table_columns(Database& db, const std::string& table) {
  std::vector<std::string> columns;
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  if (!stmt) return columns;
  (void)stmt->bind_text(1, table);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    columns.push_back(stmt->column_text(0));
  }
  return columns;
}

// Gives one string per row, made from the named columns or, when columns is empty, from the
// table's full column list. Naming columns allows a comparison between versions that differ in
// other columns.
std::vector<std::string> table_rows(Database& db, const std::string& table,
                                    const std::vector<std::string>& columns) {
  const auto cols = columns.empty() ? table_columns(db, table) : columns;
  std::string select;
  for (const auto& c : cols) {
    if (!select.empty()) select += " || '|' || ";
    // quote() turns NULL into the text NULL; a bare NULL would make the whole || expression NULL.
    // It also keeps the text '1' apart from the number 1. A row holding the text x and a NULL
    // reads 'x'|NULL.
    select += "quote(" + quote_identifier(c) + ")";
  }
  std::vector<std::string> rows;
  if (select.empty()) return rows;
  auto stmt = db.prepare("SELECT " + select + " FROM " + quote_identifier(table));
  if (!stmt) {
    ADD_FAILURE() << table << ": " << stmt.error().message;
    return rows;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << table << ": " << row.error().message;
      break;
    }
    if (!*row) break;
    rows.push_back(stmt->column_text(0));
  }
  // SQLite promises no row order without ORDER BY, so sorting here makes the result independent of
  // storage.
  std::sort(rows.begin(), rows.end());
  return rows;
}

namespace {
std::string listing(Database& db, bool folded) {
  std::string out;
  // Indexes that SQLite creates for constraints have a NULL sql, which coalesce turns into empty
  // text.
  auto stmt = db.prepare(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return out;
  }
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    const std::string sql = stmt->column_text(3);
    out += stmt->column_text(0) + " " + stmt->column_text(1) + " " + stmt->column_text(2) + "\n" +
           (folded ? fold_sql(sql) : sql) + "\n";
  }
  return out;
}
}  // namespace

std::string schema_listing(Database& db) { return listing(db, false); }
std::string schema_shape(Database& db) { return listing(db, true); }

// Uses the folded schema, so quoting and spacing do not count as differences. The full-text tables
// appear by their definitions but not their contents, since ordinary_tables leaves them out.
std::string database_dump(Database& db) {
  std::string out = schema_shape(db);
  for (const auto& table : ordinary_tables(db)) {
    out += "-- " + table + "\n";
    for (const auto& row : table_rows(db, table)) out += row + "\n";
  }
  return out;
}

}  // namespace orrelwick::svc_file::fixtures
