// An in-memory byte stream for driving readers and writers without sockets or files:
// reads hand out `input` in pieces of at most `max_piece` bytes (to exercise buffering),
// writes append to `output`. A read fault can be placed at an input offset and a write
// fault after a number of output bytes. Header-only, so that the fuzz targets can use it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "toolkit/src/byte_stream.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::test_support {

class MemoryStream : public toolkit::ByteStream {
 public:
  explicit MemoryStream(std::string input, std::size_t max_piece = SIZE_MAX)
      : input_(std::move(input)), max_piece_(max_piece) {}

  // Reads fail with this error once `offset` input bytes have been handed out.
  void fail_reads_at(std::size_t offset, toolkit::OsError error) {
    fail_at_ = offset;
    fail_error_ = std::move(error);
  }
  // Writes fail with EPIPE once `bytes` output bytes have been accepted.
  void fail_writes_after(std::size_t bytes) { write_limit_ = bytes; }

  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override {
    if (position_ >= fail_at_) return unexpected(fail_error_);
    std::size_t n =
        std::min({out.size(), input_.size() - position_, max_piece_, fail_at_ - position_});
    if (n > 0) std::memcpy(out.data(), input_.data() + position_, n);
    position_ += n;
    return n;
  }

  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    if (output_.size() + data.size() > write_limit_) {
      output_.append(reinterpret_cast<const char*>(data.data()), write_limit_ - output_.size());
      return unexpected(toolkit::OsError::from_code(EPIPE));
    }
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  using toolkit::ByteStream::write_all;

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

}  // namespace orrelwick::test_support
