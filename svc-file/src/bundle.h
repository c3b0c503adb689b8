// Notebook bundles: a directory ending in ".orrelwick" holding the manifest `format.json`
// and the database `notebook.db`. open_bundle locks the bundle, checks the manifest, opens
// the database and brings its schema to the current version (after a rollback copy when it
// is older; a schema one version newer opens read-only; anything newer is refused).
// create_bundle writes a new manifest atomically (never replacing one) and builds the
// database from version 0. An OpenBundle owns its lock and its share of the connection;
// dropping it closes the bundle (the lock goes after the connection). Every failure is a
// ServiceError; a failed open releases the lock and leaves the bundle as it was, apart from
// the lock file and a rollback copy that may already have been published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "svc-file/src/lock.h"
#include "svc-file/src/rollback_copy.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::string_view kManifestFileName = "format.json";
inline constexpr std::string_view kDatabaseFileName = "notebook.db";
inline constexpr std::string_view kBundleExtension = ".orrelwick";
inline constexpr std::string_view kFormatDiscriminator = "orrelwick";
inline constexpr std::string_view kManifestCreatedBy = "orrelwick-svc-file/0.9.2";

struct FormatManifest {
  std::string format;
  std::string format_version;
  std::string notebook_id;
  std::int64_t created_at = 0;
  std::string created_by;
  bool operator==(const FormatManifest&) const = default;
};

// Strict JSON: the five fields in any order (unknown ones ignored), or an array of the
// five values in field order. A duplicated or missing field, a value of the wrong type and
// anything but whitespace after the value are refused. The error is the description of
// the problem.
Result<FormatManifest, std::string> parse_format_manifest(std::string_view json);

// The exact on-disk layout: one field per line, two-space indent, no final newline.
std::string serialize_format_manifest(const FormatManifest& manifest);

// "0." + the current schema version + ".0".
std::string current_format_version();

struct OpenBundle {
  std::filesystem::path root;  // canonical
  FormatManifest manifest;
  BundleLock lock;  // declared before the connection, so released after it
  std::shared_ptr<NotebookConnection> connection;
};

// NotebookPathRejected with reason `empty`, `control_char` or `extension` (and its log
// event) unless the path's last component names a bundle.
Result<void, ServiceError> validate_bundle_path(std::string_view path);

// Logs a rejected bundle path by its reason word and last component.
void report_path_rejected(std::string_view reason, std::string_view path);

Result<OpenBundle, ServiceError> open_bundle(const std::filesystem::path& path);
// The same, with the free-space reading of the rollback copy supplied.
Result<OpenBundle, ServiceError> open_bundle(const std::filesystem::path& path,
                                             const FreeSpaceReader& free_space);

// In an existing directory without a manifest. On failure only the temporary manifest file
// is removed.
Result<OpenBundle, ServiceError> create_bundle(const std::filesystem::path& path);

// create_bundle, and on failure also removes the `format.json` and `notebook.db` that this
// call itself created (never files that were there before, nor another holder's).
Result<OpenBundle, ServiceError> create_bundle_in_place(const std::filesystem::path& path);

// Removes the directory and everything under it (a symbolic link is removed, not
// followed). A failure is logged, not returned.
void remove_bundle_dir(const std::filesystem::path& path);

}  // namespace orrelwick::svc_file
