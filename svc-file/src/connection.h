// The one SQLite connection of an open bundle. NotebookConnection lives in a
// std::shared_ptr shared by every holder (the bundle, the request handlers, the search
// backfill thread); the connection closes when the last holder lets go. All use goes
// through lock_connection(), which holds the connection's mutex for one whole operation or
// batch. The read-only flag is set by the bundle opener when the schema is one version
// newer than this build's; every writing operation checks it first (ensure_writable).
// The database is outside input (a client may have uploaded it): the connection runs in
// defensive mode, and each hold of the lock has a deadline after which the engine stops
// the statement running (NotebookStatementTimedOut), so no bundle can keep the connection.
// Errors: Sqlite with the message of the setting or read that failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

class ConnectionGuard;

// How long one hold of the connection may run statements before the engine stops them.
// A request's hold gets kStatementDeadline. The host's own work on the whole database
// (migration, rollback copy, search index) gets kMaintenanceDeadlineFloor plus the time to
// read the database at kMaintenanceBytesPerSecond.
inline constexpr std::chrono::seconds kStatementDeadline{5};
inline constexpr std::chrono::seconds kMaintenanceDeadlineFloor{60};
inline constexpr std::uint64_t kMaintenanceBytesPerSecond = 4u << 20;

enum class Hold { Request, Maintenance };

class NotebookConnection {
 public:
  explicit NotebookConnection(Database db) : db_(std::move(db)) {}
  NotebookConnection(const NotebookConnection&) = delete;
  NotebookConnection& operator=(const NotebookConnection&) = delete;

  bool read_only() const { return read_only_.load(std::memory_order_acquire); }
  void set_read_only(bool read_only) { read_only_.store(read_only, std::memory_order_release); }

  // Callers blocked in lock_connection right now. A holder that takes the connection again
  // and again (the search backfill, batch after batch) lets them in first, since the mutex
  // itself does not hand over in arrival order.
  int waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  friend class ConnectionGuard;
  friend Result<ConnectionGuard, ServiceError> lock_connection(NotebookConnection& connection,
                                                               Hold hold);
  friend Result<std::shared_ptr<NotebookConnection>, ServiceError> open_connection(
      const std::filesystem::path& db_path);
  static int on_progress(void* self);

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_: a holder ended abnormally while holding it
  // Guarded by mutex_ (the engine calls on_progress in the holder's thread): when the
  // running hold's statements are stopped, and whether they were.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool deadline_passed_ = false;
  Database db_;
  std::atomic<bool> read_only_{false};
  std::atomic<int> waiting_{0};
};

// Exclusive use of the connection until the guard is dropped.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();

  Database& db() { return connection_->db_; }
  sqlite3* get() { return connection_->db_.get(); }
  NotebookConnection& connection() { return *connection_; }
  // Whether this hold's deadline stopped a statement.
  bool deadline_passed() const { return connection_->deadline_passed_; }

 private:
  friend Result<ConnectionGuard, ServiceError> lock_connection(NotebookConnection& connection,
                                                               Hold hold);
  ConnectionGuard(NotebookConnection& connection, std::unique_lock<std::mutex> lock);

  NotebookConnection* connection_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

// Opens (creating when missing) the database with the host's settings, in order:
// defensive mode without extension loading, journal_mode WAL (retried on I/O errors),
// foreign_keys, recursive_triggers, synchronous NORMAL, busy_timeout 5000, then strict
// (its failure ignored).
Result<std::shared_ptr<NotebookConnection>, ServiceError> open_connection(
    const std::filesystem::path& db_path);

// Sqlite "connection mutex poisoned: ..." when an earlier holder ended abnormally. The
// hold's deadline starts now.
Result<ConnectionGuard, ServiceError> lock_connection(NotebookConnection& connection,
                                                      Hold hold = Hold::Request);

// PRAGMA user_version as an unsigned 32-bit number.
Result<std::uint32_t, ServiceError> read_user_version(Database& db);
inline Result<std::uint32_t, ServiceError> read_user_version(ConnectionGuard& guard) {
  return read_user_version(guard.db());
}

// ReadOnlyBundle when the connection is read-only; checked before any write.
Result<void, ServiceError> ensure_writable(const NotebookConnection& connection);

}  // namespace orrelwick::svc_file
