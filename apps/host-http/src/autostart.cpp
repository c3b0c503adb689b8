/*
 * Installs and removes the current user's systemd login job, and answers the two command-line
 * checks on the instance name and --console-log. Installation makes its checks before it writes
 * the binary or the unit: identity, replica directory, home, executable path. It then puts a copy
 * of the running executable in place, writes the unit file that names that copy, emits an audit
 * event and prints the commands that arm and undo the job. Both files are written under a
 * temporary name and renamed into place. Paths, unit text and commands come from the render
 * functions, so installation and removal agree on them.
 */
#include "apps/host-http/src/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "toolkit/src/audit_emit.h"
#include "toolkit/src/fs.h"

namespace orrelwick::host {

// Accepts 1 to kMaxInstanceNameBytes bytes and returns an owned copy. The render functions put the
// name unescaped into file names, job names and printed commands, so the small character set
// accepted here is what keeps those well formed.
Result<std::string, std::string> check_instance_name(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("an instance name cannot be empty"));
  if (text.size() > kMaxInstanceNameBytes) {
    return std::unexpected(fmt::format("instance name is {} characters, the maximum is {}",
                                       text.size(), kMaxInstanceNameBytes));
  }
  // The explicit ASCII ranges do not depend on the locale. Each byte of a multi-byte UTF-8
  // character falls outside them, so an accented letter is refused.
  for (char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) {
      return std::unexpected(
          std::string("an instance name may contain only letters, digits and hyphens"));
    }
  }
  // front() and back() need a non-empty text, which the first check ensures. An inner hyphen
  // passes: "lab-2" is accepted, "-lab" and "lab-" are not.
  if (text.front() == '-' || text.back() == '-') {
    return std::unexpected(std::string("an instance name cannot start or end with a hyphen"));
  }
  return std::string(text);
}

