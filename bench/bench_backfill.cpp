// The cost of filling a large notebook's search index. A notebook with 200,000 indexable
// rows of every kind (names, rich texts of a few hundred characters, dataset columns and
// cells, calendar events, picture captions, tags, metadata) is built once; each run below
// works on a fresh copy of it, so every figure is measured on the same entries:
//   backfill  run_search_maintenance on the background thread, from the call to the
//             search_backfill_completed event, while the main thread asks for the children
//             of the notebook root every 20 ms through the shared connection;
//   plain     the same entries inserted into search_index (its full-text triggers firing)
//             in 200-row transactions with one prepared statement;
//   rebuild   the full-text `rebuild` of both tables over the filled search_index.
// Extra runs take connection or table settings (--variant name=SQL;SQL, applied before the
// backfill) to see what each setting gives. Figures are rows per second and ratios to plain.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/large_notebook.h"
#include "svc-file/src/connection.h"
#include "svc-file/src/hierarchy.h"
#include "svc-file/src/migrations.h"
#include "svc-search/src/index.h"
#include "svc-search/src/maintenance.h"
#include "toolkit/src/log_event.h"

namespace {

using namespace orrelwick;
using namespace orrelwick::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exits the process without returning or unwinding the stack, so callers can use a checked result
// straight after the test, with no else branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_backfill: %s\n", what.c_str());
  std::exit(1);
}

