// The byte streams a connection is made of, as the wire layer sees them: a source to read
// from and a sink to write to. The TLS session of a connection is one implementation
// (serve.h); MemoryStream, an in-memory request and a captured response, is another, so
// that the reader and the writer can be driven without sockets.
// read() returns 0 at the end of the stream; errors carry their text as an OsError.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte when any is left, 0 at the end of the stream.
  virtual Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) = 0;
  // The next reads carry a body of `length` bytes: a source with deadlines bounds the
  // whole of it in proportion to the length.
  virtual void begin_body(std::uint64_t length) { (void)length; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails.
  virtual Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) = 0;

  Result<void, toolkit::OsError> write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

class ByteStream : public ByteSource, public ByteSink {
 public:
  using ByteSink::write_all;
};

// An in-memory stream: reads hand out `input` in pieces of at most `max_piece` bytes (to
// exercise the buffering), writes append to `output`. A fault can be placed at a read offset.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string input, std::size_t max_piece = SIZE_MAX)
      : input_(std::move(input)), max_piece_(max_piece) {}

  // Reads fail with this error once `offset` input bytes have been handed out.
  void fail_reads_at(std::size_t offset, toolkit::OsError error) {
    fail_at_ = offset;
    fail_error_ = std::move(error);
  }
  // Writes fail once `bytes` output bytes have been accepted.
  void fail_writes_after(std::size_t bytes) { write_limit_ = bytes; }

  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override {
    if (position_ >= fail_at_) return unexpected(fail_error_);
    std::size_t n =
        std::min({out.size(), input_.size() - position_, max_piece_, fail_at_ - position_});
    std::memcpy(out.data(), input_.data() + position_, n);
    position_ += n;
    return n;
  }

  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    if (output_.size() + data.size() > write_limit_) {
      output_.append(reinterpret_cast<const char*>(data.data()), write_limit_ - output_.size());
      return unexpected(toolkit::OsError::from_code(32));  // EPIPE
    }
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  using ByteStream::write_all;

  const std::string& output() const { return output_; }
  std::size_t consumed() const { return position_; }

 private:
  std::string input_;
  std::size_t max_piece_;
  std::size_t position_ = 0;
  std::size_t fail_at_ = SIZE_MAX;
  toolkit::OsError fail_error_;
  std::size_t write_limit_ = SIZE_MAX;
  std::string output_;
};

}  // namespace orrelwick::host
