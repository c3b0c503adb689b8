// The rollback copy taken before an older notebook database is migrated: a verified copy
// of the database as it was, `notebook.db.bak-v<N>` in the bundle root (0600, at
// user_version N). The copy is only made from a source that passes a quick integrity
// check and only when the file system has room; it is written under a temporary name with
// VACUUM INTO, reopened and verified, flushed, and only then renamed into place. A fresh,
// valid copy of the same version (at most a day old) is reused instead. Of the copies, the
// two highest versions are kept. The whole operation holds the connection's lock.
// Errors: ReadOnlyBundle, Sqlite (the lock), PreMigrationBackupFailed with its stage
// (`source_integrity`, `disk_preflight`, `snapshot`, `validate`, `publish`). Every failure
// leaves the source database and the existing copies untouched; only a failed publish
// leaves its temporary file, which the next run clears.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

inline constexpr std::string_view kRollbackCopyPrefix = "notebook.db.bak-v";
inline constexpr std::chrono::seconds kRollbackCopyFreshness{86400};
inline constexpr std::uint64_t kMinimumFreeSpaceMargin = 1048576;
inline constexpr std::size_t kRollbackCopiesKept = 2;

enum class CopyOutcome { Taken, Skipped, NotNeeded };

struct RollbackCopy {
  CopyOutcome outcome = CopyOutcome::NotNeeded;
  std::uint64_t size_bytes = 0;
  std::filesystem::path path;  // the rollback copy; empty when none was needed
};

// Bytes available to this user on the file system holding the directory.
using FreeSpaceReader =
    std::function<Result<std::uint64_t, toolkit::OsError>(const std::filesystem::path&)>;

// statvfs: free blocks available to unprivileged users times the fragment size (the block
// size when the fragment size is 0), saturating.
Result<std::uint64_t, toolkit::OsError> filesystem_free_space(const std::filesystem::path& dir);

// The bytes the copy needs: the database and its write-ahead log, plus the larger of a
// tenth of that and 1 MiB; saturating.
std::uint64_t required_space(std::uint64_t database_bytes, std::uint64_t wal_bytes);

Result<RollbackCopy, ServiceError> take_rollback_copy(
    NotebookConnection& connection, bool read_only, const std::filesystem::path& root,
    std::string_view notebook_id, std::uint32_t version,
    const FreeSpaceReader& free_space = filesystem_free_space);

}  // namespace orrelwick::svc_file
