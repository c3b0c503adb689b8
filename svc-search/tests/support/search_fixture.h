// A fresh notebook database at the current schema in its own temporary directory, with
// builders for every kind of indexable content and small readers for the index. Builders
// fail the test on an engine error. Ids are 36-character texts that ascend in creation
// order, so keyset order is creation order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/connection.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::search::testing {

class SearchNotebook {
 public:
  SearchNotebook();
  ~SearchNotebook();
  SearchNotebook(const SearchNotebook&) = delete;
  SearchNotebook& operator=(const SearchNotebook&) = delete;

  const std::shared_ptr<svc_file::NotebookConnection>& connection() const { return connection_; }
  const std::filesystem::path& dir() const { return dir_; }

  void exec(std::string_view sql);
  std::int64_t count(std::string_view sql);
  // The first column of every row, as text ('' for NULL).
  std::vector<std::string> column(std::string_view sql);

  std::string next_id();

  std::string add_node(std::string_view kind, std::optional<std::string> parent,
                       std::string_view name);
  std::string add_notebook(std::string_view name = "Notebook") {
    return add_node("notebook", std::nullopt, name);
  }
  std::string add_page(const std::string& parent, std::string_view name = "Page") {
    return add_node("page", parent, name);
  }
  std::string add_instance(const std::string& page, std::string_view kind,
                           std::string_view settings = "{}");
  std::string add_rich_text(const std::string& page, std::string_view document);
  std::string add_dataset(const std::string& page);
  std::string add_column(const std::string& dataset, std::string_view key, std::string_view name);
  std::string add_row(const std::string& dataset, std::string_view cells);
  std::string add_event(const std::string& page, std::string_view summary,
                        std::string_view location, std::string_view description);
  std::string add_tag(std::string_view name);
  void tag_item(const std::string& tag, std::string_view kind, std::string_view id);
  std::string add_meta(std::string_view kind, std::string_view id, std::string_view key,
                       std::optional<std::string_view> value_text, bool folded = true);

  // Pages named "page <n>" under `parent`, inserted in one statement.
  void add_pages(const std::string& parent, int count);

  // search_index rows as "kind|source_id|scope|field|text", ordered by kind, id, field.
  std::vector<std::string> index_rows();
  // Row count of a full-text MATCH on one of the two tables.
  std::int64_t matches(std::string_view table, std::string_view query);

 private:
  test_support::TempDir scratch_{"search"};  // outlives the connection
  std::filesystem::path dir_;
  std::shared_ptr<svc_file::NotebookConnection> connection_;
  std::string blob_hash_;
  int next_id_ = 0;
  int next_position_ = 0;
};

// Content of every indexable kind on one notebook, with orphaned tags and metadata.
struct Content {
  std::string notebook, page, rich, dataset, row, event_id, picture, sketch;
};
Content add_every_kind(SearchNotebook& nb);

// The audit events of one op among the captured events, as their rendered `fields` texts.
std::vector<std::string> audit_fields(const std::vector<toolkit::LogEvent>& events,
                                      std::string_view op);
// Every captured audit op in order ("search_backfill_started", ...).
std::vector<std::string> audit_ops(const std::vector<toolkit::LogEvent>& events);

}  // namespace orrelwick::search::testing
