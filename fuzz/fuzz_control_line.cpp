// The control socket's request line parser. Whatever the bytes, it refuses or returns a
// request; a request it returns is written back to the line it came from, and that line
// reads as the same request (so the modes and the host cannot disagree about a line).
#include <cstdint>
#include <string>

#include "apps/host-http/src/control_protocol.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick;
  const std::string_view line = fuzz::as_text(data, size);
  const auto parsed = host::parse_control_line(line);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  FUZZ_CHECK(line.size() < host::kMaxControlLine);
  FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  FUZZ_CHECK((parsed->verb == host::ControlVerb::revoke) == !parsed->argument.empty());
  const std::string written = host::control_line(*parsed);
  FUZZ_CHECK(written == std::string(line) + "\n");
  const auto again =
      host::parse_control_line(std::string_view(written).substr(0, written.size() - 1));
  FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
