/*
 * Runs the position-key functions against a table of exact answers, then against long chains of
 * generated keys, and finally checks validation on its own. In these tables a valid key is hex
 * text ending in the byte 80, and keys are compared as plain strings. A result is either a key or
 * an error, and reason_of turns the error into the word that the tables hold.
 */
#include "svc-file/src/positions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orrelwick::svc_file {
namespace {

std::string reason_of(const Result<std::string, ServiceError>& result) {
  if (result) return "<ok " + *result + ">";
  const auto* invalid = result.error().get_if<ServiceError::InvalidPosition>();
  return invalid ? invalid->reason : result.error().debug();
}

struct KeyCase {
  std::string_view op;  // before, after, between
  std::string lower;
  std::string upper;   // between only
  std::string expect;  // a key, or the reason word
};

// No byte fits between c0 and c1, so the key between c080 and c180 grows to c0c080, whereas 1080
// and 2080 leave room for 18. A080 sorts before a080 as text and passes the order check, but both
// decode to the same bytes, so the reason given is the missing midpoint.
const KeyCase kKeyCases[] = {
    // Appending and prepending from the first key.
    {"after", "80", "", "c080"},
    {"after", "c080", "", "c180"},
    {"before", "80", "", "4080"},
    {"before", "4080", "", "3f80"},
    // Between known neighbours.
    {"between", "80", "c080", "bf80"},
    {"between", "4080", "80", "4180"},
    {"between", "c080", "c180", "c0c080"},
    {"between", "80", "8080", "804080"},
    {"between", "1080", "9080", "80"},
    {"between", "1080", "2080", "1880"},
    // Edges of the body arithmetic.
    {"before", "0080", "", "004080"},
    {"before", "009080", "", "0080"},
    {"after", "ff80", "", "ffc080"},
    {"after", "ff4080", "", "ff80"},
    {"between", "c0ff80", "c10080", "c0ffc080"},
    {"between", "c05080", "c180", "c14080"},
    {"between", "7f80", "80", "7fc080"},
    // Uppercase input decodes; output is always lowercase.
    {"after", "C080", "", "c180"},
    // Refusals.
    {"between", "80", "80", "before_must_be_lexicographically_less_than_after"},
    {"between", "c080", "80", "before_must_be_lexicographically_less_than_after"},
    {"between", "4080", "408080", "40804080"},
    {"between", "A080", "a080", "no_midpoint_between_adjacent_positions"},
    {"between", "B080", "a080", "no_midpoint_between_adjacent_positions"},
    {"after", "8", "", "unparseable_hex"},
    {"after", "zz80", "", "unparseable_hex"},
    {"before", "81", "", "missing_magic_sentinel"},
    {"between", "80", "81", "missing_magic_sentinel"},
    {"after", std::string(254, 'f') + "80", "", "exceeds_length_cap"},
    {"before", std::string(254, '0') + "80", "", "exceeds_length_cap"},
};

TEST(PositionKeys, KnownAnswersAndRefusals) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.lower + " " + c.upper);
    // An op that is neither before nor after falls through to position_between.
    Result<std::string, ServiceError> got = c.op == "before"  ? position_before(c.lower)
                                            : c.op == "after" ? position_after(c.lower)
                                                              : position_between(c.lower, c.upper);
    if (got) {
      EXPECT_EQ(*got, c.expect);
    } else {
      EXPECT_EQ(reason_of(got), c.expect);
    }
  }
}

TEST(PositionKeys, ComputedKeysSortStrictlyBetweenTheirNeighbours) {
  // Repeated halving towards one neighbour keeps every key in order until the cap.
  std::string low = "80";
  std::string high = "c080";
  int steps = 0;
  // The loop has no bound of its own: it ends when position_between refuses, and the refused step
  // is not counted.
  for (;; ++steps) {
    auto middle = position_between(low, high);
    if (!middle) {
      EXPECT_EQ(reason_of(middle), "exceeds_length_cap");
      break;
    }
    ASSERT_LT(low, *middle);
    ASSERT_LT(*middle, high);
    high = *middle;
  }
  EXPECT_GT(steps, 100);

  std::string key = "80";
  // The cap need not be reached within 300 steps; the test passes either way as long as each key
  // sorts below the last.
  for (int i = 0; i < 300; ++i) {
    auto next = position_before(key);
    if (!next) {
      EXPECT_EQ(reason_of(next), "exceeds_length_cap");
      break;
    }
    ASSERT_LT(*next, key);
    key = *next;
  }
}

struct CheckCase {
  std::string key;
  std::string expect;  // "ok" or the reason word
};

TEST(PositionKeys, CheckPositionReasons) {
  // The cap is 256 characters: 254 zeros plus 80 pass, 255 plus 80 do not. That odd-length key,
  // and the 258 eights that lack the sentinel, show that length is judged before hex and ending.
  const CheckCase cases[] = {
      {"", "empty"},
      {std::string(258, '8'), "exceeds_length_cap"},
      {std::string(255, '0') + "80", "exceeds_length_cap"},
      {std::string(254, '0') + "80", "ok"},
      {"8", "unparseable_hex"},
      {"8g", "unparseable_hex"},
      {"81", "missing_magic_sentinel"},
      {"80", "ok"},
      {"C080", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = check_position(c.key);
    if (c.expect == "ok") {
      ASSERT_TRUE(got.has_value()) << reason_of(got);
      // A valid key comes back as given, so C080 keeps its capital here, though the computing
      // functions return lowercase.
      EXPECT_EQ(*got, c.key);
    } else {
      EXPECT_EQ(reason_of(got), c.expect);
    }
  }
}

}  // namespace
}  // namespace orrelwick::svc_file
