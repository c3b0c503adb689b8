// The byte streams that requests, responses and stored objects travel through: a source to
// read from and a sink to write to. A connection's TLS session is both (apps/host-http
// serve.h); the object store reads sources and writes sinks; the sources here read a
// descriptor, bytes in memory or zeros. read() returns 0 at the end of the stream; errors
// carry their text as an OsError. Nothing here throws, locks or owns a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte when any is left, 0 at the end of the stream.
  virtual Result<std::size_t, OsError> read(std::span<std::uint8_t> out) = 0;
  // The next reads carry a body of `length` bytes: a source with deadlines bounds the
  // whole of it in proportion to the length.
  virtual void begin_body(std::uint64_t length) { (void)length; }
  // A descriptor of a regular file positioned at the next byte, when the source is one: a
  // reader may then let the kernel copy it. Reads through read() must then continue from
  // wherever the kernel stopped.
  virtual std::optional<int> file_descriptor() const { return std::nullopt; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails.
  virtual Result<void, OsError> write_all(std::span<const std::uint8_t> data) = 0;

  Result<void, OsError> write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

class ByteStream : public ByteSource, public ByteSink {
 public:
  using ByteSink::write_all;
};

// Reads an open file descriptor (not owned) from its current offset, retrying interruptions.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t, OsError> read(std::span<std::uint8_t> out) override;
  std::optional<int> file_descriptor() const override { return fd_; }

 private:
  int fd_;
};

// Reads bytes held in memory (not copied: they must outlive the source).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t, OsError> read(std::span<std::uint8_t> out) override;

 private:
  std::string_view bytes_;
};

// `count` zero bytes.
class ZeroSource final : public ByteSource {
 public:
  explicit ZeroSource(std::uint64_t count) : left_(count) {}
  Result<std::size_t, OsError> read(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t left_;
};

}  // namespace orrelwick::toolkit
