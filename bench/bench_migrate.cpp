// The cost of opening an old notebook: the rollback copy plus the migration to the current
// schema, against the engine's own VACUUM INTO of the same database in the same run.
// A version-13 notebook is built once (200,000 canvas instances, 50,000 rich texts, 20,000
// calendar events, datasets with columns and rows, groups, legacy canvases with their
// search rows, tags and metadata, search rows for the rich texts); every run below works on
// a fresh copy of it:
//   open      open_bundle: lock, manifest, rollback copy (quick check, VACUUM INTO,
//             verification, flush, rename), then steps 14 to 18 in one transaction;
//   copy      take_rollback_copy alone;
//   migrate   migrate_to_latest alone, and each step's share of it;
//   vacuum    VACUUM INTO of the database on a plain connection.
// Each measured run happens in a child process, so that its peak resident memory is its
// own. Figures are medians of --runs runs (default 3) and ratios to vacuum.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/src/bundle.h"
#include "svc-file/src/connection.h"
#include "svc-file/src/migrations.h"
#include "svc-file/src/rollback_copy.h"
#include "svc-file/src/sqlite.h"

namespace {

using namespace orrelwick;
using namespace orrelwick::svc_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The special kinds take 62,000 of these instances (50,000 + 5,000 + 5,000 + 2,000) and the
// remaining 138,000 become pictures. That sum has to stay within kInstances, or the kinds at the
// end of the chain in build_template are cut short.
constexpr int kInstances = 200000;
constexpr int kRichTexts = 50000;
constexpr int kSketches = 5000;
constexpr int kCalendars = 5000;  // four events each: 20,000 events
constexpr int kEventsPerCalendar = 4;
constexpr int kDatabases = 2000;  // five columns and twenty rows each
constexpr int kColumnsPerDataset = 5;
constexpr int kRowsPerDataset = 20;
constexpr int kPages = 2000;
constexpr int kGroupsPerPage = 5;
constexpr int kBlobs = 5000;

// Called in a measured child, this ends that child before it has written its time; in_child then
// sees the short read and fails in the parent too.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_migrate: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ids are computed from a table's letter and a row number, so one row can refer to another without
// a lookup. The letter's character code fills the first group and keeps tables apart: id('N', 1)
// is 0000004e-0000-7000-8000-000000000001.
std::string id(char kind, long n) {
  return fmt::format("{:08x}-0000-7000-8000-{:012x}", static_cast<unsigned char>(kind), n);
}

void exec(Database& db, std::string_view sql) {
  if (auto ran = db.exec_batch(sql); !ran) fail(ran.error().display());
}

// Prepared insert with positional text/integer values.
class Inserter {
 public:
  Inserter(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) fail(stmt.error().message);
    stmt_ = std::move(*stmt);
  }
  template <class... Values>
  void operator()(const Values&... values) {
    // The fold over the comma operator runs left to right, so the first argument lands in ?1, the
    // second in ?2 and so on. A parameter that the SQL uses twice, such as ?6 for both timestamps
    // of a node, takes one argument.
    int index = 1;
    (bind(index++, values), ...);
    if (auto ran = stmt_.run(); !ran) fail(ran.error().message);
    // SQLite accepts new bindings on a used statement after a reset. The reset keeps the old
    // values, so a call has to pass every parameter or the previous row's value is inserted again.
    stmt_.reset();
  }

 private:
  void bind(int index, const std::string& text) { check(stmt_.bind_text(index, text)); }
  void bind(int index, const std::optional<std::string>& text) {
    check(text ? stmt_.bind_text(index, *text) : stmt_.bind_null(index));
  }
  // String literals need this overload: without it they would convert equally well to std::string
  // and to the optional, and the call would be ambiguous.
  void bind(int index, const char* text) { check(stmt_.bind_text(index, text)); }
  void bind(int index, long value) { check(stmt_.bind_int64(index, value)); }
  void bind(int index, int value) { check(stmt_.bind_int64(index, value)); }
  void check(const Result<void, SqliteError>& bound) {
    if (!bound) fail(bound.error().message);
  }
  Statement stmt_;
};

