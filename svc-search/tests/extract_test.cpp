/*
 * Checks how notebook content becomes search entries and which scope each entry gets. The first
 * tests call extractors that need only strings and compare their output through fields(). The
 * ScopeTest cases first build rows in a notebook, then lock its connection and run lookups through
 * ExtractionQueries. The results there are layered: a failed result means a database error, while
 * an empty optional means that the item has no scope. The last test provokes that database error
 * with tables that do not exist.
 */
#include "svc-search/src/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc-search/tests/support/search_fixture.h"

namespace orrelwick::search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "field=text" of each entry, in order.
std::vector<std::string> fields(const std::vector<SearchEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.field + "=" + e.text);
  return out;
}

// A document whose one text sits `levels` paragraphs below the root (at depth levels + 1).
std::string nested_doc(int levels, std::string_view text) {
  // The text is pasted into the JSON as it is, so it must not contain quotes or backslashes. Both
  // loops have to run equally often for the brackets to balance.
  std::string doc = R"({"type":"doc","content":[)";
  for (int i = 0; i < levels; ++i) doc += R"({"type":"paragraph","content":[)";
  doc += R"({"type":"text","text":")" + std::string(text) + R"("})";
  for (int i = 0; i < levels; ++i) doc += "]}";
  doc += "]}";
  return doc;
}

TEST(IsBlankTest, TrimsTheUnicodeWhiteSpaceSet) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\r\v\f"));
  // No-break space, ideographic space, line separator, next line and hair space: the set reaches
  // beyond ASCII, so a byte-wise isspace would not be enough.
  EXPECT_TRUE(is_blank("\u00a0\u3000\u2028\u0085\u200a"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
}

// The expected strings have the form that fields() produces, and an empty list means that no entry
// may come out.
struct RichTextCase {
  const char* name;
  std::string document;
  std::vector<std::string> expected;
};

// A document gives at most two entries, the title first and then the body. Text below a heading
// goes to the title and the rest to the body, with the pieces joined by line feeds; a numFmt node
// adds its attrs.raw value.
TEST(ExtractCanvasTest, WalksRichTextDocuments) {
  // The last three cases fix the depth limit. nested_doc(255) puts its text at level 256, which is
  // still collected, and nested_doc(256) puts it one level too deep. Malformed input, or a root
  // that is not a doc, gives an empty list and not an error.
  const RichTextCase cases[] = {
      {"not json", "{\"type\":\"doc\"", {}},
      {"array", R"([{"type":"doc"}])", {}},
      {"root not doc", R"({"type":"paragraph","content":[{"type":"text","text":"x"}]})", {}},
      {"root type not a string", R"({"type":1,"content":[{"type":"text","text":"x"}]})", {}},
      {"empty doc", R"({"type":"doc"})", {}},
      {"heading and body",
       R"({"type":"doc","content":[
           {"type":"heading","content":[{"type":"text","text":"Title"}]},
           {"type":"paragraph","content":[{"type":"text","text":"first"},
             {"type":"numFmt","attrs":{"raw":"1,5"}},{"type":"text","text":"last"}]}]})",
       {"title=Title", "body=first\n1,5\nlast"}},
      {"flag passes down through every level below a heading",
       R"({"type":"doc","content":[{"type":"heading","content":[{"type":"paragraph",
           "content":[{"type":"blockquote","content":[{"type":"text","text":"deep"}]}]}]}]})",
       {"title=deep"}},
      {"two headings join with a line feed",
       R"({"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"A"}]},
           {"type":"heading","content":[{"type":"text","text":"B"}]}]})",
       {"title=A\nB"}},
      {"text children and empty texts are skipped",
       R"({"type":"doc","content":[{"type":"text","text":"","content":[
           {"type":"text","text":"hidden"}]},{"type":"text","text":"shown",
           "content":[{"type":"text","text":"hidden"}]},{"type":"text","text":7},
           {"type":"numFmt","attrs":{"raw":""}},{"type":"numFmt","raw":"x"}]})",
       {"body=shown"}},
      {"blank pieces make no entry",
       R"({"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"  "}]},
           {"type":"text","text":"\u3000"}]})",
       {}},
      {"untyped nodes and odd elements",
       R"({"type":"doc","content":["s",3,null,{"content":[{"type":"text","text":"kept"}]},
           {"type":"paragraph","content":{"type":"text","text":"not an array"}}]})",
       {"body=kept"}},
      {"text 256 levels below the root is collected", nested_doc(255, "deep"), {"body=deep"}},
      {"text 257 levels below the root is not", nested_doc(256, "too deep"), {}},
      {"text 300 levels below the root is not", nested_doc(299, "too deep"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = extract_canvas("instance-id", "page-id", c.document);
    EXPECT_EQ(fields(entries), c.expected);
    // The ids are passed through: the instance becomes the source and the page becomes the scope.
    // Cases without entries skip this loop.
    for (const auto& e : entries) {
      EXPECT_EQ(e.source_kind, "canvas");
      EXPECT_EQ(e.source_id, "instance-id");
      EXPECT_EQ(e.scope, "page-id");
    }
  }
}

