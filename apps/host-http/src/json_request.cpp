/*
 * Turns the text of a JSON value into the values of a struct's fields, in field order.
 * decode_json_fields runs the event parser with a Collector, which flattens the top-level object
 * or array into a list of Seen records, and then hands that list to decode_object or decode_array.
 * Both pass each matched record through convert, which checks its kind and range against the field
 * type, and both stop at the first failure. The take functions then move or copy the results out
 * of the variants, and a null or omitted field travels as monostate throughout.
 */
#include "apps/host-http/src/json_request.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "toolkit/src/json.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::host {

namespace {

// What a member of the top-level value was, as far as decoding needs to know: its kind and,
// for a scalar, its value. Nested containers are only ever a wrong type here.
struct Seen {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, sequence, map };
  // Tells which one of the value members below is meaningful; the others keep their defaults. A
  // map carries nothing beyond its kind and key, because its contents are never recorded.
  Kind kind = Kind::null;
  std::string key{};  // object members only
  bool flag = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text{};
  // The strings of a sequence member, and the first element that was not a string.
  std::vector<std::string> items{};
  // Held through a pointer because a Seen cannot contain another Seen by value. Null means no bad
  // element has been met so far.
  std::shared_ptr<Seen> bad_item{};
};

// A request body is a few named fields; these bound what a body can make the reader hold,
// whatever its size: members of the top-level value, strings of a list member, nesting.
constexpr std::size_t kMaxJsonMembers = 64;
// Applies to each list member separately and counts only the strings kept: the 256th is stored and
// the 257th stops the parse.
constexpr std::size_t kMaxJsonListItems = 256;
// The top-level container counts as the first level, so 32 nested containers are accepted and the
// opening of a 33rd is refused.
constexpr std::size_t kMaxJsonDepth = 32;

