/*
 * Fills a SQLite notebook database with generated rows for benchmarks. A volume is first split
 * into row counts per kind, then one seeded text generator and one id counter feed prepared
 * inserts inside a single transaction. Parents go in before what refers to them: the notebook,
 * groups and pages, then the instances on those pages, then datasets, calendars, tags and metadata
 * that reuse the collected ids. Because the generator and the counter are shared by the whole
 * build, the order of the inserts decides which text and id each row gets. Every engine error
 * prints a message and exits.
 */
#include "bench/support/large_notebook.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "svc-file/src/connection.h"
#include "svc-file/src/migrations.h"

namespace orrelwick::bench {

namespace fs = std::filesystem;

namespace {

// Unlike the fail in bench_support.h, this one runs no undo steps. Including that header here
// would make the calls below ambiguous. Since std::exit does not unwind local objects, a failure
// before COMMIT leaves the transaction uncommitted, and SQLite discards its rows.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "large notebook: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

// Each share is rounded down and nodes takes the remainder, so the counts add up to the volume
// exactly. For 1000: 200 rich texts, 200 rows, 150 events, 50 columns, 75 pictures, 100 tag pairs,
// 75 metas, and 1000 - 850 = 150 nodes.
Mix mix_for(int volume) {
  // 15% names, 20% rich text, 5% columns, 20% cells rows, 15% events, 7.5% pictures,
  // 10% tagged items, 7.5% metadata.
  Mix m{};
  m.rich_texts = volume / 5;
  m.rows = volume / 5;
  m.events = volume * 3 / 20;
  m.columns = volume / 20;
  m.pictures = volume * 3 / 40;
  m.tag_pairs = volume / 10;
  m.metas = volume * 3 / 40;
  m.nodes =
      volume - (m.rich_texts + m.rows + m.events + m.columns + m.pictures + m.tag_pairs + m.metas);
  return m;
}

namespace {

// Pseudo-words with a skewed frequency, as prose has: a few very common, a long tail.
class Prose {
 public:
  Prose() : rng_(20240611) {
    static const char* kSyllables[] = {"ka", "lo", "mi",  "ren", "sa", "tor", "vel", "an", "is",
                                       "or", "ul", "be",  "dra", "en", "fi",  "gal", "hu", "ith",
                                       "jo", "ke", "lum", "mor", "na", "pe",  "qui", "ra", "sti",
                                       "ta", "un", "vo",  "wy",  "xe", "yl",  "zor", "ae", "ch"};
    std::uniform_int_distribution<int> syllable(0, std::size(kSyllables) - 1);
    std::uniform_int_distribution<int> length(1, 4);
    // The list may hold the same word twice, which only makes that word more frequent. No word is
    // empty, since each has at least one syllable.
    for (int i = 0; i < 20000; ++i) {
      std::string word;
      for (int n = length(rng_); n > 0; --n) word += kSyllables[syllable(rng_)];
      words_.push_back(word);
    }
  }

  const std::string& word() {
    // Zipf-like: the square of a uniform value favours the head of the list.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Cubing u pulls the index towards 0: u = 0.5 gives 0.125 * 19999, index 2499, so half of the
    // draws fall in the first eighth of the list.
    return words_[static_cast<std::size_t>(u * u * u * static_cast<double>(words_.size() - 1))];
  }
  // Both bounds are inclusive. The separator test relies on words never being empty.
  std::string words(int low, int high) {
    std::string out;
    for (int n = number(low, high); n > 0; --n) {
      if (!out.empty()) out += ' ';
      out += word();
    }
    return out;
  }
  std::string sentence() {
    std::string s = words(5, 16);
    // Needs at least one word, which the lower bound of 5 ensures. The cast matters because
    // toupper is undefined for negative char values.
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + ".";
  }
  std::string paragraph() {
    std::string p;
    for (int n = number(1, 4); n > 0; --n) {
      if (!p.empty()) p += ' ';
      p += sentence();
    }
    return p;
  }
  // Inclusive at both ends, and low must not exceed high. The distribution is built anew for each
  // call, so the engine holds all the state carried from one draw to the next.
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(int percent) { return number(1, 100) <= percent; }