// The document has no text at all, so the point is that the call returns. Using a stack frame for
// each of the 50000 levels could exhaust the stack.
TEST(ExtractCanvasTest, SurvivesVeryDeepDocuments) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += R"({"type":"p","content":[)";
  for (int i = 0; i < 50000; ++i) deep += "]}";
  EXPECT_THAT(extract_canvas("i", "p", R"({"type":"doc","content":[)" + deep + "]}"), IsEmpty());
}

// Booleans and numbers count as text, even false and 0, while null, arrays, objects and blank
// strings give no entry. Padding is kept, so " padded " comes out unchanged.
TEST(ExtractDatasetCellsTest, OneEntryPerCellWithText) {
  const std::string long_ascii(1500, 'x');
  // Each é takes two bytes in UTF-8. The 1000 expected below are 2000 bytes, which shows that the
  // cut counts characters and never splits one.
  std::string long_accented;
  for (int i = 0; i < 1500; ++i) long_accented += "\u00e9";
  const std::string cells = R"({"z":true,"b":false,"n":0,"neg":-3,"f":1.5,"s":" padded ",)"
                            R"("null":null,"arr":[1],"obj":{"a":1},"blank":"  ","empty":"",)"
                            R"("long":")" +
                            long_ascii + R"(","accented":")" + long_accented + R"("})";
  const auto entries = extract_dataset_cells("row-1", "ds-1", cells, "page-1");
  std::string thousand_accented;
  for (int i = 0; i < 1000; ++i) thousand_accented += "\u00e9";
  // ElementsAre also checks the order: entries follow the keys as written in the row, with z
  // before b, and are not sorted.
  EXPECT_THAT(
      fields(entries),
      ElementsAre("cell=true", "cell=false", "cell=0", "cell=-3", "cell=1.5", "cell= padded ",
                  "cell=" + std::string(1000, 'x'), "cell=" + thousand_accented));
  // The id is built as dataset, row, key, although the call takes the row first. Skipped cells
  // leave no gap or placeholder in the list.
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.source_id);
  EXPECT_THAT(
      ids, ElementsAre("ds-1#row-1#z", "ds-1#row-1#b", "ds-1#row-1#n", "ds-1#row-1#neg",
                       "ds-1#row-1#f", "ds-1#row-1#s", "ds-1#row-1#long", "ds-1#row-1#accented"));
  EXPECT_EQ(entries.front().source_kind, "dataset_cell");
  EXPECT_EQ(entries.front().scope, "page-1");
}

// Covers valid JSON of other types as well as text that does not parse, including an empty string
// and an object cut off halfway. The caller sees an empty list in each case.
TEST(ExtractDatasetCellsTest, RowsThatAreNotObjectsYieldNothing) {
  for (const char* cells : {"[1,2]", "5", "\"text\"", "null", "not json", "", "{\"a\":"}) {
    SCOPED_TRACE(cells);
    EXPECT_THAT(extract_dataset_cells("r", "d", cells, "p"), IsEmpty());
  }
}

