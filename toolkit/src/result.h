// Failures are values: every fallible function returns Result<T, E>. The wrapper only adds
// [[nodiscard]], so a dropped failure does not compile.
#pragma once

#include <expected>
#include <utility>

namespace orrelwick {

template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

using std::unexpected;

}  // namespace orrelwick
