// An operating-system error as a value: the errno number, or a message of its own for
// failures that carry text instead of a number. This is the one place errno is translated.
#pragma once

#include <optional>
#include <string>

namespace orrelwick::toolkit {

struct OsError {
  int code = 0;
  std::optional<std::string> message;  // set for errors that carry their own text

  // The error of the last failed system call (reads errno).
  static OsError last();
  static OsError from_code(int code);
  static OsError with_message(std::string message);

  // "No such file or directory (os error 2)", or the message of its own.
  std::string display() const;
  // Os { code: 2, message: "No such file or directory" }, or Custom { message: "..." }.
  std::string debug() const;

  bool operator==(const OsError&) const = default;
};

// The debug form of a text: double-quoted, with backslash, quote and control characters
// escaped. Shared by every debug rendering in the host.
std::string debug_quote(std::string_view text);

}  // namespace orrelwick::toolkit
