/*
 * Formats transfer counts as text and redraws them in place on a descriptor. The meter adds up
 * bytes, limits how often it draws, and hands its count and elapsed time to a pure formatting
 * function, which can be used without a meter. A meter ends once, by finishing or by being
 * abandoned, and draws nothing afterwards.
 */
#include "client/tool/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "toolkit/src/fs.h"

namespace orrelwick::client::tool {

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string clock_text(double seconds) {
  // The range is checked before rounding because llround has no defined result for NaN or huge
  // values. A negative input is how render_progress says the time is unknown; the upper limit is
  // 100 hours. 3725 seconds gives 1:02:05.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 360000) return "--:--";
  const auto whole = static_cast<unsigned long>(std::llround(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 and up would print as "1024.0" of this unit: that is one of the next.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Two decimals are used only below 10 and from MiB up: 1536 bytes is "1.5 KiB", 1073741824 is
  // "1.00 GiB".
  std::snprintf(text, sizeof text, value < 10 && unit >= 1 ? "%.2f %s" : "%.1f %s", value,
                kUnits[unit]);
  return text;
}

std::string render_progress(std::string_view label, std::uint64_t done,
                            std::optional<std::uint64_t> total, double elapsed_seconds,
                            bool finished) {
  const double rate = elapsed_seconds > 0 ? static_cast<double>(done) / elapsed_seconds : 0;
  std::string line(label);
  if (total) {
    // An empty transfer counts as complete, which avoids dividing by zero. The cap at 1.0 keeps
    // filled within kBarWidth, so the count of dashes cannot go negative when more arrives than
    // announced.
    const double fraction =
        *total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
    char percent[8];
    // Both figures round down, so 100% waits for the last byte. 3 of 4 bytes gives 75% and 18 of
    // 24 marks.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    const int filled = static_cast<int>(fraction * kBarWidth);
    line += " ";
    line += percent;
    line += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]  ";
    line += human_bytes(done) + " / " + human_bytes(*total);
  } else {
    line += "  " + human_bytes(done);
  }
  line += "  " + (rate > 0 ? human_bytes(static_cast<std::uint64_t>(rate)) : "0 B") + "/s";
  if (finished) {
    line += "  in " + clock_text(elapsed_seconds);
  } else if (total) {
    // The first test also protects the unsigned subtraction from wrapping. With no rate yet, -1
    // comes out as "--:--".
    const double left = done >= *total ? 0
                        : rate > 0     ? static_cast<double>(*total - done) / rate
                                       : -1;
    line += "  " + clock_text(left) + " left";
  }
  return line;
}

ProgressMeter::ProgressMeter(int fd, bool enabled, std::string label,
                             std::optional<std::uint64_t> total)
    : fd_(fd),
      enabled_(enabled),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

ProgressMeter::~ProgressMeter() { abandon(); }

void ProgressMeter::advance(std::uint64_t bytes) {
  // Counted before the early return, so done() is right for a disabled meter too.
  done_ += bytes;
  if (!enabled_ || ended_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call draws at once; later ones wait for the interval.
  if (drawn_ && now - last_draw_ < kRedrawEvery) return;
  draw(false);
}

void ProgressMeter::finish() {
  if (!enabled_ || ended_) return;
  // Ignores the redraw interval, so the last frame shows the final count, even if no frame came
  // before it.
  draw(true);
  (void)toolkit::write_all(fd_, std::string_view("\n"));
  ended_ = true;
}

void ProgressMeter::abandon() {
  if (!enabled_ || ended_) return;
  // Set even when nothing was drawn, so a later advance() cannot start a new line.
  ended_ = true;
  if (drawn_) (void)toolkit::write_all(fd_, std::string_view("\n"));
}

void ProgressMeter::draw(bool finished) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Carriage return, the frame, then erase whatever a longer earlier frame left.
  const std::string frame =
      "\r" + render_progress(label_, done_, total_, elapsed, finished) + "\x1b[K";
  (void)toolkit::write_all(fd_, frame);
  last_draw_ = now;
  drawn_ = true;
}

}  // namespace orrelwick::client::tool