// Collects the top-level value's members through the parser's event interface, which,
// unlike building a document, shows every occurrence of a repeated key.
class Collector : public toolkit::JsonEvents {
 public:
  bool null() override { return scalar(Seen{.kind = Seen::Kind::null}); }
  bool boolean(bool value) override {
    return scalar(Seen{.kind = Seen::Kind::boolean, .flag = value});
  }
  bool number_integer(std::int64_t value) override {
    return scalar(Seen{.kind = Seen::Kind::integer, .integer = value});
  }
  bool number_unsigned(std::uint64_t value) override {
    return scalar(Seen{.kind = Seen::Kind::unsigned_integer, .unsigned_integer = value});
  }
  bool number_float(double value, const std::string&) override {
    return scalar(Seen{.kind = Seen::Kind::floating, .floating = value});
  }
  bool string(std::string& value) override {
    return scalar(Seen{.kind = Seen::Kind::string, .text = std::move(value)});
  }
  bool start_object() override { return open(Seen::Kind::map); }
  bool start_array() override { return open(Seen::Kind::sequence); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(std::string& value) override {
    // Only names directly inside the top-level container are kept: in {"a": {"b": 1}} the name b
    // arrives at depth 2 and is dropped. Elements of a top-level array come without a name, so
    // their key stays empty.
    if (depth_ == 1) pending_key_ = std::move(value);
    return true;
  }

  std::optional<Seen::Kind> top;
  // Members of a top-level object or elements of a top-level array, in document order. Repeated
  // and unknown names are stored too, and so count towards kMaxJsonMembers.
  std::vector<Seen> members;

  // Set when the body went past one of the bounds above; the parse stopped there.
  const std::string& limit_error() const { return limit_error_; }

 private:
  // Returning false is what makes the parser stop, so callers must pass the result straight back
  // as the event's own result. decode_json_fields relies on the message being set whenever a parse
  // ends this way.
  bool over(std::string message) {
    limit_error_ = std::move(message);
    return false;
  }
  bool add_member(Seen seen) {
    if (members.size() >= kMaxJsonMembers)
      return over(fmt::format("more than {} members", kMaxJsonMembers));
    members.push_back(std::move(seen));
    return true;
  }
  // Depth decides what a scalar is: at 0 it is the whole body, at 1 a member, at 2 an element of a
  // member. Anything deeper is accepted and forgotten, since no field type can use it.
  bool scalar(Seen seen) {
    if (depth_ == 0) {
      top = seen.kind;
      top_scalar = std::move(seen);
    } else if (depth_ == 1) {
      seen.key = std::move(pending_key_);
      return add_member(std::move(seen));
    } else if (depth_ == 2) {
      return element(std::move(seen));
    }
    return true;
  }
  // An element of a member that is itself an array: strings are kept, anything else is the
  // member's first bad element.
  bool element(Seen seen) {
    // Depth 2 is reached only after open has added the enclosing container as a member, so the
    // list is not empty here and its last entry is that container.
    Seen& member = members.back();
    // Values inside an object member are skipped, as are all elements after the first bad one,
    // because convert will refuse that member whatever follows.
    if (member.kind != Seen::Kind::sequence || member.bad_item) return true;
    if (seen.kind == Seen::Kind::string) {
      if (member.items.size() >= kMaxJsonListItems)
        return over(fmt::format("a list of more than {} items", kMaxJsonListItems));
      member.items.push_back(std::move(seen.text));
    } else {
      member.bad_item = std::make_shared<Seen>(std::move(seen));
    }
    return true;
  }
  bool open(Seen::Kind kind) {
    if (depth_ >= kMaxJsonDepth)
      return over(fmt::format("values nested more than {} deep", kMaxJsonDepth));
    if (depth_ == 0) {
      top = kind;
    } else if (depth_ == 1) {
      // The container is recorded when it opens, before the depth rises, so that its elements find
      // it as the last member. At depth 2 the container is itself an element, and therefore a bad
      // one.
      if (!add_member(Seen{.kind = kind, .key = std::move(pending_key_)})) return false;
    } else if (depth_ == 2) {
      if (!element(Seen{.kind = kind})) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

 public:
  Seen top_scalar;

 private:
  std::size_t depth_ = 0;
  std::string pending_key_;
  std::string limit_error_;
};

unexpected<JsonDecodeError> fail(std::string message) {
  return unexpected(JsonDecodeError{std::move(message)});
}

// How an unexpected value is named in a message.
std::string describe(const Seen& seen) {
  switch (seen.kind) {
    case Seen::Kind::null:
      return "null";
    case Seen::Kind::boolean:
      return fmt::format("boolean `{}`", seen.flag);
    case Seen::Kind::integer:
      return fmt::format("integer `{}`", seen.integer);
    case Seen::Kind::unsigned_integer:
      return fmt::format("integer `{}`", seen.unsigned_integer);
    case Seen::Kind::floating:
      return fmt::format("floating point `{}`",
                         toolkit::dump_json_lossy(nlohmann::json(seen.floating)));
    case Seen::Kind::string:
      return fmt::format("string {}", toolkit::debug_quote(seen.text));
    case Seen::Kind::sequence:
      return "sequence";
    case Seen::Kind::map:
      return "map";
  }
  return "value";
}

std::string_view expectation(JsonFieldType type) {
  switch (type) {
    case JsonFieldType::string:
    case JsonFieldType::nullable_string:
    case JsonFieldType::added_string:
      return "a string";
    case JsonFieldType::int64:
      return "i64";
    case JsonFieldType::uint64:
    case JsonFieldType::nullable_uint64:
    case JsonFieldType::added_uint64:
      return "u64";
    case JsonFieldType::nullable_string_list:
      return "a sequence of strings";
    case JsonFieldType::boolean:
      return "a boolean";
  }
  return "a value";
}

// Wrong type means the kind of value does not fit the field; wrong value means an integer of
// acceptable kind lies outside the range. No coercion is done: a floating value is refused for
// both integer types, and a string holding digits is not a number.
Result<JsonValue, JsonDecodeError> convert(const Seen& seen, JsonFieldType type) {
  auto wrong_type = [&] {
    return fail(fmt::format("invalid type: {}, expected {}", describe(seen), expectation(type)));
  };
  auto wrong_value = [&] {
    return fail(fmt::format("invalid value: {}, expected {}", describe(seen), expectation(type)));
  };
  switch (type) {
    case JsonFieldType::nullable_string:
    case JsonFieldType::added_string:
      if (seen.kind == Seen::Kind::null) return JsonValue{};
      [[fallthrough]];
    case JsonFieldType::string:
      if (seen.kind != Seen::Kind::string) return wrong_type();
      return JsonValue(seen.text);
    case JsonFieldType::int64:
      if (seen.kind == Seen::Kind::integer) return JsonValue(seen.integer);
      if (seen.kind != Seen::Kind::unsigned_integer) return wrong_type();
      // Checked before the cast, which would otherwise turn a large number negative:
      // 9223372036854775807 passes, while 9223372036854775808 is reported as an invalid value.
      if (seen.unsigned_integer >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return wrong_value();
      }
      return JsonValue(static_cast<std::int64_t>(seen.unsigned_integer));
    case JsonFieldType::nullable_string_list:
      if (seen.kind == Seen::Kind::null) return JsonValue{};
      if (seen.kind != Seen::Kind::sequence) return wrong_type();
      if (seen.bad_item) {
        // Names the offending element, not the list: ["a", 5] gives "invalid type: integer `5`,
        // expected a string".
        return fail(fmt::format("invalid type: {}, expected a string", describe(*seen.bad_item)));
      }
      return JsonValue(seen.items);
    case JsonFieldType::nullable_uint64:
    case JsonFieldType::added_uint64:
      if (seen.kind == Seen::Kind::null) return JsonValue{};
      [[fallthrough]];
    case JsonFieldType::uint64:
      if (seen.kind == Seen::Kind::unsigned_integer) return JsonValue(seen.unsigned_integer);
      if (seen.kind == Seen::Kind::integer) {
        // A negative number must be refused before the cast, or -1 would become the largest 64-bit
        // value.
        if (seen.integer < 0) return wrong_value();
        return JsonValue(static_cast<std::uint64_t>(seen.integer));
      }
      return wrong_type();
    case JsonFieldType::boolean:
      if (seen.kind != Seen::Kind::boolean) return wrong_type();
      return JsonValue(seen.flag);
  }
  return wrong_type();
}

// Must agree with the cases of convert that accept null: a type listed here may also be absent
// from an object, and then yields the same monostate as an explicit null.
bool is_nullable(JsonFieldType type) {
  return type == JsonFieldType::nullable_string || type == JsonFieldType::nullable_uint64 ||
         type == JsonFieldType::nullable_string_list || type == JsonFieldType::added_string ||
         type == JsonFieldType::added_uint64;
}

Result<std::vector<JsonValue>, JsonDecodeError> decode_object(const std::vector<Seen>& members,
                                                              std::span<const JsonField> fields) {
  // The outer optional records whether the field was seen at all, apart from its value. An
  // explicit null therefore counts as seen, and {"a": null, "a": "x"} is refused as a duplicate.
  std::vector<std::optional<JsonValue>> found(fields.size());
  for (const Seen& member : members) {
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const JsonField& f) { return f.name == member.key; });
    if (field == fields.end()) continue;
    auto index = static_cast<std::size_t>(field - fields.begin());
    if (found[index]) return fail(fmt::format("duplicate field `{}`", field->name));
    auto value = convert(member, field->type);
    if (!value) return unexpected(value.error());
    found[index] = std::move(*value);
  }
  std::vector<JsonValue> values;
  values.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!found[i]) {
      if (!is_nullable(fields[i].type)) {
        return fail(fmt::format("missing field `{}`", fields[i].name));
      }
      found[i] = JsonValue{};
    }
    values.push_back(std::move(*found[i]));
  }
  return values;
}

