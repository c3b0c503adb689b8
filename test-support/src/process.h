// Running another program from a test the way a shell would, and keeping what it printed:
// its input given as text, its environment this process's with some names changed, its
// standard output and standard error captured apart (or together), and a program that does
// not end by itself (a serving host) ended on a line it prints or after a time. For tests
// only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::test_support {

struct ProgramRun {
  bool started = false;
  int code = -1;           // the exit code; -1 when it did not start or a signal ended it
  int signal = 0;          // the signal that ended it, if one did
  bool timed_out = false;  // ended because it outlived `timeout`
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string input = {};  // standard input
  // "NAME=VALUE" sets NAME, a bare "NAME" removes it; everything else is inherited.
  std::vector<std::string> env = {};
  std::filesystem::path cwd = {};  // empty: this process's
  bool merge_output = false;       // standard error into `out`, in the order written
  // Ended (SIGKILL) once standard error (`out` when merged) holds this text.
  std::string stop_after = {};
  // Ended (SIGKILL) past this, with `timed_out` set.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs argv[0] (a path, or a name looked up on PATH) with the rest as its arguments and
// waits for it to end. Output a child of the program writes after the program itself
// ended is not waited for.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// Whether a program of that name is on PATH.
bool have_program(std::string_view name);

}  // namespace orrelwick::test_support
