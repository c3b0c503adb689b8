/*
 * Turns the engine's C calls into values: rows, columns and failures come back as results, and
 * handles are released by destructors. Text is compiled by prepare for a single statement or by
 * exec_batch for a whole script, and the query helpers and transactions are built on those two. A
 * failing engine call goes through error_of at once, while the handle still holds its message.
 * Statements must be gone before their Database, and a Transaction points at the Database it was
 * begun on.
 */
#include "svc-file/src/sqlite.h"

#include <cassert>
#include <cctype>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::svc_file {

ServiceError sqlite_service_error(std::string_view context, const SqliteError& error) {
  // Nothing interrupts a statement but the connection's deadline.
  if (error.primary() == SQLITE_INTERRUPT) return ServiceError::NotebookStatementTimedOut{};
  std::string text(context);
  text += error.message;
  return ServiceError::Sqlite{std::move(text)};
}

namespace {

// The text of one statement for an error message: comment lines dropped, whitespace runs
// folded into one space, at most 200 bytes.
std::string statement_summary(std::string_view sql) {
  constexpr std::size_t kMaxSummary = 200;
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    std::size_t end = sql.find('\n', pos);
    if (end == std::string_view::npos) end = sql.size();
    std::string_view line = sql.substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    for (char c : line.substr(first)) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        pending_space = true;
        continue;
      }
      // The space is written just before the next visible character, so none leads or trails. A
      // line's end sets it too: `SELECT a,` above an indented `b` gives `SELECT a, b`.
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += c;
    }
    pending_space = true;
  }
  if (out.size() > kMaxSummary) {
    out.resize(kMaxSummary);
    out += "...";
  }
  return out;
}

// The engine takes the length as an int and reads a negative one as "up to the NUL", which a view
// need not have; the cap keeps a huge size from turning into that.
int to_int_length(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

std::string BatchError::display() const {
  if (statement.empty()) return error.message;
  return error.message + " (in: " + statement + ")";
}

// --- Statement ---------------------------------------------------------------------------

namespace {
// Call it before anything else touches the handle, which keeps just its latest error. For rc 19
// (constraint) with an extended code of 2067, 2067 & 0xff is 19, so 2067 is returned; if the low
// bytes differ, the code belongs to another failure and rc stands.
SqliteError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  // The handle's own code is more precise (extended) when it matches the failure.
  const int extended = sqlite3_extended_errcode(db);
  return SqliteError{(extended & 0xff) == (rc & 0xff) ? extended : rc, sqlite3_errmsg(db)};
}
}  // namespace

Result<void, SqliteError> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT has the engine copy the text, so the caller's view may end before the
  // statement runs. Indexes start at 1 here and in the other binds.
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
  return {};
}

Result<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
  return {};
}

Result<void, SqliteError> Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
  return {};
}

Result<void, SqliteError> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
  return {};
}

Result<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error_of(db_, rc));
}

Result<void, SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return unexpected(row.error());
    if (!*row) return {};
  }
}

// The return code only repeats the failure of the last step, which step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_.get()); }

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

std::string Statement::column_text(int column) const {
  // Order matters: sqlite3_column_text may convert the value, and sqlite3_column_bytes then gives
  // the length of the converted text. Using that length keeps NUL bytes inside the text.
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

namespace {

std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

std::string column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return name ? name : "?";
}

}  // namespace

Result<std::string, std::string> Statement::column_text_strict(int column) const {
  // The type is read before the text, because column_text would turn an integer or a real into
  // text and hide the mismatch.
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_TEXT)
    return unexpected(fmt::format("column {} ({}) holds {}, expected TEXT", column,
                                  column_name(stmt_.get(), column), storage_type_name(type)));
  std::string text = column_text(column);
  // The engine stores text without checking its encoding.
  if (!toolkit::is_valid_utf8(text))
    return unexpected(fmt::format("column {} ({}) holds text that is not valid UTF-8", column,
                                  column_name(stmt_.get(), column)));
  return text;
}

Result<std::optional<std::string>, std::string> Statement::column_optional_text_strict(
    int column) const {
  // NULL is settled first, as the strict form would report it as a mismatch.
  if (column_is_null(column)) return std::optional<std::string>();
  auto text = column_text_strict(column);
  if (!text) return unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t, std::string> Statement::column_int64_strict(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_INTEGER)
    return unexpected(fmt::format("column {} ({}) holds {}, expected INTEGER", column,
                                  column_name(stmt_.get(), column), storage_type_name(type)));
  return column_int64(column);
}

