// Sibling position keys: the lowercase hexadecimal text of a byte string that ends in the
// terminator byte 0x80. Keys sort as plain text, so a new sibling can be placed before,
// after or between existing ones without renumbering (a fractional index). The body
// arithmetic works on the bytes before the terminator; the key operations decode, compute
// and encode, and fail with InvalidPosition carrying a reason word. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

// The key of the first child of an empty sibling list (an empty body).
inline constexpr std::string_view kFirstPosition = "80";
// The longest key the nodes table accepts, in characters.
inline constexpr std::size_t kMaxPositionLength = 256;
inline constexpr std::uint8_t kPositionTerminator = 0x80;

using PositionBody = std::vector<std::uint8_t>;

// Body arithmetic. before() sorts below its argument, after() above it; between() lies
// strictly between two bodies, or is nothing when no key exists there.
PositionBody before(std::span<const std::uint8_t> body);
PositionBody after(std::span<const std::uint8_t> body);
std::optional<PositionBody> between(std::span<const std::uint8_t> lower,
                                    std::span<const std::uint8_t> upper);

// Hex (either case) to the body. Reasons: unparseable_hex, missing_magic_sentinel.
Result<PositionBody, ServiceError> decode_position(std::string_view key);
// The body with its terminator, as lowercase hex.
std::string encode_position(std::span<const std::uint8_t> body);

// Reasons: those of decoding, and exceeds_length_cap for a result over 256 characters.
Result<std::string, ServiceError> position_before(std::string_view key);
Result<std::string, ServiceError> position_after(std::string_view key);
// Also before_must_be_lexicographically_less_than_after when lower >= upper as text, and
// no_midpoint_between_adjacent_positions when no key exists between them.
Result<std::string, ServiceError> position_between(std::string_view lower, std::string_view upper);
// The key itself when it is usable. Reasons: empty, exceeds_length_cap, then decoding's.
Result<std::string, ServiceError> check_position(std::string_view key);

}  // namespace orrelwick::svc_file
