// The large notebook of the search benchmarks: a given number of indexable rows of every
// kind (names, rich texts of a few hundred characters, dataset columns and cells, calendar
// events, picture captions, tags, metadata), built from a fixed seed so that every run
// and every benchmark measures the same entries. Any engine failure ends the process.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/sqlite.h"

namespace orrelwick::bench {

// Rows of each kind; they add up to the notebook's source volume.
struct Mix {
  int nodes, rich_texts, columns, rows, events, pictures, tag_pairs, metas;
  int total() const {
    return nodes + rich_texts + columns + rows + events + pictures + tag_pairs + metas;
  }
};
Mix mix_for(int volume);

struct Source {
  std::filesystem::path db;
  std::string notebook_id;
  Mix mix{};
};

// Fills dir/notebook.db (created and migrated when missing) with `volume` rows and
// checkpoints it; the search index is left empty.
Source build_source(const std::filesystem::path& dir, int volume);

void exec_or_fail(svc_file::Database& db, std::string_view sql);
svc_file::Statement prepare_or_fail(svc_file::Database& db, std::string_view sql);
// Binds the texts and runs the statement once.
void insert(svc_file::Statement& stmt, std::initializer_list<std::string_view> values);

}  // namespace orrelwick::bench