namespace {

// Drops trailing separators and trailing "." components, keeping a root alone.
std::string_view trim_back(std::string_view s) {
  // Each pass strips one character until neither rule applies: "/a/./" becomes "/a/.", then "/a/",
  // then "/a". The size test stops "/" from shrinking to nothing, and "/." ends as "/".
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      // Only the dot goes here; the slash it leaves behind is handled by the next pass, which also
      // knows when that slash is the root.
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

// The path without its last component: "" for a bare name, nothing for "" or a root alone.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::string_view s = trim_back(path);
  // After trimming, a text of slashes alone is the root, which has no parent, just as an empty
  // path has none.
  if (s.empty() || s.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  // A slash at index 0 means the parent is the root: "/x" gives "/". Cutting before the slash, as
  // the general case does, would give an empty string instead.
  if (slash == 0) return s.substr(0, 1);
  // The second trim removes repeated separators before the last component: "a//b" cuts to "a/" and
  // then to "a".
  return trim_back(s.substr(0, slash));
}

// stat follows links, so a link to a directory counts as one. A failing stat gives false whatever
// the cause, including a directory the user may not search.
bool is_existing_directory(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The answer depends on the parent of the path: "/" has none, "/tmp/x.log" gets the platform
// explanation because /tmp is a directory, and a path under a missing directory is told that the
// directory will not be created. Only stat is called, so asking changes nothing on disk.
std::string console_log_reason(std::string_view path) {
  const auto parent = parent_of(path);
  if (!parent) return fmt::format("{} has no parent directory", path);
  if (is_existing_directory(*parent)) {
    return "--console-log is a Windows mechanism. On this platform the launcher captures "
           "stdout and stderr already — launchd through StandardOutPath, systemd through the "
           "journal — and a second redirect would be a second writer on the same file";
  }
  return fmt::format(
      "{} is not a directory — refusing to create it, because this runs before the preflight "
      "that checks this is the right home",
      *parent);
}

// ---- Install and remove ----

namespace fs = std::filesystem;
using toolkit::OsError;

namespace {

// Every name, path and command below is derived from this one target. kPlatform is separate text
// that goes only into the audit events.
constexpr AutostartTarget kTarget = kPlatformAutostartTarget;
constexpr std::string_view kPlatform = "linux";

// Pairs the caller's message with the reason word and exit code of a general autostart refusal.
// Start-up can then tell it from the replica refusal below without reading the message.
AutostartRefusal refused(std::string message) {
  return AutostartRefusal{std::move(message), kAutostartRefused.reason, kAutostartRefused.code};
}

// Used only for the replica directory checks, so that a bad replica path is reported under its own
// reason and code.
AutostartRefusal replica_refused(std::string message) {
  return AutostartRefusal{std::move(message), kReplicaUnopenable.reason, kReplicaUnopenable.code};
}

// Keeps the number and drops the category. The codes passed in come from std::filesystem calls,
// whose system errors carry errno values on this platform.
OsError from_error_code(const std::error_code& ec) { return OsError::from_code(ec.value()); }

// Something is at the path, a dangling link included.
bool exists_at(const fs::path& path) {
  // lstat looks at the link itself. With stat, a dangling link at the installed path would look
  // like an empty place and install_binary would move the new binary over it without keeping a
  // backup.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For cleanup, where the failure being reported matters more than a stray file. The error_code
// overload does not throw on a filesystem error, and a path that is already gone is no error.
void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The home directory is taken as the parent in the text of the state directory's path:
// "/home/u/.state" gives "/home/u". No environment variable or account database is consulted, so
// the job's files always land beside the state directory in use.
Result<fs::path, AutostartRefusal> home_of(const fs::path& state_dir) {
  if (!state_dir.has_parent_path()) {
    return std::unexpected(
        refused("could not determine the home directory from the state directory"));
  }
  return state_dir.parent_path();
}

// systemd refuses to load a unit whose executable path holds a quote, an apostrophe, a
// backslash or a control character, however it is quoted. Installing there would report a
// job that can never start.
bool systemd_can_execute(std::string_view path) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and would
  // pass for a control character. Spaces are accepted, since quoting in the unit file can carry
  // them.
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Copies the executable's contents and permission bits and flushes them, so that the rename
// into place never publishes a half-written binary.
Result<void, OsError> stage_copy(const fs::path& exe, const fs::path& staging) {
  // copy_file hands back no descriptor, so the staged file is reopened just to be flushed.
  // Read-only access is enough for fsync and also works when the copied permission bits grant no
  // write access.
  std::error_code ec;
  fs::copy_file(exe, staging, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  auto fd = toolkit::open_fd(staging, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return toolkit::fsync_fd(fd->get());
}

// copied is false only when the running executable is already the installed one. binary_report
// chooses its text by it.
struct BinaryOutcome {
  bool copied = false;
};

// Puts the running executable at the installed path. For "orrelwick-host" the copy is staged as
// "orrelwick-host.new" and the previous binary waits as "orrelwick-host.old". A failure before the
// first rename leaves the installed binary untouched, and a failure of the last one triggers an
// attempt to put the old one back.
Result<BinaryOutcome, AutostartRefusal> install_binary(const fs::path& exe,
                                                       const fs::path& installed,
                                                       const AutostartSystem& system) {
  // 1. Run from the installed copy itself: nothing to copy.
  {
    std::error_code ec_exe;
    std::error_code ec_installed;
    const fs::path exe_real = fs::canonical(exe, ec_exe);
    const fs::path installed_real = fs::canonical(installed, ec_installed);
    // Both error codes must be clear before the paths are compared. A failed canonical returns an
    // empty path, so two failures would otherwise compare equal and the copy would be skipped. On
    // a first install the installed path does not resolve, and control goes on to the copy.
    if (!ec_exe && !ec_installed && exe_real == installed_real) return BinaryOutcome{false};
  }

  // 2. The install directory.
  if (!installed.has_parent_path()) {
    return std::unexpected(refused(fmt::format("{} has no parent directory", installed.string())));
  }
  const fs::path dir = installed.parent_path();
  std::error_code ec;
  // create_directories returns false both on failure and when the directory was already there, so
  // the error code is what tells them apart.
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(refused(fmt::format("could not create the install directory {}: {}",
                                               dir.string(), from_error_code(ec).display())));
  }

  // 3. Staging and backup names beside the installed binary; a leftover staging file goes.
  fs::path staging = installed;
  // += appends to the file name itself, where / would add a component. Staying in the same
  // directory keeps the later renames within one file system, which rename(2) requires.
  staging += ".new";
  fs::path backup = installed;
  backup += ".old";
  remove_ignoring_errors(staging);

  // 4. Stage the copy.
  if (auto staged = stage_copy(exe, staging); !staged) {
    remove_ignoring_errors(staging);
    return std::unexpected(refused(fmt::format("could not stage {} at {}: {}", exe.string(),
                                               staging.string(), staged.error().display())));
  }

  // 5. Nothing installed yet: move the copy into place.
  if (!exists_at(installed)) {
    // There is no previous binary to protect, so a failed move only needs the staged copy removed.
    // After a successful one the directory is flushed to make the new name durable; that result is
    // dropped because the binary is already usable.
    if (auto moved = system.rename(staging, installed); !moved) {
      remove_ignoring_errors(staging);
      return std::unexpected(refused(
          fmt::format("could not move the new binary into place at {}: {}. Nothing was installed.",
                      installed.string(), moved.error().display())));
    }
    (void)toolkit::fsync_directory(dir);
    return BinaryOutcome{true};
  }

  // 6. Replace the installed binary, keeping it as the backup until the new one is in place.
  remove_ignoring_errors(backup);
  // A rename leaves the old file's contents alone, so a host running from it keeps running. From
  // here until the next rename succeeds there is no file at the installed path.
  if (auto aside = system.rename(installed, backup); !aside) {
    remove_ignoring_errors(staging);
    return std::unexpected(refused(fmt::format(
        "could not move the previously installed binary at {} out of the way: {}. Nothing was "
        "changed.",
        installed.string(), aside.error().display())));
  }
  // The old binary is put back before anything else is cleaned up, and whether that worked decides
  // which ending the message gets. The restore goes through the same replaceable rename, so a test
  // can fail it separately.
  if (auto moved = system.rename(staging, installed); !moved) {
    const bool restored = system.rename(backup, installed).has_value();
    remove_ignoring_errors(staging);
    return std::unexpected(refused(fmt::format(
        "could not move the new binary into place at {}: {}. {}", installed.string(),
        moved.error().display(),
        restored ? "The previously installed binary was put back, so autostart is unchanged."
                 : "🔴 AND THE PREVIOUS ONE COULD NOT BE PUT BACK — there is now no installed "
                   "binary. Re-run --install-autostart before the next login.")));
  }

  // 7. The backup is no longer needed.
  remove_ignoring_errors(backup);
  (void)toolkit::fsync_directory(dir);
  return BinaryOutcome{true};
}

// Writes the unit file whole: a temporary file beside it, flushed, then renamed over it, so
// that a crash leaves the old unit or the new one and never a part of either.
Result<void, OsError> write_unit_file(const fs::path& path, std::string_view bytes) {
  // For "orrelwick-host.service" the temporary is ".orrelwick-host.service.tmp" in the same
  // directory. That keeps the rename atomic, and the name does not end in a suffix systemd loads
  // as a unit.
  fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  auto fd = toolkit::open_fd(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  // result carries the first failure through the steps: the flush runs only after a full write,
  // and the rename only after a successful flush. Renaming unflushed data could leave an empty
  // unit after a power loss.
  auto result = toolkit::write_all(fd->get(), bytes);
  if (result) result = toolkit::fsync_fd(fd->get());
  fd->reset();
  // This rename is called directly and not through AutostartSystem, so a replaced rename affects
  // the binary only. errno is read straight after the call, before anything else can change it.
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0) {
    result = std::unexpected(OsError::last());
  }
  if (!result) {
    remove_ignoring_errors(temporary);
    return result;
  }
  (void)toolkit::fsync_directory(path.parent_path());
  return {};
}

std::string binary_report(bool copied, const fs::path& installed, const fs::path& exe) {
  if (!copied) {
    return fmt::format(
        "[orrelwick-host] the host binary is already installed at {} — nothing copied.\n\n",
        installed.string());
  }
  return fmt::format(
      "[orrelwick-host] installed the host binary at:\n"
      "    {}\n"
      "    (copied from {})\n"
      "\n"
      "[orrelwick-host] ⚠️  this is a COPY. Rebuilding the source changes nothing here — "
      "re-run "
      "--install-autostart to install a newer host.\n"
      "\n",
      installed.string(), exe.string());
}

// bind_word and replica_word are the category words the audit event also uses, such as "loopback"
// and "armed". The actual address and directory therefore do not appear in this report. Only the
// port is printed as configured.
std::string unit_report(const AutostartUnit& unit, const fs::path& unit_file,
                        std::string_view bind_word, std::string_view replica_word, bool routable) {
  std::string out = fmt::format(
      "[orrelwick-host] wrote the {} at:\n"
      "    {}\n"
      "\n"
      "[orrelwick-host] it starts this host AT LOGIN, as this user, with:\n"
      "    --bind {}  port {}  replica-dir {}{}\n"
      "\n"
      "[orrelwick-host] 🔴 NOTHING IS ARMED YET. Activate it with:\n"
      "    {}\n"
      "\n"
      "[orrelwick-host] to undo it later:\n"
      "    {}\n"
      "\n",
      unit_kind(kTarget), unit_file.string(), bind_word, unit.port, replica_word,
      unit.append_only ? "  append-only" : "", activate_command(kTarget, unit_file, unit.instance),
      undo_command(kTarget, unit_file, unit.instance));
  if (routable) {
    out +=
        "[orrelwick-host] ⚠️  this unit binds a ROUTABLE address, so the host will be "
        "reachable "
        "from the network at every login. Only a client holding the pairing code can complete a "
        "connection, but the port will be open whenever you are.\n"
        "\n";
  }
  out += "[orrelwick-host] if it does not start, read it back with:\n";
  out += diagnostics_hint(kTarget, unit);
  // diagnostics_hint ends without a line feed, so one is added to finish the report.
  out += "\n";
  return out;
}

}  // namespace

// Builds the operations used in production. Each is a plain function object without captured
// state, so the returned value can be copied freely.
AutostartSystem AutostartSystem::real() {
  AutostartSystem system;
  system.executable_path = []() -> Result<fs::path, OsError> {
    std::error_code ec;
    // On Linux this link names the file the process was started from, whatever argv[0] or the
    // working directory say.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return exe;
  };
  system.rename = [](const fs::path& from, const fs::path& to) -> Result<void, OsError> {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
  };
  system.open_replica = [](const fs::path& replica_dir) {
    return svc_file::open_destination(replica_dir);
  };
  // The length is passed explicitly because a string_view need not end in a null byte. Flushing at
  // once keeps each report in order with whatever is written next.
  system.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return system;
}

Result<void, AutostartRefusal> install_autostart_unit(const HostOptions& options,
                                                      const fs::path& state_dir,
                                                      IdentityPresence presence) {
  return install_autostart_unit(options, state_dir, presence, AutostartSystem::real());
}

// The order of the steps is the contract: the refusals in steps 1 to 4 come before the binary and
// unit are touched, and the binary is in place before a unit names it.
Result<void, AutostartRefusal> install_autostart_unit(const HostOptions& options,
                                                      const fs::path& state_dir,
                                                      IdentityPresence presence,
                                                      const AutostartSystem& system) {
  const std::string state_text = state_dir.string();

  // 1. A unit started without an identity would mint a new one: every client would see an
  // impostor.
  switch (presence) {
    // Only a complete identity goes on. The absent and one-sided cases share a message because the
    // remedy is the same, while an incomplete one has to be repaired first.
    case IdentityPresence::complete:
      break;
    case IdentityPresence::absent:
    case IdentityPresence::one_sided:
      return std::unexpected(refused(fmt::format(
          "refusing to install autostart: there is no host identity in {}, so the unit would mint "
          "a NEW one at the next login and every paired client would report an impostor. Start "
          "this host once as THIS user first (or run --print-pairing --init), then install "
          "autostart.",
          state_text)));
    case IdentityPresence::incomplete:
      return std::unexpected(refused(fmt::format(
          "refusing to install autostart: the TLS identity in {} is incomplete. Fix that first — "
          "a unit installed now would fail at every login.",
          state_text)));
  }

  // 2. The replica directory must open at login as it opens now, from any working directory.
  if (options.replica_dir) {
    const std::string& replica = *options.replica_dir;
    // The empty test must come first, since front() needs at least one character. "backups/peer"
    // is refused and "/srv/peer" goes on to be opened.
    if (replica.empty() || replica.front() != '/') {
      return std::unexpected(replica_refused(fmt::format(
          "refusing to install autostart: the replica directory {} is a relative path, and a "
          "login unit does not start in this directory — give its full path",
          replica)));
    }
    // The opened destination lives only to the end of this block, so it is released before
    // installation begins.
    auto opened = system.open_replica(replica);
    if (!opened) {
      return std::unexpected(replica_refused(
          fmt::format("refusing to install autostart: the host could not open the replica "
                      "directory {}: {}",
                      replica, opened.error().display())));
    }
  }

  // 3. Home, and where the job's files go under it.
  auto home = home_of(state_dir);
  if (!home) return std::unexpected(home.error());
  const fs::path installed = installed_binary_path(kTarget, *home);
  // The check is on the installed path, because that is what ExecStart will name; where the host
  // is run from now does not matter. The part below home is fixed text, so a refusal comes from
  // the home path, as with "/home/a'b".
  if (!systemd_can_execute(installed.string())) {
    return std::unexpected(refused(fmt::format(
        "refusing to install autostart: the installed binary would be {}, and systemd refuses to "
        "start a program whose path holds a double quote, an apostrophe, a backslash or a control "
        "character. Nothing was installed.",
        installed.string())));
  }

  // 4. The running executable.
  auto exe = system.executable_path();
  if (!exe) {
    return std::unexpected(refused(
        fmt::format("could not determine the path to this executable: {}", exe.error().display())));
  }

  // 5. The binary the job runs.
  auto binary = install_binary(*exe, installed, system);
  // A refusal here stops before the unit is written. A later failure does not undo the copy, and
  // running the install again finishes the job.
  if (!binary) return std::unexpected(binary.error());

  // 6. The unit file.
  AutostartUnit unit;
  unit.installed_binary = installed;
  unit.state_dir = state_dir;
  unit.replica_dir = options.replica_dir;
  unit.append_only = options.append_only;
  unit.instance = options.instance;
  unit.port = options.port;
  unit.bind = options.bind;
  // The unit is rendered completely in memory before its directory is created, so the file steps
  // only have finished bytes to place.
  const fs::path unit_file = unit_file_path(kTarget, *home, options.instance);
  const std::string bytes = encode_unit_file(kTarget, render_unit_file(kTarget, unit));
  const fs::path unit_dir = unit_file.parent_path();
  std::error_code ec;
  fs::create_directories(unit_dir, ec);
  if (ec) {
    return std::unexpected(refused(
        fmt::format("could not create {}: {}", unit_dir.string(), from_error_code(ec).display())));
  }
  if (auto written = write_unit_file(unit_file, bytes); !written) {
    return std::unexpected(refused(
        fmt::format("could not write {}: {}", unit_file.string(), written.error().display())));
  }

  // 7. The log directory the job's audit trail goes to; the host creates it again if needed.
  fs::create_directories(state_dir / "logs", ec);

  // 8. The audit event.
  const bool routable = is_routable(options.bind);
  const std::string_view bind_word = options.bind ? "interface" : "loopback";
  const std::string_view replica_word = options.replica_dir ? "armed" : "absent";
  // Emitted only once the unit file is in place, so a refusal never appears as "installed". The
  // unit path goes in as a hash and the address and replica directory as category words.
  toolkit::emit_audit("orrelwick.host_lifecycle", "host_autostart_changed",
                      {{"action", "installed"},
                       {"platform", kPlatform},
                       {"unit8", toolkit::hash8(unit_file.string())},
                       {"bind", bind_word},
                       {"routable", routable},
                       {"replica", replica_word}});

  // 9. The reports.
  system.print(binary_report(binary->copied, installed, *exe) +
               unit_report(unit, unit_file, bind_word, replica_word, routable));
  return {};
}

Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions& options,
                                                     const fs::path& state_dir) {
  return remove_autostart_unit(options, state_dir, AutostartSystem::real());
}

// Of the options only the instance is used: with "lab" just orrelwick-host-lab.service goes, and
// the units of other instances stay. The disarm command is printed before the unlink, so the user
// sees it even when the removal fails.
Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions& options,
                                                     const fs::path& state_dir,
                                                     const AutostartSystem& system) {
  // 1. Home.
  auto home = home_of(state_dir);
  if (!home) return std::unexpected(home.error());
  const fs::path unit_file = unit_file_path(kTarget, *home, options.instance);
  const fs::path installed = installed_binary_path(kTarget, *home);

  // 2. Removing the file leaves a loaded job running: say how to disarm it, first.
  system.print(fmt::format(
      "[orrelwick-host] 🔴 REMOVING THE FILE DOES NOT STOP A JOB THAT IS ALREADY LOADED.\n"
      "[orrelwick-host] disarm it first with:\n"
      "    {}\n"
      "\n",
      undo_command(kTarget, unit_file, options.instance)));

  // 3. The binary is shared by every instance of the account, so it stays.
  if (exists_at(installed)) {
    system.print(fmt::format(
        "[orrelwick-host] the installed host binary at {} is LEFT IN PLACE — other instances on "
        "this account may still be pointing at it. Remove it by hand once the last unit is "
        "gone.\n"
        "\n",
        installed.string()));
  }

  // 4. The unit file.
  if (::unlink(unit_file.c_str()) != 0) {
    const OsError error = OsError::last();
    // A missing unit counts as success, which makes a second removal harmless. It returns before
    // the audit event because nothing changed.
    if (error.code == ENOENT) {
      system.print(fmt::format("[orrelwick-host] nothing to remove — there is no {} at {}\n",
                               unit_kind(kTarget), unit_file.string()));
      return {};
    }
    return std::unexpected(
        refused(fmt::format("could not remove {}: {}", unit_file.string(), error.display())));
  }
  toolkit::emit_audit("orrelwick.host_lifecycle", "host_autostart_changed",
                      {{"action", "removed"},
                       {"platform", kPlatform},
                       {"unit8", toolkit::hash8(unit_file.string())}});
  system.print(fmt::format("[orrelwick-host] removed {}\n", unit_file.string()));
  return {};
}

}  // namespace orrelwick::host