// Processor time of the whole process (user and system), which the machine's other load
// does not inflate as it does wall time.
double cpu_seconds() {
  // RUSAGE_SELF adds up every thread of the process, so a difference of two calls covers the
  // background thread's work as well as the main thread's requests made in the meantime.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Runs ----------------------------------------------------------------------------------

// Records when the backfill's last event arrives.
class EventWatch : public toolkit::LogSink {
 public:
  // Called for every event logged while the sink is installed. It takes the string field named
  // "op" and ignores all events but the two that end a backfill; a failure also counts as an end,
  // so that the waiting loop in run_backfill stops and can then ask failed().
  void write(const toolkit::LogEvent& event) override {
    std::string op;
    for (const auto& field : event.fields)
      if (field.name == "op")
        if (const auto* text = std::get_if<std::string>(&field.value)) op = *text;
    if (op != "search_backfill_completed" && op != "search_index_failed") return;
    // The mutex covers the flags and the time together, so a reader that sees ended_ set also
    // finds the failure flag and time of the same event.
    std::lock_guard lock(mutex_);
    ended_ = true;
    failed_ = op == "search_index_failed";
    ended_at_ = Clock::now();
    changed_.notify_all();
  }
  // Must be called before a run is started: the same watch serves all runs, and a flag left set by
  // the previous one would end the next wait at once. The failure flag and the time keep their old
  // values until the next ending event overwrites them, so they are meaningful only once ended()
  // returns true.
  void arm() {
    std::lock_guard lock(mutex_);
    ended_ = false;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  Clock::time_point ended_at() {
    std::lock_guard lock(mutex_);
    return ended_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool failed_ = false;
  Clock::time_point ended_at_;
};

// Makes a fresh copy of the source database under `name` and opens it. Only the database file
// itself is copied, so whatever the runs need must already be in it.
std::shared_ptr<svc_file::NotebookConnection> open_copy(const Source& source, const fs::path& dir,
                                                        std::string_view name) {
  const fs::path target = dir / name;
  std::error_code ec;
  // A copy left under this name has to go first, because copy_file without an overwrite option
  // fails on an existing target.
  fs::remove_all(target, ec);
  fs::create_directories(target);
  fs::copy_file(source.db, target / "notebook.db");
  auto opened = svc_file::open_connection(target / "notebook.db");
  if (!opened) fail(opened.error().display());
  return *opened;
}

void remove_copy(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::remove_all(dir / name, ec);
}

struct Latency {
  std::vector<double> ms;
  // Sorts the samples in place and picks the one at index p * size, rounded down. With 200
  // samples, 0.5 gives index 100 and 0.99 gives 198; 1.0 would give 200, one past the end, and is
  // clamped to 199, the maximum. With no samples the result is 0.
  double percentile(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

struct BackfillRun {
  double seconds = 0;
  double cpu = 0;
  std::int64_t rows = 0;
  Latency children;
};

// Milliseconds between two get-children requests during a backfill; 0 asks none.
int g_probe_ms = 20;

// Runs one backfill on its own copy and measures it. The copy stays on disk afterwards, so that
// main can read the filled index from it before removing it.
BackfillRun run_backfill(const Source& source, const fs::path& dir, EventWatch& watch,
                         const std::vector<std::string>& settings) {
  auto connection = open_copy(source, dir, "backfill");
  {
    // The guard lives only in this block: the maintenance and the get-children requests use the
    // same connection, so it must not stay locked here. The settings are applied before the clocks
    // start and do not count towards the run.
    auto guard = svc_file::lock_connection(*connection);
    if (!guard) fail(guard.error().display());
    for (const auto& sql : settings) exec_or_fail(guard->db(), sql);
  }
  BackfillRun run;
  search::SearchControl control;
  watch.arm();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  // Only a background outcome can be measured here, as the loop below waits for the ending event
  // while it sends requests alongside the work.
  const auto outcome = search::run_search_maintenance(
      connection, false, control, search::kInlineBackfillLimit, search::kBackfillBatchSize);
  if (outcome != search::MaintenanceOutcome::Background) fail("the backfill did not start");
  while (!watch.ended()) {
    // The pause comes between the end of one request and the start of the next, so slow requests
    // thin out the samples: with a 20 ms pause and a 30 ms answer, requests start 50 ms apart.
    // With requests turned off the loop just polls every 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_probe_ms > 0 ? g_probe_ms : 5));
    if (g_probe_ms <= 0) continue;
    // The sample spans the whole call, including any wait for the shared connection.
    const auto asked = Clock::now();
    auto children = svc_file::list_children(*connection, source.notebook_id);
    if (!children || children->empty()) fail("get-children failed during the backfill");
    run.children.ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  // Uses the time stored when the event arrived, not the time the loop noticed it, so the last
  // pause and request do not lengthen the wall figure. The processor figure is read after the loop
  // and does include the requests.
  run.seconds = std::chrono::duration<double>(watch.ended_at() - start).count();
  run.cpu = cpu_seconds() - cpu_start;
  if (watch.failed()) fail("the backfill failed");
  // `control` is a local variable, so the maintenance is stopped before it goes out of scope.
  search::stop_search_maintenance(control);
  auto guard = svc_file::lock_connection(*connection);
  auto rows = guard->db().query_int64("SELECT count(*) FROM search_index");
  run.rows = rows ? rows->value_or(0) : 0;
  return run;
}

struct Entry {
  std::string kind, id, scope, field, text;
};

// Loads the filled index into memory, so that run_plain spends none of its measured time on
// reading. Ordering by id makes the baseline insert the entries in the order of their ids in the
// index.
std::vector<Entry> read_entries(svc_file::NotebookConnection& connection) {
  auto guard = svc_file::lock_connection(connection);
  auto stmt = prepare_or_fail(
      guard->db(),
      "SELECT source_kind, source_id, scope, field, text FROM search_index ORDER BY id");
  std::vector<Entry> out;
  for (;;) {
    auto row = stmt.step();
    // Two separate tests: an empty result is an error, while a result holding false means that
    // there are no more rows.
    if (!row) fail(row.error().message);
    if (!*row) break;
    out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                   stmt.column_text(3), stmt.column_text(4)});
  }
  return out;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Expects an index that does not yet hold these entries, since this INSERT has no ON CONFLICT
// clause. The statement is prepared before the clocks start, while the BEGIN and COMMIT of each
// batch are part of the measured time.
Timing run_plain(svc_file::NotebookConnection& connection, const std::vector<Entry>& entries) {
  auto guard = svc_file::lock_connection(connection);
  svc_file::Database& db = guard->db();
  auto stmt = prepare_or_fail(db,
                              "INSERT INTO search_index (source_kind, source_id, scope, field, "
                              "text) VALUES (?1, ?2, ?3, ?4, ?5)");
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < entries.size(); i += search::kBackfillBatchSize) {
    exec_or_fail(db, "BEGIN IMMEDIATE");
    // The last batch may be short: with batches of 200, 450 entries go in as 0-199, 200-399 and
    // 400-449.
    const std::size_t end = std::min(entries.size(), i + search::kBackfillBatchSize);
    for (std::size_t k = i; k < end; ++k) {
      const Entry& e = entries[k];
      insert(stmt, {e.kind, e.id, e.scope, e.field, e.text});
    }
    exec_or_fail(db, "COMMIT");
  }
  return Timing{seconds_since(start), cpu_seconds() - cpu_start};
}

// Needs the connection that run_plain has just filled; over an empty index there would be nothing
// to measure.
Timing run_rebuild(svc_file::NotebookConnection& connection) {
  auto guard = svc_file::lock_connection(connection);
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  if (auto rebuilt = search::rebuild_fts(*guard); !rebuilt) fail(rebuilt.error().display());
  return Timing{seconds_since(start), cpu_seconds() - cpu_start};
}

// Microseconds to prepare what one batch prepares: the stage's read, a scope look-up and
// the batch's write of `entries` entries in one statement. Reusing them across batches
// would save this much per batch.
double batch_prepare_us(svc_file::NotebookConnection& connection, std::size_t entries) {
  // `entries` must be at least 1, or VALUES would be followed by no row and the prepare would
  // fail.
  auto guard = svc_file::lock_connection(connection);
  constexpr int kRounds = 200;
  std::string write =
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES ";
  // Each entry adds one group of five parameters, so the statement text grows with the batch: two
  // entries give "(?,?,?,?,?),(?,?,?,?,?)".
  for (std::size_t i = 0; i < entries; ++i) write += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
  write +=
      " ON CONFLICT (source_kind, source_id, field) DO UPDATE SET scope = excluded.scope, "
      "text = excluded.text";
  const std::string sqls[] = {
      "SELECT r.instance_id, c.page_id, r.data FROM rich_text_instances AS r JOIN "
      "canvas_instances AS c ON c.id = r.instance_id WHERE r.instance_id > ?1 ORDER BY "
      "r.instance_id LIMIT ?2",
      "SELECT page_id FROM canvas_instances WHERE id = ?1",
      write,
  };
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    for (const auto& sql : sqls) (void)prepare_or_fail(guard->db(), sql);
  // Total time over the rounds, turned into microseconds for one round of all three statements.
  // Each statement is dropped as soon as it is prepared, so that cost is included.
  return seconds_since(start) * 1e6 / kRounds;
}

struct Variant {
  std::string name;
  std::vector<std::string> settings;
};

}  // namespace

int main(int argc, char** argv) {
  int volume = 200000;
  fs::path base;
  std::vector<Variant> variants;
  bool baselines = true;
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that takes a value matches only if another argument follows; as the last argument
    // it falls through to the usage message.
    if (arg == "--rows" && i + 1 < argc) {
      volume = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--probe-ms" && i + 1 < argc) {
      g_probe_ms = std::atoi(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-baselines") {
      baselines = false;
    } else if (arg == "--variant" && i + 1 < argc) {
      // name=SQL;SQL;...
      const std::string setting = argv[++i];
      const auto eq = setting.find('=');
      if (eq == std::string::npos) fail("--variant takes name=SQL;SQL");
      Variant v{setting.substr(0, eq), {}};
      std::string rest = setting.substr(eq + 1);
      for (std::size_t pos = 0; pos <= rest.size();) {
        // find returns npos when no semicolon is left, and min turns that into the end of the
        // string. For "A;B" the pieces are 0-1 and 2-3, then pos becomes 4 and the loop ends.
        // Empty pieces, as after a trailing semicolon, are skipped.
        const auto semi = std::min(rest.find(';', pos), rest.size());
        if (semi > pos) v.settings.push_back(rest.substr(pos, semi - pos));
        pos = semi + 1;
      }
      variants.push_back(std::move(v));
    } else {
      fail(
          "usage: backfill [--rows N] [--dir DIR] [--probe-ms N] [--repeat N] [--no-baselines] "
          "[--variant name=SQL;...]");
    }
  }
  // Also catches a value that is not a number, for which atoi returns 0.
  if (volume < 10000) fail("--rows must be at least 10000");
  bool own_dir = base.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "bench-backfill-XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer with the name it chose, so `pattern` holds
    // the real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    base = pattern;
  }
  fs::create_directories(base / "source");

  // Installed before the first run, because the log events are the only way run_backfill learns
  // that the background work has ended.
  auto watch = std::make_shared<EventWatch>();
  toolkit::install_log_sink(watch);

  auto build_start = Clock::now();
  const Source source = build_source(base / "source", volume);
  std::printf(
      "notebook: %d indexable rows (%d names, %d rich texts, %d columns, %d cell rows, "
      "%d events, %d pictures, %d tagged items, %d metadata), built in %.1f s\n",
      source.mix.total(), source.mix.nodes, source.mix.rich_texts, source.mix.columns,
      source.mix.rows, source.mix.events, source.mix.pictures, source.mix.tag_pairs,
      source.mix.metas, seconds_since(build_start));

  // The as-built backfill first (its index gives the baselines their entries), then every
  // variant; with --repeat the whole round is run again and the best of each is kept.
  variants.insert(variants.begin(), Variant{"as built", {}});
  std::vector<BackfillRun> best(variants.size());
  std::vector<Entry> entries;
  // Each round goes through all variants before the next begins, so the repeats of one variant are
  // spread over the whole benchmark.
  for (int round = 0; round < repeat; ++round) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      BackfillRun run = run_backfill(source, base, *watch, variants[v].settings);
      std::printf("  round %d, %s: %.1f s wall, %.1f s processor\n", round + 1,
                  variants[v].name.c_str(), run.seconds, run.cpu);
      if (round == 0 && v == 0 && baselines) {
        // Read once, before remove_copy deletes the copy. run_backfill has returned and given up
        // its own handle, so the file is opened again.
        auto filled = svc_file::open_connection(base / "backfill" / "notebook.db");
        if (!filled) fail(filled.error().display());
        entries = read_entries(**filled);
      }
      remove_copy(base, "backfill");
      // The first round is always taken, since best[v] starts with 0 seconds, which no run could
      // beat.
      if (round == 0 || run.seconds < best[v].seconds) {
        // Wall and processor minima are kept separately and may come from different rounds: 10 s
        // wall with 8 s processor, then 9 s with 8.5 s, leaves 9 s and 8 s. Row count and
        // latencies belong to the run with the best wall time. The minimum is taken before the
        // move, which overwrites the old processor value.
        const double cpu = round == 0 ? run.cpu : std::min(best[v].cpu, run.cpu);
        best[v] = std::move(run);
        best[v].cpu = cpu;
      } else {
        best[v].cpu = std::min(best[v].cpu, run.cpu);
      }
    }
  }

  Timing plain, rebuild;
  double plain_rate = 0, plain_cpu_rate = 0;
  if (baselines) {
    auto plain_db = open_copy(source, base, "plain");
    plain = run_plain(*plain_db, entries);
    plain_rate = static_cast<double>(entries.size()) / plain.wall;
    plain_cpu_rate = static_cast<double>(entries.size()) / plain.cpu;
    // Must follow run_plain on the same database, whose filled index it rebuilds from.
    rebuild = run_rebuild(*plain_db);
    std::printf(
        "plain: the same %zu entries, one INSERT each, 200 per transaction: %.1f s "
        "(%.1f s processor) = %.0f rows/s\n",
        entries.size(), plain.wall, plain.cpu, plain_rate);
    std::printf(
        "rebuild of both full-text tables over the filled index: %.1f s (%.1f s "
        "processor) = %.0f rows/s\n",
        rebuild.wall, rebuild.cpu, static_cast<double>(entries.size()) / rebuild.wall);
    // The batch count comes from the requested rows, while one row may give several entries. With
    // batches of 200, 200000 rows make 1000 batches; 300000 entries would then mean 300 per write
    // statement. The lower limit of 1 avoids a division by zero.
    const double batches = static_cast<double>(volume) / search::kBackfillBatchSize;
    const double per_batch = batch_prepare_us(
        *plain_db, entries.size() / static_cast<std::size_t>(std::max(1.0, batches)));
    std::printf("statements prepared per batch: %.0f us, %.2f s over the %.0f batches\n", per_batch,
                per_batch * batches / 1e6, batches);
    // Gives up this handle on the database before its directory is deleted.
    plain_db.reset();
    remove_copy(base, "plain");
  }

  for (std::size_t v = 0; v < variants.size(); ++v) {
    BackfillRun& run = best[v];
    const double rate = static_cast<double>(run.rows) / run.seconds;
    std::printf(
        "backfill %s (background, batches of %u): %lld index rows in %.1f s (%.1f s "
        "processor) = %.0f rows/s",
        variants[v].name.c_str(), search::kBackfillBatchSize, static_cast<long long>(run.rows),
        run.seconds, run.cpu, rate);
    // Without baselines the plain rates are still 0, so the ratios are left out rather than
    // divided by zero.
    if (baselines)
      std::printf(" = %.2fx plain (%.2fx by processor time), %.2fx the rebuild time",
                  rate / plain_rate, (static_cast<double>(run.rows) / run.cpu) / plain_cpu_rate,
                  rebuild.wall / run.seconds);
    // The percentile calls may be evaluated in any order; each sorts the same samples and leaves
    // their number unchanged, so the results do not depend on it. With requests turned off this
    // prints 0 requests and zero latencies.
    std::printf(
        "\n  get-children while it ran: %zu requests, median %.1f ms, p90 %.1f ms, "
        "p99 %.1f ms, max %.1f ms\n",
        run.children.ms.size(), run.children.percentile(0.5), run.children.percentile(0.9),
        run.children.percentile(0.99), run.children.percentile(1.0));
  }

  // Only the temporary directory made above is removed; one given with --dir stays, with the
  // source notebook in it.
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