// The summary becomes the title, and location and description together become the body. A blank
// part is left out along with its line feed, so "   " and "Daily sync" give just "Daily sync".
TEST(ExtractCalendarEventTest, TitleAndBody) {
  struct Case {
    const char* summary;
    const char* location;
    const char* description;
    std::vector<std::string> expected;
  };
  // In the last case the parts keep their own spaces around the line feed: blankness is tested on
  // trimmed text, but the text is stored as typed.
  const Case cases[] = {
      {"Standup", "Room 4", "Daily sync", {"title=Standup", "body=Room 4\nDaily sync"}},
      {"Standup", "   ", "Daily sync", {"title=Standup", "body=Daily sync"}},
      {"Standup", "Room 4", "", {"title=Standup", "body=Room 4"}},
      {" ", "", "\t", {}},
      {"", " Room ", " notes ", {"body= Room \n notes "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(fields(extract_calendar_event("ev", c.summary, c.location, c.description, "pg")),
              c.expected);
  }
}

// The caption comes first even when the settings list alt before it. Each value is judged alone,
// so a caption of 5 is skipped without losing the alt text.
TEST(ExtractPictureCaptionTest, CaptionThenAltWhenStrings) {
  struct Case {
    const char* settings;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"alt":"a cat","caption":"Our cat"})", {"caption=Our cat", "alt=a cat"}},
      {R"({"caption":5,"alt":"a cat"})", {"alt=a cat"}},
      {R"({"caption":" ","alt":null})", {}},
      {R"(["caption"])", {}},
      {"caption", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(fields(extract_picture_caption("pic", "pg", c.settings)), c.expected);
  }
}

TEST(ExtractDatasetColumnTest, NameUnlessBlank) {
  const auto entries = extract_dataset_column("ds", "col_a", "Price", "pg");
  // Must be an ASSERT, since the next line reads the first element.
  ASSERT_EQ(entries.size(), 1u);
  // The braces follow the member order of SearchEntry: source kind, source id, scope, field, text.
  // The tests below use the same order.
  EXPECT_EQ(entries[0], (SearchEntry{"dataset_column", "ds#col_a", "pg", "name", "Price"}));
  // The no-break space makes this name blank, by the same rule that is_blank follows above.
  EXPECT_THAT(extract_dataset_column("ds", "col_b", " \u00a0", "pg"), IsEmpty());
}

class ScopeTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so every test gets its own nb_ and no
  // rows carry over.
  testing::SearchNotebook nb_;
};

// Builds notebook, group and page as a chain and expects the notebook's id from each of the three,
// the notebook itself included.
TEST_F(ScopeTest, NotebookScopeWalksUpToTheNearestNotebook) {
  const auto notebook = nb_.add_notebook();
  const auto group = nb_.add_node("group", notebook, "Group");
  const auto page = nb_.add_page(group);
  // The queries object uses the guard's database, so the guard is declared first and outlives it.
  // The other ScopeTest cases keep this order.
  auto guard = svc_file::lock_connection(*nb_.connection());
  ASSERT_TRUE(guard.has_value());
  ExtractionQueries queries(guard->db());
  for (const auto& id : {notebook, group, page}) {
    auto scope = notebook_scope(queries, id);
    ASSERT_TRUE(scope.has_value()) << scope.error();
    EXPECT_EQ(*scope, notebook);
  }
  // An unknown id is not an error here: the lookup succeeds and returns the id it was given.
  auto missing = notebook_scope(queries, "no-such-node");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "no-such-node");

  auto entries = extract_node(queries, page, "Page");
  ASSERT_TRUE(entries.has_value());
  // The entry for a page has the notebook as its scope, not the page itself.
  EXPECT_EQ(*entries, (std::vector<SearchEntry>{{"node", page, notebook, "name", "Page"}}));
  auto blank = extract_node(queries, page, "   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_THAT(*blank, IsEmpty());
}

// Unlike notebook_scope, a node resolves to itself here, and an instance, a dataset or a row
// resolves to the page that holds it.
TEST_F(ScopeTest, ResolveScopeByKindAndOrphans) {
  const auto notebook = nb_.add_notebook();
  const auto page = nb_.add_page(notebook);
  const auto instance = nb_.add_instance(page, "picture");
  const auto dataset = nb_.add_dataset(page);
  const auto row = nb_.add_row(dataset, "{}");
  auto guard = svc_file::lock_connection(*nb_.connection());
  ASSERT_TRUE(guard.has_value());
  ExtractionQueries queries(guard->db());
  struct Case {
    std::string kind;
    std::string id;
    std::optional<std::string> scope;
  };
  // An id is looked up only among items of its kind, so a page id passed as an instance finds
  // nothing. Kinds are compared exactly: "Node" and "" are unknown, and an unknown kind gives no
  // scope instead of a failure.
  const Case cases[] = {
      {"node", page, page},
      {"instance", instance, page},
      {"dataset", dataset, page},
      {"dataset_row", row, page},
      {"node", "missing", std::nullopt},
      {"instance", page, std::nullopt},
      {"dataset_row", dataset, std::nullopt},
      {"page", page, std::nullopt},
      {"Node", page, std::nullopt},
      {"", page, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id);
    auto scope = resolve_scope(queries, c.kind, c.id);
    // Asserts the outer result first, as dereferencing a failed one would be invalid; the inner
    // optional is then compared as a whole.
    ASSERT_TRUE(scope.has_value()) << scope.error();
    EXPECT_EQ(*scope, c.scope);
  }
}

