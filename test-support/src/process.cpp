/*
 * Runs a child program, feeds it input from a memory file, collects its output through pipes and
 * reports how it ended. run_program builds the argument and environment arrays, spawns the child
 * and then loops: empty the pipes, see whether the child has ended, and kill it if the stop text
 * has appeared or the time is up. Reading in the same loop as waiting keeps the child from
 * blocking on a full pipe.
 */
#include "test-support/src/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string_view>

extern char** environ;

namespace orrelwick::test_support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Without an equals sign find gives npos and substr keeps the whole entry, so "NAME" and
// "NAME=VALUE" compare by the same name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Drops every inherited entry that a change names, then appends the changes that carry a value.
// With A=1, B=1 and C=1 inherited, the changes "A=2" and "B" give C=1 and A=2.
std::vector<std::string> environment(const ProgramOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool changed = false;
    for (const auto& change : options.env) changed = changed || name_of(change) == name_of(*e);
    if (!changed) env.emplace_back(*e);
  }
  for (const auto& change : options.env)
    if (change.find('=') != std::string::npos) env.push_back(change);
  return env;
}

// An unnamed file holding `text`, read from its start.
int input_file(const std::string& text) {
  // A file takes the whole input before the child starts, where a pipe could fill up and block.
  // The child shares the file offset, hence the rewind after writing.
  const int fd = ::memfd_create("run-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads what is there now; false once the pipe is closed (or broken).
bool drain(int fd, std::string& sink) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty for now but still open. End of file and other errors give
    // false, and the caller then closes its end.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramRun run;
  if (argv.empty()) return run;
  // The spawn call wants writable char pointers. They point into args and env, so neither vector
  // may change once the pointers are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> raw_args;
  for (auto& a : args) raw_args.push_back(a.data());
  raw_args.push_back(nullptr);
  std::vector<std::string> env = environment(options);
  std::vector<char*> raw_env;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  const int input = input_file(options.input);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_NONBLOCK lets drain return when a pipe is empty. O_CLOEXEC keeps the extra descriptors out
  // of the child; the copies made by dup2 lose that flag.
  if (input < 0 || ::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      (!options.merge_output && ::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0)) {
    for (int fd : {input, out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }
  // The child's ends are blocking, as a program expects of its standard streams.
  ::fcntl(out_pipe[1], F_SETFL, 0);
  if (err_pipe[1] >= 0) ::fcntl(err_pipe[1], F_SETFL, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_output ? out_pipe[1] : err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, raw_args[0], &actions, nullptr, raw_args.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write ends open, drain could never see end of file.
  for (int fd : {input, out_pipe[1], err_pipe[1]})
    if (fd >= 0) ::close(fd);
  if (spawned != 0) {
    for (int fd : {out_pipe[0], err_pipe[0]})
      if (fd >= 0) ::close(fd);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    run.err = std::string("could not start ") + argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  run.started = true;

  const auto deadline = Clock::now() + options.timeout;
  const std::string& watched = options.merge_output ? run.out : run.err;
  // poll skips negative descriptors, so a closed pipe, or the unused error pipe of a merged run,
  // drops out by being -1.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  bool killed = false;
  int status = 0;
  for (;;) {
    ::poll(fds, 2, 10);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && !drain(fds[i].fd, *sinks[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    // Checked before any kill: once the child has been collected its pid may belong to another
    // process.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    // After a kill the loop only drains and waits, so a slow death after the stop text does not
    // count as a timeout.
    if (killed) continue;
    if (!options.stop_after.empty() && watched.find(options.stop_after) != std::string::npos) {
      ::kill(pid, SIGKILL);
      killed = true;
    } else if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      run.timed_out = true;
    }
  }
  // Picks up what the child wrote between the last drain and its end.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    (void)drain(fds[i].fd, *sinks[i]);
    ::close(fds[i].fd);
  }
  // A run ended by `stop_after` shows SIGKILL in `signal`, a code of -1 and `timed_out` false.
  if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

bool have_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries, which a shell takes as the current directory, are skipped.
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace orrelwick::test_support
