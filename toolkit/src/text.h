// UTF-8 and Unicode helpers shared by the command line, the audit trail and the storage
// services: decoding one character, validation, lossy conversion, the escaped forms of
// text in messages, debug forms and audit lines, and the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orrelwick::toolkit {

// One character of a byte string. An ill-formed sequence has valid false, U+FFFD as its
// code point and, as its length, that of its maximal subpart: the longest start of a
// well-formed sequence there, at least one byte (Unicode 3.9 and the WHATWG decoder).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The character at `pos`, which must be less than text.size(). Follows the well-formed
// byte table (no overlong forms, no surrogates, at most U+10FFFF).
Utf8Char decode_one(std::string_view text, std::size_t pos);

// Well-formed UTF-8 as it is, each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Which characters debug_escape writes as escapes. Every set writes \u{...} (lower-case
// hexadecimal code point) for the characters it names.
enum class EscapeSet {
  // The debug form of a text: backslash escapes for backslash, double quote, tab, CR, LF
  // and NUL; \u{...} for the other C0 controls and DEL; every other byte as it is.
  debug_text,
  // A text value of an audit or console line: the escapes of debug_text, \u{...} for
  // every other control or non-printable character, \x.. for each ill-formed byte.
  audit_value,
  // A character literal in a message: \t \n \r, a backslash before single quote, double
  // quote and backslash; \u{...} for controls, format and separator characters other than
  // the space, private use, noncharacters and combining marks; \x.. for ill-formed bytes.
  char_literal,
  // Safe inside an unquoted audit field: \u{...} for C0 controls, DEL, U+0085, U+2028 and
  // U+2029 (what ends a line for some reader); everything else as it is.
  line_safe,
};

// The text with the set's characters escaped, without surrounding quotes.
std::string debug_escape(std::string_view text, EscapeSet set);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code points of well-formed UTF-8, or nothing when the bytes are not well-formed.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of one code point (U+FFFD for surrogates and values past
// U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t code_point);

// True when the text holds at least one White_Space character. Bytes that are not
// well-formed UTF-8 are skipped, so any byte string may be asked.
bool contains_unicode_whitespace(std::string_view text);

// The text without leading and trailing White_Space characters. Ill-formed bytes count as
// non-whitespace, so they stop the trim.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace orrelwick::toolkit
