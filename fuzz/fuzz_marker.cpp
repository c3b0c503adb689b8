// The backup destination's marker reader. Property: a marker that reads, once written
// back the way the host writes it, reads the same.
#include "fuzz/fuzz_check.h"
#include "svc-file/src/backup/destination.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick::svc_file;
  auto marker = parse_marker(orrelwick::fuzz::as_text(data, size));
  if (!marker) {
    FUZZ_CHECK(!marker.error().display().empty());
    return 0;
  }
  auto again = parse_marker(serialize_marker(*marker));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *marker);
  return 0;
}
