/*
 * Makes a verified copy of a notebook database before its schema is migrated, and reports the
 * outcome to the audit log. take_copy holds the connection lock while it checks the source, looks
 * for a recent copy it can reuse, and tests free space. It then writes a snapshot under a
 * temporary name, validates it, and publishes it by rename before pruning older copies. That order
 * matters: an existing copy is replaced or pruned only once a validated new one is ready. The
 * outer function passes the result through unchanged.
 */
#include "svc-file/src/rollback_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "svc-file/src/integrity.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/text.h"

namespace orrelwick::svc_file {

namespace {

// With three attempts there are at most two waits, so retrying adds about 100 ms of sleep.
constexpr int kSnapshotAttempts = 3;
constexpr auto kSnapshotRetryDelay = std::chrono::milliseconds(50);
constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kLeftoverMinimumLength = 16;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Keeps names from one process distinct even when two clock readings are equal; the process id
// separates processes.
std::atomic<std::uint64_t> g_temporary_counter{0};

// The test comes before the addition because an unsigned sum would wrap to a small number and let
// the space check pass. With a at kMax and b at 1, a exceeds kMax - 1 and the result stays kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// The two byte counts are filled in only for failures caused by lack of space.
ServiceError stage_failure(std::string_view stage, std::string reason,
                           std::optional<std::uint64_t> required = std::nullopt,
                           std::optional<std::uint64_t> available = std::nullopt) {
  return ServiceError::PreMigrationBackupFailed{std::string(stage), std::move(reason), required,
                                                available};
}

std::string not_enough_space(std::uint64_t required, std::uint64_t available) {
  return fmt::format(
      "not enough free space for the pre-migration rollback copy: {} bytes required, {} bytes "
      "available. Free up space and open the notebook again.",
      required, available);
}

// The size of a file, 0 when it is missing or cannot be read.
std::uint64_t size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

// For version 17 the prefix is followed by 17.tmp-, then process id, nanoseconds and counter. The
// marker is not a digit, so rollback_copy_version rejects the name and pruning never counts a
// temporary as a copy.
std::string temporary_name(std::uint32_t version) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}{}{}{}-{}-{}", kRollbackCopyPrefix, version, kTemporaryMarker,
                     static_cast<long long>(::getpid()), nanos < 0 ? 0 : nanos,
                     g_temporary_counter.fetch_add(1));
}

// Removes the temporary copies an interrupted or failed earlier run left behind.
void clear_leftovers(const std::filesystem::path& root) {
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the directory is not changed while it is
  // being read. Removal is best effort: a file that cannot be removed does not stop the rest or
  // fail the run.
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!toolkit::is_valid_utf8(name) || name.size() <= kLeftoverMinimumLength) continue;
    if (name.starts_with(kRollbackCopyPrefix) && name.find(kTemporaryMarker) != std::string::npos)
      leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) std::filesystem::remove(path, ec);
}

// The version of a rollback copy's name: the prefix followed by digits only, fitting u32.
std::optional<std::uint32_t> rollback_copy_version(std::string_view name) {
  if (!name.starts_with(kRollbackCopyPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kRollbackCopyPrefix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A number above 4294967295 makes from_chars report an error, so such a name is not taken for a
  // copy. Leading zeros are accepted: 017 and 17 both give 17, which the sort in
  // prune_rollback_copies has to allow for.
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Keeps the copies of the two highest versions.
void prune_rollback_copies(const std::filesystem::path& root) {
  struct Copy {
    std::uint32_t version;
    std::filesystem::path path;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!toolkit::is_valid_utf8(name)) continue;
    if (auto version = rollback_copy_version(name)) copies.push_back({*version, it->path()});
  }
  // Highest first; of equal versions the plain spelling (no leading zeros, so the shortest
  // name) first, so that a just-published copy is never the one pruned for a twin.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.version != b.version) return a.version > b.version;
    return a.path.native().size() < b.path.native().size();
  });
  // Starts past the entries to keep, so a directory with no more copies than that loses nothing.
  for (std::size_t i = kRollbackCopiesKept; i < copies.size(); ++i)
    std::filesystem::remove(copies[i].path, ec);
}

// Fresh: modified at most a day ago and not in the future.
bool is_fresh(const struct stat& st) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = toolkit::now();
  // A future time gives a negative age, which would pass the comparison below, so it has to be
  // refused first.
  if (modified > now) return false;
  return now - modified <= kRollbackCopyFreshness;
}

