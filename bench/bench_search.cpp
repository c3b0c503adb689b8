// The cost of a search. The 200,000-row notebook of the backfill benchmark is built and
// indexed once; then five kinds of query (one word, two words, a phrase, a prefix, a
// substring that only the trigram table answers) are timed four ways, side by side:
//   direct     the host's statements for the query, prepared, bound and stepped by the
//              sqlite3 library on a connection of this process to a copy of the bundle
//              (the baseline);
//   handler    the host's /search/query handler in this process on that same copy:
//              the host's own cost without TLS or the socket (body decoding, the
//              statements, snippets, the JSON answer, the audit line to its file);
//   fresh      POST /search/query to the real host, a new pinned TLS connection each time;
//   keep-alive the same on one connection kept open;
//   in host    for the two above, the time inside the host process from its acceptance of
//              the request to its search event, read from the audit trail's timestamps.
// Rounds alternate the four (the starting one rotating), since the machine is shared, and
// each cell reports the median and the 99th percentile of all its samples in milliseconds.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-host/src/notebook_state.h"
#include "apps/host-http/src/notebook_endpoints.h"
#include "apps/host-http/tests/support/host_process.h"
#include "bench/support/large_notebook.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/connection.h"
#include "svc-search/src/index.h"
#include "svc-search/src/query.h"
#include "toolkit/src/audit_sink.h"

