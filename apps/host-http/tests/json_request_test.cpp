/*
 * Exercises the decoder that turns a JSON request body into typed values, checking both the
 * results and the exact wording of refusals. A request type supplies a name, a field table and
 * from_json_fields for decode_json_request, while decode_json_fields takes the name and table
 * directly and returns values in table order. A body may be an object, matched by key, or an
 * array, matched by position. On refusal, body_rejected wraps the decoder's message into the 400
 * response. Many messages are compared in full, so rewording one in the decoder breaks cases here.
 */
#include "apps/host-http/src/json_request.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orrelwick::host {
namespace {

struct NodeRef {
  static constexpr std::string_view kJsonName = "NodeRef";
  static constexpr JsonField kJsonFields[] = {{"node_id", JsonFieldType::string}};
  // The values arrive in the order of kJsonFields, so index 0 is node_id. A field added to the
  // table needs the matching index here.
  static NodeRef from_json_fields(std::vector<JsonValue>& values) {
    return NodeRef{take_string(values[0])};
  }
  std::string node_id;
};

struct GetChildren {
  // Messages show this text rather than the C++ type name, as in "expected struct
  // GetChildrenRequest with 1 element".
  static constexpr std::string_view kJsonName = "GetChildrenRequest";
  static constexpr JsonField kJsonFields[] = {{"parent_id", JsonFieldType::nullable_string}};
  static GetChildren from_json_fields(std::vector<JsonValue>& values) {
    return GetChildren{take_nullable_string(values[0])};
  }
  std::optional<std::string> parent_id;
};

// The order fixes both the array form and the indexes of the decoded values: name is 0, at is 1,
// size is 2, flag is 3 and note is 4.
constexpr JsonField kRecordFields[] = {
    {"name", JsonFieldType::string},          {"at", JsonFieldType::int64},
    {"size", JsonFieldType::uint64},          {"flag", JsonFieldType::boolean},
    {"note", JsonFieldType::nullable_string},
};

// The message of a refused decode, or "ok: <node_id>".
std::string node_ref(std::string_view text) {
  auto decoded = decode_json_request<NodeRef>(text);
  return decoded ? "ok: " + decoded->node_id : decoded.error().message;
}

TEST(JsonRequestTest, DecodesTheObjectAndArrayForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"node_id":"a"})", "ok: a"},
      {R"({"x":[1,{"y":2}],"node_id":"a","z":null})", "ok: a"},
      {R"({"x":{"k":1,"k":2},"x":3,"node_id":"a"})", "ok: a"},
      {R"(["a"])", "ok: a"},
      {" \n\t{\"node_id\" : \"\\u00e9\"}\r\n ", "ok: \xc3\xa9"},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(node_ref(text), expected);
  }
}

TEST(JsonRequestTest, NamesWhatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `node_id`"},
      {R"({"node_id":"a","node_id":"b"})", "duplicate field `node_id`"},
      {R"({"node_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"node_id":null})", "invalid type: null, expected a string"},
      {R"({"node_id":{}})", "invalid type: map, expected a string"},
      {R"({"node_id":[1]})", "invalid type: sequence, expected a string"},
      {"[]", "invalid length 0, expected struct NodeRef with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected struct NodeRef with 1 element"},
      {"[true]", "invalid type: boolean `true`, expected a string"},
      {"[1.0]", "invalid type: floating point `1.0`, expected a string"},
      {R"("\u0001")", R"(invalid type: string "\u{1}", expected struct NodeRef)"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct NodeRef)"},
      {"null", "invalid type: null, expected struct NodeRef"},
      {"12", "invalid type: integer `12`, expected struct NodeRef"},
      {R"({"node_id":"a"} x)", "trailing characters at line 1 column 17"},
      {"{\"node_id\":\"a\"}\n{}", "trailing characters at line 2 column 1"},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(node_ref(text), expected);
  }
}

// A body can only make the reader hold a bounded amount, whatever its size: a megabyte of
// array elements is refused at the 65th, like too many members, too long a list, too deep.
TEST(JsonRequestTest, WorkPerBodyIsBounded) {
  std::string extras;
  // Unknown members count towards the limit: 63 of them plus node_id make exactly 64, which
  // passes, and one_more is the 65th.
  for (int i = 0; i < 63; ++i) extras += fmt::format(",\"x{}\":1", i);
  EXPECT_EQ(node_ref("{\"node_id\":\"a\"" + extras + "}"), "ok: a");
  EXPECT_EQ(node_ref("{\"node_id\":\"a\"" + extras + ",\"one_more\":1}"), "more than 64 members");
  std::string megabyte = "[\"a\"";
  while (megabyte.size() < (1u << 20)) megabyte += ",1";
  // The array is also far longer than NodeRef's one element, yet the answer is the member limit
  // and not "invalid length", so the limit cuts in before the length is judged.
  EXPECT_EQ(node_ref(megabyte + "]"), "more than 64 members");
  // The brackets balance, so depth is the sole reason to refuse. They sit under the unknown key x,
  // which shows that skipped values are measured too.
  EXPECT_EQ(
      node_ref("{\"node_id\":\"a\",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}"),
      "values nested more than 32 deep");

  constexpr JsonField kListFields[] = {{"kinds", JsonFieldType::nullable_string_list}};
  std::string list = "{\"kinds\":[\"k\"";
  // Counting starts at 1 because the text already holds one item. That gives 256, the largest list
  // accepted, and the refused call adds the 257th.
  for (int i = 1; i < 256; ++i) list += ",\"k\"";
  EXPECT_TRUE(decode_json_fields(list + "]}", "List", kListFields).has_value());
  auto refused = decode_json_fields(list + ",\"k\"]}", "List", kListFields);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "a list of more than 256 items");
}

