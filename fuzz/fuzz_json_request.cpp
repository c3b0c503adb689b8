// The JSON request decoder, with the first byte choosing one of the field lists the
// routes use (and one with every field type). Properties: a decoded request holds one
// value per field, each of its field's type, and a refusal says why.
#include <array>
#include <span>

#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/notebook_endpoints.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace orrelwick::host;

// The order of entries matters: the target compares the decoded value at index i with the type of
// entry i here.
constexpr JsonField kEveryType[] = {{"text", JsonFieldType::string},
                                    {"maybe", JsonFieldType::nullable_string},
                                    {"signed", JsonFieldType::int64},
                                    {"count", JsonFieldType::uint64},
                                    {"flag", JsonFieldType::boolean}};
constexpr JsonField kOneNullable[] = {{"prefix", JsonFieldType::nullable_string}};
constexpr JsonField kTwoStrings[] = {{"session_id", JsonFieldType::string},
                                     {"client_confirmation", JsonFieldType::string}};

// Pairs a request name with its field list, both handed to decode_json_fields. The two members are
// views, so whatever they point at has to outlive the table; the lists declared above are
// constants at namespace scope.
struct Table {
  std::string_view name;
  std::span<const JsonField> fields;
};

// The first input byte modulo the number of entries picks the row: with these eight, byte 9 gives
// index 1, ListRequest. Inserting, removing or reordering rows therefore changes what a saved
// input exercises.
const Table kTables[] = {
    {"Everything", kEveryType},
    {"ListRequest", kOneNullable},
    {"ConfirmRequest", kTwoStrings},
    {OpenNotebookRequest::kJsonName, OpenNotebookRequest::kJsonFields},
    {NodeRef::kJsonName, NodeRef::kJsonFields},
    {GetChildrenRequest::kJsonName, GetChildrenRequest::kJsonFields},
    {ListInstancesRequest::kJsonName, ListInstancesRequest::kJsonFields},
    {SearchRequest::kJsonName, SearchRequest::kJsonFields},
};

// Tells whether the variant holds the alternative its field type calls for. The nullable types and
// added_string also accept std::monostate. Signed and unsigned integers are separate alternatives,
// so a 5 decoded for an int64 field must be held as std::int64_t, not as std::uint64_t.
bool holds_type(const JsonValue& value, JsonFieldType type) {
  switch (type) {
    case JsonFieldType::string:
      return std::holds_alternative<std::string>(value);
    case JsonFieldType::nullable_string:
    case JsonFieldType::added_string:
      return std::holds_alternative<std::string>(value) ||
             std::holds_alternative<std::monostate>(value);
    case JsonFieldType::int64:
      return std::holds_alternative<std::int64_t>(value);
    case JsonFieldType::uint64:
      return std::holds_alternative<std::uint64_t>(value);
    case JsonFieldType::boolean:
      return std::holds_alternative<bool>(value);
    case JsonFieldType::nullable_uint64:
      return std::holds_alternative<std::uint64_t>(value) ||
             std::holds_alternative<std::monostate>(value);
    case JsonFieldType::nullable_string_list:
      return std::holds_alternative<std::vector<std::string>>(value) ||
             std::holds_alternative<std::monostate>(value);
  }
  // Reached only for a value that no case lists; false then makes the caller's check fail.
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before it is read. An input of exactly one byte goes on with an
  // empty text.
  if (size < 1) return 0;
  const Table& table = kTables[data[0] % std::size(kTables)];
  const auto text = orrelwick::fuzz::as_text(data + 1, size - 1);
  auto decoded = decode_json_fields(text, table.name, table.fields);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    FUZZ_CHECK(body_rejected(decoded.error()).status == 400);
    return 0;
  }
  // Must come before the loop, which uses the index of a decoded value on table.fields: a longer
  // result would read past the span.
  FUZZ_CHECK(decoded->size() == table.fields.size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    FUZZ_CHECK(holds_type((*decoded)[i], table.fields[i].type));
  }
  return 0;
}
