#include "apps/host-http/src/host_state.h"

namespace orrelwick::host {

// Each of these answers from its slot once the feature that owns the slot is present;
// until then the host has no such member, and the answer is the honest "no".
bool HostState::has_destination() const { return destination.has_value(); }

bool HostState::has_pairing_window() const { return pairing_window != nullptr; }

bool HostState::notebook_is_open() { return notebook.is_open(); }

}  // namespace orrelwick::host
