// Owning wrappers for the SQLite C objects: a database handle, a prepared statement and a
// transaction that rolls back unless committed. Engine failures come back as SqliteError
// values (the extended result code and the engine's text); sqlite_service_error() is the
// one place where such a failure becomes a ServiceError. None of these types locks
// anything: callers serialise use of a handle (NotebookConnection does for the notebook).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "svc-file/src/errors.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

// A failure reported by the engine.
struct SqliteError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;      // the engine's error text

  int primary() const { return code & 0xff; }
  bool operator==(const SqliteError&) const = default;
};

// The one translation of an engine failure into a service error: `Sqlite` whose text is
// the context followed by the engine's text ("pragma foreign_keys: " + "disk I/O error"),
// except an interrupted statement, which only a connection's deadline causes:
// NotebookStatementTimedOut.
ServiceError sqlite_service_error(std::string_view context, const SqliteError& error);

// sqlite3_close, not sqlite3_close_v2: a statement still alive when its connection goes is
// a fault in the order of destruction, and debug builds stop on it here instead of leaving
// a half-closed connection behind.
struct DatabaseClose {
  void operator()(sqlite3* db) const noexcept;
};
struct StatementFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// One prepared statement. Columns are read while the last step() returned a row.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3_stmt* get() const { return stmt_.get(); }

  Result<void, SqliteError> bind_text(int index, std::string_view text);
  Result<void, SqliteError> bind_int64(int index, std::int64_t value);
  Result<void, SqliteError> bind_double(int index, double value);
  Result<void, SqliteError> bind_null(int index);

  // True while a row is available, false once the statement is done.
  Result<bool, SqliteError> step();
  // Steps to the end, discarding rows.
  Result<void, SqliteError> run();
  // Ready to run again with the same bindings.
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // empty for NULL

  // One column of the current row with the storage type it must hold: TEXT that is valid
  // UTF-8, or INTEGER; the optional forms accept NULL too. A mismatch is a conversion text
  // naming the column index and name.
  Result<std::string, std::string> column_text_strict(int column) const;
  Result<std::optional<std::string>, std::string> column_optional_text_strict(int column) const;
  Result<std::int64_t, std::string> column_int64_strict(int column) const;
  Result<std::optional<std::int64_t>, std::string> column_optional_int64_strict(int column) const;

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, StatementFinalize> stmt_;
};

// A failure inside a batch of statements, with the statement that failed (whitespace
// folded, comments left out, shortened when long).
struct BatchError {
  SqliteError error;
  std::string statement;

  // "<engine text> (in: <statement>)"
  std::string display() const;
};

// One database handle, closed on destruction. Every Statement prepared on it must be gone
// by then (debug builds assert it).
class Database {
 public:
  Database() = default;

  // sqlite3_open_v2 with the given flags. The handle the engine hands back on failure is
  // closed here.
  static Result<Database, SqliteError> open(std::string_view path, int flags);

  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

  // The error the engine holds now for the handle, under the given result code.
  SqliteError error(int rc) const;

  Result<Statement, SqliteError> prepare(std::string_view sql);
  // Runs every statement of the text in order; rows are discarded.
  Result<void, SqliteError> exec(std::string_view sql);
  Result<void, BatchError> exec_batch(std::string_view sql);

  // The first column of the first row as an integer or text; nothing when there is no row
  // or the value is NULL.
  Result<std::optional<std::int64_t>, SqliteError> query_int64(std::string_view sql);
  Result<std::optional<std::string>, SqliteError> query_text(std::string_view sql);

  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_.get()); }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, DatabaseClose> db_;
};

// A transaction that rolls back on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction, SqliteError> begin_deferred(Database& db);
  static Result<Transaction, SqliteError> begin_immediate(Database& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void, SqliteError> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;  // null once committed or moved from
};

}  // namespace orrelwick::svc_file
