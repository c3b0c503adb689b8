// POST /search/query over a real notebook state: body checks, the answer's shape and
// paging, the audit event (which never holds the query text), a read-only bundle and a
// query while the background backfill runs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/host-http/src/notebook_endpoints.h"
#include "apps/host-http/tests/support/scratch.h"
#include "svc-file/src/connection.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;

// The rendered fields of every audit event of `op`, and whether any field holds `text`.
std::vector<std::string> audit_fields(const toolkit::CaptureLogEvents& capture,
                                      std::string_view op) {
  // Entries keep the order of capture and read as the event's target, a space and its rendered
  // fields. An event lacking an "op" field keeps an empty name and does not match a named
  // operation.
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    std::string name, fields;
    for (const auto& field : event.fields) {
      // std::get throws if the field holds another type, so a change in how events are built ends
      // the test instead of passing unnoticed.
      if (field.name == "op") name = std::get<std::string>(field.value);
      if (field.name == "fields") fields = std::get<toolkit::Preformatted>(field.value).text;
    }
    if (name == op) out.push_back(event.target + " " + fields);
  }
  return out;
}

// Calls the endpoint functions directly on a notebook state, with bundles in a scratch directory
// of the test's own. The state has one bundle open at a time, so tests open a second one to let go
// of the first before they change its database from outside.
class SearchEndpointTest : public ::testing::Test {
 protected:
  // Drops the notebook state while the scratch directory still exists.
  void TearDown() override { notebook_.reset(); }

  std::string path_of(std::string_view name) const { return (dir_ / name).string(); }

  // Opens the bundle; its root's id.
  std::string open(std::string_view name) {
    Response opened =
        handle_notebook_open(*notebook_, Json::object({{"path", path_of(name)}}).dump());
    EXPECT_EQ(opened.status, 200) << body_text(opened);
    // A failed open is recorded and yields an empty id; its error body has no root nodes to read.
    if (opened.status != 200) return {};
    return Json::parse(body_text(opened))["root_nodes"][0]["id"];
  }

