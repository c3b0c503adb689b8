// UUIDs of RFC 9562: version 4 (random) and version 7 (Unix milliseconds, then random), as
// 16 bytes most significant first and as 36-character lowercase hyphenated text. Version 7
// values from this process are strictly increasing (a counter in rand_a within one
// millisecond). The random bits come from the kernel's random source; generation stops the
// process if that source fails, since there is nothing safe to hand back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrelwick::toolkit {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid v4();
  static Uuid v7();

  // "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
  std::string text() const;
  unsigned version() const { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

// Parses the hyphenated text (either case); nothing for any other form.
std::optional<Uuid> parse_uuid(std::string_view text);

std::string uuid_v4_text();
std::string uuid_v7_text();

}  // namespace orrelwick::toolkit
