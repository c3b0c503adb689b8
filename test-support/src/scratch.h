// What every suite's tests need of the file system: a temporary directory removed whole
// (even entries a test made read-only), small readings and writings of files and modes,
// and TMPDIR pointed elsewhere for the length of a scope. For tests only; no component
// links it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::test_support {

// A fresh directory under the temporary directory (TMPDIR, else /tmp), named after `tag`;
// its path is empty when it could not be made. Removed with everything in it on
// destruction.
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

// Removes a directory and everything in it, giving read-only directories back to their
// owner first. Missing is fine.
void remove_tree(const std::filesystem::path& root);

// The bytes of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `text` to a file, replacing it; with a mode, then sets its permission bits.
void write_file(const std::filesystem::path& path, std::string_view text);
void write_file(const std::filesystem::path& path, std::string_view text, mode_t mode);
// The permission bits of a file (a link is followed), 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);
// Every entry below a directory, as sorted paths relative to it.
std::vector<std::string> tree(const std::filesystem::path& root);

// TMPDIR set to `dir` while the object lives, then as it was (unset when it was unset).
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace orrelwick::test_support
