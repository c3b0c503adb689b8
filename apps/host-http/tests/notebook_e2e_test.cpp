// The notebook routes of the real binary over signed HTTPS: a new bundle is created and
// seeded through /notebook/open, filled through the storage library while another
// notebook is active, reopened, and read back with exact bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/host_process.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/hierarchy.h"
#include "svc-file/src/sqlite.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using svc_file::Node;
using svc_file::NodeKind;

// A present text goes through dump, which adds the quotes and escapes what is inside, so settings
// holding JSON still travel as a string. An absent one becomes a bare null, without quotes.
std::string quoted_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text).dump() : "null";
}

// The wire form of a node, written out member by member.
std::string node_text(const Node& node) {
  // The text is built by hand because nlohmann::json sorts object keys by default, while the tests
  // compare the body byte for byte, member order included. The name goes through dump since it may
  // need escaping; id, kind and position are inserted as they are. Doubled braces are fmt's escape
  // for a single one.
  return fmt::format(
      "{{\"id\":\"{}\",\"kind\":\"{}\",\"parent_id\":{},\"name\":{},\"position\":\"{}\","
      "\"child_count\":{},\"is_template\":{},\"is_archived\":{},\"settings\":{},"
      "\"created_at\":{},\"updated_at\":{}}}",
      node.id, svc_file::node_kind_text(node.kind), quoted_or_null(node.parent_id),
      nlohmann::json(node.name).dump(), node.position, node.child_count, node.is_template,
      node.is_archived, quoted_or_null(node.settings), node.created_at, node.updated_at);
}

// GoogleTest builds a new fixture for each test, so each starts its own host process with no
// notebook active. A failed assertion in SetUp keeps the test body from running, so tests may use
// host_ without checking it.
class NotebookEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = e2e::HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  // A transport failure is recorded here and an empty response returned, so the caller carries on
  // and its own status check fails as well. An HTTP error status counts as a normal response and
  // is left for the caller to judge.
  client::HttpResponse post(std::string_view path, const nlohmann::json& body) {
    auto client = host_->client();
    auto response = client.post(path, body.dump());
    EXPECT_TRUE(response.has_value()) << response.error().message;
    return response.value_or(client::HttpResponse{});
  }

  std::unique_ptr<e2e::HostProcess> host_;
};

