#include "apps/host-http/src/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace orrelwick::host {

std::string PeerAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes.data(), buffer, sizeof buffer) == nullptr) return "unknown";
  return buffer;
}

Peer peer_from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  PeerAddress peer;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    peer.family = AF_INET;
    std::memcpy(peer.bytes.data(), &v4.sin_addr, 4);
    return peer;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    peer.family = AF_INET6;
    std::memcpy(peer.bytes.data(), &v6.sin6_addr, 16);
    return peer;
  }
  return std::nullopt;
}

Peer parse_peer(std::string_view text) {
  const std::string owned(text);
  PeerAddress peer;
  if (inet_pton(AF_INET, owned.c_str(), peer.bytes.data()) == 1) {
    peer.family = AF_INET;
    return peer;
  }
  if (inet_pton(AF_INET6, owned.c_str(), peer.bytes.data()) == 1) {
    peer.family = AF_INET6;
    return peer;
  }
  return std::nullopt;
}

std::string peer_text(const Peer& peer) { return peer ? peer->text() : std::string("unknown"); }

}  // namespace orrelwick::host