TEST_F(ScopeTest, TagsJoinNamesInFoldedOrderAndOrphansYieldNothing) {
  const auto notebook = nb_.add_notebook();
  const auto page = nb_.add_page(notebook);
  const auto zeta = nb_.add_tag("Zeta");
  const auto alpha = nb_.add_tag("alpha");
  // Added as Zeta, alpha, Mid but expected as alpha, Mid, Zeta. Neither insertion order nor plain
  // byte order, which would put alpha last, gives that result.
  const auto mid = nb_.add_tag("Mid");
  for (const auto& tag : {zeta, alpha, mid}) nb_.tag_item(tag, "node", page);
  // These two rows exist but lead to no scope: the first names a node that was never added, the
  // second a kind that is not known.
  nb_.tag_item(alpha, "node", "deleted-node");
  nb_.tag_item(alpha, "widget", page);

  auto guard = svc_file::lock_connection(*nb_.connection());
  ASSERT_TRUE(guard.has_value());
  ExtractionQueries queries(guard->db());
  auto tags = extract_tags(queries, "node", page);
  ASSERT_TRUE(tags.has_value()) << tags.error();
  ASSERT_TRUE(tags->has_value());
  // All tags of an item share one entry, with their names joined by spaces and an id made of the
  // kind and the item's id.
  EXPECT_EQ(**tags,
            (std::vector<SearchEntry>{{"tag", "node:" + page, page, "tag", "alpha Mid Zeta"}}));
  for (const char* kind : {"node", "widget"}) {
    // Picks the id tagged above for this kind. Making one side a std::string compares the
    // characters and not two pointers.
    auto orphan = extract_tags(queries, kind, kind == std::string("node") ? "deleted-node" : page);
    ASSERT_TRUE(orphan.has_value());
    EXPECT_FALSE(orphan->has_value()) << kind;
  }
}

TEST_F(ScopeTest, MetaValueUnlessBlankOrOrphan) {
  const auto notebook = nb_.add_notebook();
  const auto page = nb_.add_page(notebook);
  const auto instance = nb_.add_instance(page, "rich_text");
  auto guard = svc_file::lock_connection(*nb_.connection());
  ASSERT_TRUE(guard.has_value());
  ExtractionQueries queries(guard->db());

  auto meta = extract_meta(queries, "instance", instance, "author", std::string_view(" Ada "));
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ(**meta, (std::vector<SearchEntry>{
                        {"meta", "instance:" + instance + "#author", page, "meta", " Ada "}}));
  // A blank value and an absent one behave alike: the optional is present but its list is empty.
  // That differs from the orphan below, which has no list at all.
  for (std::optional<std::string_view> value :
       {std::optional<std::string_view>(" "), std::optional<std::string_view>()}) {
    auto blank = extract_meta(queries, "instance", instance, "k", value);
    ASSERT_TRUE(blank.has_value() && blank->has_value());
    EXPECT_THAT(**blank, IsEmpty());
  }
  // The value is not blank, so only the missing instance can be the reason for the empty optional.
  auto orphan = extract_meta(queries, "instance", "gone", "k", std::string_view("v"));
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->has_value());
}

// A missing table must surface as a failed result, not as "no scope", or a broken database would
// look like an orphan. Creating ExtractionQueries is expected to work without the tables; the
// error appears in the lookups.
TEST(ScopeLookupTest, LookupsFailOnADatabaseError) {
  // A database without the notebook's tables.
  auto db = svc_file::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  ExtractionQueries queries(*db);
  EXPECT_FALSE(notebook_scope(queries, "x").has_value());
  EXPECT_FALSE(resolve_scope(queries, "node", "x").has_value());
  EXPECT_FALSE(extract_tags(queries, "instance", "x").has_value());
  EXPECT_FALSE(extract_node(queries, "x", "name").has_value());
}

}  // namespace
}  // namespace orrelwick::search
