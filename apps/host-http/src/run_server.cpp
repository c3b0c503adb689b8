#include "apps/host-http/src/run_server.h"

#include <cstdio>

namespace orrelwick::host {

// Placeholder until the serve loop lands: serving is refused plainly, never faked.
int run_server(ServerSettings) {
  std::fputs("[orrelwick-host] serving is not built in this version yet\n", stderr);
  return 7;
}

}  // namespace orrelwick::host
