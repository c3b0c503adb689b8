/*
 * Supplies the current time and turns times into seconds or UTC text. now() reads the system clock
 * unless a test clock is set in the one shared TestClock, and both text functions split their time
 * through civil().
 */
#include "toolkit/src/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace orrelwick::toolkit {

namespace {

struct TestClock {
  std::mutex mutex;
  ClockFn clock;
  // Lets now() skip the mutex while no test clock is set.
  std::atomic<bool> active{false};
};

TestClock& test_clock() {
  static TestClock instance;
  return instance;
}

struct Civil {
  int year;
  unsigned month;
  unsigned day;
  std::chrono::microseconds time_of_day;
};

std::optional<Civil> civil(TimePoint when) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when);
  // floor keeps times before 1970 right: one microsecond before the epoch is 1969-12-31 with
  // 23:59:59.999999 as time of day, not a negative time on 1970-01-01.
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  return Civil{y, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               micros - day};
}

}  // namespace

TimePoint now() {
  TestClock& t = test_clock();
  if (t.active.load(std::memory_order_acquire)) {
    std::lock_guard lock(t.mutex);
    // Checked again under the lock, as the clock may have been cleared since the flag was read. It
    // is called with the mutex held, so a test clock must not itself call now() or
    // set_clock_for_testing().
    if (t.clock) return t.clock();
  }
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(ClockFn clock) {
  TestClock& t = test_clock();
  std::lock_guard lock(t.mutex);
  // Must come before the move below, which may empty clock.
  t.active.store(static_cast<bool>(clock), std::memory_order_release);
  t.clock = std::move(clock);
}

std::int64_t unix_seconds(TimePoint when) {
  using namespace std::chrono;
  return floor<seconds>(when.time_since_epoch()).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(now()); }

TimePoint time_from_unix(std::int64_t seconds, std::int64_t micros) {
  using namespace std::chrono;
  return TimePoint(
      duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + microseconds(micros)));
}

std::optional<std::string> utc_date_text(TimePoint when) {
  const auto c = civil(when);
  if (!c) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", c->year, c->month, c->day);
}

std::optional<std::string> rfc3339_micros(TimePoint when) {
  using namespace std::chrono;
  const auto c = civil(when);
  if (!c) return std::nullopt;
  const auto us = c->time_of_day.count();
  const auto secs = us / 1'000'000;
  // 29702000417 microseconds give 29702 seconds, hence 08:15:02 and .000417.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c->year, c->month, c->day,
                     secs / 3600, (secs / 60) % 60, secs % 60, us % 1'000'000);
}

}  // namespace orrelwick::toolkit
