// What the fuzz targets share: a check that stops the run (and so reports a finding) when
// a property of the code under test does not hold, and a view of the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orrelwick::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orrelwick::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::orrelwick::fuzz::property_failed(#condition, __FILE__, __LINE__))
