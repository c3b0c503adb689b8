// orrelwick-host: the arguments and the environment go to the start-up sequence, whose
// result is the exit code. --help and --version alone are answered here.
#include <cstdio>
#include <string>
#include <vector>

#include "apps/host-http/src/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto info = orrelwick::host::info_request(args)) {
    const std::string text = *info == orrelwick::host::InfoRequest::help
                                 ? std::string(orrelwick::host::help_text())
                                 : std::string("orrelwick-host " ORRELWICK_VERSION "\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return orrelwick::host::host_main(args, orrelwick::host::process_environment());
}