 private:
  // Every draw advances this engine, so adding, removing or moving one changes all text generated
  // after it.
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// Only quotes and backslashes are escaped, so the text must hold no control characters. The words
// of Prose are lower-case letters, joined by spaces and full stops.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Half of the documents open with a heading, and one to four paragraphs follow, so the content
// array is never empty. The text goes through json_string, which adds its own quotes; that is why
// the format string has none around it.
std::string rich_text_document(Prose& prose) {
  std::string doc = R"({"type":"doc","content":[)";
  bool first = true;
  auto block = [&](std::string_view type, const std::string& text) {
    if (!first) doc += ',';
    first = false;
    doc += fmt::format(R"({{"type":"{}","content":[{{"type":"text","text":{}}}]}})", type,
                       json_string(text));
  };
  if (prose.chance(50)) block("heading", prose.words(2, 6));
  for (int n = prose.number(1, 4); n > 0; --n) block("paragraph", prose.paragraph());
  return doc + "]}";
}

class Ids {
 public:
  // The last group carries the whole counter, so ids stay distinct within a build, and they sort
  // as text in the order they were issued. The first is 00000190-0001-7000-8000-000001900001.
  std::string next() {
    ++n_;
    return fmt::format("{:08x}-{:04x}-7000-8000-{:012x}", n_ >> 16, n_ & 0xffff, n_);
  }

