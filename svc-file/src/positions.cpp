/*
 * Works out sort keys that fall before, after or between existing keys, without changing those
 * keys. The position_ functions decode hex text to a body, run the body arithmetic on it, then
 * encode the result and check its length. The arithmetic rests on one rule: a body is followed by
 * 0x80 when it is compared, so bytes below 0x80 sort before the place where a body ends and bytes
 * from 0x80 up sort after it. Nothing is shared between calls.
 */
#include "svc-file/src/positions.h"

#include <algorithm>

#include "toolkit/src/hex.h"

namespace orrelwick::svc_file {

namespace {

ServiceError invalid(std::string_view reason) {
  return ServiceError::InvalidPosition{std::string(reason)};
}

PositionBody prefix(std::span<const std::uint8_t> body, std::size_t length) {
  return PositionBody(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
}

PositionBody joined(PositionBody head, const PositionBody& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The cap counts hex characters, terminator included, so the 256 allowed leave room for a body of
// 127 bytes.
Result<std::string, ServiceError> capped(std::string key) {
  if (key.size() > kMaxPositionLength) return unexpected(invalid("exceeds_length_cap"));
  return key;
}

}  // namespace

PositionBody before(std::span<const std::uint8_t> body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::uint8_t b = body[i];
    // Cutting here puts the terminator 0x80 where b stood. That sorts lower even when b is 0x80,
    // because the shorter key is then a prefix of the longer one.
    if (b >= 0x80) return prefix(body, i);
    if (b != 0) {
      PositionBody result = prefix(body, i);
      result.push_back(static_cast<std::uint8_t>(b - 1));
      return result;
    }
  }
  // An empty or all-zero body has no byte to lower, so it grows: 00 becomes 00 40, and key 004080
  // sorts below 0080.
  PositionBody result(body.begin(), body.end());
  result.push_back(0x40);
  return result;
}

PositionBody after(std::span<const std::uint8_t> body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::uint8_t b = body[i];
    // The terminator takes the place of a smaller byte, so the shortened key sorts higher: body 41
    // becomes empty, and 80 is above 4180.
    if (b < 0x80) return prefix(body, i);
    if (b != 0xff) {
      PositionBody result = prefix(body, i);
      result.push_back(static_cast<std::uint8_t>(b + 1));
      return result;
    }
  }
  PositionBody result(body.begin(), body.end());
  result.push_back(0xc0);
  return result;
}

std::optional<PositionBody> between(std::span<const std::uint8_t> lower,
                                    std::span<const std::uint8_t> upper) {
  const std::size_t n = std::min(lower.size(), upper.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t l = lower[i];
    const std::uint8_t r = upper[i];
    if (l == r) continue;
    if (l > r) return std::nullopt;
    // The two bodies part on either side of 0x80, so ending the key here is enough: between 7f and
    // 81 lies the empty body, key 80.
    if (l < 0x80 && r >= 0x80) return prefix(lower, i);
    if (r - l >= 2) {
      PositionBody result = prefix(lower, i);
      result.push_back(static_cast<std::uint8_t>(l + (r - l) / 2));
      return result;
    }
    // The bytes differ by one, so no value fits between them. Keeping lower's byte stays below
    // upper, and after() on the rest stays above lower: 10 and 11 give 10 c0. The other branch
    // mirrors this from upper; the size test picks the shorter body to extend.
    if (lower.size() <= upper.size()) {
      return joined(prefix(lower, i + 1), after(lower.subspan(i + 1)));
    }
    return joined(prefix(upper, i + 1), before(upper.subspan(i + 1)));
  }
  if (lower.size() == upper.size()) return std::nullopt;
  if (lower.size() > upper.size()) {
    const std::uint8_t c = lower[n];
    if (c >= 0x80) return std::nullopt;
    // Raising 7f would give 80 followed by the terminator, which sorts above upper's end. The byte
    // is kept and the tail raised instead.
    if (c == 0x7f) return joined(prefix(lower, n + 1), after(lower.subspan(n + 1)));
    PositionBody result = prefix(lower, n);
    result.push_back(static_cast<std::uint8_t>(c + 1));
    return result;
  }
  const std::uint8_t c = upper[n];
  if (c < 0x80) return std::nullopt;
  // The mirror case: 80 lowered to 7f would fall below lower's terminator, so the tail is lowered
  // instead. An empty body and 80 give 80 40.
  if (c == 0x80) return joined(prefix(upper, n + 1), before(upper.subspan(n + 1)));
  PositionBody result = prefix(upper, n);
  result.push_back(static_cast<std::uint8_t>(c - 1));
  return result;
}

Result<PositionBody, ServiceError> decode_position(std::string_view key) {
  auto bytes = toolkit::from_hex(key);
  if (!bytes) return unexpected(invalid("unparseable_hex"));
  if (bytes->empty() || bytes->back() != kPositionTerminator) {
    return unexpected(invalid("missing_magic_sentinel"));
  }
  bytes->pop_back();
  return std::move(*bytes);
}

std::string encode_position(std::span<const std::uint8_t> body) {
  PositionBody bytes(body.begin(), body.end());
  bytes.push_back(kPositionTerminator);
  return toolkit::to_hex(bytes);
}

Result<std::string, ServiceError> position_before(std::string_view key) {
  auto body = decode_position(key);
  if (!body) return unexpected(body.error());
  return capped(encode_position(before(*body)));
}

Result<std::string, ServiceError> position_after(std::string_view key) {
  auto body = decode_position(key);
  if (!body) return unexpected(body.error());
  return capped(encode_position(after(*body)));
}

Result<std::string, ServiceError> position_between(std::string_view lower, std::string_view upper) {
  if (!(lower < upper)) {
    return unexpected(invalid("before_must_be_lexicographically_less_than_after"));
  }
  auto low = decode_position(lower);
  if (!low) return unexpected(low.error());
  auto high = decode_position(upper);
  if (!high) return unexpected(high.error());
  auto middle = between(*low, *high);
  // Hex of either case decodes alike, so AB80 and ab80 pass the text comparison yet have equal
  // bodies and end here.
  if (!middle) return unexpected(invalid("no_midpoint_between_adjacent_positions"));
  return capped(encode_position(*middle));
}

Result<std::string, ServiceError> check_position(std::string_view key) {
  if (key.empty()) return unexpected(invalid("empty"));
  if (key.size() > kMaxPositionLength) return unexpected(invalid("exceeds_length_cap"));
  auto body = decode_position(key);
  if (!body) return unexpected(body.error());
  return std::string(key);
}

}  // namespace orrelwick::svc_file
