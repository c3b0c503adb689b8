/*
 * Produces test data with known digests and reads a live process's state from outside. The digest
 * of a generated file comes from the bytes as they are made, and file_sha256() recomputes it from
 * disk, so the two can be compared. The process readings come from Linux's /proc and are
 * snapshots: the process keeps running while they are taken, and one that has gone reads as zero
 * or false.
 */
#include "apps/host-http/tests/support/fault_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orrelwick::host::fault {

namespace fs = std::filesystem;

toolkit::Sha256Digest write_pattern_file(const fs::path& path, std::uint64_t size,
                                         std::uint32_t seed) {
  // Truncation matters when the path is reused: leftover bytes of a longer file would not be in
  // the digest.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  toolkit::Sha256 hasher;
  std::string piece(1 << 16, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t done = 0; done < size;) {
    // The last piece may be short: a size of 100000 is written as 65536 and then 34464 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      // The top byte is used because the low bits of a generator modulo 2^32 repeat after very
      // short periods.
      piece[i] = static_cast<char>(x >> 24);
    }
    out.write(piece.data(), static_cast<std::streamsize>(n));
    hasher.update(std::string_view(piece.data(), n));
    done += n;
  }
  return hasher.finish();
}

std::optional<toolkit::Sha256Digest> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  toolkit::Sha256 hasher;
  std::string piece(1 << 16, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and ends the loop, so gcount() gives the bytes to hash;
    // an empty file hashes zero bytes.
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hasher.finish();
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_text) {
  test_support::ProgramOptions options;
  options.input = stdin_text;
  options.merge_output = true;
  options.timeout = std::chrono::minutes(4);  // an outside judge such as sslscan is slow
  const test_support::ProgramRun run = test_support::run_program(argv, options);
  return {run.code, run.out};
}

std::size_t open_descriptor_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

std::size_t settled_descriptor_count(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t last = open_descriptor_count(pid);
  int same = 0;
  while (same < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = open_descriptor_count(pid);
    // Five equal readings in a row, 20 ms apart, count as settled; a change starts the count
    // again.
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    // The kernel reports kB, so "VmRSS: 2048 kB" gives 2097152; stoull skips the leading blanks
    // and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool writes_unnamed_file(pid_t pid) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor closed since the listing fails here and is skipped.
    if (ec || target.string().find(" (deleted)") == std::string::npos) continue;
    struct stat st {};
    // stat() follows the /proc link to the open file itself, which works although its name is
    // gone.
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace orrelwick::host::fault
