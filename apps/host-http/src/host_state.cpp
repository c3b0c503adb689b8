#include "apps/host-http/src/host_state.h"

namespace orrelwick::host {

// Without --replica-dir there is no destination and without --pair no window: the answer
// is then "no", and the routes that need them refuse.
bool HostState::has_destination() const { return destination.has_value(); }

bool HostState::has_pairing_window() const { return pairing_window != nullptr; }

bool HostState::notebook_is_open() { return notebook.is_open(); }

}  // namespace orrelwick::host