namespace {

using namespace orrelwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The host and its home, ended and removed when the run fails: fail() (here or in the
// support code) exits without unwinding, so the host's owner never gets to do it.
pid_t g_host_pid = -1;
fs::path g_host_home;
void stop_host_on_exit() {
  if (g_host_pid <= 0) return;
  ::kill(g_host_pid, SIGKILL);
  ::waitpid(g_host_pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(g_host_home, ignored);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_search: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
  std::vector<double> ms;
  double at(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Bundle directory `name` under `home` holding the content of `rows` rows with its index
// filled; the source is built into a fresh bundle, then indexed in large batches.
fs::path build_bundle(const fs::path& home, int rows) {
  const fs::path dir = home / "Search.orrelwick";
  fs::create_directories(dir);
  {
    auto bundle = svc_file::create_bundle(dir);
    if (!bundle) fail("create_bundle: " + bundle.error().display());
  }
  const auto built_at = Clock::now();
  const bench::Source source = bench::build_source(dir, rows);
  std::printf("built %d rows in %.1f s\n", source.mix.total(), ms_since(built_at) / 1000);

  const auto indexed_at = Clock::now();
  auto connection = svc_file::open_connection(source.db);
  if (!connection) fail(connection.error().display());
  search::BackfillCursor cursor;
  std::uint64_t entries = 0;
  while (!cursor.done()) {
    auto guard = svc_file::lock_connection(**connection);
    if (!guard) fail(guard.error().display());
    auto step = search::backfill_step(*guard, cursor, 5000);
    if (!step) fail("backfill: " + step.error().display());
    entries += step->rows_written;
  }
  {
    auto guard = svc_file::lock_connection(**connection);
    if (!guard) fail(guard.error().display());
    bench::exec_or_fail(guard->db(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::printf("indexed %llu entries in %.1f s\n", static_cast<unsigned long long>(entries),
              ms_since(indexed_at) / 1000);
  return dir;
}

// A plain sqlite3 connection of this process.
class Direct {
 public:
  explicit Direct(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      fail("direct open: " + std::string(sqlite3_errmsg(db_)));
  }
  ~Direct() { sqlite3_close(db_); }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Runs the host's statements for the query as the host does (the substring statement
  // only when the word statement found nothing); the number of rows read.
  int run(const search::SearchQuery& query) {
    int rows = 0;
    for (auto mode : {search::SearchMode::word, search::SearchMode::substring}) {
      auto statement = search::search_statement(query, mode);
      if (!statement) continue;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, statement->sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        fail("direct prepare: " + std::string(sqlite3_errmsg(db_)));
      for (std::size_t i = 0; i < statement->values.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const auto& value = statement->values[i];
        if (const auto* text = std::get_if<std::string>(&value)) {
          sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                            SQLITE_TRANSIENT);
        } else if (const auto* number = std::get_if<double>(&value)) {
          sqlite3_bind_double(stmt, index, *number);
        } else {
          sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(value));
        }
      }
      int rc = SQLITE_ROW;
      std::size_t bytes = 0;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < 6; ++c)
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        (void)sqlite3_column_double(stmt, 6);
        ++rows;
      }
      if (rc != SQLITE_DONE) fail("direct step: " + std::string(sqlite3_errmsg(db_)));
      sqlite3_finalize(stmt);
      if (rows > 0) break;
    }
    return rows;
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> column_texts(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    fail("prepare " + sql + ": " + sqlite3_errmsg(db));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  return out;
}

// Seconds since midnight of an audit line's leading RFC 3339 time.
double line_seconds(const std::string& line) {
  if (line.size() < 26) return 0;
  return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
         std::stod(line.substr(17, 9));
}

// The host's time for each search it answered, in order: acceptance to search event.
std::vector<double> host_side_ms(const std::vector<std::string>& lines) {
  std::vector<double> out;
  double accepted = -1;
  for (const auto& line : lines) {
    if (line.find("host_request_accepted") != std::string::npos &&
        line.find("route=/search/query") != std::string::npos) {
      accepted = line_seconds(line);
    } else if (line.find("host_search_queried") != std::string::npos && accepted >= 0) {
      double seconds = line_seconds(line) - accepted;
      if (seconds < 0) seconds += 86400;
      out.push_back(seconds * 1000);
      accepted = -1;
    }
  }
  return out;
}

struct QueryKind {
  std::string name;
  std::vector<std::string> texts;  // cycled through, so no single text decides a figure
};

// Queries drawn from the notebook's own words: terms found in about one entry in 300, pairs
// of the most common terms, phrases from entry texts, three-letter prefixes, and inner parts of
// long terms that are no term themselves (so the word table finds nothing and the trigram table
// answers).
std::vector<QueryKind> pick_queries(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    fail("vocabulary open");
  char* error = nullptr;
  if (sqlite3_exec(db,
                   "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, search_index_fts, row)",
                   nullptr, nullptr, &error) != SQLITE_OK)
    fail(std::string("fts5vocab: ") + (error ? error : ""));
  // Medium: a term in about one entry in 300 at the most; common: the most frequent.
  const auto medium = column_texts(
      db,
      "SELECT term FROM temp.vocab WHERE length(term) >= 6 AND term GLOB '[a-z]*' AND doc <= "
      "(SELECT count(*) FROM search_index) / 300 ORDER BY doc DESC LIMIT 40");
  const auto common = column_texts(
      db, "SELECT term FROM temp.vocab WHERE term GLOB '[a-z]*' ORDER BY doc DESC LIMIT 6");
  if (medium.size() < 12 || common.size() < 6) fail("the notebook has too few distinct words");
  const auto sentences =
      column_texts(db,
                   "SELECT text FROM search_index WHERE field = 'body' AND source_kind = 'canvas' "
                   "AND length(text) > 80 ORDER BY id LIMIT 3");

  QueryKind one{"one word", {medium[0], medium[5], medium[10]}};
  QueryKind two{
      "two words",
      {common[0] + " " + common[1], common[2] + " " + common[3], common[4] + " " + common[5]}};
  QueryKind phrase{"phrase", {}};
  for (const auto& text : sentences) {
    // The second and third words of the entry, as they stand.
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    if (words.size() >= 3) phrase.texts.push_back("\"" + words[1] + " " + words[2] + "\"");
  }
  QueryKind prefix{
      "prefix",
      {medium[1].substr(0, 3) + "*", medium[6].substr(0, 3) + "*", medium[11].substr(0, 3) + "*"}};
  QueryKind substring{"substring", {}};
  for (const auto& term : medium) {
    if (substring.texts.size() == 3) break;
    const std::string inner = term.substr(1, 4);
    if (column_texts(db, "SELECT term FROM temp.vocab WHERE term = '" + inner + "'").empty())
      substring.texts.push_back(inner);
  }
  sqlite3_close(db);
  if (phrase.texts.empty() || substring.texts.empty()) fail("could not pick every query kind");
  return {one, two, phrase, prefix, substring};
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 200000;
  int rounds = 12;
  int per_round = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--per-round" && i + 1 < argc) {
      per_round = std::atoi(argv[++i]);
    } else {
      fail("usage: bench_search [--rows N] [--rounds N] [--per-round N]");
    }
  }
  if (rows < 10000 || rounds < 1 || per_round < 1) fail("--rows must be at least 10000");

  auto host = host::e2e::HostProcess::start({"0"});
  if (!host) fail("host: " + host.error());
  const fs::path home = (*host)->home();
  g_host_pid = (*host)->pid();
  g_host_home = home;
  std::atexit(stop_host_on_exit);
  // The handler in this process writes its audit lines to a file, as the host does.
  toolkit::init_audit_sink(home / "bench-state");

  const fs::path bundle = build_bundle(home, rows);
  const fs::path copy = home / "Copy.orrelwick";
  fs::create_directories(copy);
  for (const char* name : {"format.json", "notebook.db"}) fs::copy_file(bundle / name, copy / name);
  const auto queries = pick_queries(bundle / "notebook.db");

  client::HostClient fresh = (*host)->client();
  client::HostClient kept = (*host)->client();
  kept.set_keep_alive(true);
  auto opened = fresh.post("/notebook/open", nlohmann::json{{"path", bundle.string()}}.dump());
  if (!opened || opened->status != 200) fail("the host did not open the notebook");
  auto notebook = std::make_unique<api_host::NotebookState>();
  if (auto roots = api_host::open_notebook(*notebook, copy.string()); !roots)
    fail("handler open: " + roots.error());
  // The baseline reads the same file as the handler, so neither has a page cache of its own.
  Direct direct(copy / "notebook.db");

  enum Way { kDirect, kHandler, kFresh, kKept, kWays };
  const char* kWayNames[] = {"direct", "handler", "fresh TLS", "keep-alive"};
  std::map<std::pair<std::string, int>, Samples> samples;
  std::map<std::string, std::string> hits;  // hits of each query text, read once
  std::vector<std::string> host_kinds;      // the kind of every search sent to the host

  auto run_one = [&](Way way, const std::string& text, const std::string& kind) {
    const std::string body = nlohmann::json{{"query", text}}.dump();
    const auto start = Clock::now();
    switch (way) {
      case kDirect: {
        search::SearchQuery query;
        query.text = text;
        (void)direct.run(query);
        break;
      }
      case kHandler: {
        auto response = host::handle_search(*notebook, body);
        if (response.status != 200) fail("handler: " + std::string(host::body_text(response)));
        break;
      }
      case kFresh:
      case kKept: {
        host_kinds.push_back(kind);
        auto response = (way == kFresh ? fresh : kept).post("/search/query", body);
        if (!response || response->status != 200) fail("host search failed for " + text);
        if (!hits.contains(text)) {
          const auto answer = nlohmann::json::parse(response->body);
          hits[text] =
              fmt::format("{}{}", answer["hits"].size(), answer["next"].is_null() ? "" : "+");
        }
        break;
      }
      case kWays:
        break;
    }
    return ms_since(start);
  };

  // One pass to warm the page cache and the statement paths of every way.
  for (const auto& kind : queries)
    for (const auto& text : kind.texts)
      for (int way = 0; way < kWays; ++way) (void)run_one(static_cast<Way>(way), text, kind.name);

  for (int round = 0; round < rounds; ++round) {
    for (const auto& kind : queries) {
      for (int w = 0; w < kWays; ++w) {
        const Way way = static_cast<Way>((w + round) % kWays);
        for (int n = 0; n < per_round; ++n) {
          const std::string& text = kind.texts[static_cast<std::size_t>(n) % kind.texts.size()];
          samples[{kind.name, way}].ms.push_back(run_one(way, text, kind.name));
        }
      }
    }
  }

  // The warm-up pass is in the trail too; every search is counted once per kind.
  std::map<std::string, Samples> in_host;
  const auto host_ms = host_side_ms((*host)->audit_lines());
  if (host_ms.size() != host_kinds.size())
    std::printf("audit trail: %zu searches for %zu sent\n", host_ms.size(), host_kinds.size());
  for (std::size_t i = 0; i < std::min(host_ms.size(), host_kinds.size()); ++i)
    in_host[host_kinds[i]].ms.push_back(host_ms[i]);

  std::printf("\n%d rounds x %d queries per kind and way; milliseconds, p50 / p99\n", rounds,
              per_round);
  std::printf("%-10s %-15s %-15s %-15s %-15s %-15s %s\n", "kind", kWayNames[0], kWayNames[1],
              kWayNames[2], kWayNames[3], "in host", "handler/direct p50");
  double worst = 0;
  for (const auto& kind : queries) {
    std::string cells;
    double p50[kWays];
    for (int way = 0; way < kWays; ++way) {
      Samples& s = samples[{kind.name, way}];
      p50[way] = s.at(0.5);
      cells += fmt::format("{:<15}", fmt::format("{:.3f} / {:.3f}", p50[way], s.at(0.99)));
      cells += ' ';
    }
    Samples& inside = in_host[kind.name];
    cells += fmt::format("{:<15}", fmt::format("{:.3f} / {:.3f}", inside.at(0.5), inside.at(0.99)));
    cells += ' ';
    const double ratio = p50[kDirect] > 0 ? p50[kHandler] / p50[kDirect] : 0;
    worst = std::max(worst, ratio);
    std::printf("%-10s %s%.2fx\n", kind.name.c_str(), cells.c_str(), ratio);
  }
  std::printf("\nqueries (hits on the first page, + when more follow):\n");
  for (const auto& kind : queries)
    for (const auto& text : kind.texts)
      std::printf("  %-10s %-28s %s\n", kind.name.c_str(), text.c_str(), hits[text].c_str());
  std::printf("\nworst handler/direct p50: %.2fx (%s 1.5x)\n", worst,
              worst <= 1.5 ? "within" : "above");
  g_host_pid = -1;  // the host's owner ends it on the way out
  return 0;
}
