/*
 * Turns single source rows into the entries that the search index stores. Canvas, dataset,
 * calendar and picture content is handled without the database: the JSON or plain fields are read,
 * blank text is dropped, and the caller's page id becomes the scope. Node names, tags and metadata
 * need a scope from the database first, fetched through statements that ExtractionQueries prepares
 * once and shares, so each use resets and rebinds them. Malformed JSON yields an empty list, while
 * a failed look-up yields an error. Tags and metadata also have a third outcome, an absent list,
 * for an item that cannot be found.
 */
#include "svc-search/src/extract.h"

#include <string>
#include <utility>

#include "toolkit/src/json.h"
#include "toolkit/src/text.h"

namespace orrelwick::search {

namespace {

// Members keep their stored order: cells are indexed in the order the row holds them.
using Json = nlohmann::ordered_json;

// The id and text are taken by value so that callers can move them in; the views are copied, so an
// entry does not depend on the row or JSON it came from.
SearchEntry entry(std::string_view kind, std::string source_id, std::string_view scope,
                  std::string_view field, std::string text) {
  // The values are matched to the members of SearchEntry by position. All five are strings, so a
  // swapped pair would still compile.
  return SearchEntry{std::string(kind), std::move(source_id), std::string(scope),
                     std::string(field), std::move(text)};
}

// The separator goes between pieces only, so one piece comes back unchanged and no pieces give an
// empty string. The pieces are views, and their owner must live until this returns.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// The first `limit` code points of well-formed UTF-8 (JSON strings always are).
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Cuts at the first byte of the character after the limit, so a multi-byte character is not
  // split. For "aéb" with limit 2, the bytes of "a" and "é" end at offset 3, where "b" finds count
  // at 2 and the first three bytes are returned. Text of exactly the limit falls through and is
  // returned whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// Gives a pointer into the JSON value itself, valid while that value lives and is unchanged. A
// value that is not an object, a missing member and a member of another type all give null, so
// callers need no type checks of their own.
const std::string* string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

ServiceError lookup_error(std::string_view what, const svc_file::SqliteError& error) {
  return svc_file::sqlite_service_error(what, error);
}

// Runs a one-column look-up bound to the given texts: the first row's text, or nothing.
Result<std::optional<std::string>, ServiceError> lookup_text(
    ExtractionQueries& queries, ExtractionQueries::Query query,
    std::initializer_list<std::string_view> params, std::string_view what) {
  // The statement is shared and may still hold the state of its last use. It is reset before
  // binding because SQLite refuses to bind to a statement that is part-way through its rows.
  auto stmt = queries.statement(query);
  if (!stmt) return unexpected(stmt.error());
  svc_file::Statement& s = **stmt;
  s.reset();
  int index = 1;
  for (std::string_view param : params) {
    if (auto bound = s.bind_text(index++, param); !bound)
      return unexpected(lookup_error(what, bound.error()));
  }
  // The text is read before the reset, which ends the current row, and a step error is kept in row
  // so that it can still be reported afterwards. A NULL column gives the same empty result as no
  // row.
  auto row = s.step();
  std::optional<std::string> value;
  if (row && *row && !s.column_is_null(0)) value = s.column_text(0);
  s.reset();
  if (!row) return unexpected(lookup_error(what, row.error()));
  return value;
}

// Nearest notebook first; the depth bound keeps a damaged parent chain (a cycle) from
// running on forever.
constexpr std::string_view kNotebookScopeSql = R"sql(
WITH RECURSIVE up(id, kind, parent_id, depth) AS (
  SELECT id, kind, parent_id, 0 FROM nodes WHERE id = ?1
  UNION ALL
  SELECT n.id, n.kind, n.parent_id, up.depth + 1
    FROM nodes AS n JOIN up ON n.id = up.parent_id
   WHERE up.depth < 4096
)
SELECT id FROM up WHERE kind = 'notebook' ORDER BY depth LIMIT 1)sql";

// Indexed by the numeric value of ExtractionQueries::Query, so the order here must be that of the
// enum. The assertion in statement() compares the counts alone and would not notice two swapped
// queries.
constexpr std::string_view kQuerySql[] = {
    kNotebookScopeSql,
    "SELECT page_id FROM canvas_instances WHERE id = ?1",
    "SELECT id FROM nodes WHERE id = ?1",
    "SELECT c.page_id FROM datasets AS d JOIN canvas_instances AS c ON c.id = d.instance_id "
    "WHERE d.id = ?1",
    "SELECT c.page_id FROM dataset_rows AS r JOIN datasets AS d ON d.id = r.dataset_id "
    "JOIN canvas_instances AS c ON c.id = d.instance_id WHERE r.id = ?1",
    "SELECT t.name FROM item_tags AS i JOIN tags AS t ON t.id = i.tag_id "
    "WHERE i.source_kind = ?1 AND i.source_id = ?2 ORDER BY t.name_folded ASC",
};

}  // namespace

