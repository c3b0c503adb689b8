// A stateless unique_ptr deleter for a C library's free function:
// std::unique_ptr<addrinfo, FreeWith<freeaddrinfo>> is the size of its pointer.
#pragma once

namespace orrelwick::toolkit {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

}  // namespace orrelwick::toolkit