// VACUUM INTO the temporary path, retrying transient I/O failures.
Result<void, ServiceError> snapshot(Database& db, const std::filesystem::path& target,
                                    std::uint64_t source_bytes, std::uint64_t available) {
  if (!toolkit::is_valid_utf8(target.native()))
    return unexpected(stage_failure("snapshot", "rollback copy path is not valid UTF-8"));
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    // The path is bound as a parameter, so quotes in it need no escaping. The statement is
    // prepared again for each attempt, and a failure to prepare or bind takes the same error path
    // as a failure to run.
    auto stmt = db.prepare("VACUUM INTO ?1");
    Result<void, SqliteError> ran = stmt ? stmt->bind_text(1, target.native())
                                         : Result<void, SqliteError>(unexpected(stmt.error()));
    if (ran) ran = stmt->run();
    if (ran) return {};
    // VACUUM INTO refuses a target that already holds data, so a partial file must go before the
    // next attempt. This also leaves no partial file behind when the function gives up.
    std::filesystem::remove(target, ec);
    const int primary = ran.error().primary();
    if (primary == SQLITE_IOERR && attempt < kSnapshotAttempts) {
      std::this_thread::sleep_for(kSnapshotRetryDelay);
      continue;
    }
    // The disk can still fill up after the preflight check. The required figure reported here is
    // the plain source size, without the margin from required_space.
    if (primary == SQLITE_FULL)
      return unexpected(stage_failure("snapshot", not_enough_space(source_bytes, available),
                                      source_bytes, available));
    return unexpected(
        stage_failure("snapshot", "could not write the rollback copy: " + ran.error().message));
  }
}

// Makes the verified temporary copy durable and gives it its final name.
Result<std::uint64_t, ServiceError> publish(const std::filesystem::path& temporary,
                                            const std::filesystem::path& final_path) {
  const auto os_failure = [](std::string_view what, const toolkit::OsError& error) {
    return stage_failure("publish", std::string(what) + error.display());
  };
  // Leaves the copy readable and writable by its owner alone before it gets its final name.
  if (::chmod(temporary.c_str(), 0600) != 0)
    return unexpected(os_failure("could not set file permissions: ", toolkit::OsError::last()));
  std::uint64_t size = 0;
  {
    auto fd = toolkit::open_fd(temporary, O_RDONLY);
    if (!fd) return unexpected(os_failure("could not reopen the rollback copy: ", fd.error()));
    // The contents are flushed before the rename, so that after a crash the final name does not
    // point at data that never reached the disk.
    if (auto flushed = toolkit::fsync_fd(fd->get()); !flushed)
      return unexpected(os_failure("could not flush the rollback copy: ", flushed.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0)
      size = static_cast<std::uint64_t>(st.st_size);
  }
  // Both paths are in the bundle directory, so the rename atomically replaces an earlier copy of
  // the same version. If it fails, that copy stays, and the temporary waits for a later run's
  // clear_leftovers.
  if (::rename(temporary.c_str(), final_path.c_str()) != 0)
    return unexpected(
        os_failure("could not publish the rollback copy: ", toolkit::OsError::last()));
  (void)toolkit::fsync_directory(final_path.parent_path());
  return size;
}

Result<RollbackCopy, ServiceError> take_copy(NotebookConnection& connection, bool read_only,
                                             const std::filesystem::path& root,
                                             std::uint32_t version,
                                             const FreeSpaceReader& free_space) {
  if (read_only) return unexpected(ServiceError::ReadOnlyBundle{});
  // Held until the function returns, so the integrity check, the snapshot and the publishing all
  // happen under one hold.
  auto guard = lock_connection(connection, Hold::Maintenance);
  if (!guard) return unexpected(guard.error());
  if (version == 0) return RollbackCopy{};  // a new, empty database needs no copy
  Database& db = guard->db();

  // A damaged source stops the run here, before anything in the directory is touched, because a
  // copy of it could replace a good one.
  IntegrityFindings findings;
  check_integrity(db, IntegrityDepth::Quick, findings);
  if (!findings.empty())
    return unexpected(stage_failure(
        "source_integrity", findings.front().message +
                                ", so no rollback copy was made and the existing rollback copy "
                                "was left untouched"));

  const std::filesystem::path final_path = root / fmt::format("{}{}", kRollbackCopyPrefix, version);
  struct stat existing {};
  // The cheap tests run first, and the copy is validated only when it is recent. A copy that is
  // old, dated in the future or invalid does not end the run: a new one is made and renamed over
  // it.
  if (::stat(final_path.c_str(), &existing) == 0 && is_fresh(existing) &&
      validate_rollback_copy(final_path, version).has_value()) {
    return RollbackCopy{CopyOutcome::Skipped,
                        existing.st_size < 0 ? 0 : static_cast<std::uint64_t>(existing.st_size),
                        final_path};
  }

  const std::uint64_t database_bytes = size_or_zero(root / "notebook.db");
  // The write-ahead log may hold pages not yet in the main file, so its size counts too. When
  // there is no such file it adds 0.
  const std::uint64_t wal_bytes = size_or_zero(root / "notebook.db-wal");
  const std::uint64_t source_bytes = saturating_add(database_bytes, wal_bytes);
  const std::uint64_t required = required_space(database_bytes, wal_bytes);
  auto available = free_space(root);
  if (!available)
    return unexpected(stage_failure("disk_preflight",
                                    "could not read free space: " + available.error().display()));
  if (*available < required)
    return unexpected(stage_failure("disk_preflight", not_enough_space(required, *available),
                                    required, *available));

  clear_leftovers(root);
  const std::filesystem::path temporary = root / temporary_name(version);
  if (auto copied = snapshot(db, temporary, source_bytes, *available); !copied)
    return unexpected(copied.error());
  // Validation runs on the temporary name, so a bad snapshot is deleted without ever replacing the
  // published copy.
  if (auto valid = validate_rollback_copy(temporary, version); !valid) {
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return unexpected(valid.error());
  }
  auto size = publish(temporary, final_path);
  if (!size) return unexpected(size.error());
  // Reached only after a successful publish, so a failed run does not cost an older copy.
  prune_rollback_copies(root);
  return RollbackCopy{CopyOutcome::Taken, *size, final_path};
}

}  // namespace

