// Opening a notebook whose database is the input, as a client that uploads a crafted bundle
// (or a user handed one) makes the host do: the schema check, the rollback copy and the
// migration of an older file, and the first reads. Properties: an open either succeeds or
// says why in a display text, and an opened notebook answers its root listing or says why.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/hierarchy.h"

namespace {

namespace fs = std::filesystem;

// One bundle directory per process, reused by every input.
const fs::path& bundle_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-notebook-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path bundle = fs::path(pattern) / "Fuzz.orrelwick";
    fs::create_directories(bundle);
    std::ofstream(bundle / "format.json")
        << "{\"format\":\"orrelwick\",\"format_version\":\"0.18.0\",\"notebook_id\":\"nb\","
           "\"created_at\":1,\"created_by\":\"fuzz\"}";
    return bundle;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick::svc_file;
  const fs::path& bundle = bundle_dir();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(bundle, ignored)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("notebook.db")) fs::remove(entry.path(), ignored);
  }
  std::ofstream(bundle / "notebook.db", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const FreeSpaceReader plenty =
      [](const fs::path&) -> orrelwick::Result<std::uint64_t, orrelwick::toolkit::OsError> {
    return std::uint64_t{1} << 40;
  };
  auto opened = open_bundle(bundle, plenty);
  if (!opened) {
    FUZZ_CHECK(!opened.error().display().empty());
    return 0;
  }
  auto roots = list_children(*opened->connection, std::nullopt);
  if (!roots) {
    FUZZ_CHECK(!roots.error().display().empty());
    return 0;
  }
  for (const auto& node : *roots) {
    auto again = read_node(*opened->connection, node.id);
    if (!again) FUZZ_CHECK(!again.error().display().empty());
  }
  return 0;
}
