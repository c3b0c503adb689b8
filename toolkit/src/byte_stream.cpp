/*
 * Fills the caller's buffer from a descriptor, from memory or with zeros, moving the source on by
 * the count returned. An empty buffer also yields 0, so callers must pass a non-empty one to
 * recognise the end.
 */
#include "toolkit/src/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orrelwick::toolkit {

Result<std::size_t, OsError> FdSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(OsError::last());
  }
}

Result<std::size_t, OsError> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size());
  if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

Result<std::size_t, OsError> ZeroSource::read(std::span<std::uint8_t> out) {
  // Compared in 64 bits; the result never exceeds out.size(), so the cast loses nothing.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  if (n > 0) std::memset(out.data(), 0, n);
  left_ -= n;
  return n;
}

}  // namespace orrelwick::toolkit
