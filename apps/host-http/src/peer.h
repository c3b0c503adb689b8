// The remote address of a connection, as requests, refusals and the audit trail name it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrelwick::host {

// The remote IP address of a connection, without its port. Compared by family and bytes.
struct PeerAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 used for AF_INET
  bool operator==(const PeerAddress&) const = default;

  // "127.0.0.1", "::1" (the usual text form of the address).
  std::string text() const;
};

// Unknown when the address could not be read.
using Peer = std::optional<PeerAddress>;

// The address of a socket address (IPv4 or IPv6); unknown for any other family.
Peer peer_from_sockaddr(const sockaddr* address, socklen_t length);
// A numeric IPv4 or IPv6 text ("127.0.0.1", "::1"); unknown when it is not one.
Peer parse_peer(std::string_view text);
// The address text, or "unknown".
std::string peer_text(const Peer& peer);

}  // namespace orrelwick::host
