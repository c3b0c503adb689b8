/*
 * Exercises UTF-8 handling at three levels: decoding one character, repairing a whole text, and
 * escaping a text for display. The first two tables share many inputs, because the number of
 * replacement characters in a repaired text follows from how far each failed decode steps. Each
 * test loops over a table and traces the current input, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "toolkit/src/text.h"

namespace orrelwick::toolkit {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Repeats the replacement character n times, so a row can state how many subparts it expects.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(TextTest, DecodeOneStepsOverEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // For a bad row the length is how far to step before decoding again. "\xE2\x82z" gives 2, which
  // leaves the z to be read as itself, while "\xC0\xAF" gives 1 because the first byte already
  // fails.
  constexpr Case kCases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00e9', 2, true},
      {"\xE2\x82\xAC", U'\u20ac', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xE2\x82z", 0xFFFD, 2, false},         // a cut three-byte sequence: one subpart
      {"\xF0\x9F\x98", 0xFFFD, 3, false},      // a cut four-byte sequence at the end
      {"\xC0\xAF", 0xFFFD, 1, false},          // never a lead byte
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Char got = decode_one(c.bytes, 0);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(TextTest, LossyUtf8ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  // A cut but so far valid sequence such as F0 9F 98 costs one replacement, while ED A0 80 costs
  // three because each byte fails alone. In the last row a new lead byte ends the cut sequence and
  // still starts a complete character. The literal before "b" is split because a hex escape would
  // otherwise take the b as another digit.
  const Case kCases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xE2\x82z", "a" + fffd(1) + "z"},
      {"\xF0\x9F\x98", fffd(1)},
      {"\xF0\x9F\x98"
       "x",
       fffd(1) + "x"},
      {"\xC0\xAF", fffd(2)},
      {"\xED\xA0\x80", fffd(3)},
      {"\xF4\x90\x80\x80", fffd(4)},
      {"a\xFF"
       "b",
       "a" + fffd(1) + "b"},
      {"\xE2\x82\xE2\x82\xAC", fffd(1) + "\xE2\x82\xAC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected);
  }
}

TEST(TextTest, DebugEscapeWritesEachSetsCharacters) {
  struct Case {
    std::string_view text;
    // The next four fields hold the text expected from the escape set of the same name.
    std::string_view debug_text;
    std::string_view audit_value;
    std::string_view char_literal;
    std::string_view line_safe;
  };
  constexpr Case kCases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9"},
      {"\"q\" \\", "\\\"q\\\" \\\\", "\\\"q\\\" \\\\", "\\\"q\\\" \\\\", "\"q\" \\"},
      {"'", "'", "'", "\\'", "'"},
      {"\t\r\n", "\\t\\r\\n", "\\t\\r\\n", "\\t\\r\\n", "\\u{9}\\u{d}\\u{a}"},
      {std::string_view("\0", 1), "\\0", "\\0", "\\u{0}", "\\u{0}"},
      {"\x01\x1b\x7f", "\\u{1}\\u{1b}\\u{7f}", "\\u{1}\\u{1b}\\u{7f}", "\\u{1}\\u{1b}\\u{7f}",
       "\\u{1}\\u{1b}\\u{7f}"},
      {"\xC2\x85", "\xC2\x85", "\\u{85}", "\\u{85}", "\\u{85}"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8", "\\u{2028}", "\\u{2028}", "\\u{2028}"},
      {"\xE2\x80\xAE", "\xE2\x80\xAE", "\\u{202e}", "\\u{202e}", "\xE2\x80\xAE"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\\u{200b}", "\\u{200b}", "\xE2\x80\x8B"},
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0", "\\u{a0}", "\xC2\xA0"},        // no-break space
      {"e\xCC\x81", "e\xCC\x81", "e\xCC\x81", "e\\u{301}", "e\xCC\x81"},  // combining acute
      {"\xEE\x80\x80", "\xEE\x80\x80", "\xEE\x80\x80", "\\u{e000}", "\xEE\x80\x80"},  // private
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE", "\\u{fffe}", "\\u{fffe}", "\xEF\xBF\xBE"},
      {"a\xE2\x82z\xFF", "a\xE2\x82z\xFF", "a\\xe2\\x82z\\xff", "a\\xe2\\x82z\\xff",
       "a\xE2\x82z\xFF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(debug_escape(c.text, EscapeSet::debug_text), c.debug_text);
    EXPECT_EQ(debug_escape(c.text, EscapeSet::audit_value), c.audit_value);
    EXPECT_EQ(debug_escape(c.text, EscapeSet::char_literal), c.char_literal);
    EXPECT_EQ(debug_escape(c.text, EscapeSet::line_safe), c.line_safe);
  }
}

}  // namespace
}  // namespace orrelwick::toolkit
