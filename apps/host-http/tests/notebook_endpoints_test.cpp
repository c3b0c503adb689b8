/*
 * Checks the notebook request handlers and their JSON writers by direct call, with no server or
 * socket in between. The handler tests share one fixture with a scratch directory and a fresh
 * NotebookState, and open has to succeed before the node, children and instance reads find
 * anything in that state. Successful answers are compared as exact text, so member order and
 * spacing are part of what is tested. The NotebookJson tests need no notebook: they fill records
 * by hand and look at the text or the error the append functions give.
 */
#include "apps/host-http/src/notebook_endpoints.h"
#include "test-support/src/scratch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;

class NotebookEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // canonical() throws if the directory is absent, which is why the assertion comes first. The
    // bundle path built from it is absolute, as open demands.
    dir_ = fs::canonical(scratch_.path());
  }
  void TearDown() override { notebook_.reset(); }

  // Nothing exists at this path until a test opens it. The root node is expected to be called
  // "Desk", the file name without its extension.
  std::string bundle_path() const { return (dir_ / "Desk.orrelwick").string(); }
  std::string open_body() const { return Json::object({{"path", bundle_path()}}).dump(); }

  test_support::TempDir scratch_{"notebook-endpoints"};
  fs::path dir_;
  std::unique_ptr<api_host::NotebookState> notebook_ = std::make_unique<api_host::NotebookState>();
};

void expect_answer(const Response& response, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(body_text(response), body);
}

TEST_F(NotebookEndpointsTest, OpenAcceptsTheObjectAndTheArrayForm) {
  Response first = handle_notebook_open(
      *notebook_, Json::object({{"path", bundle_path()}, {"extra", 1}}).dump());
  ASSERT_EQ(first.status, 200) << body_text(first);
  // Parsed just to pick up the id and the two times, which differ from run to run; the text check
  // below then pins everything else.
  const Json roots = Json::parse(body_text(first));
  ASSERT_EQ(roots["root_nodes"].size(), 1u);
  const Json& root = roots["root_nodes"][0];
  const std::string id = root["id"];
  const std::int64_t created = root["created_at"];
  const std::int64_t updated = root["updated_at"];
  expect_answer(first, 200,
                fmt::format("{{\"root_nodes\":[{{\"id\":\"{}\",\"kind\":\"notebook\",\"parent_id\":"
                            "null,\"name\":\"Desk\",\"position\":\"80\",\"child_count\":0,"
                            "\"is_template\":false,\"is_archived\":false,\"settings\":null,"
                            "\"created_at\":{},\"updated_at\":{}}}]}}",
                            id, created, updated));

  // The array form gives the fields by position. Opening the same path again on the same state
  // must give the same id and times, not a second notebook.
  Response again = handle_notebook_open(*notebook_, Json::array({bundle_path()}).dump());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_text(again), body_text(first));
}

// No notebook is open here, yet the answers are 400 and not 422: the body is judged before the
// state is looked at.
TEST_F(NotebookEndpointsTest, BodiesThatAreNotTheStructAreRefused) {
  struct Case {
    std::string_view route;
    std::string body;
    std::string message;  // the start of the error message
  };
  const Case cases[] = {
      {"open", "{}", "request body rejected: missing field `path`"},
      {"open", "{\"path\":\"/a\",\"path\":\"/b\"}",
       "request body rejected: duplicate field `path`"},
      {"node", "{\"node_id\":\"x\"} more", "request body rejected: "},
      {"node", "[]", "request body rejected: invalid length 0, expected struct NodeRef with 1"},
      {"node", "5", "request body rejected: invalid type"},
      {"children", "{\"parent_id\":5}", "request body rejected: invalid type"},
      {"instances", "{}", "request body rejected: missing field `page_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    // A route name not tested for here falls through to the instance list, so a misspelt one in
    // the table would run against the wrong handler.
    Response response = c.route == "open"       ? handle_notebook_open(*notebook_, c.body)
                        : c.route == "node"     ? handle_get_node(*notebook_, c.body)
                        : c.route == "children" ? handle_get_children(*notebook_, c.body)
                                                : handle_instance_list(*notebook_, c.body);
    EXPECT_EQ(response.status, 400);
    const Json body = Json::parse(body_text(response));
    EXPECT_TRUE(std::string(body["error"]).starts_with(c.message)) << body_text(response);
  }
}

// These bodies parse, so the failure comes from the operation itself. The children body may be an
// empty object because parent_id is optional.
TEST_F(NotebookEndpointsTest, OperationFailuresAnswer422) {
  expect_answer(handle_get_node(*notebook_, "{\"node_id\":\"x\"}"), 422,
                "{\"error\":\"no active notebook\"}");
  expect_answer(handle_get_children(*notebook_, "{}"), 422, "{\"error\":\"no active notebook\"}");
  expect_answer(handle_instance_list(*notebook_, "{\"page_id\":\"x\"}"), 422,
                "{\"error\":\"no active notebook\"}");
  expect_answer(handle_notebook_open(*notebook_, "{\"path\":\"rel/x.orrelwick\"}"), 422,
                "{\"error\":\"bundle_root rejected: relative_path\"}");
}

TEST_F(NotebookEndpointsTest, ReadsOfTheOpenNotebook) {
  Response opened = handle_notebook_open(*notebook_, open_body());
  ASSERT_EQ(opened.status, 200) << body_text(opened);
  const Json root = Json::parse(body_text(opened))["root_nodes"][0];
  // This text can match the handlers' own only because Json keeps members in the order it read
  // them; sorted members would start with child_count.
  const std::string root_json = root.dump();

  expect_answer(handle_get_node(*notebook_, Json::object({{"node_id", root["id"]}}).dump()), 200,
                root_json);
  // An unknown node is not an error: the answer is 200 with a JSON null.
  expect_answer(handle_get_node(*notebook_, "{\"node_id\":\"no-such-node\"}"), 200, "null");
  // Leaving parent_id out, sending null, and sending an array that holds null are three ways to
  // ask for the top level.
  expect_answer(handle_get_children(*notebook_, "{}"), 200, "[" + root_json + "]");
  expect_answer(handle_get_children(*notebook_, "{\"parent_id\":null}"), 200,
                "[" + root_json + "]");
  expect_answer(handle_get_children(*notebook_, "[null]"), 200, "[" + root_json + "]");
  expect_answer(handle_get_children(*notebook_, Json::object({{"parent_id", root["id"]}}).dump()),
                200, "[]");
  expect_answer(handle_instance_list(*notebook_, "{\"page_id\":\"nothing-here\"}"), 200, "[]");
}

// Uses EXPECT because a failed ASSERT returns without a value, which does not compile in a
// function that returns a string.
std::string instance_text(const api_host::InstanceRecord& record) {
  std::string out;
  auto written = append_instance_json(out, record);
  EXPECT_TRUE(written.has_value());
  return out;
}

std::string node_text(const svc_file::Node& node) {
  std::string out;
  auto written = append_node_json(out, node);
  EXPECT_TRUE(written.has_value());
  return out;
}

TEST(NotebookJson, StringsAreEscapedAsTheJsonLibraryWritesThem) {
  // Bytes 1 to 127 in one string. NUL has its own case in the table, built with an explicit length
  // of 10 because a plain literal would end at it.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "tab\tnewline\nreturn\r",
      "\b\f\x01\x1f\x7f",
      std::string("nul\0inside", 10),
      "Café ☕ 𝄞",
      "{\"a\":[1,2]}",
      every_byte,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, Json(text).dump());
  }
}

