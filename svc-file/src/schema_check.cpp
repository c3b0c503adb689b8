/*
 * Compares the named objects of an opened database with those the migrations produce in an empty
 * in-memory one, and turns the differences into a single refusal. Both sides go through
 * read_schema, which yields a map keyed by folded name; the reference side is built once and
 * shared by later checks. The reference must come first, since it also decides which of the
 * notebook's tables have their columns read. Differences are gathered in four groups and joined in
 * order of weight before the message is cut.
 */
#include "svc-file/src/schema_check.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "svc-file/src/migrations.h"

namespace orrelwick::svc_file {

namespace {

// A refusal names this many differences, then how many more there are.
constexpr std::size_t kNamedDifferences = 3;

// Equality takes every field, so a change of case in the name counts, while the type is folded on
// reading. `primary_key` is the column's 1-based place in the key, 0 outside it, which makes a
// reordered composite key a difference. `hidden` is non-zero for a virtual table's hidden columns
// and for generated ones.
struct Column {
  std::string name;
  std::string type;
  std::int64_t not_null = 0;
  std::int64_t primary_key = 0;
  std::int64_t hidden = 0;
  bool operator==(const Column&) const = default;
};

struct SchemaObject {
  std::string type;             // table, index, trigger, view
  std::string name;             // as stored
  std::string table;            // the table it belongs to, folded to lower case
  std::string module;           // a virtual table's module, folded; empty otherwise
  std::vector<Column> columns;  // tables only
};

// Keyed by the name folded to lower case: the engine's names ignore ASCII case.
using Schema = std::map<std::string, SchemaObject>;

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "create virtual table t using fts5(...)" -> "fts5"; "" for any other statement.
std::string module_of(std::string_view sql) {
  // Whitespace runs shrink to one space first, so the fixed texts searched for below match however
  // the statement was laid out: `CREATE  VIRTUAL TABLE t USING fts5(body)` becomes `create virtual
  // table t using fts5(body)`.
  std::string folded;
  bool space = false;
  for (char c : fold(sql)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank) {
      space = true;
      continue;
    }
    if (space && !folded.empty()) folded += ' ';
    space = false;
    folded += c;
  }
  if (!folded.starts_with("create virtual table ")) return {};
  const auto using_at = folded.find(" using ");
  // Not empty, because an empty module stands for an ordinary object; `?` keeps it a virtual table
  // in comparisons and messages.
  if (using_at == std::string::npos) return "?";
  std::string module;
  for (std::size_t i = using_at + 7; i < folded.size(); ++i) {
    const char c = folded[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      module += c;
    else
      break;
  }
  return module.empty() ? "?" : module;
}

Result<std::vector<Column>, SqliteError> read_columns(Database& db, const std::string& table) {
  // The table name is bound as a value, so it needs no quoting. table_xinfo also lists hidden and
  // generated columns, which table_info leaves out.
  auto stmt =
      db.prepare("SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1, 'main')");
  if (!stmt) return unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, table); !bound) return unexpected(bound.error());
  std::vector<Column> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) return columns;
    columns.push_back(Column{stmt->column_text(0), fold(stmt->column_text(1)),
                             stmt->column_int64(2), stmt->column_int64(3), stmt->column_int64(4)});
  }
}

// Every object of the main schema but the engine's own (sqlite_...). Columns are read only
// for the tables named in `columns_of`, so that nothing unknown is ever connected to.
Result<Schema, SqliteError> read_schema(Database& db, const Schema* columns_of) {
  // The underscore is escaped because LIKE takes a bare one for any character: `sqlite_sequence`
  // is left out, a table named `sqlitedata` is kept.
  auto stmt = db.prepare(
      "SELECT type, name, tbl_name, sql FROM main.sqlite_schema "
      "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!stmt) return unexpected(stmt.error());
  Schema schema;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) break;
    SchemaObject object{stmt->column_text(0),
                        stmt->column_text(1),
                        fold(stmt->column_text(2)),
                        module_of(stmt->column_text(3)),
                        {}};
    schema.emplace(fold(object.name), std::move(object));
  }
  // Ends the listing before further statements run on the same handle.
  stmt = Statement();
  for (auto& [key, object] : schema) {
    if (object.type != "table") continue;
    // A table that is skipped keeps an empty column list. That list is never compared:
    // check_notebook_schema reports a wrong type or module before it looks at columns, and a table
    // the reference lacks goes no further than the added ones.
    if (columns_of) {
      const auto expected = columns_of->find(key);
      if (expected == columns_of->end() || expected->second.type != "table" ||
          expected->second.module != object.module)
        continue;
    }
    auto columns = read_columns(db, object.name);
    if (!columns) return unexpected(columns.error());
    object.columns = std::move(*columns);
  }
  return schema;
}

// The schema the migrations build, from nothing; the step 14 hook's report is not wanted
// here, and its census table lives in the temporary schema, which is not compared.
Result<Schema, std::string> build_reference() {
  auto db = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return unexpected(db.error().message);
  for (const auto& step : migration_steps()) {
    if (auto ran = db->exec_batch(step.up_sql); !ran)
      return unexpected(fmt::format("step {}: {}", step.version, ran.error().display()));
    (void)db->exec("PRAGMA legacy_alter_table = OFF");
  }
  auto schema = read_schema(*db, nullptr);
  if (!schema) return unexpected(schema.error().message);
  return std::move(*schema);
}

