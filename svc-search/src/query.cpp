/*
 * Turns a typed query into one SQL statement over a full-text table and reads a page of hits from
 * it. run_search picks the mode, search_statement parses the text into terms and returns SQL
 * together with its values, and bind_value attaches those values by position. Each row then goes
 * through make_snippet, which cuts the highlighted text down around its first match. The sort key
 * of score, kind, id and field is shared by the ORDER BY clauses, the cursor filter and
 * SearchCursor, so a change to one has to be made in the others.
 */
#include "svc-search/src/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include "svc-file/src/sqlite.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/text.h"

namespace orrelwick::search {

namespace {

using svc_file::sqlite_service_error;

constexpr char32_t kQuote = U'"';
constexpr char32_t kStar = U'*';
constexpr char kOpenMark = '\x02';
constexpr char kCloseMark = '\x03';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Characters of context kept before the first match in a snippet.
constexpr std::size_t kSnippetLead = 40;
// The trigram table cannot match anything shorter.
constexpr std::size_t kMinSubstringChars = 3;

// Names and headings are the labels a person gave their pages and sections, and tags are
// chosen words: a hit there says more than one somewhere in a long body, so they count
// more. bm25 scores are negative (lower is better), so a larger weight ranks higher.
struct FieldWeight {
  std::string_view field;
  double weight;
};
constexpr std::array<FieldWeight, 3> kFieldWeights = {{
    {"name", 3.0},
    {"title", 2.0},
    {"tag", 2.0},
}};

constexpr std::array<std::string_view, 8> kSourceKinds = {
    "node", "canvas", "dataset_column", "dataset_cell", "calendar_event", "picture_caption",
    "tag",  "meta",
};

// NUL ends a text for the full-text query parser, so it separates terms like white space.
bool is_separator(char32_t c) { return c == U'\0' || toolkit::is_unicode_whitespace(c); }

std::string utf8_of(std::u32string_view code_points) {
  std::string out;
  // A NUL gets here only from inside a quoted phrase, as elsewhere it separates terms. Written as
  // a space, it cannot end the expression in the middle of the phrase.
  for (char32_t c : code_points) toolkit::append_utf8(out, c == U'\0' ? U' ' : c);
  return out;
}

// An FTS5 string: double quotes around, inner quotes doubled. Everything inside is text.
void append_fts_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points:
  // "é" is two bytes and counts as one.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Measures characters, not bytes: "éa" takes three bytes but is still a short term.
bool is_long_term(const SearchTerm& term) { return char_count(term.text) >= kMinSubstringChars; }

// A LIKE pattern that finds `text` anywhere, with \ as the escape character.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // Wildcards typed by the person must match themselves, so 50% becomes %50\%%. The pattern
    // works only together with the ESCAPE clause that search_statement adds.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The names and weights are compile-time constants, which is why they are formatted into the SQL
// and not bound. One decimal is printed, so a weight with more decimals would be rounded here but
// not in field_weight.
std::string weight_sql() {
  std::string sql = "CASE s.field";
  for (const auto& row : kFieldWeights)
    sql += fmt::format(" WHEN '{}' THEN {:.1f}", row.field, row.weight);
  return sql + " ELSE 1.0 END";
}

// The column number is the one highlight() expects, and it depends on the table: the text is
// column 3 of the word table and column 0 of the trigram table.
struct ModeTables {
  std::string_view table;
  int text_column;
};
ModeTables tables_of(SearchMode mode) {
  return mode == SearchMode::word ? ModeTables{"search_index_fts", 3}
                                  : ModeTables{"search_index_trgm", 0};
}

// The index counts from 1, as SQLite parameters do. The last branch relies on SearchValue having
// just three alternatives.
Result<void, svc_file::SqliteError> bind_value(svc_file::Statement& statement, int index,
                                               const SearchValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return statement.bind_text(index, *text);
  if (const auto* number = std::get_if<double>(&value))
    return statement.bind_double(index, *number);
  return statement.bind_int64(index, std::get<std::int64_t>(value));
}

}  // namespace

std::vector<SearchTerm> parse_search_terms(std::string_view query) {
  std::vector<SearchTerm> terms;
  auto decoded = toolkit::decode_utf8(query);
  // Text that fails to decode is treated as empty, so it yields no terms and not an error.
  const std::u32string text = decoded ? std::move(*decoded) : std::u32string();
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    SearchTerm term;
    // A quote opens a phrase only at the start of a term. In ab"c d" the quotes are ordinary
    // characters and the terms are ab"c and d".
    const std::size_t closing = text[i] == kQuote ? text.find(kQuote, i + 1) : std::u32string::npos;
    if (closing != std::u32string::npos) {
      term.phrase = true;
      term.text = utf8_of(std::u32string_view(text).substr(i + 1, closing - i - 1));
      i = closing + 1;
      // A star counts only directly after the closing quote. The whole run of stars is consumed,
      // or the rest would begin a term of its own.
      if (i < text.size() && text[i] == kStar) {
        term.prefix = true;
        while (i < text.size() && text[i] == kStar) ++i;
      }
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_separator(text[end])) ++end;
      // Only trailing stars are cut off: foo** becomes foo with the prefix flag, while fo*o keeps
      // its star. A term of stars alone ends up empty and is dropped below.
      std::size_t word_end = end;
      while (word_end > i && text[word_end - 1] == kStar) --word_end;
      term.prefix = word_end < end;
      term.text = utf8_of(std::u32string_view(text).substr(i, word_end - i));
      i = end;
    }
    // Trimming serves the test alone; a phrase keeps its inner and outer spaces as typed.
    if (!toolkit::trim_unicode_whitespace(term.text).empty()) terms.push_back(std::move(term));
  }
  return terms;
}