TEST(NotebookJson, TextThatIsNotUtf8CannotBeSent) {
  svc_file::Node node;
  node.name = "bad\xff";
  std::string out;
  auto written = append_node_json(out, node);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "invalid UTF-8 in member `name`");
}

TEST(NotebookJson, InstanceMembersInClientOrder) {
  api_host::InstanceRecord record;
  record.instance.id = "i";
  record.instance.page_id = "p";
  record.instance.kind = "picture";
  record.instance.source_hash = "h";
  record.instance.x = -1;
  record.instance.y = 2;
  record.instance.width = 3;
  record.instance.height = 4;
  record.instance.z_index = 5;
  record.instance.z_minor = 6;
  // This is text that happens to hold JSON, so it is sent as an escaped string and not as a nested
  // object.
  record.instance.settings = "{\"a\":1}";
  // The largest unsigned 32-bit value; a signed conversion on the way out would print -1.
  record.instance.schema_version = 4294967295u;
  record.instance.created_at = 7;
  record.instance.updated_at = 8;
  record.lifecycle = "active";
  EXPECT_EQ(
      instance_text(record),
      "{\"id\":\"i\",\"page_id\":\"p\",\"kind\":\"picture\",\"source_hash\":\"h\",\"x\":-1,"
      "\"y\":2,\"width\":3,\"height\":4,\"z_index\":5,\"z_minor\":6,\"settings\":\"{\\\"a\\\":"
      "1}\",\"schema_version\":4294967295,\"created_at\":7,\"updated_at\":8,\"group_id\":null,"
      "\"lifecycle\":\"active\",\"lifecycle_reason\":null,\"lifecycle_note\":null,"
      "\"lifecycle_at\":null}");

  // The same record with its optional members filled in. Above they were unset and had to appear
  // as null, not be left out.
  record.instance.group_id = "g";
  record.instance.lifecycle_at = 9;
  record.lifecycle = "archived";
  record.lifecycle_reason = "other";
  record.lifecycle_note = "n";
  const Json archived = Json::parse(instance_text(record));
  EXPECT_EQ(archived["group_id"], "g");
  EXPECT_EQ(archived["lifecycle_reason"], "other");
  EXPECT_EQ(archived["lifecycle_note"], "n");
  EXPECT_EQ(archived["lifecycle_at"], 9);
}

// Sets both flags to true; the open test covers false.
TEST(NotebookJson, NodeFlagsAreBooleans) {
  svc_file::Node node;
  node.id = "n";
  node.kind = svc_file::NodeKind::Group;
  node.parent_id = "p";
  node.name = "G";
  node.position = "c080";
  node.child_count = 3;
  node.is_template = true;
  node.is_archived = true;
  node.settings = "{}";
  node.created_at = 1;
  node.updated_at = 2;
  EXPECT_EQ(node_text(node),
            "{\"id\":\"n\",\"kind\":\"group\",\"parent_id\":\"p\",\"name\":\"G\",\"position\":"
            "\"c080\",\"child_count\":3,\"is_template\":true,\"is_archived\":true,\"settings\":\"{}"
            "\",\"created_at\":1,\"updated_at\":2}");
}

}  // namespace
}  // namespace orrelwick::host
