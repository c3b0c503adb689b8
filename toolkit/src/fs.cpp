/*
 * Wraps POSIX file calls so that opens, reads, writes and fsyncs interrupted by a signal are
 * repeated and failures come back as values. Functions that take a path hold the descriptor in a
 * UniqueFd, which closes it on each return, and lend its number to the functions that take an fd;
 * those leave it open. check_private_path only inspects a path and words the refusal for a person,
 * while create_private_directory changes the file system.
 */
#include "toolkit/src/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace orrelwick::toolkit {

// The held descriptor is closed before the new one is stored, so fd must not be the number already
// held.
void UniqueFd::reset(int fd) {
  // close(2) must not be retried on Linux: the descriptor is gone even on EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void TemporaryName::remove() {
  if (armed_) (void)::unlinkat(dir_fd_, name_.c_str(), 0);
  // Disarming makes a second call, such as the destructor's, do nothing, so a file created later
  // under the same name is not deleted.
  armed_ = false;
}

Result<UniqueFd, OsError> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // The mode matters only when flags can create a file, and the umask still reduces it.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return unexpected(OsError::last());
  }
}

Result<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OsError::last());
    }
    // Without this exit, a write that accepts nothing would keep the loop running forever.
    if (n == 0) return unexpected(OsError::from_code(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, OsError> write_all(int fd, std::string_view bytes) {
  return write_all(fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void, OsError> fsync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return unexpected(OsError::last());
  }
}

Result<void, OsError> fsync_directory(const std::filesystem::path& dir) {
  // O_DIRECTORY makes the open fail when the path names something other than a directory.
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  return fsync_fd(fd->get());
}

std::string ReadFileError::display() const {
  if (os) return os->display();
  return fmt::format("the file is larger than {} bytes", limit);
}

Result<std::string, ReadFileError> read_fd(int fd, std::size_t limit) {
  std::string content;
  // A regular file's size is known: room for all of it (and the read that finds the end)
  // up front, so that the bytes are not copied as the text grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint: capping it at limit keeps a huge file from reserving memory for
    // bytes that would be refused, and a file that grows meanwhile is still read to its end.
    content.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(ReadFileError{OsError::last(), limit});
    }
    // Only a read of zero bytes means the end; a short read, as from a pipe, just goes round
    // again.
    if (n == 0) return content;
    // content never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
    // 2 more are accepted and 3 are refused.
    if (static_cast<std::size_t>(n) > limit - content.size()) {
      return unexpected(ReadFileError{std::nullopt, limit});
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t limit,
                                             int extra_flags) {
  auto fd = open_fd(path, O_RDONLY | extra_flags);
  if (!fd) return unexpected(ReadFileError{fd.error(), limit});
  return read_fd(fd->get(), limit);
}

Result<void, std::string> check_private_path(const std::filesystem::path& path, PrivateKind kind) {
  const std::string shown = path.string();
  struct stat st {};
  // lstat examines the link itself; stat would describe its target and the symbolic link test
  // below could never match.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(fmt::format("could not check {}: {}", shown, OsError::last().display()));
  }
  const bool directory = kind == PrivateKind::Directory;
  const std::string_view what = directory ? "directory" : "file";
  if (S_ISLNK(st.st_mode))
    return unexpected(fmt::format(
        "{} is a symbolic link; this host never follows a link in its private state, since "
        "another account could aim it at one of your files. Remove the link (rm {}) and start "
        "again.",
        shown, shown));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return unexpected(fmt::format("{} is not a {}; move it aside and start again.", shown, what));
  if (st.st_uid != ::geteuid())
    return unexpected(fmt::format(
        "{} belongs to another account (uid {}), not to this user (uid {}); that account could "
        "change what this host keeps there. Move it aside (mv {} {}.untrusted) and start "
        "again, or run the host as its owner.",
        shown, st.st_uid, ::geteuid(), shown, shown));
  // Only the write bits for group and others count: mode 0755 passes, while 0775 is refused for
  // its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unexpected(fmt::format(
        "{} is mode {:o}: writable by other accounts, which could replace or delete what this "
        "host keeps there. Make it private with: chmod {} {}",
        shown, st.st_mode & 07777, directory ? "700" : "600", shown));
  return {};
}

Result<void, OsError> create_private_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare relative name has an empty parent, and the root directory is its own parent; neither
  // leaves an ancestor to create.
  if (!parent.empty() && parent != path) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(OsError::from_code(ec.value()));
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat below may overwrite errno. EEXIST is accepted when the path
  // leads to a directory, which also covers another process creating it first.
  const OsError error = OsError::last();
  struct stat st {};
  if (error.code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return unexpected(error);
}

}  // namespace orrelwick::toolkit
