// SHA-256, HMAC-SHA256 (RFC 2104) and the operating system's random source, over
// OpenSSL 3. Sha256 hashes incrementally (an upload while it is spooled); it owns its
// OpenSSL context and may be moved but not copied. Only random_bytes can fail.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts over, empty.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// An HMAC-SHA256 key prepared once: the hash states after the inner and the outer padded
// key blocks are kept, so each MAC costs only the message's blocks and one more. For a host
// that tries one signature against many keys. Safe to use from several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  HmacSha256Key(HmacSha256Key&&) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept;
  ~HmacSha256Key();

  Sha256Digest mac(std::string_view data) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

// Compares in time independent of where the inputs differ (sizes may leak).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills the buffer from the kernel's random source (getrandom), retrying interruptions.
Result<void, OsError> random_bytes(std::span<std::uint8_t> out);

}  // namespace orrelwick::toolkit