TEST_F(NotebookEndToEnd, OpenSeedFillReopenAndRead) {
  // The notebook's name comes from the file name without its extension, so the seeded root below
  // must be called "Field Notes".
  const fs::path bundle = host_->home() / "Field Notes.orrelwick";
  const fs::path other = host_->home() / "Other.orrelwick";

  // A new bundle is created and seeded with its notebook root.
  auto opened = post("/notebook/open", {{"path", bundle.string()}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto roots = nlohmann::json::parse(opened.body)["root_nodes"];
  // This has to be fatal: roots is const, and indexing a const nlohmann array past its end is
  // undefined.
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["kind"], "notebook");
  EXPECT_EQ(roots[0]["name"], "Field Notes");
  EXPECT_EQ(roots[0]["position"], "80");
  // An empty result would mean that no audit line held the wanted parts. had_active is false
  // because this is the first open in a fresh host.
  EXPECT_NE(
      host_->wait_for_audit({"INFO orrelwick.bundle_lifecycle:", "op=\"notebook_open_intent\"",
                             "fields=create_if_absent=true had_active=false"}),
      "");
  EXPECT_NE(host_->wait_for_audit({"INFO orrelwick.bundle_lifecycle:", "op=\"notebook_opened\"",
                                   "fields=created=true seeded=true"}),
            "");
  EXPECT_NE(
      host_->wait_for_audit({"INFO orrelwick_svc_file::lock:", "event=\"notebook_lock_acquired\""}),
      "");
  EXPECT_NE(host_->wait_for_audit({"INFO orrelwick_svc_file::bundle:", "event=\"notebook_open\"",
                                   "outcome=\"created\""}),
            "");

  // Another notebook becomes active, which releases this one for the fixture.
  ASSERT_EQ(post("/notebook/open", {{"path", other.string()}}).status, 200);
  // The fixture opens the same bundle from the test process next, so it waits for the host's lock
  // to be reported released rather than relying on the 200 alone.
  EXPECT_NE(
      host_->wait_for_audit({"INFO orrelwick_svc_file::lock:", "event=\"notebook_lock_released\""}),
      "");

  // Declared outside the block below so that the expected nodes outlive the connection they were
  // read from.
  Node root;
  Node group;
  Node first_page;
  Node second_page;
  const std::string blob(64, 'f');
  const std::string instance_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  {
    // The block ends this connection's life before the host is asked to open the bundle again.
    auto opened_bundle = svc_file::open_bundle(bundle);
    ASSERT_TRUE(opened_bundle.has_value()) << opened_bundle.error();
    svc_file::NotebookConnection& connection = *opened_bundle->connection;
    auto listed = svc_file::list_children(connection, std::nullopt);
    ASSERT_TRUE(listed.has_value() && listed->size() == 1);
    const std::string root_id = listed->front().id;
    auto made_group = svc_file::insert_node(connection, {NodeKind::Group, root_id, "Trips", {}});
    ASSERT_TRUE(made_group.has_value()) << made_group.error();
    // Day 2 is inserted before Day 1, and Day 1 is then placed first. Creation order and position
    // order therefore differ, and the later listing must follow position.
    auto made_second =
        svc_file::insert_node(connection, {NodeKind::Page, made_group->id, "Day 2", {}});
    ASSERT_TRUE(made_second.has_value());
    auto made_first = svc_file::insert_node(
        connection, {NodeKind::Page, made_group->id, "Day 1", svc_file::Placement::first()});
    ASSERT_TRUE(made_first.has_value());
    first_page = *made_first;
    second_page = *made_second;
    {
      // The guard lives in its own block, so it is gone before read_node uses the same connection.
      auto guard = svc_file::lock_connection(connection);
      ASSERT_TRUE(guard.has_value());
      // The blob row goes in first so that the instance's source_hash names an existing row. The
      // values are picked to show up in the reply: a negative x, distinct timestamps, and a note
      // padded with spaces. z_minor and group_id are left out on purpose of the column list, so
      // their defaults are what the route returns.
      auto ran = guard->db().exec(fmt::format(
          "INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('{0}', 3, 1, 1);"
          "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
          "z_index, settings, schema_version, created_at, updated_at, lifecycle, "
          "lifecycle_reason, lifecycle_note, lifecycle_at) VALUES ('{1}', '{2}', 'picture', "
          "'{0}', -5, 7, 640, 480, 2, '{{\"alt\":\"bridge\"}}', 3, 1700000000, 1700000001, "
          "'archived', 'other', '  blurry  ', 1700000002)",
          blob, instance_id, first_page.id));
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
    }
    // Root and group are read again because adding children changed their child_count after they
    // were first returned: the root now has one child and the group two. The pages gained no child
    // nodes, so the values from insert_node still serve.
    auto reread_root = svc_file::read_node(connection, root_id);
    auto reread_group = svc_file::read_node(connection, made_group->id);
    // The outer result says whether the read worked and the inner optional whether the node
    // exists, hence the double dereference below.
    ASSERT_TRUE(reread_root.has_value() && reread_root->has_value());
    ASSERT_TRUE(reread_group.has_value() && reread_group->has_value());
    root = **reread_root;
    group = **reread_group;
  }

  // Reopened: nothing is created or seeded, and the reads return what the fixture wrote.
  auto reopened = post("/notebook/open", {{"path", bundle.string()}});
  ASSERT_EQ(reopened.status, 200);
  EXPECT_EQ(reopened.body, "{\"root_nodes\":[" + node_text(root) + "]}");
  // The first open of this bundle logged created=true seeded=true, so that line cannot satisfy
  // this wait.
  EXPECT_NE(host_->wait_for_audit({"op=\"notebook_opened\"", "fields=created=false seeded=false"}),
            "");

  auto node = post("/hierarchy/get-node", {{"node_id", group.id}});
  EXPECT_EQ(node.status, 200);
  EXPECT_EQ(node.body, node_text(group));

  // An empty object must be passed explicitly, since a default nlohmann::json is null and would be
  // sent as "null". With parent_id absent, the route lists the top-level nodes.
  auto top = post("/hierarchy/get-children", nlohmann::json::object());
  EXPECT_EQ(top.body, "[" + node_text(root) + "]");
  auto children = post("/hierarchy/get-children", {{"parent_id", group.id}});
  EXPECT_EQ(children.status, 200);
  EXPECT_EQ(children.body, "[" + node_text(first_page) + "," + node_text(second_page) + "]");

  auto instances = post("/instance/list", {{"page_id", first_page.id}});
  EXPECT_EQ(instances.status, 200);
  // Three members differ from what the INSERT spelled out: z_minor comes back as 0, group_id as
  // null, and the note "  blurry  " as "blurry". The settings are a string that contains JSON, so
  // their quotes are escaped on the wire.
  EXPECT_EQ(
      instances.body,
      fmt::format("[{{\"id\":\"{}\",\"page_id\":\"{}\",\"kind\":\"picture\","
                  "\"source_hash\":\"{}\",\"x\":-5,\"y\":7,\"width\":640,\"height\":480,"
                  "\"z_index\":2,\"z_minor\":0,\"settings\":\"{{\\\"alt\\\":\\\"bridge\\\"}}\","
                  "\"schema_version\":3,\"created_at\":1700000000,\"updated_at\":1700000001,"
                  "\"group_id\":null,\"lifecycle\":\"archived\",\"lifecycle_reason\":\"other\","
                  "\"lifecycle_note\":\"blurry\",\"lifecycle_at\":1700000002}}]",
                  instance_id, first_page.id, blob));
  EXPECT_EQ(post("/instance/list", {{"page_id", second_page.id}}).body, "[]");

  // An unknown id is an answer and not an error: status 200 with the body null.
  auto missing = post("/hierarchy/get-node", {{"node_id", "no-such-node"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "null");
  auto refused = post("/notebook/open", nlohmann::json::object());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"request body rejected: missing field `path`\"}");
}

TEST_F(NotebookEndToEnd, ReadsBeforeAnyOpenAnswer422) {
  // The body is well formed, so the 422 can come only from the lack of an open notebook, not from
  // decoding.
  auto response = post("/hierarchy/get-node", {{"node_id", "x"}});
  EXPECT_EQ(response.status, 422);
  EXPECT_EQ(response.body, "{\"error\":\"no active notebook\"}");
}

TEST_F(NotebookEndToEnd, SearchIsASignedNotebookRead) {
  auto before = post("/search/query", {{"query", "field"}});
  EXPECT_EQ(before.status, 422);
  EXPECT_EQ(before.body, "{\"error\":\"no active notebook\"}");
  auto client = host_->client();
  // The post helper cannot send a GET, so the client is used directly. The path exists, which is
  // why the answer is 405.
  auto wrong_method = client.get("/search/query");
  ASSERT_TRUE(wrong_method.has_value());
  EXPECT_EQ(wrong_method->status, 405);

  ASSERT_EQ(
      post("/notebook/open", {{"path", (host_->home() / "Field Notes.orrelwick").string()}}).status,
      200);
  // The new bundle holds just its seeded root, "Field Notes". FIELD matches it regardless of case,
  // and no* matches Notes by prefix.
  auto found = post("/search/query", {{"query", "FIELD no*"}});
  ASSERT_EQ(found.status, 200) << found.body;
  const auto answer = nlohmann::json::parse(found.body);
  ASSERT_EQ(answer["hits"].size(), 1u);
  EXPECT_EQ(answer["hits"][0]["snippet"], "\u0002Field\u0003 \u0002Notes\u0003");
  EXPECT_EQ(answer["next"], nullptr);
  EXPECT_EQ(answer["indexing"], false);
}

// A bundle is outside input: one whose schema is not the host's is refused, one whose own
// trigger never ends is stopped at the deadline with a 500, and the host answers throughout.
TEST_F(NotebookEndToEnd, HostileBundlesAreRefusedOrStoppedAndTheHostKeepsAnswering) {
  struct Case {
    std::string_view name;
    std::string_view damage;
    int status;
    std::string_view message;  // part of the error
  };
  // The first two cases put a view under a table's name and must be refused by the schema check,
  // before the endless recursion in the first is ever run. Foreign keys are switched off because
  // SQLite otherwise performs an implicit delete when dropping a table. The third keeps the tables
  // and the trigger's name, so it passes that check and hangs during seeding, as its count runs
  // over a recursion with no end.
  const Case cases[] = {
      {"Recursive.orrelwick",
       "PRAGMA foreign_keys = OFF; DROP TABLE nodes; CREATE VIEW nodes AS "
       "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS id FROM r",
       422, "damaged_schema: `nodes` is a view where a table belongs"},
      {"Viewed.orrelwick",
       "PRAGMA foreign_keys = OFF; DROP TABLE canvas_instances; "
       "CREATE VIEW canvas_instances AS SELECT 1 AS id",
       422, "damaged_schema: `canvas_instances` is a view where a table belongs"},
      // The seeding of the empty notebook fires it.
      {"Endless.orrelwick",
       "DROP TRIGGER nodes_child_count_insert; "
       "CREATE TRIGGER nodes_child_count_insert AFTER INSERT ON nodes BEGIN SELECT (SELECT "
       "count(*) FROM (WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r) "
       "SELECT k FROM r)); END",
       500, "the notebook took too long to answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = host_->home() / c.name;
    fs::create_directories(bundle);
    {
      // The bundle is created whole and closed again, so the damage is applied to a valid
      // database.
      auto created = svc_file::create_bundle(bundle);
      ASSERT_TRUE(created.has_value()) << created.error();
    }
    {
      // Without the create flag SQLite fails on a missing file instead of making an empty one, so
      // a wrong path shows up here.
      auto db = svc_file::Database::open((bundle / "notebook.db").string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db.has_value());
      auto damaged = db->exec(c.damage);
      ASSERT_TRUE(damaged.has_value()) << damaged.error().message;
    }
    auto opened = post("/notebook/open", {{"path", bundle.string()}});
    EXPECT_EQ(opened.status, c.status) << opened.body;
    EXPECT_NE(opened.body.find(c.message), std::string::npos) << opened.body;
    // One host process goes through the three cases in turn, so this also shows it is fit to take
    // the next one.
    auto health = host_->client().get("/health");
    ASSERT_TRUE(health.has_value()) << health.error().message;
    EXPECT_EQ(health->status, 200);
  }
}

}  // namespace
}  // namespace orrelwick::host