// Words in a repeatable order: every text of the notebook is different but plausible.
std::string prose(long seed, std::size_t length) {
  static constexpr const char* kWords[] = {"harbour", "ferry",  "morning", "museum",
                                           "bread",   "sketch", "notes",   "sunset",
                                           "train",   "letter", "garden",  "market"};
  // An odd multiplier modulo 2^64 sends different seeds to different starting states, and the same
  // seed gives the same text again. The legacy canvases rely on this: their data and their search
  // row come from two separate calls.
  auto state = static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ull + 1;
  std::string out;
  // The length is a minimum, as words are never cut: with words of up to seven letters, a request
  // for 300 gives 300 to 307 characters.
  while (out.size() < length) {
    if (!out.empty()) out += ' ';
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator modulo a power of two repeat after short cycles, so the word is
    // picked from the upper 31 bits.
    out += kWords[(state >> 33) % std::size(kWords)];
  }
  return out;
}

// The version-13 notebook every run starts from.
void build_template(const fs::path& file) {
  auto opened = open_connection(file);
  if (!opened) fail(opened.error().display());
  auto guard = lock_connection(**opened);
  Database& db = guard->db();
  // One transaction covers the schema steps and all the rows; otherwise every insert would commit
  // by itself and building would take far longer.
  exec(db, "BEGIN");
  // The step that leads to version v sits at index v - 1. Stopping at 13 leaves the later steps
  // for the measured runs.
  for (std::uint32_t v = 1; v <= 13; ++v)
    if (auto up = apply_step_up(db, migration_steps()[v - 1]); !up) fail(up.error());
  // The steps are applied directly here, so the version is set by hand. It belongs to the same
  // transaction and takes effect together with the schema.
  exec(db, "PRAGMA user_version = 13");

  const long t0 = 1700000000;
  Inserter node(db,
                "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
  const std::optional<std::string> none;
  // The root goes in before the pages, which name it as their parent. It passes the typed empty
  // optional, which binds NULL.
  node(id('N', 0), "notebook", none, "Notebook", "80", t0);
  for (long p = 1; p <= kPages; ++p)
    node(id('N', p), "page", id('N', 0), fmt::format("Page {}", p), fmt::format("{:x}80", p),
         t0 + p);

  Inserter blob(db,
                "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES (?1, ?2, "
                "?3, ?3)");
  // Hashes run from 1 to kBlobs, the same range that the instances draw from with 1 + i % kBlobs,
  // so every source_hash has its blob.
  for (long b = 0; b < kBlobs; ++b) blob(fmt::format("{:064x}", b + 1), 1000 + b, t0);

  Inserter group(db,
                 "INSERT INTO groups (id, page_id, schema_version, created_at, updated_at) "
                 "VALUES (?1, ?2, 1, ?3, ?3)");
  // Five consecutive groups share a page: groups 0 to 4 belong to page 1, group 5 starts page 2.
  // The group_id chosen for an instance below inverts this formula.
  for (long g = 0; g < kPages * kGroupsPerPage; ++g)
    group(id('G', g), id('N', 1 + g / kGroupsPerPage), t0 + 10);

  Inserter instance(db,
                    "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, "
                    "height, z_index, settings, schema_version, created_at, updated_at, "
                    "group_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 200, 100, ?7, '{}', 1, ?8, ?8, ?9)");
  // Without a column list the values fill the table in its declared order, so this statement and
  // the next one are tied to the version-13 layout of their tables.
  Inserter rich(db, "INSERT INTO rich_text_instances VALUES (?1, ?2, 1, ?3, ?3)");
  Inserter sketch(db, "INSERT INTO sketch_instances VALUES (?1, ?2, 1, ?3, ?3)");
  Inserter event(db,
                 "INSERT INTO calendar_events (id, instance_id, summary, location, start_utc, "
                 "end_utc, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
  Inserter dataset(db,
                   "INSERT INTO datasets (id, instance_id, source_kind, row_count, "
                   "schema_version, created_at, updated_at) VALUES (?1, ?2, 'csv', ?3, 1, ?4, ?4)");
  Inserter column(db,
                  "INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, "
                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?5)");
  Inserter row(db,
               "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  Inserter search(db,
                  "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)");
  // These counters run on across instances, which keeps ids unique within each table; the loop
  // index of a single calendar or dataset would repeat.
  long events = 0, columns = 0, rows = 0, datasets = 0;
  for (long i = 0; i < kInstances; ++i) {
    // Instances are dealt out to the pages in turn, 100 to a page, so each page gets a mixture of
    // kinds rather than one block.
    const long page = 1 + i % kPages;
    std::string kind = "picture";
    if (i < kRichTexts)
      kind = "rich_text";
    else if (i < kRichTexts + kSketches)
      kind = "sketch";
    else if (i < kRichTexts + kSketches + kCalendars)
      kind = "calendar";
    else if (i < kRichTexts + kSketches + kCalendars + kDatabases)
      kind = i % 2 ? "database" : "spreadsheet";
    const std::string iid = id('I', i);
    const long created = t0 + 100 + i;
    // Every third instance joins a group on its own page. Instance 3 is on page 4 and gets group 3
    // * 5 + 3 = 18, and the group loop put 18 on page 1 + 18 / 5 = 4.
    const std::optional<std::string> group_id =
        i % 3 == 0 ? std::optional(id('G', (page - 1) * kGroupsPerPage + i % 5)) : std::nullopt;
    instance(iid, id('N', page), kind, fmt::format("{:064x}", 1 + i % kBlobs), i % 900, i % 700,
             static_cast<long>(i % 4), created, group_id);
    if (kind == "rich_text") {
      const std::string text = prose(i, 300);
      rich(iid, fmt::format("{{\"text\":\"{}\"}}", text), created);
      search("rich_text", iid, "page:" + id('N', page), "body", text);
    } else if (kind == "sketch") {
      sketch(iid, "[[0,0],[10,10],[20,5]]", created);
    } else if (kind == "calendar") {
      // Events start an hour apart across the whole notebook and last 1,800 seconds, so no two
      // overlap: event 5 starts at t0 + 18,000.
      for (int e = 0; e < kEventsPerCalendar; ++e, ++events)
        event(id('E', events), iid, prose(events, 20), "Harbour", t0 + events * 3600,
              t0 + events * 3600 + 1800, created);
    } else if (kind == "database" || kind == "spreadsheet") {
      const std::string ds = id('D', datasets++);
      dataset(ds, iid, static_cast<long>(kRowsPerDataset), created);
      for (int c = 0; c < kColumnsPerDataset; ++c)
        column(id('C', columns++), ds, fmt::format("c{}", c), static_cast<long>(c), created);
      // The keys in cells match the col_key values c0 and c1 of the columns above; c2 to c4 have
      // no value in any row.
      for (int r = 0; r < kRowsPerDataset; ++r, ++rows)
        row(id('R', rows), ds, static_cast<long>(r),
            fmt::format("{{\"c0\":\"{}\",\"c1\":{}}}", prose(rows, 12), rows), created);
    }
  }

  // The legacy canvases that step 14 retires, with their search rows, tags and metadata.
  Inserter canvas(db,
                  "INSERT INTO canvases (id, page_id, kind, schema_version, data, created_at, "
                  "updated_at) VALUES (?1, ?2, 'rich_text', 1, ?3, ?4, ?4)");
  Inserter tag(db,
               "INSERT INTO tags (id, name, name_folded, created_at, updated_at) VALUES (?1, "
               "?2, ?2, ?3, ?3)");
  Inserter tagging(db,
                   "INSERT INTO item_tags (id, tag_id, source_kind, source_id, created_at) "
                   "VALUES (?1, ?2, 'canvas', ?3, ?4)");
  Inserter meta(db,
                "INSERT INTO item_meta (id, source_kind, source_id, key, value_text, created_at,"
                " updated_at) VALUES (?1, 'canvas', ?2, 'mood', 'calm', ?3, ?3)");
  for (long t = 0; t < 50; ++t) tag(id('T', t), fmt::format("tag{}", t), t0);
  // Each canvas gets three search rows, and their source ids differ in form: the bare id for the
  // body, "canvas:" plus the id for the tag, and a further "#mood" for the metadata key. The tag
  // text has to name the tag linked by tagging, hence p % 50 in both places.
  for (long p = 1; p <= kPages; ++p) {
    const std::string cid = id('L', p);
    canvas(cid, id('N', p), prose(p, 200), t0 + p);
    search("canvas", cid, "page:" + id('N', p), "body", prose(p, 200));
    search("tag", "canvas:" + cid, "page:" + id('N', p), "tag", fmt::format("tag{}", p % 50));
    search("meta", "canvas:" + cid + "#mood", "page:" + id('N', p), "meta", "calm");
    tagging(id('M', p), id('T', p % 50), cid, t0 + p);
    meta(id('X', p), cid, t0 + p);
  }
  exec(db, "COMMIT");
  // Moves anything left in the write-ahead log into the main file. fresh_bundle copies that one
  // file, so rows still in the log would be missing from the copies. It has to follow COMMIT, as a
  // checkpoint cannot run inside a write transaction.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process; its wall time and peak resident set come back.
Measure in_child(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The clock starts after the fork, so creating the process is not counted. Objects local to
    // the work are destroyed before it returns, so closing a connection is counted.
    const auto start = Clock::now();
    work();
    // The time goes back through the pipe, and _exit then skips the exit handlers and stdio
    // buffers inherited from the parent, whose pending output would otherwise be printed twice.
    const double seconds = seconds_since(start);
    (void)!::write(pipe_fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measure m;
  // Blocks until the child reports. The parent has closed its own write end, so a child that dies
  // early gives end of file here instead of a wait without end.
  if (::read(pipe_fds[0], &m.seconds, sizeof m.seconds) != sizeof m.seconds) fail("child failed");
  ::close(pipe_fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child, whereas getrusage over all children would give the
  // largest peak so far.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("child failed");
  // Linux gives this figure in kibibytes, which the division by 1024 in the final table expects.
  m.peak_kib = usage.ru_maxrss;
  return m;
}

Measure median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  // The peak memory belongs to the run with the median time and is not a median itself. An even
  // count takes the upper of the two middle runs, and the list must not be empty.
  return runs[runs.size() / 2];
}

// A fresh bundle holding a copy of the template.
fs::path fresh_bundle(const fs::path& work, const fs::path& template_db, int n) {
  const fs::path bundle = work / fmt::format("run{}.orrelwick", n);
  fs::remove_all(bundle);
  fs::create_directories(bundle);
  fs::copy_file(template_db, bundle / "notebook.db");
  // The stream is a temporary, so the manifest is flushed and closed at the end of this statement,
  // before anyone opens the bundle.
  std::ofstream(bundle / "format.json")
      << serialize_format_manifest({"orrelwick", "0.13.0", id('B', n), 1700000000, "bench"});
  return bundle;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool keep = false;  // --keep leaves the working directory (and its template) behind
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
  }

  const fs::path work = fs::temp_directory_path() / fmt::format("bench_migrate_{}", ::getpid());
  fs::create_directories(work);
  const fs::path template_db = work / "template.db";
  const auto build_start = Clock::now();
  build_template(template_db);
  std::printf("built a version-13 notebook of %.1f MB in %.1f s\n",
              static_cast<double>(fs::file_size(template_db)) / 1e6, seconds_since(build_start));

  int n = 0;
  std::vector<Measure> open, copy, migrate, vacuum;
  std::vector<std::vector<double>> steps(runs);
  // The variants take turns within a round, so a slow spell of the machine does not fall on one of
  // them alone.
  for (int r = 0; r < runs; ++r) {
    {
      const fs::path bundle = fresh_bundle(work, template_db, n++);
      vacuum.push_back(in_child([&] {
        auto db = Database::open((bundle / "notebook.db").native(), SQLITE_OPEN_READWRITE);
        if (!db) fail(db.error().message);
        // VACUUM INTO refuses a target that already has content, which is one reason for a new
        // bundle each time.
        exec(*db, fmt::format("VACUUM INTO '{}'", (bundle / "vacuumed.db").string()));
      }));
    }
    {
      const fs::path bundle = fresh_bundle(work, template_db, n++);
      open.push_back(in_child([&] {
        auto opened = open_bundle(bundle);
        if (!opened) fail(opened.error().display());
      }));
    }
    {
      const fs::path bundle = fresh_bundle(work, template_db, n++);
      // Each child opens its own connection: one must not cross a fork.
      copy.push_back(in_child([&] {
        auto connection = open_connection(bundle / "notebook.db");
        if (!connection) fail(connection.error().display());
        auto backup = take_rollback_copy(**connection, false, bundle, "bench", 13);
        if (!backup) fail(backup.error().display());
      }));
      // Shares the bundle with the copy run and has to come second, because it changes the
      // database that the copy must find at version 13.
      migrate.push_back(in_child([&] {
        auto connection = open_connection(bundle / "notebook.db");
        if (!connection) fail(connection.error().display());
        auto run = migrate_to_latest(**connection);
        if (!run) fail(run.error().display());
      }));
    }
    {
      // Each step alone, in one transaction, as the migration runs them.
      const fs::path bundle = fresh_bundle(work, template_db, n++);
      // This part runs in the parent, as no peak memory is taken. The connection closes at the end
      // of the block, before the next round forks.
      auto connection = open_connection(bundle / "notebook.db");
      auto guard = lock_connection(**connection);
      exec(guard->db(), "BEGIN");
      for (std::uint32_t v = 14; v <= CURRENT_SCHEMA_VERSION; ++v) {
        const auto start = Clock::now();
        if (auto up = apply_step_up(guard->db(), migration_steps()[v - 1]); !up) fail(up.error());
        steps[r].push_back(seconds_since(start));
      }
      const auto start = Clock::now();
      exec(guard->db(), "COMMIT");
      // The commit is timed apart from the steps and stored as the last entry, after the one for
      // CURRENT_SCHEMA_VERSION; the report relies on that position.
      steps[r].push_back(seconds_since(start));
    }
  }

  const Measure v = median(vacuum), o = median(open), c = median(copy), m = median(migrate);
  std::printf("%-10s %9s %8s %12s\n", "run", "seconds", "ratio", "peak RSS MB");
  for (const auto& [name, x] : {std::pair{"vacuum", v}, {"open", o}, {"copy", c}, {"migrate", m}})
    std::printf("%-10s %9.3f %8.2f %12.1f\n", name, x.seconds, x.seconds / v.seconds,
                static_cast<double>(x.peak_kib) / 1024.0);
  std::printf("migration steps (median seconds):");
  // Entry s belongs to version s + 14, and the one past the current version is the commit. Medians
  // are taken per step, so they need not add up to the migrate figure.
  for (std::size_t s = 0; s < steps[0].size(); ++s) {
    std::vector<double> column;
    for (const auto& r : steps) column.push_back(r[s]);
    std::sort(column.begin(), column.end());
    if (s + 14 <= CURRENT_SCHEMA_VERSION)
      std::printf(" %zu=%.3f", s + 14, column[column.size() / 2]);
    else
      std::printf(" commit=%.3f", column[column.size() / 2]);
  }
  std::printf("\n");
  if (keep)
    std::printf("kept %s\n", work.c_str());
  else
    fs::remove_all(work);
  return 0;
}
