/*
 * Keeps secret bytes in one owned allocation and zeroes them before that memory is given up. The
 * constructors that copy bytes all end in the span constructor, which gets its storage from the
 * size constructor. The destructor and move assignment wipe through clear(), and copy assignment
 * does so by way of move assignment. An empty object is a null pointer with size 0.
 */
#include "toolkit/src/secret_bytes.h"

#include <algorithm>
#include <utility>

namespace orrelwick::toolkit {

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) noexcept {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data());
}

SecretBytes::SecretBytes(const std::vector<std::uint8_t>& bytes)
    : SecretBytes(std::span<const std::uint8_t>(bytes)) {}

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes)
    : SecretBytes(std::span<const std::uint8_t>(bytes)) {
  // The bytes were copied, not adopted, so without this the secret would remain in the vector's
  // own buffer.
  wipe(bytes);
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The temporary is complete before the old bytes are wiped, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  if (bytes_) sodium_memzero(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // Two empty objects hold null pointers, so the size test settles them before sodium_memcmp is
  // called.
  return a.size_ == b.size_ && (a.size_ == 0 || sodium_memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace orrelwick::toolkit