const Result<Schema, std::string>& reference_schema() {
  // Initialised by the first caller while concurrent ones wait, as C++ guarantees for a local
  // static. A failure is kept as well, so later checks return the same error without rebuilding.
  static const Result<Schema, std::string> reference = build_reference();
  return reference;
}

std::string describe_column(const Column& column) {
  std::string text = fmt::format("`{}`", column.name);
  if (!column.type.empty()) text += " " + column.type;
  if (column.not_null) text += " not null";
  if (column.primary_key) text += " primary key";
  if (column.hidden) text += " hidden";
  return text;
}

// Exact compares by position and stops at the first difference, since one inserted column shifts
// all that follow. Superset looks each expected column up by name, reports each that is missing or
// different, and ignores order and extra columns. With (id, title) expected and (id, tags, title)
// found, Exact reports column 2 and Superset nothing.
void compare_columns(const SchemaObject& expected, const SchemaObject& found, SchemaMatch match,
                     std::vector<std::string>& differences) {
  if (match == SchemaMatch::Exact) {
    const std::size_t shared = std::min(expected.columns.size(), found.columns.size());
    for (std::size_t i = 0; i < shared; ++i) {
      if (expected.columns[i] == found.columns[i]) continue;
      differences.push_back(fmt::format("column {} of table `{}` is {} where {} belongs", i + 1,
                                        expected.name, describe_column(found.columns[i]),
                                        describe_column(expected.columns[i])));
      return;
    }
    // Reached when the shared leading columns agree, so what is left is surplus or missing columns
    // at the end.
    if (found.columns.size() != expected.columns.size())
      differences.push_back(fmt::format("table `{}` has {} columns where {} belong", expected.name,
                                        found.columns.size(), expected.columns.size()));
    return;
  }
  for (const auto& column : expected.columns) {
    const Column* same = nullptr;
    for (const auto& candidate : found.columns)
      if (fold(candidate.name) == fold(column.name)) same = &candidate;
    if (!same) {
      differences.push_back(
          fmt::format("table `{}` has no column `{}`", expected.name, column.name));
    } else if (!(*same == column)) {
      differences.push_back(fmt::format("in table `{}`, {} stands where {} belongs", expected.name,
                                        describe_column(*same), describe_column(column)));
    }
  }
}

std::string kind_of(const SchemaObject& object) {
  return object.module.empty() ? object.type : "virtual table (" + object.module + ")";
}

}  // namespace

Result<void, ServiceError> check_notebook_schema(Database& db, SchemaMatch match) {
  const auto& reference = reference_schema();
  // A failed reference says nothing about the file, hence Sqlite and not NotebookFormatInvalid.
  if (!reference)
    return unexpected(ServiceError::Sqlite{"the host's own schema: " + reference.error()});
  auto found = read_schema(db, &*reference);
  if (!found)
    return unexpected(sqlite_service_error("read the notebook's schema: ", found.error()));

  // The weightiest first: what stands in another's place, then what is missing, columns,
  // and what was added.
  std::vector<std::string> replaced, missing, columns, added;
  for (const auto& [key, expected] : *reference) {
    const auto it = found->find(key);
    if (it == found->end()) {
      missing.push_back(fmt::format("the {} `{}` is missing", expected.type, expected.name));
      continue;
    }
    const SchemaObject& object = it->second;
    // Each expected object lands in one group at most. Type and module come first because columns
    // were read for matching tables alone.
    if (object.type != expected.type || object.module != expected.module) {
      replaced.push_back(fmt::format("`{}` is a {} where a {} belongs", expected.name,
                                     kind_of(object), kind_of(expected)));
    } else if (object.table != expected.table) {
      replaced.push_back(fmt::format("the {} `{}` belongs to `{}` instead of `{}`", expected.type,
                                     expected.name, object.table, expected.table));
    } else if (expected.type == "table") {
      compare_columns(expected, object, match, columns);
    }
  }
  if (match == SchemaMatch::Exact) {
    for (const auto& [key, object] : *found)
      if (!reference->contains(key))
        added.push_back(
            fmt::format("the {} `{}` is not one of this host's", kind_of(object), object.name));
  }
  std::vector<std::string> differences = std::move(replaced);
  for (auto* more : {&missing, &columns, &added})
    differences.insert(differences.end(), more->begin(), more->end());
  if (differences.empty()) return {};

  // With five differences the text holds three, joined by `; `, then ` (and 2 more)`.
  std::string reason = "damaged_schema: ";
  for (std::size_t i = 0; i < differences.size() && i < kNamedDifferences; ++i)
    reason += (i ? "; " : "") + differences[i];
  if (differences.size() > kNamedDifferences)
    reason += fmt::format(" (and {} more)", differences.size() - kNamedDifferences);
  return unexpected(ServiceError::NotebookFormatInvalid{std::move(reason)});
}

}  // namespace orrelwick::svc_file
