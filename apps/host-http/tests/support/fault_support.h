// Helpers of the fault tests, which start the real host and hurt it: scratch directories,
// files of reproducible pseudo-random bytes and their digests, third-party commands run
// with their output captured, and readings of a running process's descriptors and memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/host-http/tests/support/scratch.h"
#include "test-support/src/process.h"
#include "toolkit/src/digest.h"

namespace orrelwick::host::fault {

// A fresh directory under the temporary directory, removed with its contents.
using ScratchDir = scratch::TempDir;

// Writes `size` bytes drawn from `seed` (the same seed, the same bytes); their SHA-256.
toolkit::Sha256Digest write_pattern_file(const std::filesystem::path& path, std::uint64_t size,
                                         std::uint32_t seed);
// The SHA-256 of a file's bytes, or nothing when it cannot be read.
std::optional<toolkit::Sha256Digest> file_sha256(const std::filesystem::path& path);

struct CommandResult {
  int exit_code = -1;  // -1 when it did not run or ended by a signal
  std::string output;  // standard output and standard error together
};
// Runs a program found on PATH with `stdin_text` as its input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_text = "");
using test_support::have_program;

// The number of open descriptors of a process, and its resident memory in bytes.
std::size_t open_descriptor_count(pid_t pid);
// The descriptor count once it has held still for a moment (a connection the client has
// finished with may still be closing on the host's side), or the last reading after 5 s.
std::size_t settled_descriptor_count(pid_t pid);

// Whether the process holds an unnamed (or deleted) regular file that has received bytes:
// an upload is being spooled into its own unnamed file.
bool writes_unnamed_file(pid_t pid);
std::uint64_t resident_bytes(pid_t pid);

// Sets TMPDIR for the life of the object (the host spools uploads there), then restores it.
using test_support::ScopedTmpdir;

}  // namespace orrelwick::host::fault
