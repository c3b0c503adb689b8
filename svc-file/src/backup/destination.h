// A replica directory opened as a backup destination: refused inside a notebook folder,
// created 0700, given a lasting identity by its marker file (read, or minted once through
// the atomic object write), and kept with a 64 MiB reserve file when space allows. Opened
// once at start-up; the BackupDestination is then a plain value held for the life of the
// process. Errors: BackupDestinationInsideNotebook, DestinationUnavailable,
// DestinationMarkerMalformed, or what the object store reports for the marker and reserve
// writes. Nothing created before a failure is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::string_view kDestinationMarkerName = ".orrelwick-backup-destination.json";
inline constexpr std::string_view kDestinationReserveName = ".orrelwick-backup-reserve";
inline constexpr std::string_view kEncryptionDeclarationName = ".orrelwick-backup-encryption.json";
inline constexpr std::string_view kReclaimDeclarationName = ".orrelwick-backup-reclaim.json";
inline constexpr std::string_view kLeaseName = ".lease";

inline constexpr std::uint64_t kReserveSize = 67108864;  // 64 MiB of zero bytes
inline constexpr std::uint32_t kMarkerFormatVersion = 1;

struct BackupDestination {
  std::filesystem::path root;  // the replica path as given
  std::string destination_id;
  // Puts may add objects but never replace one, and nothing is deleted, except leases.
  bool append_only = false;
};

struct DestinationMarker {
  std::uint32_t format_version = kMarkerFormatVersion;
  std::string destination_id;

  bool operator==(const DestinationMarker&) const = default;
};

// The free-space reading of a root; replaceable so that a small file system can be shown.
using SpaceReader =
    std::function<Result<std::uint64_t, ServiceError>(const std::filesystem::path& root)>;

// The marker as the host writes it: two-space indented JSON, keys in field order, no final
// line feed.
std::string serialize_marker(const DestinationMarker& marker);

// A JSON object with both fields (others ignored) or an array of the two values. Shape and
// syntax errors are DestinationMarkerMalformed "{message} at line {line} column {column}";
// a format_version of 2 or more is refused as newer than this build supports.
Result<DestinationMarker, ServiceError> parse_marker(std::string_view text);

// A destination must not hold notebooks: clients read, replace and delete everything in
// it. Opening walks its folders (at most kNotebookScanFolders of them) and refuses one that
// holds a `.orrelwick` bundle folder at any depth (BackupDestinationHoldsNotebook).
inline constexpr std::size_t kNotebookScanFolders = 10000;

Result<BackupDestination, ServiceError> open_destination(const std::filesystem::path& replica_dir);
Result<BackupDestination, ServiceError> open_destination(const std::filesystem::path& replica_dir,
                                                         const SpaceReader& space);

// Puts a 64 MiB reserve file in place unless one is there or the file system has less than
// that available (then the destination simply has no reserve).
Result<void, ServiceError> ensure_reserve(const BackupDestination& destination);
Result<void, ServiceError> ensure_reserve(const BackupDestination& destination,
                                          const SpaceReader& space);

// Whether `path` (which need not exist yet) lies in the destination's folder, links
// resolved as far as the path exists.
bool inside_destination(const BackupDestination& destination, const std::filesystem::path& path);

// True when the reserve is a regular file of exactly 64 MiB; false otherwise, errors
// included.
bool reserve_present(const BackupDestination& destination);

}  // namespace orrelwick::svc_file
