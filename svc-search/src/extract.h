// What goes into the search index: each kind of notebook content turns one source row into
// zero or more SearchEntry values (item, scope, field, text). The rules for names, rich
// text, dataset columns and cells, calendar events and picture captions are pure functions
// of the row. Nodes, tags and metadata look their scope up in the database through
// ExtractionQueries, which keeps its prepared statements for the life of one batch; it is
// used by one thread at a time, with the connection's lock held. Lookups fail with Sqlite.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::search {

using svc_file::ServiceError;

// One row of search_index; unique on (source_kind, source_id, field).
struct SearchEntry {
  std::string source_kind;
  std::string source_id;
  std::string scope;
  std::string field;
  std::string text;  // as stored in the source, untrimmed

  bool operator==(const SearchEntry&) const = default;
};

// Nothing but Unicode White_Space characters (or nothing at all).
bool is_blank(std::string_view text);

// Rich text documents are walked at most this deep below the root; text further down is
// not collected.
inline constexpr std::size_t kMaxRichTextDepth = 255;
// A dataset cell contributes at most this many characters (code points).
inline constexpr std::size_t kMaxCellChars = 1000;

// Prepared look-ups over one locked database. Statements are prepared on first use and
// reused; the object must not outlive the lock it was made under.
class ExtractionQueries {
 public:
  explicit ExtractionQueries(svc_file::Database& db) : db_(db) {}
  ExtractionQueries(const ExtractionQueries&) = delete;
  ExtractionQueries& operator=(const ExtractionQueries&) = delete;

  svc_file::Database& db() { return db_; }

  enum class Query {
    NotebookScope,
    InstancePage,
    NodeExists,
    DatasetPage,
    DatasetRowPage,
    TagNames,
  };
  Result<svc_file::Statement*, ServiceError> statement(Query query);

 private:
  static constexpr std::size_t kQueryCount = 6;
  svc_file::Database& db_;
  std::array<std::optional<svc_file::Statement>, kQueryCount> statements_;
};

// The nearest node of kind notebook among the node and its ancestors; the node's own id
// when there is none.
Result<std::string, ServiceError> notebook_scope(ExtractionQueries& queries,
                                                 std::string_view node_id);

// The scope of a tagged or annotated item by its kind word (node, instance, dataset,
// dataset_row); nothing for a missing item or an unknown kind (an orphan).
Result<std::optional<std::string>, ServiceError> resolve_scope(ExtractionQueries& queries,
                                                               std::string_view source_kind,
                                                               std::string_view source_id);

// The entries of a tag or metadata item, or nothing when the item is an orphan.
using ScopedEntries = std::optional<std::vector<SearchEntry>>;

Result<std::vector<SearchEntry>, ServiceError> extract_node(ExtractionQueries& queries,
                                                            std::string_view id,
                                                            std::string_view name);

std::vector<SearchEntry> extract_canvas(std::string_view instance_id, std::string_view page_id,
                                        std::string_view document);

std::vector<SearchEntry> extract_dataset_column(std::string_view dataset_id,
                                                std::string_view column_key,
                                                std::string_view column_name,
                                                std::string_view page_id);

std::vector<SearchEntry> extract_dataset_cells(std::string_view row_id, std::string_view dataset_id,
                                               std::string_view cells, std::string_view page_id);

std::vector<SearchEntry> extract_calendar_event(std::string_view id, std::string_view summary,
                                                std::string_view location,
                                                std::string_view description,
                                                std::string_view page_id);

std::vector<SearchEntry> extract_picture_caption(std::string_view instance_id,
                                                 std::string_view page_id,
                                                 std::string_view settings);

Result<ScopedEntries, ServiceError> extract_tags(ExtractionQueries& queries,
                                                 std::string_view source_kind,
                                                 std::string_view source_id);

// A null value text counts as blank.
Result<ScopedEntries, ServiceError> extract_meta(ExtractionQueries& queries,
                                                 std::string_view source_kind,
                                                 std::string_view source_id, std::string_view key,
                                                 std::optional<std::string_view> value_text);

}  // namespace orrelwick::search
