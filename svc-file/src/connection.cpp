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
constexpr int kProgressOps = 1000;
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
  if (!lock_.owns_lock()) return;
  // Unwinding past a held guard means the operation stopped part-way: later holders are
  // told instead of finding the connection in an unknown state.
  if (std::uncaught_exceptions() > uncaught_at_start_) connection_->poisoned_ = true;
  connection_->deadline_ = std::chrono::steady_clock::time_point::max();
}

// Called by the engine every kProgressOps virtual-machine steps of a running statement.
int NotebookConnection::on_progress(void* self) {
  auto* connection = static_cast<NotebookConnection*>(self);
  if (std::chrono::steady_clock::now() < connection->deadline_) return 0;
  connection->deadline_passed_ = true;
  return 1;  // the statement ends with SQLITE_INTERRUPT
}

Result<std::shared_ptr<NotebookConnection>, ServiceError> open_connection(
    const std::filesystem::path& db_path) {
  // No engine mutex: the NotebookConnection mutex serialises every use of the handle.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto db = Database::open(db_path.native(), kFlags);
  if (!db) return unexpected(ServiceError::Sqlite{db.error().message});
  // The file may come from anyone: no SQL may corrupt it on purpose (writable_schema,
  // shadow tables, the page table), and no function that reaches outside the database
  // (extension loading, tokenizer pointers) exists for the schema's code to call. The
  // engine's untrusted-schema mode cannot serve here: this engine does not count
  // json_valid (in the tables' checks) or the full-text tables (in the search triggers)
  // as harmless, so it would refuse the host's own schema; check_notebook_schema refuses
  // any object the host did not make instead.
  if (sqlite3_db_config(db->get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) !=
          SQLITE_OK ||
      sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK)
    return unexpected(sqlite_service_error("defensive settings: ", db->error(SQLITE_ERROR)));

  if (auto wal = set_journal_mode_wal(*db); !wal) return unexpected(wal.error());
  for (const auto& setting : kSettings) {
    if (auto set = db->exec(setting.statement); !set)
      return unexpected(
          sqlite_service_error(fmt::format("pragma {}: ", setting.name), set.error()));
  }
  (void)db->exec("PRAGMA strict = ON");  // not every engine knows it; harmless either way

  auto connection = std::make_shared<NotebookConnection>(std::move(*db));
  sqlite3_progress_handler(connection->db_.get(), kProgressOps, &NotebookConnection::on_progress,
                           connection.get());
  return connection;
}

Result<ConnectionGuard, ServiceError> lock_connection(NotebookConnection& connection, Hold hold) {
  connection.waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(connection.mutex_);
  connection.waiting_.fetch_sub(1, std::memory_order_acq_rel);
  if (connection.poisoned_)
    return unexpected(ServiceError::Sqlite{
        "connection mutex poisoned: a previous holder ended abnormally while holding it"});
  std::chrono::steady_clock::duration budget = kStatementDeadline;
  if (hold == Hold::Maintenance) {
    const auto pages = connection.db_.query_int64("PRAGMA page_count");
    const auto page_size = connection.db_.query_int64("PRAGMA page_size");
    std::uint64_t bytes = 0;
    if (pages && *pages && page_size && *page_size && **pages > 0 && **page_size > 0)
      bytes = static_cast<std::uint64_t>(**pages) * static_cast<std::uint64_t>(**page_size);
    budget = kMaintenanceDeadlineFloor + std::chrono::seconds(bytes / kMaintenanceBytesPerSecond);
  }
  connection.deadline_ = std::chrono::steady_clock::now() + budget;
  connection.deadline_passed_ = false;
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