  // Runs SQL on a bundle that is not open, through a connection of its own.
  void exec_on(std::string_view name, const std::string& sql) {
    // The database is a file inside the bundle's directory. An ASSERT here leaves just this
    // helper, so the calling test runs on with the failure recorded.
    auto connection = svc_file::open_connection(fs::path(path_of(name)) / "notebook.db");
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto guard = svc_file::lock_connection(**connection);
    ASSERT_TRUE(guard.has_value());
    auto ran = guard->db().exec(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
  }

  // `count` pages named "<word> <n>" under `parent`, with the index emptied so that the
  // next open fills it again.
  void add_pages(std::string_view name, const std::string& parent, int count,
                 std::string_view word) {
    // The recursive query counts from 1 to `count`; number 3 becomes id
    // p0000003-0000-4000-8000-000000000000, name "Harbour 3" and position p000000380. The zero
    // padding makes text order equal number order. Counting starts with an unconditional 1, so a
    // count of 0 would still add one page. Parent and word are pasted into the SQL as they are and
    // must not hold a single quote.
    exec_on(name, fmt::format(
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "{0}) INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
                      "updated_at) SELECT printf('p%07d-0000-4000-8000-000000000000', i), 'page', "
                      "'{1}', '{2} ' || i, printf('p%07d80', i), unixepoch(), unixepoch() FROM n; "
                      "DELETE FROM search_index;",
                      count, parent, word));
  }

  // Errors have to be JSON too, since the content type is checked and the body parsed whatever the
  // status.
  Json search(const Json& body, std::uint16_t status = 200) {
    Response response = handle_search(*notebook_, body.dump());
    EXPECT_EQ(response.status, status) << body_text(response);
    EXPECT_EQ(response.content_type, "application/json");
    return Json::parse(body_text(response));
  }

  // Declared before the state, so it is destroyed after it.
  scratch::TempDir dir_{"search-endpoint"};
  std::unique_ptr<api_host::NotebookState> notebook_ = std::make_unique<api_host::NotebookState>();
};

TEST_F(SearchEndpointTest, WithoutANotebookTheAnswerIs422) {
  toolkit::CaptureLogEvents capture;
  // "private words" has 13 characters, and that length is all the audit event tells of it.
  EXPECT_EQ(search({{"query", "private words"}}, 422), Json({{"error", "no active notebook"}}));
  EXPECT_THAT(audit_fields(capture, "host_search_failed"),
              ::testing::ElementsAre(
                  "orrelwick.host_search_failed reason=no_active_notebook query_chars=13"));
}

TEST_F(SearchEndpointTest, BodiesBreakingTheRulesAreRefused) {
  // With a notebook open, the 422 for a missing one cannot hide the refusals tested below.
  open("Desk.orrelwick");
  struct Case {
    std::string body;
    std::string message;
  };
  // The limits are probed one step outside: 257 characters, and 0 and 101 hits. A limit of -1
  // fails earlier, while being read as an unsigned number, and so has a different message.
  const Case cases[] = {
      {"{}", "missing field `query`"},
      {R"({"query":""})", "`query` must hold 1 to 256 characters"},
      {Json({{"query", std::string(257, 'q')}}).dump(), "`query` must hold 1 to 256 characters"},
      {R"({"query":"x","limit":0})", "`limit` must be 1 to 100"},
      {R"({"query":"x","limit":101})", "`limit` must be 1 to 100"},
      {R"({"query":"x","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"query":"x","limit":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"query":"x","kinds":"node"})", "invalid type: string \"node\", expected a sequence"},
      {R"({"query":"x","kinds":["node",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"query":"x","kinds":[["node"]]})", "invalid type: sequence, expected a string"},
      {R"({"query":"x","kinds":[]})", "`kinds` must name at least one source kind"},
      {R"({"query":"x","kinds":["node","page"]})", "unknown source kind \"page\" in `kinds`"},
      {R"({"query":"x","after":"w.0"})", "`after` is not a cursor this host gave"},
      {R"({"query":"x","scope":5})", "invalid type: integer `5`, expected a string"},
      {R"(["x"])", "invalid length 1, expected struct SearchRequest with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response response = handle_search(*notebook_, c.body);
    EXPECT_EQ(response.status, 400);
    const std::string error = Json::parse(body_text(response))["error"];
    // Compares just the beginning, so the host may add further detail after the message.
    EXPECT_TRUE(error.starts_with("request body rejected: " + c.message)) << error;
  }
  // 256 characters of two bytes each, and the array form with every field, are accepted.
  search({{"query", fmt::format("{:\u00e9>256}", "")}});
  // In the array form the position names the field: the query comes first, the kinds third and the
  // limit fourth. Null stands for a field left out.
  search(Json::array({"desk", nullptr, {"node"}, 5, nullptr}));
}

