// Secret bytes in memory (the host secret, HMAC keys, a private key's DER, pairing keys,
// credentials): SecretBytes holds them in one allocation that is wiped with sodium_memzero
// before it is freed, before an assignment replaces it, and by clear(). A move hands the
// allocation over, so no copy is left behind. A secret has no text form: nothing here
// streams or formats it. wipe() does the same for a fixed-size value held in place.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace orrelwick::toolkit {

// Overwrites the whole object with zero bytes in a way the compiler may not drop.
template <class T>
requires std::is_trivially_copyable_v<T>
void wipe(T& value) noexcept { sodium_memzero(&value, sizeof value); }
void wipe(std::vector<std::uint8_t>& bytes) noexcept;  // the bytes, then emptied
void wipe(std::string& text) noexcept;                 // the characters, then emptied

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled in place.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  // A copy of the vector's bytes; from an rvalue, the vector's own bytes are wiped.
  SecretBytes(const std::vector<std::uint8_t>& bytes);  // NOLINT(google-explicit-constructor)
  SecretBytes(std::vector<std::uint8_t>&& bytes);       // NOLINT(google-explicit-constructor)
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::span<std::uint8_t> span() { return {data(), size_}; }

  // Wipes and frees the bytes; empty afterwards.
  void clear() noexcept;

  // Same length and bytes; the time taken does not depend on where the bytes differ.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace orrelwick::toolkit
