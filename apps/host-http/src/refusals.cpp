#include "apps/host-http/src/refusals.h"

namespace orrelwick::host {}  // namespace orrelwick::host