TEST_F(SearchEndpointTest, AnswersHitsPagesAndRecordsNoQueryText) {
  const std::string root = open("Desk.orrelwick");
  // Makes the state let go of the first bundle, so the pages can be written through a separate
  // connection.
  open("Other.orrelwick");
  add_pages("Desk.orrelwick", root, 3, "Harbour");
  open("Desk.orrelwick");

  // Starts after the bundles are opened, so the events of opening are not among those checked.
  toolkit::CaptureLogEvents capture;
  // Three pages match and two are asked for, so the answer must carry a cursor for the third.
  const Json first = search({{"query", "harb*"}, {"limit", 2}});
  ASSERT_EQ(first["hits"].size(), 2u);
  // The rank is copied from the answer because its value is not fixed; the line after checks its
  // sign. The control characters 2 and 3 enclose the matched word in the snippet.
  EXPECT_EQ(first["hits"][0].dump(), Json({{"source_kind", "node"},
                                           {"source_id", "p0000001-0000-4000-8000-000000000000"},
                                           {"scope", root},
                                           {"field", "name"},
                                           {"snippet", "\u0002Harbour\u0003 1"},
                                           {"rank", first["hits"][0]["rank"]}})
                                         .dump());
  EXPECT_LT(first["hits"][0]["rank"].get<double>(), 0);
  EXPECT_FALSE(first["indexing"].get<bool>());
  ASSERT_TRUE(first["next"].is_string());

  // Repeats query and limit unchanged and adds the cursor. One hit is left, and a null cursor
  // marks the end.
  const Json second = search({{"query", "harb*"}, {"limit", 2}, {"after", first["next"]}});
  ASSERT_EQ(second["hits"].size(), 1u);
  EXPECT_EQ(second["hits"][0]["source_id"], "p0000003-0000-4000-8000-000000000000");
  EXPECT_TRUE(second["next"].is_null());

  // The star counts towards the five characters. "paged" is true just for the request that carried
  // a cursor.
  EXPECT_THAT(audit_fields(capture, "host_search_queried"),
              ::testing::ElementsAre("orrelwick.host_search hits=2 query_chars=5 mode=word "
                                     "paged=false indexing=false",
                                     "orrelwick.host_search hits=1 query_chars=5 mode=word "
                                     "paged=true indexing=false"));
  // Goes through all captured events, not just those of the search, so the query text may not slip
  // out through another one.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      if (const auto* text = std::get_if<toolkit::Preformatted>(&field.value)) {
        EXPECT_EQ(text->text.find("harb"), std::string::npos) << text->text;
      }
    }
  }
}

TEST_F(SearchEndpointTest, AReadOnlyBundleIsSearched) {
  open("Future.orrelwick");
  open("Other.orrelwick");
  // The version has to be written while the bundle is closed; the state meets it at the next open,
  // which this test relies on to be read-only.
  exec_on("Future.orrelwick", "PRAGMA user_version = 19");
  open("Future.orrelwick");
  const Json answer = search({{"query", "futu"}});
  ASSERT_EQ(answer["hits"].size(), 1u);
  // No pages were added, so the hit comes from what opening creates. The marks enclose just the
  // letters asked for, whereas "harb*" above marked the whole word.
  EXPECT_EQ(answer["hits"][0]["snippet"], "\u0002Futu\u0003re");
}

TEST_F(SearchEndpointTest, AQueryDuringTheBackgroundBackfillSaysSo) {
  const std::string root = open("Large.orrelwick");
  open("Other.orrelwick");
  add_pages("Large.orrelwick", root, 5001, "Ledger");

  // Another program's write transaction holds the backfill's first batch back until it
  // commits, so the query below is asked while the backfill has not finished.
  auto other = svc_file::open_connection(fs::path(path_of("Large.orrelwick")) / "notebook.db");
  ASSERT_TRUE(other.has_value()) << other.error();
  {
    auto guard = svc_file::lock_connection(**other);
    ASSERT_TRUE(guard.has_value());
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The guard
    // ends with this block but the transaction stays open, so the thread below can lock the same
    // connection to commit it.
    ASSERT_TRUE(guard->db().exec("BEGIN IMMEDIATE").has_value());
  }
  open("Large.orrelwick");
  // The thread uses `other` by reference and must be joined before the test returns, because
  // destroying a running std::thread ends the program. For that reason no ASSERT stands between
  // here and the join.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto guard = svc_file::lock_connection(**other);
    if (guard) (void)guard->db().exec("COMMIT");
  });
  // Asked while the write lock is still held, so it also shows that a search does not wait for the
  // backfill to end.
  const Json during = search({{"query", "ledger"}, {"limit", 1}});
  release.join();
  EXPECT_TRUE(during["indexing"].get<bool>());
}

}  // namespace
}  // namespace orrelwick::host