TEST(JsonRequestTest, SyntaxErrorsSayWhere) {
  for (std::string_view text : {"", "{", R"({"node_id":)", "{node_id:1}", "[\"a\",]", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto message = node_ref(text);
    EXPECT_THAT(message, testing::Not(testing::StartsWith("ok")));
    EXPECT_THAT(message, testing::ContainsRegex("at line [0-9]+ column [0-9]+$"));
    // nlohmann::json puts this tag in its exception texts, so the check keeps the library's own
    // wording out of the reply.
    EXPECT_THAT(message, testing::Not(testing::HasSubstr("json.exception")));
    // The message travels in a JSON error body, so it must be UTF-8 whatever the input.
    EXPECT_EQ(body_rejected(JsonDecodeError{message}).status, 400);
    // The input with a bare 0xff byte matters here: that byte is never valid UTF-8, so a message
    // echoing it raw could not go into a JSON body.
    EXPECT_THAT(std::string(body_text(body_rejected(JsonDecodeError{message}))),
                testing::Not(testing::HasSubstr("could not be serialized")));
  }
}

TEST(JsonRequestTest, NullableFieldMayBeNullOrAbsent) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"{}", std::nullopt},
      {R"({"parent_id":null})", std::nullopt},
      {R"({"parent_id":"p"})", "p"},
      {"[null]", std::nullopt},
      {R"(["p"])", "p"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_json_request<GetChildren>(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->parent_id, expected);
  }
  // Absence is allowed in the object form alone. An array must fill its positions, so a null
  // parent has to be written as [null].
  EXPECT_EQ(decode_json_request<GetChildren>("[]").error().message,
            "invalid length 0, expected struct GetChildrenRequest with 1 element");
  EXPECT_EQ(decode_json_request<GetChildren>(R"({"parent_id":1})").error().message,
            "invalid type: integer `1`, expected a string");
}

TEST(JsonRequestTest, NumbersAndBooleans) {
  // The members come in reverse order to show that the indexes below follow kRecordFields and not
  // the body. Both integers sit at the very edge of their type.
  auto decoded = decode_json_fields(
      R"({"note":null,"flag":false,"size":18446744073709551615,"at":-9223372036854775808,"name":"n"})",
      "Record", kRecordFields);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(std::get<std::string>((*decoded)[0]), "n");
  EXPECT_EQ(std::get<std::int64_t>((*decoded)[1]), INT64_MIN);
  EXPECT_EQ(std::get<std::uint64_t>((*decoded)[2]), UINT64_MAX);
  EXPECT_EQ(std::get<bool>((*decoded)[3]), false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*decoded)[4]));

  // "Invalid value" means an integer outside the field's range, such as 9223372036854775808, one
  // above the i64 maximum. "Invalid type" means another kind of value, so 1.5 is not rounded and
  // the string "true" is not read as a boolean.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"(["n",9223372036854775808,1,true,null])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["n",1.5,1,true,null])", "invalid type: floating point `1.5`, expected i64"},
      {R"(["n",1,-1,true,null])", "invalid value: integer `-1`, expected u64"},
      {R"(["n",1,1,"true",null])", R"(invalid type: string "true", expected a boolean)"},
      {R"(["n",1,1,true])", "invalid length 4, expected struct Record with 5 elements"},
      {R"({"name":"n","at":1,"size":2,"note":null})", "missing field `flag`"},
  };
  for (auto [text, expected] : refused) {
    SCOPED_TRACE(text);
    auto result = decode_json_fields(text, "Record", kRecordFields);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, expected);
  }
}

TEST(JsonRequestTest, RejectionIsA400WithThePrefix) {
  // The decoder's message carries no prefix of its own; body_rejected adds "request body rejected:
  // " in front of it.
  auto response = body_rejected(JsonDecodeError{"missing field `path`"});
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(body_text(response), R"({"error":"request body rejected: missing field `path`"})");
}

}  // namespace
}  // namespace orrelwick::host
