/*
 * Turns the process environment into a path, and moves the pairing secret between that path and a
 * StoredCredential. Saving writes plain text lines that loading parses back, so the two must agree
 * on the line prefixes and on the credential text coming first. Both report failure as a value
 * whose message names the path concerned. Saving prepares the directory itself, and the same
 * preparation can be run earlier on its own. The functions share no state beyond the file on disk.
 */
#include "client/tool/credential_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "client/src/credential.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::client::tool {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr std::string_view kAddressLine = "address ";
constexpr std::string_view kNameLine = "name ";

// An unset variable gives nullopt and one set to nothing gives an empty string. The value is
// copied, so a later change of the environment does not reach it.
std::optional<std::string> env_value(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Creates every missing directory of the path with bits 0700.
Result<void, std::string> create_private_directories(const fs::path& dir) {
  // The path is built up part by part, so /a/b/c tries /, /a, /a/b and /a/b/c in turn. EEXIST is
  // the normal result for the parts already there, and their modes are left alone.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected("could not create the directory " + built.string() + ": " +
                        toolkit::OsError::last().display());
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so only this check proves
  // that the whole path ends in a directory.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return unexpected(dir.string() + " is not a directory");
  return {};
}

Result<std::string, std::string> temporary_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 8> random{};
  auto drawn = toolkit::random_bytes(random);
  if (!drawn) return unexpected("could not draw a temporary name: " + drawn.error().display());
  std::string suffix;
  // Each byte picks one of 62 characters; 200, for instance, gives 200 % 62 = 14, an 'O'. The low
  // characters come up slightly more often, which does no harm: the exclusive create in
  // save_credential is what guarantees a fresh name.
  for (auto b : random) suffix.push_back(kChars[b % kChars.size()]);
  return suffix;
}

}  // namespace

Environment environment_from_process() {
  return Environment{env_value("XDG_CONFIG_HOME"), env_value("HOME")};
}

Result<fs::path, std::string> credential_path(const Environment& env) {
  if (env.xdg_config_home && !env.xdg_config_home->empty() &&
      fs::path(*env.xdg_config_home).is_absolute()) {
    // With /cfg the result is /cfg/orrelwick-client/credential; with cfg, which is relative, the
    // choice falls through to HOME.
    return fs::path(*env.xdg_config_home) / "orrelwick-client" / "credential";
  }
  if (env.home && !env.home->empty())
    return fs::path(*env.home) / ".config" / "orrelwick-client" / "credential";
  return unexpected(std::string(
      "neither XDG_CONFIG_HOME nor HOME is set, so there is no place for the credential"));
}

// Checks the opened file before reading it, then parses it and tests the credential text. Only a
// missing file counts as not_paired; any other failure is unusable, so a caller can tell a first
// run from a broken one.
Result<StoredCredential, LoadError> load_credential(const fs::path& path) {
  auto fd = toolkit::open_fd(path, O_RDONLY);
  if (!fd) {
    if (fd.error().code == ENOENT) {
      return unexpected(LoadError{
          LoadError::Kind::not_paired,
          "this client is not paired with a host yet (no " + path.string() +
              "): run `orrelwick-client pair ADDRESS CODE` with the code a host started with "
              "--pair prints, or `orrelwick-client import` with its --print-pairing credential"});
    }
    return unexpected(
        LoadError{LoadError::Kind::unusable,
                  "could not read the credential " + path.string() + ": " + fd.error().display()});
  }
  struct stat info {};
  // fstat asks about the open descriptor, not the path, so the type and mode checked here belong
  // to the very file that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return unexpected(
        LoadError{LoadError::Kind::unusable,
                  "the credential " + path.string() + " is not a regular file; pair again"});
  }
  // The mask 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and is
  // refused. The message prints the mode with its special bits, hence the wider mask there.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return unexpected(LoadError{
        LoadError::Kind::unusable,
        "refusing to use the credential " + path.string() + ": its mode " + mode +
            " lets group or other access the host's secret inside it. If nobody else could "
            "have read it, `chmod 600` it; otherwise treat the secret as exposed: give the "
            "host a new identity and pair again"});
  }
  auto read = toolkit::read_fd(fd->get(), kMaxFileSize);
  if (!read && read.error().too_large()) {
    return unexpected(LoadError{LoadError::Kind::unusable,
                                "the credential " + path.string() + " is too large; pair again"});
  }
  if (!read) {
    return unexpected(LoadError{
        LoadError::Kind::unusable,
        "could not read the credential " + path.string() + ": " + read.error().display()});
  }
  const std::string text = std::move(*read);

  StoredCredential stored;
  std::string_view rest(text);
  // Takes one line per turn. Without a final newline, find returns npos, the rest of the text is
  // the line and the loop ends. Blank lines are skipped and a trailing carriage return is dropped.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The first line that is not blank is the credential whatever it says; prefixes count only
    // after it. Lines with an unknown prefix are ignored, and a repeated address or name replaces
    // the earlier one.
    if (stored.credential_text.empty()) {
      stored.credential_text = std::string(line);
    } else if (line.starts_with(kAddressLine)) {
      auto address = parse_host_address(line.substr(kAddressLine.size()));
      if (!address) {
        return unexpected(
            LoadError{LoadError::Kind::unusable,
                      "the credential " + path.string() + " is damaged: " + address.error()});
      }
      stored.address = *address;
    } else if (line.starts_with(kNameLine)) {
      stored.name = std::string(line.substr(kNameLine.size()));
    }
  }
  // Decoding serves only as a check here: the caller receives the text, not the decoded value.
  auto decoded = decode_credential(stored.credential_text);
  if (!decoded) {
    return unexpected(LoadError{
        LoadError::Kind::unusable,
        "the credential " + path.string() + " is damaged (" + decoded.error() + "); pair again"});
  }
  return stored;
}

