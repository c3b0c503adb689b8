// The one decoder of JSON request bodies (and of other small JSON records): a body is a
// JSON object holding the struct's fields (unknown members ignored, a repeated field
// refused), or a JSON array holding the fields' values in field order; white space may
// surround the value and nothing else may follow it. Fields of the nullable types may be
// null or left out; every other field is required (added_string: see below). Failures are
// values whose message names the problem: "missing field `path`", "duplicate field `path`",
// "invalid type: integer `5`, expected a string", "invalid length 0, expected struct NodeRef with 1
// element", "trailing characters at line 1 column 14"; syntax errors are worded and placed
// by toolkit/src/json.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/host-http/src/response.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

// added_string, added_uint64: a nullable string or number added to a struct after its
// array form was fixed, which may also be left off the end of that array.
enum class JsonFieldType {
  string,
  nullable_string,
  int64,
  uint64,
  boolean,
  nullable_uint64,       // a number, or null or left out
  nullable_string_list,  // an array of strings, or null or left out
  added_string,
  added_uint64,
};

struct JsonField {
  std::string_view name;
  JsonFieldType type;
};

// One decoded field: monostate for a nullable field that was null or absent.
using JsonValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool,
                               std::vector<std::string>>;

struct JsonDecodeError {
  std::string message;
  bool operator==(const JsonDecodeError&) const = default;
};

// Decodes `text` as the struct `struct_name` with `fields`; the values come back in field
// order, each of its field's type.
Result<std::vector<JsonValue>, JsonDecodeError> decode_json_fields(
    std::string_view text, std::string_view struct_name, std::span<const JsonField> fields);

// A struct that declares itself decodable:
//   static constexpr std::string_view kJsonName = "NodeRef";
//   static constexpr JsonField kJsonFields[] = {{"node_id", JsonFieldType::string}};
//   static NodeRef from_json_fields(std::vector<JsonValue>& values);
template <typename T>
Result<T, JsonDecodeError> decode_json_request(std::string_view text) {
  auto values = decode_json_fields(text, T::kJsonName, T::kJsonFields);
  if (!values) return unexpected(values.error());
  return T::from_json_fields(*values);
}

// Accessors for decoded values of a known type.
std::string take_string(JsonValue& value);
std::optional<std::string> take_nullable_string(JsonValue& value);
std::optional<std::uint64_t> take_nullable_uint64(JsonValue& value);
std::optional<std::vector<std::string>> take_nullable_string_list(JsonValue& value);

// 400 "request body rejected: {message}".
Response body_rejected(const JsonDecodeError& error);

}  // namespace orrelwick::host
