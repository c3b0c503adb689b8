/*
 * Follows a search from the typed text to the pages of hits: splitting into terms, building the
 * match expressions, encoding the cursor, cutting the snippet and running the query on a filled
 * index. A search asks the word table first and turns to substrings when that finds nothing and a
 * term is long enough. The parsing, cursor and snippet tests work on plain strings, while the
 * others share a fixture that indexes one item of every kind. New content is found only after
 * another backfill.
 */
#include "svc-search/src/query.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "svc-search/src/index.h"
#include "svc-search/tests/support/search_fixture.h"

namespace orrelwick::search {
namespace {

using namespace std::literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::SearchNotebook;

struct TermCase {
  std::string_view query;
  // A term is its text, then whether it is a prefix, then whether it was a phrase: "harb*" gives
  // {"harb", true, false}.
  std::vector<SearchTerm> terms;
};

TEST(SearchTermsTest, SplitsWordsPrefixesAndPhrases) {
  // Only a pair of quotes makes a phrase. A quote without a partner, or one inside a word, stays
  // part of the word, as in "in\"side". Terms that would be empty are dropped, so the query of
  // stars and blank quotes gives none, and a no-break space separates words like any other space.
  const TermCase cases[] = {
      {"harbour", {{"harbour", false, false}}},
      {"  two\twords ", {{"two", false, false}, {"words", false, false}}},
      {"harb*", {{"harb", true, false}}},
      {"\"old harbour\" quay", {{"old harbour", false, true}, {"quay", false, false}}},
      {"\"old harb\"*", {{"old harb", true, true}}},
      {"\"unbalanced quote", {{"\"unbalanced", false, false}, {"quote", false, false}}},
      {"in\"side", {{"in\"side", false, false}}},
      {"* \"\" \" \"", {}},
      {"caf\u00e9\u00a0bar", {{"caf\u00e9", false, false}, {"bar", false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_search_terms(c.query), c.terms);
  }
}

TEST(SearchTermsTest, EveryTermIsQuotedSoQuerySyntaxStaysText) {
  const auto terms = parse_search_terms("text:x OR NEAR(a \"b\"\"c\" d* \"unbalanced ^e");
  // Every term stands in quotes, so OR and NEAR are words to look for and not operators. A quote
  // within a term is doubled, which makes three at the start of "unbalanced, and the star of a
  // prefix goes outside the quotes, as in "d"*. FTS5 reads terms side by side as all required.
  EXPECT_EQ(word_match_expression(terms),
            R"("text:x" "OR" "NEAR(a" "b" "c" "d"* """unbalanced" "^e")");
  // Only terms of three characters or more can be looked for as substrings.
  EXPECT_EQ(substring_match_expression(terms), R"("text:x" "NEAR(a" """unbalanced")");
  // Without a term of three characters the expression is empty, which means that there is nothing
  // to look for as a substring.
  EXPECT_EQ(substring_match_expression(parse_search_terms("ab c")), "");
}

TEST(SearchCursorTest, RoundTripsAndRefusesAnythingElse) {
  // The id contains the dots that also separate the parts of the encoded text, and the last field
  // is empty: both must come back unchanged. So must the score, to the last digit, since the next
  // page continues from it.
  const SearchCursor cursor{SearchMode::substring, -1.25e-6, "node", "id.with.dots", ""};
  const std::string text = encode_cursor(cursor);
  EXPECT_EQ(decode_cursor(text), cursor);
  // A cursor comes from outside, so each malformed one must give nullopt and not a half-filled
  // cursor: an unknown mode, a score one digit short, a part with a digit that is not hexadecimal,
  // or a part too few or too many.
  for (std::string_view bad :
       {"", "w", "x.0000000000000000.6e6f6465.00.", "w.000000000000000.6e.6e.6e",
        "w.7ff8000000000000.6e.6e.6e", "w.0000000000000000.6e.6x.6e", "w.0000000000000000.6e.6e",
        "w.0000000000000000.6e.6e.6e.6e"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_cursor(bad), std::nullopt);
  }
}

// The second argument is the text without markers, and only a comparison with it can tell the
// host's markers from the same characters in the text. In the last case the first \x02 is also in
// the plain text, so it becomes U+FFFD, while the second one opens the match.
TEST(SnippetTest, KeepsAWindowAroundTheFirstMatchWithBalancedMarkers) {
  const std::string before(300, 'a');
  const std::string after(300, 'b');
  const std::string marked = before + "\x02" + "match" + "\x03" + after;
  const std::string snippet = make_snippet(marked, before + "match" + after);
  // The window is 160 characters and begins 40 before the match: 40 + 5 + 115 = 160. The two
  // markers are not counted.
  EXPECT_EQ(snippet, std::string(40, 'a') + "\x02match\x03" + std::string(115, 'b'));

  // A window that starts inside a marked span opens it again; one that ends inside closes it.
  const std::string long_match(200, 'm');
  EXPECT_EQ(make_snippet("\x02" + long_match + "\x03", long_match),
            "\x02" + std::string(160, 'm') + "\x03");
  // Short texts are kept whole; characters count, not bytes.
  EXPECT_EQ(make_snippet("caf\u00e9 \x02quay\x03", "caf\u00e9 quay"), "caf\u00e9 \x02quay\x03");
  const std::string accents(200, 'x');
  // Two accented letters and 158 others make 160 characters, though 162 bytes. Without a match the
  // window begins at the start of the text.
  EXPECT_EQ(
      make_snippet(std::string("\u00e9\u00e9") + accents, std::string("\u00e9\u00e9") + accents),
      "\u00e9\u00e9" + std::string(158, 'x'));
  // The text's own marker characters are not the host's.
  EXPECT_EQ(make_snippet("\x02\x02word\x03 \x03", "\x02word \x03"),
            "\xEF\xBF\xBD\x02word\x03 \xEF\xBF\xBD");
}

class SearchQueryTest : public ::testing::Test {
 protected:
  // The two extra pages have names that look like query syntax or belong to a query with an
  // unbalanced quote, so such queries have something to find.
  void SetUp() override {
    c_ = testing::add_every_kind(nb_);
    syntax_page_ = nb_.add_page(c_.notebook, "Notes OR Ideas");
    nb_.add_page(c_.notebook, "unbalanced quote");
    backfill();
  }

  // Begins with a new cursor each time, so it reads all stages again and can be called after a
  // test has added content. A failed ASSERT leaves only this function, not the test that called
  // it.
  void backfill() {
    auto guard = svc_file::lock_connection(*nb_.connection());
    ASSERT_TRUE(guard.has_value());
    BackfillCursor cursor;
    while (!cursor.done()) ASSERT_TRUE(backfill_step(*guard, cursor, 50).has_value());
  }

  SearchPage search(SearchQuery query) {
    auto page = run_search(*nb_.connection(), query);
    // A failed search is recorded here and answered with an empty page, so callers need not handle
    // the error themselves.
    EXPECT_TRUE(page.has_value()) << page.error();
    return page ? std::move(*page) : SearchPage{};
  }
  // "kind field" of every hit.
  std::vector<std::string> found(SearchQuery query) {
    std::vector<std::string> out;
    for (const auto& hit : search(std::move(query)).hits)
      out.push_back(hit.source_kind + " " + hit.field);
    return out;
  }

  SearchNotebook nb_;
  testing::Content c_;
  std::string syntax_page_;
};

struct FindCase {
  std::string_view query;
  std::vector<std::string> hits;
  // The mode the page must report: word unless the search had to fall back to substrings, even if
  // those found nothing either.
  SearchMode mode = SearchMode::word;
};

TEST_F(SearchQueryTest, FindsWordsPrefixesPhrasesAndSubstrings) {
  // "arbou" is no word, so the substrings are tried. In "ghthouse_k f" the single letter is too
  // short for a trigram but must still occur in the text, so f finds the entry and q does not.
  // "ul" has no term long enough, so the search stays in word mode with no hits.
  const FindCase cases[] = {
      {"harbour", {"node name"}},
      {"HARB*", {"node name"}},
      {"cafe", {"canvas body"}},  // diacritics removed on both sides
      {"lighthouse_keeper caf\u00e9", {"canvas body"}},
      {"\"caf\u00e9 lighthouse_keeper\"", {"canvas body"}},
      {"\"lighthouse_keeper caf\u00e9\"", {}, SearchMode::substring},
      {"42", {"dataset_cell cell"}},
      {"cargo", {"dataset_column name"}},
      {"regatta", {"calendar_event title"}},
      {"gull", {"picture_caption caption"}},
      {"nautical", {"tag tag"}},
      {"zanzibar", {"meta meta"}},
      {"arbou", {"node name"}, SearchMode::substring},
      {"ANZIB", {"meta meta"}, SearchMode::substring},
      {"ghthouse_k f", {"canvas body"}, SearchMode::substring},  // short terms still required
      {"ghthouse_k q", {}, SearchMode::substring},
      {"ul", {}, SearchMode::word},  // too short for substrings
      // Query syntax is only text.
      {"notes OR ideas", {"node name"}},
      {"notes OR zzz", {}, SearchMode::substring},
      {"ideas NOT zzz", {}, SearchMode::substring},
      {"text:notes", {}, SearchMode::substring},
      {"\"unbalanced", {"node name"}},
      {"NEAR(notes ideas)", {}, SearchMode::substring},
      {"\" ( ) *", {}, SearchMode::word},
      // NUL would end the expression early for the engine's parser.
      {"harbour\0\"x"sv, {}, SearchMode::substring},
      {"\"caf\u00e9\0lighthouse_keeper\""sv, {"canvas body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Built from a view with its length, the string keeps the characters behind a NUL; from a
    // plain pointer it would end there.
    const auto page = search(SearchQuery{std::string(c.query)});
    std::vector<std::string> hits;
    for (const auto& hit : page.hits) hits.push_back(hit.source_kind + " " + hit.field);
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(page.mode, c.mode);
    EXPECT_EQ(page.next, std::nullopt);
  }
}

TEST_F(SearchQueryTest, ALimitOfZeroAnswersOneHit) {
  SearchQuery query{"harb*"};
  query.limit = 0;
  EXPECT_EQ(search(query).hits.size(), 1u);
}

TEST_F(SearchQueryTest, HitsCarryTheirEntryAndAMarkedSnippet) {
  const auto page = search(SearchQuery{"caf*"});
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].source_id, c_.rich);
  EXPECT_EQ(page.hits[0].scope, c_.page);
  // A prefix marks the whole word it found, not only the letters typed. The substring search below
  // marks just the letters of the query.
  EXPECT_EQ(page.hits[0].snippet,
            "\x02"
            "caf\u00e9\x03 lighthouse_keeper");
  // Scores from FTS5 are negative, and the better hit has the lower one.
  EXPECT_LT(page.hits[0].score, 0);

  const auto substring = search(SearchQuery{"ghthou"});
  ASSERT_EQ(substring.hits.size(), 1u);
  EXPECT_EQ(substring.hits[0].snippet, "caf\u00e9 li\x02ghthou\x03se_keeper");
}

TEST_F(SearchQueryTest, ScopeAndKindsNarrowTheHits) {
  EXPECT_THAT(found(SearchQuery{"regatta", c_.page}), ElementsAre("calendar_event title"));
  // The scope has to match exactly: the event lies on the page, so the notebook that contains the
  // page does not find it.
  EXPECT_THAT(found(SearchQuery{"regatta", c_.notebook}), IsEmpty());
  EXPECT_THAT(found(SearchQuery{"harbour", c_.notebook}), ElementsAre("node name"));
  EXPECT_THAT(found(SearchQuery{"gull", std::nullopt, {"node", "tag"}}), IsEmpty());
  EXPECT_THAT(found(SearchQuery{"gull", std::nullopt, {"node", "picture_caption"}}),
              ElementsAre("picture_caption caption"));
  // The filters hold for the substring search too.
  EXPECT_THAT(found(SearchQuery{"egatt", std::nullopt, {"node"}}), IsEmpty());
  EXPECT_THAT(found(SearchQuery{"egatt", c_.page, {"calendar_event"}}),
              ElementsAre("calendar_event title"));
}

TEST_F(SearchQueryTest, NamesOutrankTheSameWordInABody) {
  // Equal texts score equally before weighting, and "canvas" sorts before "node".
  const auto page_id = nb_.add_page(c_.notebook, "Lantern");
  const auto rich =
      nb_.add_rich_text(c_.page, R"({"type":"doc","content":[{"type":"text","text":"Lantern"}]})");
  nb_.exec("DELETE FROM search_index");
  backfill();
  const auto page = search(SearchQuery{"lantern"});
  ASSERT_EQ(page.hits.size(), 2u);
  EXPECT_EQ(page.hits[0].source_id, page_id);
  EXPECT_EQ(page.hits[1].source_id, rich);
  // The weight multiplies the score. As scores are negative, a weight above 1 makes a name's score
  // lower and so moves it up.
  EXPECT_DOUBLE_EQ(page.hits[0].score, page.hits[1].score * field_weight("name"));
}

TEST_F(SearchQueryTest, CursorPagesThroughEqualRanksOnceEach) {
  std::vector<std::string> twins;
  for (int i = 0; i < 7; ++i) twins.push_back(nb_.add_page(c_.notebook, "Twin"));
  nb_.exec("DELETE FROM search_index");
  backfill();
  std::sort(twins.begin(), twins.end());

  for (std::string_view text : {"twin", "tw*", "win"}) {
    SCOPED_TRACE(text);
    SearchQuery query{std::string(text)};
    query.limit = 3;
    std::vector<std::string> seen;
    std::vector<std::size_t> sizes;
    // At most five rounds, so a cursor that does not advance fails the checks below instead of
    // looping forever.
    for (int pages = 0; pages < 5; ++pages) {
      const auto page = search(query);
      sizes.push_back(page.hits.size());
      for (const auto& hit : page.hits) seen.push_back(hit.source_id);
      if (!page.next) break;
      query.after = page.next;
    }
    // Seven hits in pages of three give 3, 3 and 1, and the last page has no cursor. All scores
    // are equal, so the order comes from the ids, hence the sorted list to compare with. Words,
    // prefixes and substrings must all page this way.
    EXPECT_THAT(sizes, ElementsAre(3u, 3u, 1u));
    EXPECT_THAT(seen, ElementsAreArray(twins));
  }
}

TEST_F(SearchQueryTest, ACursorKeepsItsModeWhenTheWordTableCatchesUp) {
  SearchQuery query{"ipwrec"};
  query.limit = 1;
  nb_.add_page(c_.notebook, "Shipwreck one");
  nb_.add_page(c_.notebook, "Shipwreck two");
  nb_.exec("DELETE FROM search_index");
  backfill();
  const auto first = search(query);
  ASSERT_EQ(first.mode, SearchMode::substring);
  ASSERT_TRUE(first.next.has_value());
  // The word table finds an entry named "ipwrec" now; the next page stays a substring page.
  nb_.add_page(c_.notebook, "ipwrec");
  nb_.exec("DELETE FROM search_index");
  backfill();
  query.after = first.next;
  // The mode comes from the cursor and not from a new look at the word table. That table would now
  // answer with the entry "ipwrec", whose ranking has nothing to do with the position the cursor
  // holds.
  const auto second = search(query);
  EXPECT_EQ(second.mode, SearchMode::substring);
  EXPECT_EQ(second.hits.size(), 1u);
}

}  // namespace
}  // namespace orrelwick::search