 private:
  std::uint64_t n_ = 0x1900000;
};

}  // namespace

void exec_or_fail(svc_file::Database& db, std::string_view sql) {
  if (auto ran = db.exec(sql); !ran) fail(fmt::format("{}: {}", sql, ran.error().message));
}

// The explicit move is needed because *stmt is an lvalue inside the local result, which a plain
// return would try to copy.
svc_file::Statement prepare_or_fail(svc_file::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) fail(fmt::format("prepare {}: {}", sql, stmt.error().message));
  return std::move(*stmt);
}

// The reset comes first because SQLite refuses new bindings on a statement that has been stepped.
// Parameters count from 1, in the order of the list. The views must stay valid until the run ends,
// as temporaries in the caller's braces do.
void insert(svc_file::Statement& stmt, std::initializer_list<std::string_view> values) {
  stmt.reset();
  int index = 1;
  for (std::string_view value : values) {
    if (auto bound = stmt.bind_text(index++, value); !bound) fail(bound.error().message);
  }
  if (auto ran = stmt.run(); !ran) fail(ran.error().message);
}

// Needs a volume of at least 3, which yields a notebook, a group and a page. Ids restart at the
// same value on each call, so filling the same file twice would repeat them.
Source build_source(const fs::path& dir, int volume) {
  Source source{dir / "notebook.db", {}, mix_for(volume)};
  const Mix& m = source.mix;
  auto opened = svc_file::open_connection(source.db);
  if (!opened) fail(opened.error().display());
  if (auto migrated = svc_file::migrate_to_latest(**opened); !migrated)
    fail(migrated.error().display());
  auto guard = svc_file::lock_connection(**opened);
  if (!guard) fail(guard.error().display());
  svc_file::Database& db = guard->db();
  // One transaction covers all inserts; otherwise SQLite would commit each row on its own, which
  // is far slower.
  exec_or_fail(db, "BEGIN");
  Prose prose;
  Ids ids;
  // Every canvas instance below uses this hash as its source_hash, so a single blob row serves
  // them all. That row is not counted in the mix.
  const std::string hash(64, 'b');
  exec_or_fail(db, fmt::format("INSERT INTO blobs (hash, size_bytes, created_at, updated_at) "
                               "VALUES ('{}', 1, 1700000000, 1700000000)",
                               hash));

  auto node = prepare_or_fail(db,
                              "INSERT INTO nodes (id, kind, parent_id, name, position, "
                              "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "1700000000, 1700000000)");
  source.notebook_id = ids.next();
  exec_or_fail(db, fmt::format("INSERT INTO nodes (id, kind, name, position, created_at, "
                               "updated_at) VALUES ('{}', 'notebook', 'Field notes', '80', "
                               "1700000000, 1700000000)",
                               source.notebook_id));
  // The notebook itself is one of the nodes, hence the - 1. With 15000 nodes there are 14999 / 150
  // = 99 groups and 14900 pages, dealt to the groups in turn.
  const int groups = std::max(1, (m.nodes - 1) / 150);
  std::vector<std::string> group_ids, page_ids;
  for (int i = 0; i < groups; ++i) {
    group_ids.push_back(ids.next());
    // The fixed width makes positions sort as text in creation order: 00000180 for the first,
    // 00001080 for the sixteenth.
    insert(node, {group_ids.back(), "group", source.notebook_id, prose.words(1, 3),
                  fmt::format("{:06x}80", i + 1)});
  }
  for (int i = 0; i < m.nodes - 1 - groups; ++i) {
    page_ids.push_back(ids.next());
    insert(node, {page_ids.back(), "page", group_ids[i % groups], prose.words(2, 5),
                  fmt::format("{:06x}80", i + 1)});
  }
  // Wraps around, so any non-negative index finds a page. The reference points into page_ids,
  // which must not grow from here on.
  auto page = [&](int i) -> const std::string& { return page_ids[i % page_ids.size()]; };

  auto instance = prepare_or_fail(db,
                                  "INSERT INTO canvas_instances (id, page_id, kind, source_hash, "
                                  "x, y, width, height, settings, schema_version, created_at, "
                                  "updated_at) VALUES (?1, ?2, ?3, ?4, 0, 0, 100, 100, ?5, 1, "
                                  "1700000000, 1700000000)");
  auto rich = prepare_or_fail(db,
                              "INSERT INTO rich_text_instances (instance_id, data, "
                              "schema_version, created_at, updated_at) VALUES (?1, ?2, 1, "
                              "1700000000, 1700000000)");
  std::vector<std::string> instance_ids;
  for (int i = 0; i < m.rich_texts; ++i) {
    const std::string id = ids.next();
    insert(instance, {id, page(i), "rich_text", hash, "{}"});
    insert(rich, {id, rich_text_document(prose)});
    // Only every second rich text can be tagged later, while every picture can. At volume 1000
    // that leaves 100 + 75 = 175 candidates.
    if (i % 2 == 0) instance_ids.push_back(id);
  }
  for (int i = 0; i < m.pictures; ++i) {
    const std::string id = ids.next();
    std::string settings = "{\"caption\":" + json_string(prose.words(3, 9));
    if (prose.chance(33)) settings += ",\"alt\":" + json_string(prose.words(2, 6));
    settings += ",\"fit\":\"cover\"}";
    insert(instance, {id, page(i * 7), "picture", hash, settings});
    instance_ids.push_back(id);
  }

  auto dataset = prepare_or_fail(db,
                                 "INSERT INTO datasets (id, instance_id, source_kind, "
                                 "schema_version, created_at, updated_at) VALUES (?1, ?2, "
                                 "'native', 1, 1700000000, 1700000000)");
  auto column = prepare_or_fail(db,
                                "INSERT INTO dataset_columns (id, dataset_id, col_key, name, "
                                "position, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, "
                                "1700000000, 1700000000)");
  auto row = prepare_or_fail(db,
                             "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, "
                             "updated_at) VALUES (?1, ?2, 0, ?3, 1700000000, 1700000000)");
  // At least one dataset exists even without columns, which keeps the modulos below valid and
  // gives the metadata a dataset to name.
  const int datasets = std::max(1, m.columns / 10);
  std::vector<std::string> dataset_ids, row_ids;
  for (int d = 0; d < datasets; ++d) {
    const std::string instance_id = ids.next();
    insert(instance, {instance_id, page(d * 3), "database", hash, "{}"});
    dataset_ids.push_back(ids.next());
    insert(dataset, {dataset_ids.back(), instance_id});
  }
  // Columns are dealt in rounds, and the round number is the key. With 50 columns and 5 datasets,
  // columns 0 to 4 are c0 of each dataset, column 5 is c1 of the first, and each ends with c0 to
  // c9.
  for (int i = 0; i < m.columns; ++i)
    insert(column, {ids.next(), dataset_ids[i % datasets], fmt::format("c{}", i / datasets),
                    prose.words(1, 2)});
  for (int i = 0; i < m.rows; ++i) {
    // The keys match the column keys above; c0 to c3 are all declared once there are at least 4
    // columns. c2 is either true or an empty JSON string.
    const std::string cells =
        fmt::format(R"({{"c0":{},"c1":{},"c2":{},"c3":null}})", json_string(prose.words(1, 3)),
                    prose.number(0, 100000), prose.chance(30) ? "true" : "\"\"");
    row_ids.push_back(ids.next());
    insert(row, {row_ids.back(), dataset_ids[i % datasets], cells});
  }

  auto event = prepare_or_fail(db,
                               "INSERT INTO calendar_events (id, instance_id, summary, location, "
                               "description, start_utc, end_utc, created_at, updated_at) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, 0, 3600, 1700000000, 1700000000)");
  const int calendars = std::max(1, m.events / 10);
  std::vector<std::string> calendar_ids;
  for (int c = 0; c < calendars; ++c) {
    calendar_ids.push_back(ids.next());
    insert(instance, {calendar_ids.back(), page(c * 5), "calendar", hash, "{}"});
  }
  for (int i = 0; i < m.events; ++i) {
    // Location and description are drawn independently, each filled about a third of the time and
    // empty otherwise. A braced list is evaluated left to right, so the draws happen in a fixed
    // order.
    insert(event,
           {ids.next(), calendar_ids[i % calendars], prose.words(2, 5),
            prose.chance(33) ? prose.words(2, 3) : "", prose.chance(33) ? prose.paragraph() : ""});
  }

  // Tags on pages and instances, one to three each; metadata on every kind of item.
  auto tag = prepare_or_fail(db,
                             "INSERT INTO tags (id, name, name_folded, created_at, updated_at) "
                             "VALUES (?1, ?2, ?3, 1700000000, 1700000000)");
  auto item_tag = prepare_or_fail(db,
                                  "INSERT INTO item_tags (id, tag_id, source_kind, source_id, "
                                  "created_at) VALUES (?1, ?2, ?3, ?4, 1700000000)");
  std::vector<std::string> tag_ids;
  for (int t = 0; t < 300; ++t) {
    tag_ids.push_back(ids.next());
    // The number keeps names distinct when the same word is drawn twice. The words are already
    // lower case, so the name also serves as its folded form.
    const std::string name = fmt::format("{}-{}", prose.word(), t);
    insert(tag, {tag_ids.back(), name, name});
  }
  for (int i = 0; i < m.tag_pairs; ++i) {
    // Even turns tag pages and odd turns tag instances, with i / 2 stepping through each list: 0
    // is page 0, 1 is instance 0, 2 is page 1.
    const bool on_page = i % 2 == 0 || instance_ids.empty();
    const std::string& item = on_page ? page(i / 2) : instance_ids[(i / 2) % instance_ids.size()];
    const int count = prose.number(1, 3);
    // Steps of 13 among 300 tags give one item up to three different tags: item 1 gets tags 7, 20
    // and 33. A tag pair can thus add up to three item_tags rows.
    for (int k = 0; k < count; ++k)
      insert(item_tag, {ids.next(), tag_ids[(i * 7 + k * 13) % tag_ids.size()],
                        on_page ? "node" : "instance", item});
  }
  auto meta = prepare_or_fail(db,
                              "INSERT INTO item_meta (id, source_kind, source_id, key, "
                              "value_text, value_folded, created_at, updated_at) VALUES (?1, ?2, "
                              "?3, ?4, ?5, lower(?5), 1700000000, 1700000000)");
  for (int i = 0; i < m.metas; ++i) {
    std::string_view kind;
    std::string item;
    // Metadata rotates over pages, dataset rows and datasets. The kind must name the table the id
    // came from, so the two are set together.
    switch (i % 3) {
      case 0:
        kind = "node", item = page(i);
        break;
      case 1:
        kind = "dataset_row", item = row_ids.empty() ? page(i) : row_ids[i % row_ids.size()];
        break;
      default:
        kind = "dataset", item = dataset_ids[i % dataset_ids.size()];
    }
    insert(meta, {ids.next(), kind, item, fmt::format("k{}", i % 20), prose.words(1, 5)});
  }
  exec_or_fail(db, "COMMIT");
  // Has to follow COMMIT, since SQLite cannot checkpoint inside an open write transaction.
  // TRUNCATE moves the logged pages into the database file and cuts the log to zero length.
  exec_or_fail(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return source;
}

}  // namespace orrelwick::bench
