/*
 * Pins down the JSON readers and writers by exact text: which inputs are accepted, how a document
 * is written back, and how each error is worded and placed. The table of strict cases goes through
 * read, which parses a text and dumps it again, so success and failure both become one comparable
 * string. The event reader drives a Recorder, whose callbacks turn each event into a string and
 * can end the read by answering false. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/src/json.h"
#include "toolkit/src/text.h"

namespace orrelwick::toolkit {
namespace {

// What parse_json makes of a text: "ok: " and the compact document, or the error's text.
std::string read(std::string_view text) {
  // The prefix keeps an accepted document from being mistaken for an error text.
  auto parsed = parse_json(text);
  return parsed ? "ok: " + dump_json_lossy(*parsed) : parsed.error().text();
}

// The place is the count of bytes read on the line where the reader stopped, the token it
// could not take included: a stray byte at its own column, the end just past the last byte,
// a break inside a string at column 0 of the next line.
TEST(JsonTest, ParsesStrictlyAndPlacesEveryError) {
  // The accepted rows show keys coming out sorted, the last of two equal keys winning, and both
  // ends of the 64-bit range surviving exactly. Columns can be checked by counting: in "  nope"
  // two spaces, the n and the unexpected o make column 4, and in "{}\n{}" the count restarts after
  // the break, so the second document's brace is column 1.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" [1, {\"b\":null, \"a\":-2.5}, \"\\u00e9\"]\n", R"(ok: [1,{"a":-2.5,"b":null},"é"])"},
      {R"({"k":1,"k":2})", R"(ok: {"k":2})"},
      {"18446744073709551615", "ok: 18446744073709551615"},
      {"-9223372036854775808", "ok: -9223372036854775808"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"{",
       "syntax error while parsing object key - unexpected end of input; expected string "
       "literal at line 1 column 1"},
      {R"({"a":1,})",
       "syntax error while parsing object key - unexpected '}'; expected string "
       "literal at line 1 column 8"},
      {"\n\n  nope",
       "syntax error while parsing value - invalid literal; last read: "
       "'<U+000A><U+000A>  no' at line 3 column 4"},
      {"\"a\nb\"",
       "syntax error while parsing value - invalid string: control character U+000A "
       "(LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>' at line 2 "
       "column 0"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"// no\n1",
       "syntax error while parsing value - invalid literal; last read: '/' at line 1 "
       "column 1"},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(read(text), expected);
  }
}

TEST(JsonTest, ErrorsAreUtf8WhateverTheInput) {
  // The bracket, the quote and the byte 0xFF, which UTF-8 never contains, make three bytes read,
  // hence column 3.
  auto parsed = parse_json("[\"\xff\"]");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(is_valid_utf8(parsed.error().text())) << parsed.error().text();
  EXPECT_EQ(parsed.error().line, 1u);
  EXPECT_EQ(parsed.error().column, 3u);
  // The JSON library's own exception prefix must not reach the error text.
  EXPECT_EQ(parsed.error().text().find("json.exception"), std::string::npos);
}

TEST(JsonTest, OrderedDocumentsKeepTheOrderRead) {
  // Keys at both levels are written in descending order, so a reader that sorted them would fail
  // here.
  auto parsed = parse_ordered_json(R"({"b":1,"a":{"d":[],"c":{}}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dump_json_lossy(*parsed), R"({"b":1,"a":{"d":[],"c":{}}})");
  EXPECT_EQ(parse_ordered_json("[] []").error().text(), "trailing characters at line 1 column 4");
}

// Records the events as text; stops at the key "stop".
class Recorder : public JsonEvents {
 public:
  // One entry per callback, in call order. The leading letter keeps kinds apart: 1 is recorded as
  // u1, -1 as i-1 and the string x as sx.
  std::vector<std::string> seen;
  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(std::int64_t value) override { return add("i" + std::to_string(value)); }
  bool number_unsigned(std::uint64_t value) override { return add("u" + std::to_string(value)); }
  // Records the number's source text instead of the double, so 1.50 keeps its final zero.
  bool number_float(double, const std::string& written) override { return add("f" + written); }
  bool string(std::string& value) override { return add("s" + value); }
  bool start_object() override { return add("{"); }
  // add runs first, so the stopping key is itself recorded before the answer turns false.
  bool key(std::string& name) override { return add("k" + name) && name != "stop"; }
  bool end_object() override { return add("}"); }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }

 private:
  // Answers true so that the read goes on; only key can turn that into a stop.
  bool add(std::string event) {
    seen.push_back(std::move(event));
    return true;
  }
};

TEST(JsonTest, EventsReportEveryValueAndMayStop) {
  Recorder all;
  auto whole = parse_json_events(R"({"a":[1,-1,1.50,"x",true,null],"a":{}})", all);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole);
  // Both "a" keys are reported, unlike in a parsed document, where the second replaces the first.
  EXPECT_EQ(all.seen, (std::vector<std::string>{"{", "ka", "[", "u1", "i-1", "f1.50", "sx", "true",
                                                "null", "]", "ka", "{", "}", "}"}));

  Recorder stopped;
  // Stopping is not an error: the result holds false, and neither the value 1 nor the trailing
  // text is reported.
  auto partial = parse_json_events(R"({"stop":1} trailing)", stopped);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_EQ(stopped.seen, (std::vector<std::string>{"{", "kstop"}));

  // The reader stops after the token it could not take: here the whole second string.
  Recorder trailing;
  EXPECT_EQ(parse_json_events("\"a\" \"b\"", trailing).error().text(),
            "trailing characters at line 1 column 7");
}

TEST(JsonTest, WritesStrictlyOrReplacing) {
  nlohmann::json value = {{"text", "a\xff"}, {"n", 1}};
  auto strict = dump_json(value);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().find("invalid UTF-8"), std::string::npos) << strict.error();
  // The bad byte becomes U+FFFD, and n precedes text because this document type sorts its keys.
  EXPECT_EQ(dump_json_lossy(value), "{\"n\":1,\"text\":\"a\xEF\xBF\xBD\"}");
  // The 2 is the indent width, and the ordered type keeps b ahead of a.
  EXPECT_EQ(dump_json(nlohmann::ordered_json{{"b", 1}, {"a", "x"}}, 2),
            "{\n  \"b\": 1,\n  \"a\": \"x\"\n}");
  EXPECT_EQ(json_quote("q\"\\\n\x01\xff"), "\"q\\\"\\\\\\n\\u0001\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace orrelwick::toolkit
