#include "apps/host-http/src/response.h"

namespace orrelwick::host {

namespace {
constexpr std::string_view kUnserializableError =
    R"({"error":"the error could not be serialized"})";

Response json_error_body(std::uint16_t status, const Json& body) {
  auto text = to_compact_json(body);
  return Response{status,
                  std::string(kJsonContentType),
                  text ? std::move(*text) : std::string(kUnserializableError),
                  {}};
}
}  // namespace

Response json_response(std::string body, std::uint16_t status) {
  return Response{status, std::string(kJsonContentType), std::move(body), {}};
}

Response json_error(std::uint16_t status, std::string_view message) {
  Json body = Json::object();
  body["error"] = message;
  return json_error_body(status, body);
}

Response json_error_with_code(std::uint16_t status, std::string_view message,
                              std::string_view code) {
  Json body = Json::object();
  body["error"] = message;
  body["code"] = code;
  return json_error_body(status, body);
}

std::string_view body_text(const Response& response) {
  if (const auto* text = std::get_if<std::string>(&response.body)) return *text;
  return {};
}

}  // namespace orrelwick::host