bool is_blank(std::string_view text) { return toolkit::trim_unicode_whitespace(text).empty(); }

// The pointer refers to a slot inside this object and is handed out again for the same query. A
// second use replaces the bindings and the position of the first, so a caller must finish with one
// before asking for the same query again. A failed preparation leaves the slot empty, and the next
// call tries again.
Result<svc_file::Statement*, ServiceError> ExtractionQueries::statement(Query query) {
  const auto index = static_cast<std::size_t>(query);
  static_assert(std::size(kQuerySql) == kQueryCount);
  if (!statements_[index]) {
    auto prepared = db_.prepare(kQuerySql[index]);
    if (!prepared) return unexpected(lookup_error("prepare scope look-up: ", prepared.error()));
    statements_[index] = std::move(*prepared);
  }
  return &*statements_[index];
}

// A notebook is its own scope, since the walk starts at the node itself at depth 0. An id with no
// row in nodes is also returned as it stands, so this does not tell whether the node exists.
Result<std::string, ServiceError> notebook_scope(ExtractionQueries& queries,
                                                 std::string_view node_id) {
  auto found =
      lookup_text(queries, ExtractionQueries::Query::NotebookScope, {node_id}, "notebook scope: ");
  if (!found) return unexpected(found.error());
  return found->value_or(std::string(node_id));
}

// A node resolves to its own id, unlike in extract_node, which uses the nearest notebook; the
// other kinds resolve to the page of their canvas instance. An unknown kind is a successful empty
// result and runs no query.
Result<std::optional<std::string>, ServiceError> resolve_scope(ExtractionQueries& queries,
                                                               std::string_view source_kind,
                                                               std::string_view source_id) {
  using Query = ExtractionQueries::Query;
  Query query;
  if (source_kind == "node") {
    query = Query::NodeExists;
  } else if (source_kind == "instance") {
    query = Query::InstancePage;
  } else if (source_kind == "dataset") {
    query = Query::DatasetPage;
  } else if (source_kind == "dataset_row") {
    query = Query::DatasetRowPage;
  } else {
    return std::optional<std::string>();
  }
  return lookup_text(queries, query, {source_id}, "resolve scope: ");
}

Result<std::vector<SearchEntry>, ServiceError> extract_node(ExtractionQueries& queries,
                                                            std::string_view id,
                                                            std::string_view name) {
  std::vector<SearchEntry> out;
  // Tested before the scope look-up, so a blank name costs no query.
  if (is_blank(name)) return out;
  auto scope = notebook_scope(queries, id);
  if (!scope) return unexpected(scope.error());
  out.push_back(entry("node", std::string(id), *scope, "name", std::string(name)));
  return out;
}