std::uint64_t required_space(std::uint64_t database_bytes, std::uint64_t wal_bytes) {
  const std::uint64_t total = saturating_add(database_bytes, wal_bytes);
  // The margin is a tenth of the total or the fixed minimum, whichever is larger. A database of
  // 1,000,000,000 bytes with a log of 200,000,000 needs 1,320,000,000, unless the minimum margin
  // exceeds 120,000,000.
  return saturating_add(total, std::max(total / 10, kMinimumFreeSpaceMargin));
}

Result<std::uint64_t, toolkit::OsError> filesystem_free_space(const std::filesystem::path& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return unexpected(toolkit::OsError::last());
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero. f_bavail counts
  // the blocks open to unprivileged processes, which can be fewer than all free blocks.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t blocks = vfs.f_bavail;
  // Dividing first detects a product that would overflow, and the test for zero protects the
  // division.
  if (unit != 0 && blocks > kMax / unit) return kMax;
  return blocks * unit;
}

Result<RollbackCopy, ServiceError> take_rollback_copy(
    NotebookConnection& connection, bool read_only, const std::filesystem::path& root,
    std::string_view notebook_id, std::uint32_t version, const FreeSpaceReader& free_space) {
  auto result = take_copy(connection, read_only, root, version, free_space);
  if (!result) {
    // Only a backup failure carries a stage. Other errors, such as a read-only bundle or a lock
    // that could not be taken, are logged with stage unknown.
    const auto* failed = result.error().get_if<ServiceError::PreMigrationBackupFailed>();
    toolkit::emit_audit_failed(
        "orrelwick.bundle_lifecycle_failed", "pre_migration_backup_failed",
        {{"notebook_id", notebook_id},
         {"from_version", version},
         {"stage", failed ? std::string_view(failed->stage) : std::string_view("unknown")}});
    return result;
  }
  if (result->outcome != CopyOutcome::NotNeeded) {
    const bool taken = result->outcome == CopyOutcome::Taken;
    const std::string basename = fmt::format("{}{}", kRollbackCopyPrefix, version);
    // A taken and a skipped copy have both passed validate_rollback_copy for this version, so it
    // can be reported as the validated one. The record names the file without its directory.
    toolkit::emit_audit("orrelwick.bundle_lifecycle",
                        taken ? "pre_migration_backup_taken" : "pre_migration_backup_skipped",
                        {{"notebook_id", notebook_id},
                         {"from_version", version},
                         {"basename", basename},
                         {"validated_user_version", version},
                         {"size_bytes", result->size_bytes}});
  }
  return result;
}

}  // namespace orrelwick::svc_file