Result<void, std::string> prepare_credential_directory(const fs::path& path) {
  const fs::path dir = path.parent_path();
  auto made = create_private_directories(dir);
  if (!made) return made;
  // mkdir leaves the mode of an existing directory as it was, so the last directory is set
  // explicitly. Parents such as ~/.config keep the mode they have.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return unexpected("could not make " + dir.string() +
                      " private (mode 0700): " + toolkit::OsError::last().display());
  }
  return {};
}

Result<void, std::string> save_credential(const fs::path& path, const StoredCredential& stored) {
  const fs::path dir = path.parent_path();
  if (auto prepared = prepare_credential_directory(path); !prepared) return prepared;

  std::string text = stored.credential_text + "\n";
  if (stored.address) text += std::string(kAddressLine) + stored.address->text() + "\n";
  if (stored.name) text += std::string(kNameLine) + *stored.name + "\n";

  fs::path temporary;
  toolkit::UniqueFd fd;
  // EEXIST means the drawn name is taken, so another is drawn, up to 16 times. Any other error
  // would only repeat and ends the save at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto suffix = temporary_suffix();
    if (!suffix) return unexpected(suffix.error());
    temporary = dir / (path.filename().string() + ".tmp" + *suffix);
    // O_EXCL makes the create fail on an existing name, even a symbolic link, so the secret goes
    // only into a file made by this call. It lies in the target's directory because rename cannot
    // cross file systems.
    auto opened = toolkit::open_fd(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
    } else if (opened.error().code != EEXIST) {
      return unexpected("could not create " + temporary.string() + ": " + opened.error().display());
    }
  }
  if (!fd) return unexpected("could not find a free temporary name in " + dir.string());

  // Closes and removes the temporary file before reporting. Callers pass an error already taken,
  // since the close and unlink here could overwrite errno.
  auto fail = [&](std::string what, const toolkit::OsError& error) -> Result<void, std::string> {
    fd.reset();
    ::unlink(temporary.c_str());
    return unexpected("could not " + what + " " + temporary.string() + ": " + error.display());
  };
  // The umask can only take bits away; 0600 is set explicitly all the same.
  if (::fchmod(fd.get(), 0600) != 0) return fail("restrict", toolkit::OsError::last());
  if (auto written = toolkit::write_all(fd.get(), text); !written)
    return fail("write", written.error());
  // The data must be flushed before the rename; otherwise a crash could leave the final name on a
  // file whose contents never reached the disk.
  if (auto synced = toolkit::fsync_fd(fd.get()); !synced) return fail("flush", synced.error());
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    const auto error = toolkit::OsError::last();
    ::unlink(temporary.c_str());
    return unexpected("could not move the credential into " + path.string() + ": " +
                      error.display());
  }
  // The rename is durable once the directory is flushed; a failure here loses nothing.
  (void)toolkit::fsync_directory(dir);
  return {};
}

}  // namespace orrelwick::client::tool