Result<std::vector<JsonValue>, JsonDecodeError> decode_array(const std::vector<Seen>& elements,
                                                             std::string_view struct_name,
                                                             std::span<const JsonField> fields) {
  std::vector<JsonValue> values;
  // Elements are converted before the length is judged, so a wrong type in an early position is
  // reported ahead of a wrong count. Elements beyond the last field are not converted.
  for (std::size_t i = 0; i < elements.size() && i < fields.size(); ++i) {
    auto value = convert(elements[i], fields[i].type);
    if (!value) return unexpected(value.error());
    values.push_back(std::move(*value));
  }
  // Fields added after the array form was fixed may be left off its end.
  std::size_t required = fields.size();
  // Only the unbroken run of added fields at the end is optional. Other nullable types must still
  // be present in an array, as null if need be.
  while (required > 0 && (fields[required - 1].type == JsonFieldType::added_string ||
                          fields[required - 1].type == JsonFieldType::added_uint64)) {
    --required;
  }
  // With three fields of which the last is added, required is 2: two elements are padded with one
  // monostate, while one element falls through to the length error, which names the full count of
  // 3.
  if (elements.size() >= required && elements.size() < fields.size()) {
    values.resize(fields.size());
    return values;
  }
  if (elements.size() != fields.size()) {
    return fail(fmt::format("invalid length {}, expected struct {} with {} element{}",
                            elements.size(), struct_name, fields.size(),
                            fields.size() == 1 ? "" : "s"));
  }
  return values;
}

}  // namespace

Result<std::vector<JsonValue>, JsonDecodeError> decode_json_fields(
    std::string_view text, std::string_view struct_name, std::span<const JsonField> fields) {
  Collector collector;
  auto parsed = toolkit::parse_json_events(text, collector);
  // A syntax error leaves no result at all, while a result of false means the collector stopped
  // the parse at a bound. Both must be ruled out before the collected members are used, since they
  // may be incomplete.
  if (!parsed) return fail(parsed.error().text());
  if (!*parsed) return fail(collector.limit_error());
  if (collector.top == Seen::Kind::map) return decode_object(collector.members, fields);
  if (collector.top == Seen::Kind::sequence) {
    return decode_array(collector.members, struct_name, fields);
  }
  return fail(fmt::format("invalid type: {}, expected struct {}", describe(collector.top_scalar),
                          struct_name));
}

// Moves the text out, so each value should be taken once. Any other alternative, monostate
// included, gives an empty string; take_nullable_string keeps that case apart from a string that
// was really empty.
std::string take_string(JsonValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return {};
}

std::optional<std::string> take_nullable_string(JsonValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

// Matches only the unsigned alternative, so a value decoded as int64 comes back as nullopt even
// when it is not negative.
std::optional<std::uint64_t> take_nullable_uint64(JsonValue& value) {
  if (auto* number = std::get_if<std::uint64_t>(&value)) return *number;
  return std::nullopt;
}

std::optional<std::vector<std::string>> take_nullable_string_list(JsonValue& value) {
  if (auto* list = std::get_if<std::vector<std::string>>(&value)) return std::move(*list);
  return std::nullopt;
}

Response body_rejected(const JsonDecodeError& error) {
  return json_error(400, fmt::format("request body rejected: {}", error.message));
}

}  // namespace orrelwick::host
