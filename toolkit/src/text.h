// UTF-8 and Unicode helpers shared by the command line, the audit trail and the storage
// services: validation, decoding to code points, and the Unicode White_Space set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orrelwick::toolkit {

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
