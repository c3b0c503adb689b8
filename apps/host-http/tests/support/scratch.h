// Files for the host's tests: a scratch directory removed with everything in it (even
// entries a test made read-only), and small readings and writings of files and modes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::host::scratch {

// A fresh directory under the temporary directory (TMPDIR), named after `tag`; empty when
// it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "orrelwick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The bytes of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `text` to a file (replacing it) and sets its permission bits to `mode`.
void write_file(const std::filesystem::path& path, std::string_view text, mode_t mode);
// The permission bits of a file, 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);
// Every entry below a directory, as sorted paths relative to it.
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace orrelwick::host::scratch
