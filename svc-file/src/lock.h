// The exclusive, non-blocking lock on a notebook bundle: flock(2) on `.orrelwick.lock` in
// the bundle directory, held for as long as the BundleLock lives. Dropping it unlocks and
// logs the release; there is no other way to release it and release never fails. The lock
// belongs to the open file description, so a process that dies releases it too, and a
// second acquisition in this same process is refused like any other holder's.
// Errors: NotebookLocked when another holder has it (nothing written), NotebookIo with op
// `open_lock_file` or `try_lock_exclusive`. The lock file is created when missing and is
// never removed, truncated or written.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/src/errors.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::string_view kLockFileName = ".orrelwick.lock";

class BundleLock {
 public:
  BundleLock(BundleLock&& other) noexcept = default;
  BundleLock& operator=(BundleLock&& other) noexcept;
  BundleLock(const BundleLock&) = delete;
  BundleLock& operator=(const BundleLock&) = delete;
  ~BundleLock();

  // Filled in from the manifest once it has been read; reported when the lock is released.
  void set_notebook_id(std::string notebook_id) { notebook_id_ = std::move(notebook_id); }
  const std::optional<std::string>& notebook_id() const { return notebook_id_; }

  const std::filesystem::path& lock_path() const { return lock_path_; }
  // The bundle path's last plain name (lossy UTF-8), or "<unnamed>".
  const std::string& basename() const { return basename_; }

 private:
  friend Result<BundleLock, ServiceError> acquire_bundle_lock(
      const std::filesystem::path& bundle_dir);
  BundleLock(toolkit::UniqueFd fd, std::filesystem::path lock_path, std::string basename);
  void release() noexcept;

  toolkit::UniqueFd fd_;
  std::filesystem::path lock_path_;
  std::string basename_;
  std::optional<std::string> notebook_id_;
  std::chrono::steady_clock::time_point taken_at_;
};

Result<BundleLock, ServiceError> acquire_bundle_lock(const std::filesystem::path& bundle_dir);

// The last plain-name component of a path given as bytes: repeated separators, a trailing
// separator and `.` components do not count; nothing when the last component is `..` or
// there is none (the root, an empty path).
std::optional<std::string_view> last_plain_name(std::string_view path);

}  // namespace orrelwick::svc_file
