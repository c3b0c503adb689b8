// The notebook manifest reader (format.json) and the version text inside it. Property:
// a manifest that reads, once written back the way the host writes it, reads the same.
#include "fuzz/fuzz_check.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick::svc_file;
  const auto text = orrelwick::fuzz::as_text(data, size);
  (void)parse_semantic_version(text);
  auto manifest = parse_format_manifest(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  (void)parse_semantic_version(manifest->format_version);
  auto again = parse_format_manifest(serialize_format_manifest(*manifest));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  return 0;
}