// FTS5 reads strings side by side as an implicit AND. The prefix star has to stand outside the
// quotes, since inside it would be text: foo* "a b" gives "foo"* "a b".
std::string word_match_expression(const std::vector<SearchTerm>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += ' ';
    append_fts_string(out, term.text);
    if (term.prefix) out += '*';
  }
  return out;
}

// The prefix flag is ignored, because a substring match already accepts whatever follows. Terms
// skipped here are checked by the LIKE filters in search_statement.
std::string substring_match_expression(const std::vector<SearchTerm>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!is_long_term(term)) continue;
    if (!out.empty()) out += ' ';
    append_fts_string(out, term.text);
  }
  return out;
}

// The score travels as the 16 hex digits of its bit pattern, so it comes back exactly; -2.5 is
// written c004000000000000. A rounded score could repeat or skip hits at the page boundary. Hex
// also keeps dots out of the strings, which leaves the dot free as separator.
std::string encode_cursor(const SearchCursor& cursor) {
  return fmt::format("{}.{:016x}.{}.{}.{}", cursor.mode == SearchMode::word ? 'w' : 's',
                     std::bit_cast<std::uint64_t>(cursor.score),
                     toolkit::to_hex(cursor.source_kind), toolkit::to_hex(cursor.source_id),
                     toolkit::to_hex(cursor.field));
}

