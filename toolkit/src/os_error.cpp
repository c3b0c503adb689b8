/*
 * Turns errno numbers or free text into error values and renders them for people or for debug
 * output; a message, when set, wins over the code in both renderings.
 */
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orrelwick::toolkit {

// Call this straight after the failing call, since a later library call may overwrite errno.
OsError OsError::last() { return from_code(errno); }

OsError OsError::from_code(int code) { return OsError{code, std::nullopt}; }

OsError OsError::with_message(std::string message) { return OsError{0, std::move(message)}; }

namespace {
std::string describe(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fmt::format("Unknown error {}", code);
}
}  // namespace

std::string OsError::display() const {
  if (message) return *message;
  return fmt::format("{} (os error {})", describe(code), code);
}

std::string OsError::debug() const {
  // Doubled braces are fmt's escape for literal ones.
  if (message) return fmt::format("Custom {{ message: {} }}", debug_quote(*message));
  return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(describe(code)));
}

std::string debug_quote(std::string_view text) {
  return "\"" + debug_escape(text, EscapeSet::debug_text) + "\"";
}

}  // namespace orrelwick::toolkit
