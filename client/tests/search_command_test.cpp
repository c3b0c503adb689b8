// The search command's options and its table: names looked up by id, the matched parts
// bold only when asked, and nothing from a note able to reach the terminal as control.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tool/cli.h"
#include "client/tool/search.h"

namespace orrelwick::client::tool {
namespace {

TEST(SearchCommandTest, ParsesItsOptions) {
  // The words old and harb* stand on both sides of an option and must keep their order. --scope
  // takes the next word and --limit=5 the part after the sign, so both spellings are covered.
  auto parsed = parse_command_line(
      std::vector<std::string>{"search", "old", "--scope", "p1", "harb*", "--limit=5", "--json"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->args, (std::vector<std::string>{"old", "harb*"}));
  EXPECT_EQ(parsed->scope, "p1");
  EXPECT_EQ(parsed->limit, 5u);
  EXPECT_TRUE(parsed->json);

  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  // The limit is tested just outside its bounds, at 0 and 101. 5x starts as a number and has to be
  // refused for the rest. The last two rows use options that exist, but for commands other than
  // node.
  const Case refused[] = {
      {{"search"}, "search takes arguments QUERY..., not 0 arguments"},
      {{"search", "x", "--limit", "0"}, "--limit needs a number from 1 to 100, not 0"},
      {{"search", "x", "--limit=101"}, "--limit needs a number from 1 to 100, not 101"},
      {{"search", "x", "--limit", "5x"}, "--limit needs a number from 1 to 100, not 5x"},
      {{"search", "x", "--scope"}, "--scope needs ID"},
      {{"search", "x", "--pretty"}, "search has no option --pretty"},
      {{"node", "--json"}, "node has no option --json"},
      {{"node", "--scope", "x"}, "node has no option --scope"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto result = parse_command_line(c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(SearchCommandTest, TablesHitsWithNamesAndMarkedMatches) {
  // The characters 2 and 3 enclose a match. n1 has a name of its own, e1 has none and takes that
  // of its scope p1, and t1 has neither, so the scope id is shown. The escape, the control
  // character 0x85 and the tab come out as a space each.
  const auto answer = nlohmann::json::parse(R"({"hits":[
      {"source_kind":"node","source_id":"n1","scope":"nb","field":"name",
       "snippet":"\u0002Harbour\u0003 master","rank":-2},
      {"source_kind":"calendar_event","source_id":"e1","scope":"p1","field":"title",
       "snippet":"a\u001b[2Jb\u0085c\td \u0002harbour\u0003","rank":-1},
      {"source_kind":"tag","source_id":"t1","scope":"gone","field":"tag",
       "snippet":"\u0002harbour","rank":-1}],
      "next":null,"indexing":false})");
  const std::map<std::string, std::string> names = {
      {"n1", "Harbour master"}, {"p1", "A page with a name much longer than thirty"}};

  // The first two columns are 14 and 30 wide with two spaces after them. The long name keeps 29
  // characters, and the ellipsis makes 30.
  EXPECT_EQ(search_table(answer, names, false),
            "KIND            NAME                            TEXT\n"
            "node            Harbour master                  Harbour master\n"
            "calendar_event  A page with a name much longe\u2026  a [2Jb c d harbour\n"
            "tag             gone                            harbour\n");
  const std::string styled = search_table(answer, names, true);
  EXPECT_NE(styled.find("  \x1b[1mHarbour\x1b[22m master\n"), std::string::npos) << styled;
  // A span left open by the snippet is closed at the end of its line.
  EXPECT_NE(styled.find("  \x1b[1mharbour\x1b[22m\n"), std::string::npos) << styled;

  // An empty answer gives no header line, even with styling on. It also lacks `indexing` here,
  // which must not matter.
  EXPECT_EQ(search_table(nlohmann::json::parse(R"({"hits":[],"next":null})"), {}, true),
            "no hits\n");
}

}  // namespace
}  // namespace orrelwick::client::tool
