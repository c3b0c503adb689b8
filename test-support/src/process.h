// Running another program from a test the way a shell would, and keeping what it printed:
// its input given as text, its environment this process's with some names changed, its
// standard output and standard error captured apart. For tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::test_support {

struct ProgramRun {
  int code = -1;   // the exit code; -1 when it did not start or a signal ended it
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string input;  // standard input
  // "NAME=VALUE" sets NAME, a bare "NAME" removes it; everything else is inherited.
  std::vector<std::string> env;
};

// Runs argv[0] (a path, or a name looked up on PATH) with the rest as its arguments and
// waits for it to end.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace orrelwick::test_support
