#include "apps/host-http/src/auth.h"

namespace orrelwick::host {}  // namespace orrelwick::host