std::optional<SearchCursor> decode_cursor(std::string_view text) {
  std::array<std::string_view, 5> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    // The first four parts must be followed by a dot and the fifth must not, so text with fewer or
    // more than five parts is refused.
    if ((dot == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
    parts[i] = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  SearchCursor cursor;
  if (parts[0] == "w") {
    cursor.mode = SearchMode::word;
  } else if (parts[0] == "s") {
    cursor.mode = SearchMode::substring;
  } else {
    return std::nullopt;
  }
  std::uint64_t bits = 0;
  const auto score = parts[1];
  auto [end, ec] = std::from_chars(score.data(), score.data() + score.size(), bits, 16);
  // from_chars stops quietly at the first character that is not a hex digit, hence the check that
  // it reached the end; the length check insists on the padded form.
  if (score.size() != 16 || ec != std::errc() || end != score.data() + score.size())
    return std::nullopt;
  cursor.score = std::bit_cast<double>(bits);
  if (cursor.score != cursor.score) return std::nullopt;  // NaN orders nothing
  std::string* targets[] = {&cursor.source_kind, &cursor.source_id, &cursor.field};
  for (std::size_t i = 0; i < 3; ++i) {
    auto bytes = toolkit::from_hex(parts[i + 2]);
    if (!bytes) return std::nullopt;
    targets[i]->assign(bytes->begin(), bytes->end());
  }
  return cursor;
}

bool is_source_kind(std::string_view kind) {
  for (auto known : kSourceKinds)
    if (known == kind) return true;
  return false;
}

// Reads the same table as weight_sql, and the fallback of 1.0 matches the ELSE branch there.
double field_weight(std::string_view field) {
  for (const auto& row : kFieldWeights)
    if (row.field == field) return row.weight;
  return 1.0;
}

std::optional<SearchStatement> search_statement(const SearchQuery& query, SearchMode mode) {
  const auto terms = parse_search_terms(query.text);
  SearchStatement statement;
  std::string match =
      mode == SearchMode::word ? word_match_expression(terms) : substring_match_expression(terms);
  // In substring mode a query of short terms alone stops here, so the LIKE filters always
  // accompany at least one indexed term.
  if (match.empty()) return std::nullopt;
  // Has to be the first value, as the SQL below names ?1 literally, in both the inner and the
  // outer query.
  statement.values.emplace_back(std::move(match));
  // Stores the value and returns its number in a single call. The operands of + may be evaluated
  // in any order, and each placeholder still matches its own value.
  auto param = [&](SearchValue value) {
    statement.values.push_back(std::move(value));
    return fmt::format("?{}", statement.values.size());
  };

  const auto [table, column] = tables_of(mode);
  std::string filters;
  if (query.scope) filters += " AND s.scope = " + param(*query.scope);
  if (!query.kinds.empty()) {
    filters += " AND s.source_kind IN (";
    for (std::size_t i = 0; i < query.kinds.size(); ++i) {
      if (i > 0) filters += ", ";
      filters += param(query.kinds[i]);
    }
    filters += ")";
  }
  // A row-value comparison keeps what sorts strictly after the last hit: with equal scores the
  // kind decides, then the id, then the field.
  if (query.after) {
    const auto& after = *query.after;
    filters += " AND (score, k, i, f) > (" + param(after.score) + ", " + param(after.source_kind) +
               ", " + param(after.source_id) + ", " + param(after.field) + ")";
  }
  // Every term is required, so the short ones the trigram expression left out are tested against
  // the stored text: for "note ab", note is matched through the index and ab through LIKE.
  if (mode == SearchMode::substring) {
    for (const auto& term : terms) {
      if (!is_long_term(term))
        filters += " AND s.text LIKE " + param(like_pattern(term.text)) + " ESCAPE '\\'";
    }
  }
  // The one extra row tells run_search that another page exists. Widening before the addition
  // keeps the largest 32-bit limit from wrapping to 0.
  const std::string limit = param(static_cast<std::int64_t>(query.limit) + 1);

  // The inner query orders every match by score and keeps one page; only that page is
  // highlighted, by the outer query, which looks each row up again by rowid (CROSS JOIN
  // keeps that order of lookups).
  statement.sql = fmt::format(
      "SELECT top.k, top.i, s.scope, top.f, highlight({0}, {1}, char(2), char(3)), s.text, "
      "top.score FROM ("
      "SELECT {0}.rowid AS rid, bm25({0}) * {2} AS score, s.source_kind AS k, "
      "s.source_id AS i, s.field AS f "
      "FROM {0} JOIN search_index AS s ON s.id = {0}.rowid "
      "WHERE {0} MATCH ?1{3} ORDER BY score, k, i, f LIMIT {4}) AS top "
      "CROSS JOIN {0} ON {0}.rowid = top.rid "
      "CROSS JOIN search_index AS s ON s.id = top.rid "
      "WHERE {0} MATCH ?1 ORDER BY top.score, top.k, top.i, top.f",
      table, column, weight_sql(), filters, limit);
  return statement;
}

// Works in three passes: split the text into characters and markers, find the window around the
// first match, then write the window with its markers.
std::string make_snippet(std::string_view highlighted, std::string_view raw) {
  // The highlighted text is the raw text with markers inserted; when the raw text holds
  // marker characters itself, walking both tells the two apart.
  enum class Kind { visible, open, close };
  struct Piece {
    Kind kind;
    std::string_view bytes;  // one code point, for visible pieces
  };
  const bool raw_has_marks = raw.find_first_of("\x02\x03") != std::string_view::npos;
  std::vector<Piece> pieces;
  std::size_t j = 0;
  for (std::size_t i = 0; i < highlighted.size();) {
    const char c = highlighted[i];
    const bool is_mark = c == kOpenMark || c == kCloseMark;
    // j is the position in raw. A marker byte equal to raw[j] belongs to the text and is shown as
    // U+FFFD; otherwise highlight() inserted it and j stays put. With raw a, U+0002, b and a match
    // on b, the first U+0002 is text and the second opens the match.
    if (is_mark && (!raw_has_marks || j >= raw.size() || raw[j] != c)) {
      pieces.push_back({c == kOpenMark ? Kind::open : Kind::close, {}});
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < highlighted.size() &&
           (static_cast<unsigned char>(highlighted[end]) & 0xC0) == 0x80)
      ++end;
    pieces.push_back({Kind::visible, is_mark ? kReplacement : highlighted.substr(i, end - i)});
    // Advances by the bytes read, not by the three bytes of a replacement, to keep both texts in
    // step.
    j += end - i;
    i = end;
  }

  std::size_t visible = 0;
  std::size_t first_match = 0;
  bool found = false;
  for (const auto& piece : pieces) {
    if (piece.kind == Kind::open && !found) {
      first_match = visible;
      found = true;
    }
    visible += piece.kind == Kind::visible;
  }
  // A match at character 100 gives a window from 60 to 220. The comparison avoids unsigned
  // underflow for a match near the start.
  std::size_t start = first_match > kSnippetLead ? first_match - kSnippetLead : 0;
  // Near the end the window moves back to stay full: with 200 characters and a match at 150, start
  // goes from 110 to 40. Shorter texts are shown whole.
  if (visible - start < kSnippetChars)
    start = visible > kSnippetChars ? visible - kSnippetChars : 0;
  const std::size_t end = start + kSnippetChars;

  std::string out;
  bool inside = false;  // within a marked span of the text
  // The opening marker waits for the first character inside the window, so a match wholly outside
  // it leaves no empty pair and one cut by its start is still marked.
  bool open_out = false;
  std::size_t index = 0;
  for (const auto& piece : pieces) {
    switch (piece.kind) {
      case Kind::open:
        inside = true;
        break;
      case Kind::close:
        inside = false;
        if (open_out) {
          out += kCloseMark;
          open_out = false;
        }
        break;
      case Kind::visible:
        if (index >= start && index < end) {
          if (inside && !open_out) {
            out += kOpenMark;
            open_out = true;
          }
          out += piece.bytes;
        }
        ++index;
        break;
    }
  }
  // Covers a span that never got a closing marker; one cut by the window's end is closed by its
  // own close piece.
  if (open_out) out += kCloseMark;
  return toolkit::lossy_utf8(out);
}

Result<SearchPage, ServiceError> run_search(svc_file::NotebookConnection& connection,
                                            const SearchQuery& query) {
  // A cursor keeps the mode its first page was answered in.
  std::array<SearchMode, 2> modes = {SearchMode::word, SearchMode::substring};
  std::size_t mode_count = 2;
  if (query.after) {
    // A later page must not fall back to the other table, whose scores belong to a different
    // ordering.
    modes[0] = query.after->mode;
    mode_count = 1;
  }
  SearchQuery bounded = query;
  // With a limit of 0 the first row would already count as the extra one, and hits.back() would be
  // called on an empty vector.
  bounded.limit = std::max<std::uint32_t>(query.limit, 1);
  SearchPage page;
  for (std::size_t m = 0; m < mode_count; ++m) {
    auto statement = search_statement(bounded, modes[m]);
    if (!statement) continue;
    page.mode = modes[m];
    // The guard lives for one pass of the loop. The statement is declared after it and so is
    // destroyed before the lock is released.
    auto guard = svc_file::lock_connection(connection);
    if (!guard) return unexpected(guard.error());
    auto prepared = guard->db().prepare(statement->sql);
    if (!prepared) return unexpected(sqlite_service_error("search: ", prepared.error()));
    for (std::size_t v = 0; v < statement->values.size(); ++v) {
      if (auto bound = bind_value(*prepared, static_cast<int>(v + 1), statement->values[v]);
          !bound) {
        return unexpected(sqlite_service_error("search: ", bound.error()));
      }
    }
    for (;;) {
      auto row = prepared->step();
      if (!row) return unexpected(sqlite_service_error("search: ", row.error()));
      if (!*row) break;
      // This is the extra row: it is not returned, and the cursor names the last hit that was
      // kept.
      if (page.hits.size() == bounded.limit) {
        const SearchHit& last = page.hits.back();
        page.next =
            SearchCursor{modes[m], last.score, last.source_kind, last.source_id, last.field};
        break;
      }
      SearchHit hit;
      // Column numbers follow the outer SELECT list; 4 is the highlighted text and 5 the raw text
      // that make_snippet compares it with.
      hit.source_kind = prepared->column_text(0);
      hit.source_id = prepared->column_text(1);
      hit.scope = prepared->column_text(2);
      hit.field = prepared->column_text(3);
      hit.snippet = make_snippet(prepared->column_text(4), prepared->column_text(5));
      hit.score = prepared->column_double(6);
      page.hits.push_back(std::move(hit));
    }
    // The substring pass runs only when the word pass gave no hits.
    if (!page.hits.empty()) break;
  }
  return page;
}

}  // namespace orrelwick::search
