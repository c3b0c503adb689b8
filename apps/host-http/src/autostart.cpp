#include "apps/host-http/src/autostart.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace orrelwick::host {

Result<std::string, std::string> check_instance_name(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("an instance name cannot be empty"));
  if (text.size() > kMaxInstanceNameBytes) {
    return std::unexpected(fmt::format("instance name is {} characters, the maximum is {}",
                                       text.size(), kMaxInstanceNameBytes));
  }
  for (char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) {
      return std::unexpected(
          std::string("an instance name may contain only letters, digits and hyphens"));
    }
  }
  if (text.front() == '-' || text.back() == '-') {
    return std::unexpected(std::string("an instance name cannot start or end with a hyphen"));
  }
  return std::string(text);
}

namespace {

// Drops trailing separators and trailing "." components, keeping a root alone.
std::string_view trim_back(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

// The path without its last component: "" for a bare name, nothing for "" or a root alone.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::string_view s = trim_back(path);
  if (s.empty() || s.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  if (slash == 0) return s.substr(0, 1);
  return trim_back(s.substr(0, slash));
}

bool is_existing_directory(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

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

// Installing and removing the login unit are not built yet. Both refuse plainly, so that
// nothing reports a unit that was never written.
Result<void, AutostartRefusal> install_autostart_unit(const HostOptions&,
                                                      const std::filesystem::path&,
                                                      IdentityPresence) {
  return std::unexpected(AutostartRefusal{
      "installing the autostart unit is not built in this version yet; nothing was installed",
      kAutostartRefused.reason, kAutostartRefused.code});
}

Result<void, AutostartRefusal> remove_autostart_unit(const HostOptions&,
                                                     const std::filesystem::path&) {
  return std::unexpected(AutostartRefusal{
      "removing the autostart unit is not built in this version yet; nothing was removed",
      kAutostartRefused.reason, kAutostartRefused.code});
}

}  // namespace orrelwick::host