Result<std::optional<std::int64_t>, std::string> Statement::column_optional_int64_strict(
    int column) const {
  if (column_is_null(column)) return std::optional<std::int64_t>();
  auto value = column_int64_strict(column);
  if (!value) return unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// --- Database ----------------------------------------------------------------------------

void DatabaseClose::operator()(sqlite3* db) const noexcept {
  // With a statement still alive sqlite3_close returns SQLITE_BUSY and leaves the handle open.
  // Without asserts rc goes unread, hence the attribute.
  [[maybe_unused]] const int rc = sqlite3_close(db);
  assert(rc == SQLITE_OK && "a statement outlived its database connection");
}

Result<Database, SqliteError> Database::open(std::string_view path, int flags) {
  // c_str() would end at the NUL, and a shorter path than the one given would be opened.
  if (path.find('\0') != std::string_view::npos)
    return unexpected(SqliteError{SQLITE_MISUSE, "path contains a NUL byte"});
  const std::string c_path(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(c_path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle from here on, also on failure
  // The message is copied out before db closes the handle. If the engine had no memory for a
  // handle, raw is null and error_of falls back to the code's general text.
  if (rc != SQLITE_OK) return unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqliteError Database::error(int rc) const { return error_of(db_.get(), rc); }

Result<Statement, SqliteError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), to_int_length(sql.size()), &stmt, nullptr);
  Statement owned(db_.get(), stmt);
  if (rc != SQLITE_OK) return unexpected(error_of(db_.get(), rc));
  // Whitespace or comments alone compile to no statement, an error here but skipped by exec_batch.
  if (stmt == nullptr) return unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return owned;
}

Result<void, BatchError> Database::exec_batch(std::string_view sql) {
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  // Each statement is compiled after the one before it has run, so a script can fill a table it
  // has just created. The first failure ends the loop, and what ran before it stays in effect
  // unless a transaction around the batch is rolled back.
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), cursor, to_int_length(end - cursor), &stmt, &tail);
    Statement owned(db_.get(), stmt);
    const std::string_view text(cursor, static_cast<std::size_t>((tail ? tail : end) - cursor));
    if (rc != SQLITE_OK)
      return unexpected(BatchError{error_of(db_.get(), rc), statement_summary(text)});
    cursor = tail ? tail : end;
    if (stmt == nullptr) continue;  // only whitespace or comments were left
    if (auto ran = owned.run(); !ran)
      return unexpected(BatchError{ran.error(), statement_summary(text)});
  }
  return {};
}

Result<void, SqliteError> Database::exec(std::string_view sql) {
  auto ran = exec_batch(sql);
  if (!ran) return unexpected(ran.error().error);
  return {};
}

Result<std::optional<std::int64_t>, SqliteError> Database::query_int64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return unexpected(row.error());
  // The statement is stepped once, so rows after the first are not fetched.
  if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

Result<std::optional<std::string>, SqliteError> Database::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return unexpected(row.error());
  if (!*row || stmt->column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// --- Transaction -------------------------------------------------------------------------

Result<Transaction, SqliteError> Transaction::begin_deferred(Database& db) {
  // Deferred takes no lock until the first statement that reads or writes. If a transaction is
  // already open, BEGIN fails and no Transaction is made, so the outer one is not rolled back by
  // accident.
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return unexpected(begun.error());
  return Transaction(&db);
}

Result<Transaction, SqliteError> Transaction::begin_immediate(Database& db) {
  // Takes the write lock at once, so a competing writer shows up here and not halfway through the
  // work.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return unexpected(begun.error());
  return Transaction(&db);
}

Result<void, SqliteError> Transaction::commit() {
  if (db_ == nullptr) return unexpected(SqliteError{SQLITE_MISUSE, "transaction already ended"});
  auto committed = db_->exec("COMMIT");
  if (!committed) return unexpected(committed.error());  // the destructor rolls back
  // From here the destructor does nothing and a second commit() is refused.
  db_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // A failed COMMIT or statement may already have ended the transaction; only roll back
  // what is still open.
  if (db_ != nullptr && db_->in_transaction())
    sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace orrelwick::svc_file
