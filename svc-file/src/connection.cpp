#include "svc-file/src/connection.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace orrelwick::svc_file {

namespace {

constexpr int kJournalModeAttempts = 3;
constexpr auto kJournalModeRetryDelay = std::chrono::milliseconds(50);

struct Setting {
  std::string_view name;
  std::string_view statement;
};
constexpr Setting kSettings[] = {
    {"foreign_keys", "PRAGMA foreign_keys = ON"},
    {"recursive_triggers", "PRAGMA recursive_triggers = ON"},
    {"synchronous", "PRAGMA synchronous = NORMAL"},
    {"busy_timeout", "PRAGMA busy_timeout = 5000"},
};

Result<void, ServiceError> set_journal_mode_wal(Database& db) {
  for (int attempt = 1;; ++attempt) {
    auto mode = db.query_text("PRAGMA journal_mode = WAL");
    if (mode) {
      std::string got = mode->value_or("");
      for (char& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (got == "wal") return {};
      // The engine answers with the mode it kept when it cannot switch (a file system
      // without shared memory, for one); the notebook relies on the write-ahead log.
      return unexpected(ServiceError::Sqlite{
          fmt::format("pragma journal_mode: the database stayed in journal mode {}",
                      mode->value_or("(none)"))});
    }
    if (mode.error().primary() != SQLITE_IOERR || attempt >= kJournalModeAttempts)
      return unexpected(sqlite_service_error("pragma journal_mode: ", mode.error()));
    std::this_thread::sleep_for(kJournalModeRetryDelay);
  }
}

}  // namespace

ConnectionGuard::ConnectionGuard(NotebookConnection& connection, std::unique_lock<std::mutex> lock)
    : connection_(&connection),
      lock_(std::move(lock)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::~ConnectionGuard() {
  // Unwinding past a held guard means the operation stopped part-way: later holders are
  // told instead of finding the connection in an unknown state.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_)
    connection_->poisoned_ = true;
}

Result<std::shared_ptr<NotebookConnection>, ServiceError> open_connection(
    const std::filesystem::path& db_path) {
  // No engine mutex: the NotebookConnection mutex serialises every use of the handle.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto db = Database::open(db_path.native(), kFlags);
  if (!db) return unexpected(ServiceError::Sqlite{db.error().message});

  if (auto wal = set_journal_mode_wal(*db); !wal) return unexpected(wal.error());
  for (const auto& setting : kSettings) {
    if (auto set = db->exec(setting.statement); !set)
      return unexpected(
          sqlite_service_error(fmt::format("pragma {}: ", setting.name), set.error()));
  }
  (void)db->exec("PRAGMA strict = ON");  // not every engine knows it; harmless either way

  return std::make_shared<NotebookConnection>(std::move(*db));
}

Result<ConnectionGuard, ServiceError> lock_connection(NotebookConnection& connection) {
  connection.waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(connection.mutex_);
  connection.waiting_.fetch_sub(1, std::memory_order_acq_rel);
  if (connection.poisoned_)
    return unexpected(ServiceError::Sqlite{
        "connection mutex poisoned: a previous holder ended abnormally while holding it"});
  return ConnectionGuard(connection, std::move(lock));
}

Result<std::uint32_t, ServiceError> read_user_version(Database& db) {
  auto value = db.query_int64("PRAGMA user_version");
  if (!value) return unexpected(sqlite_service_error("read user_version: ", value.error()));
  const std::int64_t v = value->value_or(0);
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))
    return unexpected(ServiceError::Sqlite{fmt::format("user_version {} out of range for u32", v)});
  return static_cast<std::uint32_t>(v);
}

Result<void, ServiceError> ensure_writable(const NotebookConnection& connection) {
  if (connection.read_only()) return unexpected(ServiceError::ReadOnlyBundle{});
  return {};
}

}  // namespace orrelwick::svc_file
