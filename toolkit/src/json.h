// The one adapter around the JSON library: reading a text into a document or into events,
// and writing a document back, all returning Result. The library throws; its exceptions are
// caught in json.cpp and nowhere else in the tree.
//
// Reading is strict: one value, white space around it, nothing else. A syntax error names
// where the reader stopped: "{message} at line {line} column {column}", the line counted
// from 1 and the column being the number of bytes read on that line, up to and including
// the token the reader could not take (so a stray byte is at its own 1-based column, a
// break inside a string is at column 0 of the next line, and the end of the text is just
// past its last byte). After a complete value, anything but white space is "trailing
// characters at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

struct JsonError {
  std::string message;  // what is wrong, without its place
  // Where the reader stopped; line 0 when there is no place (the reader itself failed).
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when there is no place.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// "line L column C" of the place reached after reading `consumed` bytes of `text` (clamped
// to the text), by the rule above.
std::string json_position_text(std::string_view text, std::size_t consumed);

// The whole text as a document; objects sorted by key, or in the order read.
Result<nlohmann::json, JsonError> parse_json(std::string_view text);
Result<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text);

// What a reader that builds no document is told, value by value; each call returns false
// to stop reading (the reader then keeps its own reason).
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  virtual bool number_float(double value, const std::string& written) = 0;
  virtual bool string(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// Reads the text into `events`: true when the whole text was read, false when a call of
// `events` stopped it, a JsonError for a syntax error.
Result<bool, JsonError> parse_json_events(std::string_view text, JsonEvents& events);

// Compact text (indent < 0) or indented by that many spaces; a text value that is not
// UTF-8 makes it fail with the library's message.
Result<std::string, std::string> dump_json(const nlohmann::json& value, int indent = -1);
Result<std::string, std::string> dump_json(const nlohmann::ordered_json& value, int indent = -1);

// The same, with ill-formed UTF-8 in text values replaced by U+FFFD: for texts of our own
// and for showing what arrived. Never fails.
std::string dump_json_lossy(const nlohmann::json& value, int indent = -1);
std::string dump_json_lossy(const nlohmann::ordered_json& value, int indent = -1);

// A JSON string literal of the text, ill-formed UTF-8 replaced by U+FFFD.
std::string json_quote(std::string_view text);

}  // namespace orrelwick::toolkit
