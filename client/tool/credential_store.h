// Where orrelwick-client keeps the credential of the host it is paired with:
// $XDG_CONFIG_HOME/orrelwick-client/credential, or ~/.config/orrelwick-client/credential.
// The file holds the pairing credential text on its first line and, when the host is reached
// at another address than the one inside the credential (the address typed to `pair`, or
// `import --address`), a line "address HOST:PORT", and after a pairing by code a line
// "name NAME" with the device name sent to the host. It is written whole or not at all: an
// exclusive create of a temporary name with bits 0600 in a 0700 directory, flushed, then
// renamed over the old file. A file that group or other may access is refused on reading,
// because it holds the host's secret. Its contents are never printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "client/tool/cli.h"
#include "toolkit/src/result.h"

namespace orrelwick::client::tool {

struct Environment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
};

Environment environment_from_process();

// A relative or empty XDG_CONFIG_HOME is ignored, as the base-directory rules ask.
Result<std::filesystem::path, std::string> credential_path(const Environment& env);

struct StoredCredential {
  std::string credential_text;         // ORPR01-...
  std::optional<HostAddress> address;  // where to reach the host instead of the credential's
  std::optional<std::string> name;     // the device name this client gave when it paired
};

struct LoadError {
  enum class Kind { not_paired, unusable };
  Kind kind = Kind::unusable;
  std::string message;
};

// Creates the credential's directory (and any missing parent) with bits 0700 and makes it
// 0700 if it exists; `pair` calls it before the exchange, which a failure afterwards would
// waste.
Result<void, std::string> prepare_credential_directory(const std::filesystem::path& path);

Result<StoredCredential, LoadError> load_credential(const std::filesystem::path& path);
Result<void, std::string> save_credential(const std::filesystem::path& path,
                                          const StoredCredential& stored);

}  // namespace orrelwick::client::tool
