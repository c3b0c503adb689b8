#include "apps/host-http/src/host_state.h"

namespace orrelwick::host {

HostState::HostState(HostSecret host_secret, ClientRegistry registry)
    : clients(std::move(registry)), secret_(std::move(host_secret)) {
  refresh_signing_keys();
}

HostState::HostState(HostSecret host_secret, RefusalReporter::Emitter emitter)
    : refusals(std::move(emitter)), secret_(std::move(host_secret)) {
  refresh_signing_keys();
}

std::shared_ptr<const SigningKeys> HostState::signing_keys() const {
  std::lock_guard hold(keys_lock_);
  return keys_;
}

HostSecret HostState::primary_secret() const {
  std::lock_guard hold(keys_lock_);
  return secret_;
}

void HostState::set_primary_secret(HostSecret secret) {
  {
    std::lock_guard hold(keys_lock_);
    secret_ = std::move(secret);
  }
  refresh_signing_keys();
}

void HostState::refresh_signing_keys() {
  // Built outside the keys lock; two refreshes racing each read the registry afresh, and the
  // one that swaps last read it last.
  std::lock_guard refresh(refresh_lock_);
  const std::vector<ClientRegistry::Key> keys = clients.keys();
  std::vector<SigningKeys::ClientKey> client_keys;
  client_keys.reserve(keys.size());
  for (const auto& key : keys) client_keys.push_back({key.id8, key.secret});
  const HostSecret primary = primary_secret();
  auto built = std::make_shared<const SigningKeys>(primary.bytes, client_keys);
  std::lock_guard hold(keys_lock_);
  keys_ = std::move(built);
}

std::shared_ptr<svc_file::PairingWindow> HostState::pairing_window() const {
  std::lock_guard hold(pairing_slot_lock_);
  return pairing_window_;
}

void HostState::set_pairing_window(std::shared_ptr<svc_file::PairingWindow> window) {
  std::lock_guard hold(pairing_slot_lock_);
  pairing_window_ = std::move(window);
}

// Without --replica-dir there is no destination and without --pair no window: the answer
// is then "no", and the routes that need them refuse.
bool HostState::has_destination() const { return destination.has_value(); }

bool HostState::has_pairing_window() const { return pairing_window() != nullptr; }

bool HostState::notebook_is_open() { return notebook.is_open(); }

}  // namespace orrelwick::host