// Walks the document with its own stack instead of recursion, so deep nesting does not use up the
// call stack. A heading "A" followed by a paragraph with the text nodes "b" and "c" gives the
// title "A" and the body "b\nc".
std::vector<SearchEntry> extract_canvas(std::string_view instance_id, std::string_view page_id,
                                        std::string_view document) {
  std::vector<SearchEntry> out;
  const auto root = toolkit::parse_ordered_json(document);
  if (!root || !root->is_object()) return out;
  const std::string* root_type = string_member(*root, "type");
  if (root_type == nullptr || *root_type != "doc") return out;

  struct Pending {
    const Json* node;
    std::size_t depth;
    bool in_heading;
  };
  std::vector<Pending> stack{{&*root, 0, false}};
  // These views point into strings owned by root, which must stay alive and unchanged until both
  // lists are joined.
  std::vector<std::string_view> heading;
  std::vector<std::string_view> body;
  while (!stack.empty()) {
    const Pending current = stack.back();
    stack.pop_back();
    const Json& node = *current.node;
    auto& pieces = current.in_heading ? heading : body;
    const std::string* type = string_member(node, "type");
    if (type != nullptr && *type == "text") {
      const std::string* text = string_member(node, "text");
      if (text != nullptr && !text->empty()) pieces.push_back(*text);
      continue;
    }
    if (type != nullptr && *type == "numFmt") {
      // Calling find is allowed here because a type was found, which proves that node is an
      // object. The attrs value may be of any type, as string_member checks it.
      auto attrs = node.find("attrs");
      if (attrs != node.end()) {
        const std::string* raw = string_member(*attrs, "raw");
        if (raw != nullptr && !raw->empty()) pieces.push_back(*raw);
      }
      continue;
    }
    // Text and numFmt nodes were handled above, so the depth test applies to containers: one at
    // depth 255 still pushes its children at 256, but a container at 256 is not opened.
    if (current.depth > kMaxRichTextDepth || !node.is_object()) continue;
    auto content = node.find("content");
    if (content == node.end() || !content->is_array() || content->empty()) continue;
    // The flag passes down to all descendants, so text nested in other nodes inside a heading
    // still goes to the title.
    const bool flag = current.in_heading || (type != nullptr && *type == "heading");
    // Last child pushed first, so the first child is taken next: document order.
    for (auto child = content->rbegin(); child != content->rend(); ++child)
      stack.push_back(Pending{&*child, current.depth + 1, flag});
  }

  std::string title = join(heading, "\n");
  std::string text = join(body, "\n");
  if (!is_blank(title))
    out.push_back(entry("canvas", std::string(instance_id), page_id, "title", std::move(title)));
  if (!is_blank(text))
    out.push_back(entry("canvas", std::string(instance_id), page_id, "body", std::move(text)));
  return out;
}

std::vector<SearchEntry> extract_dataset_column(std::string_view dataset_id,
                                                std::string_view column_key,
                                                std::string_view column_name,
                                                std::string_view page_id) {
  std::vector<SearchEntry> out;
  if (is_blank(column_name)) return out;
  // The column key is part of the id because the field is "name" for every column: dataset "d1"
  // with key "price" gives "d1#price".
  std::string source_id = std::string(dataset_id) + "#" + std::string(column_key);
  out.push_back(
      entry("dataset_column", std::move(source_id), page_id, "name", std::string(column_name)));
  return out;
}

// Each cell becomes its own entry, told apart by its id. Row "r1" of dataset "d1" with
// {"qty":3,"ok":true,"note":null} gives "d1#r1#qty" with "3" and "d1#r1#ok" with "true".
std::vector<SearchEntry> extract_dataset_cells(std::string_view row_id, std::string_view dataset_id,
                                               std::string_view cells, std::string_view page_id) {
  std::vector<SearchEntry> out;
  const auto parsed = toolkit::parse_ordered_json(cells);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->items()) {
    std::string text;
    if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      text = toolkit::dump_json_lossy(value);
    } else if (value.is_string()) {
      // The cut comes before the blank test, so a string whose first 1000 characters are all white
      // space yields no entry.
      text = std::string(first_chars(value.get_ref<const std::string&>(), kMaxCellChars));
    } else {
      continue;  // null, arrays and objects hold no cell text
    }
    if (is_blank(text)) continue;
    std::string source_id =
        std::string(dataset_id) + "#" + std::string(row_id) + "#" + std::string(key);
    out.push_back(entry("dataset_cell", std::move(source_id), page_id, "cell", std::move(text)));
  }
  return out;
}

