/*
 * Makes version 4 and version 7 UUIDs and converts UUIDs to and from text. Both makers fill all 16
 * bytes with random data first, then overwrite the parts that have a fixed meaning. In v7 the last
 * millisecond and the counter are shared by all callers in the process and change only under the
 * mutex.
 */
#include "toolkit/src/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "toolkit/src/clock.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::toolkit {

namespace {

void fill_random(std::span<std::uint8_t> out) {
  auto filled = random_bytes(out);
  if (!filled) {
    std::fprintf(stderr, "[orrelwick-host] the random source failed: %s\n",
                 filled.error().display().c_str());
    std::abort();
  }
}

// Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
void set_variant(Uuid& u) { u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80); }

struct V7State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;  // the 12 bits of rand_a
};

}  // namespace

Uuid Uuid::v4() {
  Uuid u;
  fill_random(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  set_variant(u);
  return u;
}

Uuid Uuid::v7() {
  static V7State state;
  Uuid u;
  fill_random(u.bytes);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  // A clock before 1970 counts as 0, and the mask keeps the 48 bits that the layout has room for.
  std::uint64_t ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms) & 0xFFFF'FFFF'FFFFull;
  std::uint16_t counter;
  {
    // Monotonic within the process (RFC 9562 section 6.2, method 1): a clock that stands
    // still or steps back keeps the last millisecond and advances the counter; when the
    // counter runs out the millisecond moves on.
    std::lock_guard lock(state.mutex);
    if (ms > state.last_ms) {
      state.last_ms = ms;
      // Start low in the counter's range so that many values fit in one millisecond.
      state.counter = static_cast<std::uint16_t>(u.bytes[6] & 0x03) << 8 | u.bytes[7];
    } else if (state.counter >= 0x0FFF) {
      // The stored millisecond is now ahead of the clock and stays in use until the clock has
      // passed it.
      ++state.last_ms;
      state.counter = 0;
    } else {
      ++state.counter;
    }
    // Copied while the lock is held, because another thread may advance the state once it is
    // released.
    ms = state.last_ms;
    counter = state.counter;
  }
  // Most significant byte first (shifts 40, 32, down to 0), so comparing bytes compares times.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(counter & 0xFF);
  set_variant(u);
  return u;
}

std::string Uuid::text() const {
  const std::string hex = to_hex(bytes);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // Without its four hyphens, a text of 36 leaves 32 characters, two for each of the 16 bytes.
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
    } else {
      digits.push_back(text[i]);
    }
  }
  auto bytes = from_hex(digits);
  if (!bytes) return std::nullopt;
  Uuid u;
  std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
  return u;
}

std::string uuid_v4_text() { return Uuid::v4().text(); }
std::string uuid_v7_text() { return Uuid::v7().text(); }

}  // namespace orrelwick::toolkit
