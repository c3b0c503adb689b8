// The progress bar of put and get: bytes so far, the total when it is known, the rate and
// the time left, redrawn in place on one line of standard error at most ten times a second.
// A disabled meter (standard error is not a terminal, or --no-progress) writes nothing, so
// scripts and logs never see carriage returns. One meter per transfer, on one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrelwick::client::tool {

// "512 B", "1.5 KiB", "430.1 MiB", "1.00 GiB".
std::string human_bytes(std::uint64_t bytes);

// One frame of the bar, without the carriage return: the label, then with a total
// " 42% [########------------]  430.1 MiB / 1.00 GiB  215.0 MiB/s  0:03 left", without one
// "  430.1 MiB  215.0 MiB/s". A finished frame shows the time taken instead of the time left.
std::string render_progress(std::string_view label, std::uint64_t done,
                            std::optional<std::uint64_t> total, double elapsed_seconds,
                            bool finished);

class ProgressMeter {
 public:
  ProgressMeter(int fd, bool enabled, std::string label,
                std::optional<std::uint64_t> total = std::nullopt);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  // Ends the line if a frame was drawn and finish() was not called.
  ~ProgressMeter();

  void set_total(std::optional<std::uint64_t> total) { total_ = total; }
  void advance(std::uint64_t bytes);
  // Back to an earlier count (a transfer that starts over).
  void rewind(std::uint64_t done) { done_ = std::min(done_, done); }
  // Draws the final frame and ends its line; once.
  void finish();
  // Ends the line without a final frame (a failed transfer), so that the error message
  // starts on a line of its own.
  void abandon();

  std::uint64_t done() const { return done_; }

 private:
  void draw(bool finished);

  int fd_;
  bool enabled_;
  std::string label_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
  bool ended_ = false;
};

}  // namespace orrelwick::client::tool