std::vector<SearchEntry> extract_calendar_event(std::string_view id, std::string_view summary,
                                                std::string_view location,
                                                std::string_view description,
                                                std::string_view page_id) {
  std::vector<SearchEntry> out;
  if (!is_blank(summary))
    out.push_back(entry("calendar_event", std::string(id), page_id, "title", std::string(summary)));
  const bool has_location = !is_blank(location);
  const bool has_description = !is_blank(description);
  // Blank parts are left out together with the line break: "Room 4" and "Bring slides" give "Room
  // 4\nBring slides", while a blank location gives just the description. Body is filled from
  // non-blank parts alone, so testing for empty is enough below.
  std::string body;
  if (has_location) {
    body = location;
    if (has_description) {
      body += '\n';
      body += description;
    }
  } else if (has_description) {
    body = description;
  }
  if (!body.empty())
    out.push_back(entry("calendar_event", std::string(id), page_id, "body", std::move(body)));
  return out;
}

std::vector<SearchEntry> extract_picture_caption(std::string_view instance_id,
                                                 std::string_view page_id,
                                                 std::string_view settings) {
  std::vector<SearchEntry> out;
  const auto parsed = toolkit::parse_ordered_json(settings);
  if (!parsed || !parsed->is_object()) return out;
  // Both entries carry the same source id, and the field name keeps them apart under the index's
  // unique key.
  for (std::string_view field : {"caption", "alt"}) {
    const std::string* text = string_member(*parsed, field);
    if (text != nullptr && !is_blank(*text))
      out.push_back(entry("picture_caption", std::string(instance_id), page_id, field, *text));
  }
  return out;
}

// Puts all tag names of an item into one entry, ordered by folded name: tags "blue" and "red" on
// node "n1" give the id "node:n1" and the text "blue red". An absent list means an orphan; an
// empty list means the item exists but has no name to index.
Result<ScopedEntries, ServiceError> extract_tags(ExtractionQueries& queries,
                                                 std::string_view source_kind,
                                                 std::string_view source_id) {
  auto scope = resolve_scope(queries, source_kind, source_id);
  if (!scope) return unexpected(scope.error());
  if (!*scope) return ScopedEntries();

  auto stmt = queries.statement(ExtractionQueries::Query::TagNames);
  if (!stmt) return unexpected(stmt.error());
  svc_file::Statement& s = **stmt;
  // This query returns many rows, so it is stepped here and not through lookup_text, with the same
  // reset before binding and after the last row.
  s.reset();
  if (auto bound = s.bind_text(1, source_kind); !bound)
    return unexpected(lookup_error("tag names: ", bound.error()));
  if (auto bound = s.bind_text(2, source_id); !bound)
    return unexpected(lookup_error("tag names: ", bound.error()));
  std::string names;
  bool first = true;
  for (;;) {
    auto row = s.step();
    if (!row) {
      s.reset();
      return unexpected(lookup_error("tag names: ", row.error()));
    }
    if (!*row) break;
    if (!first) names += ' ';
    first = false;
    names += s.column_text(0);
  }
  s.reset();

  std::vector<SearchEntry> out;
  if (!is_blank(names)) {
    std::string id = std::string(source_kind) + ":" + std::string(source_id);
    out.push_back(entry("tag", std::move(id), **scope, "tag", std::move(names)));
  }
  return ScopedEntries(std::move(out));
}

// The key is part of the id, so each key of an item has its own entry, such as "node:n1#author".
// The scope is resolved before the value is looked at, so an orphan is reported as one even when
// its value is blank.
Result<ScopedEntries, ServiceError> extract_meta(ExtractionQueries& queries,
                                                 std::string_view source_kind,
                                                 std::string_view source_id, std::string_view key,
                                                 std::optional<std::string_view> value_text) {
  auto scope = resolve_scope(queries, source_kind, source_id);
  if (!scope) return unexpected(scope.error());
  if (!*scope) return ScopedEntries();
  std::vector<SearchEntry> out;
  if (value_text && !is_blank(*value_text)) {
    std::string id =
        std::string(source_kind) + ":" + std::string(source_id) + "#" + std::string(key);
    out.push_back(entry("meta", std::move(id), **scope, "meta", std::string(*value_text)));
  }
  return ScopedEntries(std::move(out));
}

}  // namespace orrelwick::search
