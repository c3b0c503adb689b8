// orrelwick-host: the arguments and the environment go to the start-up sequence, whose
// result is the exit code.
#include <string>
#include <vector>

#include "apps/host-http/src/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orrelwick::host::host_main(args, orrelwick::host::process_environment());
}
