// The system clock as the host reads it: Unix seconds, the UTC date and RFC 3339 UTC
// timestamps with microseconds. Every reading goes through now(), so a test can replace
// the clock process-wide with set_clock_for_testing (thread-safe; pass nullptr to restore).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orrelwick::toolkit {

using TimePoint = std::chrono::system_clock::time_point;
using ClockFn = std::function<TimePoint()>;

// The current time: the system clock, or the test clock when one is set.
TimePoint now();

// Replaces the clock for the whole process until called again with nullptr.
void set_clock_for_testing(ClockFn clock);

// Whole Unix seconds (floor), now or at a given time.
std::int64_t unix_seconds_now();
std::int64_t unix_seconds(TimePoint when);

// A time from Unix seconds and microseconds (handy in tests).
TimePoint time_from_unix(std::int64_t seconds, std::int64_t micros = 0);

// "2026-03-05": the UTC calendar date, four-digit year. Nothing for years outside
// 0000..9999.
std::optional<std::string> utc_date_text(TimePoint when);

// "2026-03-05T08:15:02.000417Z": microseconds truncated. Nothing for years outside
// 0000..9999.
std::optional<std::string> rfc3339_micros(TimePoint when);

}  // namespace orrelwick::toolkit
