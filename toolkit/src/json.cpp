/*
 * Reads JSON through nlohmann::json's event parser and writes values back as text. Both ways of
 * reading go through read, which puts an EventReader between the library and a handler:
 * DocumentBuilder when a tree is wanted, the caller's JsonEvents otherwise. EventReader records a
 * syntax error with its line and column, and read turns that record, or an exception, into the
 * returned JsonError. For writing, the strict functions return an error for text that is not
 * UTF-8, and the lossy ones replace the bad bytes.
 */
#include "toolkit/src/json.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::toolkit {

namespace {

JsonError error_at(std::string_view text, std::size_t consumed, std::string message) {
  consumed = std::min(consumed, text.size());
  JsonError error{std::move(message), 1, 0};
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  return error;
}

// The library's wording without its exception prefix and position. It may quote the bytes
// it choked on; those that are not UTF-8 become '?', so the message can travel as JSON.
std::string syntax_detail(std::string what) {
  if (!is_valid_utf8(what)) {
    // Once the message fails as UTF-8, all its non-ASCII bytes are replaced, including those of
    // well-formed characters.
    for (char& c : what) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  std::string_view text = what;
  if (auto column = text.find("column "); column != std::string_view::npos) {
    if (auto colon = text.find(": ", column); colon != std::string_view::npos)
      return std::string(text.substr(colon + 2));
  }
  if (auto bracket = text.find("] "); bracket != std::string_view::npos)
    return std::string(text.substr(bracket + 2));
  return what;
}

// Builds a document from the reader's calls, as the library's own builder does (a repeated
// key keeps its last value).
template <typename J>
class DocumentBuilder {
 public:
  // A false result from an event would stop the parser; the methods of this builder return only
  // true.
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) { return put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool start_object() { return open(J::value_t::object); }
  bool key(std::string& name) {
    // Indexing creates the member, or finds it when the key is repeated, and the value that
    // follows is assigned over it. The parser reports a key only inside an object, so the
    // innermost open value is one.
    member_ = &open_.back()->template get_ref<typename J::object_t&>()[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array() { return open(J::value_t::array); }
  bool end_array() { return close(); }

  J take() { return std::move(root_); }

 private:
  // The new value's place: the root, the end of the open array, or the member just named.
  template <typename V>
  J* place(V&& value) {
    if (open_.empty()) {
      // Parentheses matter here: with braces, the library's initializer-list constructor could
      // wrap the value in an array.
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    if (auto* array = open_.back()->template get_ptr<typename J::array_t*>())
      return &array->emplace_back(std::forward<V>(value));
    *member_ = J(std::forward<V>(value));
    return member_;
  }
  template <typename V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(typename J::value_t kind) {
    // Constructing from a kind gives an empty object or array, which is put in its place first and
    // then filled through the stored pointer.
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  J root_;
  // The containers still open, outermost first. Growing an array or an ordered object can move its
  // elements, but a container receives nothing new while a child of it is open, so these pointers
  // stay valid until they are popped.
  std::vector<J*> open_;
  // Valid only from a key to the start of its value; the next key sets it again before it is used.
  J* member_ = nullptr;
};

// The library's event interface around a handler: passes the values on, keeps count of
// nesting so that an error after a complete value reads as trailing characters, and turns
// the library's error into a JsonError.
template <typename Handler>
class EventReader {
 public:
  EventReader(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  bool null() { return value(handler_.null()); }
  bool boolean(bool v) { return value(handler_.boolean(v)); }
  bool number_integer(std::int64_t v) { return value(handler_.number_integer(v)); }
  bool number_unsigned(std::uint64_t v) { return value(handler_.number_unsigned(v)); }
  bool number_float(double v, const std::string& written) {
    return value(handler_.number_float(v, written));
  }
  bool string(std::string& v) { return value(handler_.string(v)); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return open(handler_.start_object()); }
  bool key(std::string& name) { return handler_.key(name); }
  // close must run before value, so that the end of the outermost container is seen at depth 0 and
  // marks the document complete.
  bool end_object() { return value(close() && handler_.end_object()); }
  bool start_array(std::size_t) { return open(handler_.start_array()); }
  bool end_array() { return value(close() && handler_.end_array()); }
  bool parse_error(std::size_t position, const std::string&, const std::exception& ex) {
    // In "1 2" the first number already completes the document, so the error at the second reads
    // "trailing characters" and not the library's wording.
    error_ = error_at(text_, position,
                      complete_ ? std::string("trailing characters") : syntax_detail(ex.what()));
    return false;
  }

  std::optional<JsonError>& error() { return error_; }

 private:
  bool value(bool accepted) {
    if (accepted && depth_ == 0) complete_ = true;
    return accepted;
  }
  bool open(bool accepted) {
    if (accepted) ++depth_;
    return accepted;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t depth_ = 0;
  bool complete_ = false;
  std::optional<JsonError> error_;
};

// Returns true when the whole text was read, false when the handler stopped the parse by refusing
// an event, and an error for bad JSON or an exception.
template <typename J, typename Handler>
Result<bool, JsonError> read(std::string_view text, Handler& handler) {
  EventReader<Handler> reader(text, handler);
  bool whole = false;
  try {
    // An exception derived from std::exception that a handler method throws is caught below too,
    // and so is reported as a failure of the reader.
    whole = J::sax_parse(text.begin(), text.end(), &reader, J::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& error) {  // the library's one way of failing otherwise
    return unexpected(JsonError{fmt::format("the JSON reader failed: {}", error.what())});
  }
  // Tested before whole is used, because a syntax error also makes sax_parse return false.
  if (reader.error()) return unexpected(std::move(*reader.error()));
  return whole;
}

template <typename J>
Result<J, JsonError> parse_document(std::string_view text) {
  DocumentBuilder<J> builder;
  auto read_all = read<J>(text, builder);
  // Only the error needs testing: DocumentBuilder refuses no event, so false without an error does
  // not arise.
  if (!read_all) return unexpected(std::move(read_all.error()));
  return builder.take();
}

template <typename J>
Result<std::string, std::string> dump_strict(const J& value, int indent) {
  try {
    // The false argument leaves non-ASCII characters unescaped. A negative indent gives one
    // compact line, while 0 still breaks lines.
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const std::exception& error) {  // text values that are not UTF-8
    return unexpected(std::string(error.what()));
  }
}

}  // namespace

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string json_position_text(std::string_view text, std::size_t consumed) {
  // Uses the same counting as parse errors, so positions reported either way agree.
  const JsonError place = error_at(text, consumed, {});
  return fmt::format("line {} column {}", place.line, place.column);
}

Result<nlohmann::json, JsonError> parse_json(std::string_view text) {
  return parse_document<nlohmann::json>(text);
}

// ordered_json keeps members in the order of the text, where nlohmann::json sorts them by key.
Result<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text) {
  return parse_document<nlohmann::ordered_json>(text);
}

Result<bool, JsonError> parse_json_events(std::string_view text, JsonEvents& events) {
  // The json type only selects the parser here; the events go straight to the caller's handler and
  // no tree is built.
  return read<nlohmann::json>(text, events);
}

Result<std::string, std::string> dump_json(const nlohmann::json& value, int indent) {
  return dump_strict(value, indent);
}

Result<std::string, std::string> dump_json(const nlohmann::ordered_json& value, int indent) {
  return dump_strict(value, indent);
}

std::string dump_json_lossy(const nlohmann::json& value, int indent) {
  // Each invalid sequence is written as U+FFFD, so bad UTF-8 does not make dump throw.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_lossy(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
  // Dumping a lone string value adds the surrounding quotes and the escapes: a"b becomes "a\"b".
  return dump_json_lossy(nlohmann::json(std::string(text)));
}

}  // namespace orrelwick::toolkit
