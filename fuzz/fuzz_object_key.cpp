// Object keys: validate_key on any text, and extract_object_key on the path of every
// object route. Properties: a key the route accepts is the path's tail unchanged, passes
// validate_key, and names a file strictly inside the replica directory.
#include <filesystem>
#include <string>

#include "apps/host-http/src/objects.h"
#include "fuzz/fuzz_check.h"
#include "svc-file/src/backup/object_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick;
  if (size < 1) return 0;
  const auto key = fuzz::as_text(data + 1, size - 1);
  const bool valid = svc_file::validate_key(key).has_value();
  if (valid) {
    const std::filesystem::path root = "/replica";
    const auto normal = svc_file::object_path(root, key).lexically_normal().string();
    FUZZ_CHECK(normal.starts_with("/replica/") && normal.size() > 9);
  }
  constexpr std::string_view kPrefixes[] = {"/backup/object/put/", "/backup/object/get/",
                                            "/backup/object/head/", "/backup/object/delete/"};
  const std::string_view prefix = kPrefixes[data[0] % std::size(kPrefixes)];
  const std::string path = std::string(prefix) + std::string(key);
  auto extracted = host::extract_object_key(path, prefix);
  if (extracted) {
    FUZZ_CHECK(*extracted == key);
    FUZZ_CHECK(valid);
  } else {
    FUZZ_CHECK(extracted.error().status == 400);
  }
  return 0;
}
