// File-descriptor ownership, temporary names, and the durability steps shared by every
// writer that must survive a crash: write everything, fsync the file, fsync its directory.
// Errors are OsError values; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A name in a directory that is removed when this goes out of scope unless kept: the
// temporary file of a write until it is renamed into place. The directory descriptor is
// not owned and must outlive it.
class TemporaryName {
 public:
  TemporaryName(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() { remove(); }

  // Removes the name now (once; errors ignored).
  void remove();
  // The name is no longer this one's to remove (renamed into place, or never made).
  void keep() { armed_ = false; }
  const std::string& name() const { return name_; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = true;
};

// open(2) with O_CLOEXEC added, retrying interruptions.
Result<UniqueFd, OsError> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Writes every byte, retrying interrupted and partial writes. A write that accepts zero
// bytes is an error (EIO); what was written before any error stays written.
Result<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes);
Result<void, OsError> write_all(int fd, std::string_view bytes);

Result<void, OsError> fsync_fd(int fd);

// Opens the directory read-only and fsyncs it, so that a create or rename in it is durable.
Result<void, OsError> fsync_directory(const std::filesystem::path& dir);

// Why a whole-file read gave no bytes: the system refused to open or read the file (`os`),
// or the file holds more than the limit the caller set (`os` empty). A file over the limit
// is never cut short: each caller says what too large means for its file.
struct ReadFileError {
  std::optional<OsError> os;
  std::size_t limit = 0;

  bool too_large() const { return !os.has_value(); }
  // The system's text, or "the file is larger than N bytes".
  std::string display() const;
};

// Every byte from the descriptor's current offset to its end, or an error once more than
// `limit` bytes have come. Retries interrupted reads; the descriptor stays the caller's.
Result<std::string, ReadFileError> read_fd(int fd, std::size_t limit);

// Opens the path read-only (O_CLOEXEC always, plus `extra_flags` such as O_NOFOLLOW) and
// reads it whole with read_fd. A missing file is the OsError ENOENT.
Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t limit,
                                             int extra_flags = 0);

// What a private path of this user must be: a directory or a regular file.
enum class PrivateKind { Directory, File };

// A path in this user's private state (the state directory, what the host reads and
// writes there) must be what it says, not a symbolic link, owned by this user and not
// writable by group or others: otherwise another account could redirect, replace or
// delete what the host keeps there. A missing path passes (the caller creates it).
// Failure: a message that names the path, what is wrong and the command that fixes it.
Result<void, std::string> check_private_path(const std::filesystem::path& path, PrivateKind kind);

// Creates the directory with bits 0700 and its missing ancestors (0777 less the umask); an
// existing directory is left as it is.
Result<void, OsError> create_private_directory(const std::filesystem::path& path);

}  // namespace orrelwick::toolkit
