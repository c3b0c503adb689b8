// Queries over a notebook's search index. A person's query text is split into terms here
// (words, a trailing `*` for a prefix, double-quoted phrases) and the full-text expression
// is built from those terms, each quoted, so nothing the person types is read as query
// syntax. The word table answers first; when it finds nothing, the trigram table answers
// the terms of at least 3 characters as substrings. Hits are ordered by a weighted bm25
// score, then source kind, id and field, and paged with a cursor that names the last hit.
// run_search holds the connection's mutex for one statement at a time. Errors: Sqlite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::search {

using svc_file::ServiceError;

struct SearchTerm {
  std::string text;     // as typed, without the quotes or the trailing `*`
  bool prefix = false;  // typed with a trailing `*`
  bool phrase = false;  // typed between double quotes
  bool operator==(const SearchTerm&) const = default;
};

// Terms are separated by white space (and NUL); a double-quoted part is one phrase term. A quote
// without its closing partner is an ordinary character. Terms left empty are dropped.
std::vector<SearchTerm> parse_search_terms(std::string_view query);

// The expression for the word table: every term a quoted string, prefixes marked, all
// terms required. Empty when there are no terms.
std::string word_match_expression(const std::vector<SearchTerm>& terms);
// The expression for the trigram table over the terms of at least 3 characters; empty when
// no term is that long.
std::string substring_match_expression(const std::vector<SearchTerm>& terms);

enum class SearchMode : std::uint8_t { word, substring };

// Where the previous page ended, and in which mode, so that the next page continues the
// same ordering. Travels to clients as an opaque text.
struct SearchCursor {
  SearchMode mode = SearchMode::word;
  double score = 0;
  std::string source_kind;
  std::string source_id;
  std::string field;
  bool operator==(const SearchCursor&) const = default;
};
std::string encode_cursor(const SearchCursor& cursor);
std::optional<SearchCursor> decode_cursor(std::string_view text);

struct SearchQuery {
  std::string text;
  std::optional<std::string> scope{};
  std::vector<std::string> kinds{};  // empty: every kind
  std::uint32_t limit = 20;
  std::optional<SearchCursor> after{};
};

// The source kinds an entry can have; a query's kinds must be among them.
bool is_source_kind(std::string_view kind);

struct SearchHit {
  std::string source_kind;
  std::string source_id;
  std::string scope;
  std::string field;
  std::string snippet;  // matched parts between U+0002 and U+0003
  double score = 0;     // lower is better
};

struct SearchPage {
  std::vector<SearchHit> hits;
  std::optional<SearchCursor> next;  // when more hits follow
  SearchMode mode = SearchMode::word;
};

// How much a hit in each field counts: bm25 is multiplied by the field's weight.
double field_weight(std::string_view field);

// The statement run for one page, with the values bound to ?1, ?2, ... in order (?1 is the
// match expression). Nothing when the mode has no expression for the query's terms. Shared
// with the benchmark, which runs the same text directly.
using SearchValue = std::variant<std::string, double, std::int64_t>;
struct SearchStatement {
  std::string sql;
  std::vector<SearchValue> values;
};
std::optional<SearchStatement> search_statement(const SearchQuery& query, SearchMode mode);

// Up to kSnippetChars characters of a highlighted text around its first match; markers do
// not count and are balanced in the result. `raw` is the unhighlighted text: its own U+0002
// and U+0003 characters are shown as U+FFFD so that every marker left is the host's.
inline constexpr std::size_t kSnippetChars = 160;
std::string make_snippet(std::string_view highlighted, std::string_view raw);

// One page of hits. Each statement takes and releases the connection's mutex.
Result<SearchPage, ServiceError> run_search(svc_file::NotebookConnection& connection,
                                            const SearchQuery& query);

}  // namespace orrelwick::search
