#include "toolkit/src/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orrelwick::toolkit {

void UniqueFd::reset(int fd) {
  // close(2) must not be retried on Linux: the descriptor is gone even on EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd, OsError> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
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
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  return fsync_fd(fd->get());
}

}  // namespace orrelwick::toolkit
