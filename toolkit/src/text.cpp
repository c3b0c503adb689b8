/*
 * Decodes, checks, escapes and trims byte strings that are meant to be UTF-8 but may be
 * ill-formed. The functions that read a string step through it with decode_one, whose length is at
 * least 1 for a position inside the text, so adding it to the position makes the loops end.
 * debug_escape turns its set into an EscapeRule once, then tries ill-formed bytes, named escapes,
 * code escapes and plain copying in that order. No state is kept between calls.
 */
#include "toolkit/src/text.h"

#include <cstddef>
#include <cstdint>

namespace orrelwick::toolkit {

Utf8Char decode_one(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  // The first byte is read before any length check, so a position at the end of the text would
  // already read past the view.
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // The length the lead byte announces and the range its second byte must fall in.
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 could only start overlong two-byte forms, so they drop to the last branch, together
  // with stray continuation bytes 80..BF and the leads F5..FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // E0 with a second byte below A0 would be an overlong form of a value under U+0800, and ED
    // with one above 9F would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    // F0 with a second byte below 90 would be overlong for a value under U+10000, and F4 with one
    // above 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  const std::size_t left = s.size() - pos;
  std::size_t got = 1;
  // A byte that cannot continue the sequence is not consumed, so the caller's next step decodes it
  // as a start of its own: E2 82 41 gives an ill-formed length of 2, then the letter A.
  while (got < need && got < left) {
    const std::uint8_t next = byte(got);
    if (next < (got == 1 ? lo : 0x80) || next > (got == 1 ? hi : 0xBF)) break;
    // Six payload bits are added per continuation byte: C3 A9 starts with 3, then 3 * 64 + 0x29
    // gives 0xE9.
    value = (value << 6) | (next & 0x3F);
    ++got;
  }
  if (got < need) return {0xFFFD, got, false};
  return {value, need, true};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_one(bytes, pos);
    if (c.valid)
      out.append(bytes.substr(pos, c.length));
    else
      out += "\xEF\xBF\xBD";
    pos += c.length;
  }
  return out;
}

namespace {

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F; }

// The audit lines' non-printable set: C0 and C1 controls, format characters, the line and
// paragraph separators, the bidirectional controls and noncharacters.
bool is_non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  // True for the last two code points of a plane, such as U+FFFE, U+FFFF, U+1FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;
  return false;
}

// What reads badly in a message: controls, format and separator characters other than the
// plain space, private use, noncharacters and combining marks.
bool is_unreadable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  // Catches U+00A0, U+2028, U+2029 and U+3000, which the ranges below leave out.
  if (c != U' ' && is_unicode_whitespace(c)) return true;
  return c == 0xad || (c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || (c & 0xfffe) == 0xfffe ||
         c >= 0xf0000;
}

bool ends_a_line(char32_t c) { return is_control(c) || c == 0x85 || c == 0x2028 || c == 0x2029; }

struct EscapeRule {
  bool named;           // \\ \" \t \r \n as backslash escapes
  bool named_nul;       // \0 too
  bool apostrophe;      // \' too
  bool ill_formed_hex;  // \x.. for each ill-formed byte, else the byte as it is
  bool (*as_code)(char32_t);
};

EscapeRule rule_of(EscapeSet set) {
  switch (set) {
    case EscapeSet::debug_text:
      return {true, true, false, false, is_control};
    case EscapeSet::audit_value:
      return {true, true, false, true, is_non_printable};
    case EscapeSet::char_literal:
      return {true, false, true, true, is_unreadable};
    case EscapeSet::line_safe:
      // Leaves the switch for the final return, which also serves a value that matches no
      // enumerator.
      break;
  }
  return {false, false, false, false, ends_a_line};
}

const char* named_escape(char32_t c, const EscapeRule& rule) {
  if (!rule.named) return nullptr;
  switch (c) {
    case U'\\':
      return "\\\\";
    case U'"':
      return "\\\"";
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\n':
      return "\\n";
    case U'\0':
      return rule.named_nul ? "\\0" : nullptr;
    case U'\'':
      return rule.apostrophe ? "\\'" : nullptr;
    default:
      return nullptr;
  }
}

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value, bool braces) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  if (braces) out.push_back('{');
  char digits[8];
  int n = 0;
  // Digits come out lowest first and are written back in reverse. The body runs once even for 0,
  // and eight places hold any 32-bit value.
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (!braces && n < 2) digits[n++] = '0';
  while (n > 0) out.push_back(digits[--n]);
  if (braces) out.push_back('}');
}

}  // namespace

std::string debug_escape(std::string_view text, EscapeSet set) {
  const EscapeRule rule = rule_of(set);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_one(text, pos);
    if (!c.valid) {
      // The bytes of an ill-formed subpart are handled one at a time, so E2 82 before a letter
      // becomes \xe2\x82 under audit_value and stays two raw bytes under debug_text.
      for (std::size_t i = 0; i < c.length; ++i) {
        if (rule.ill_formed_hex)
          append_hex_escape(out, "\\x", static_cast<std::uint8_t>(text[pos + i]), false);
        else
          out.push_back(text[pos + i]);
      }
    } else if (const char* named = named_escape(c.code_point, rule)) {
      out += named;
    } else if (rule.as_code(c.code_point)) {
      append_hex_escape(out, "\\u", static_cast<std::uint32_t>(c.code_point), true);
    } else {
      out.append(text, pos, c.length);
    }
    pos += c.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char d = decode_one(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

// One ill-formed sequence discards the whole result. Empty input is well-formed and gives an empty
// string, not nullopt.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char d = decode_one(bytes, pos);
    if (!d.valid) return std::nullopt;
    out.push_back(d.code_point);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced first, so the branches below see only values that UTF-8 can encode.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool contains_unicode_whitespace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decode_one(text, pos);
    if (d.valid && is_unicode_whitespace(d.code_point)) return true;
    pos += d.length;
  }
  return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forward.
  std::size_t begin = 0;
  // For text that is all whitespace this runs to the end, the trailing loop then has nothing to
  // do, and the result is empty.
  while (begin < text.size()) {
    const Utf8Char d = decode_one(text, begin);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    begin += d.length;
  }
  // Trailing: step back to the start of the last sequence (at most four bytes) and decode.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The view is cut at `end`, so the decoder cannot take in bytes that were already trimmed.
    const Utf8Char d = decode_one(text.substr(0, end), start);
    // The sequence must fill the whole step. For a space followed by a stray 80, the step back
    // covers two bytes but the space has length 1, so the trim stops and both bytes stay.
    if (!d.valid || d.length != end - start || !is_unicode_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orrelwick::toolkit
