// The process-wide sink behind log_event(): a daily audit file under <state>/logs (UTC day,
// 0600, kept 30 days), or standard error when that directory cannot be written. Installed
// once; every line is formatted whole in the emitting thread and written in one call under
// one mutex, so lines from different threads never interleave. Write failures drop the
// rest of the line and never reach the emitter.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/src/clock.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/log_event.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::toolkit {

inline constexpr int kAuditRetentionDays = 30;
inline constexpr std::uintmax_t kConsoleLogRotateBytes = 4 * 1024 * 1024;

// Rotates <state>/logs/console.log to console.log.1 when it is larger than 4 MiB.
// Ignores every error and creates nothing.
void rotate_console_log(const std::filesystem::path& state_dir);

// Installs the sink; returns the log directory when the durable sink is active, nothing
// when events go to standard error (or when a sink was already installed).
std::optional<std::filesystem::path> init_audit_sink(
    const std::optional<std::filesystem::path>& state_dir);

// Formats one event as its line (with the line feed), coloured for a terminal or plain.
std::string format_log_line(const LogEvent& event, std::chrono::system_clock::time_point when,
                            bool colour);

// Whether standard error is coloured, given the value of NO_COLOR (null when unset):
// off only for a non-empty, valid UTF-8 value.
bool colour_for_no_color(const char* no_color);

// "audit-2026-03-05.log" for the date text "2026-03-05".
std::string audit_file_name(std::string_view date);

// Opens the day's file write-only for appending, creating it with bits 0600.
Result<UniqueFd, OsError> open_audit_file(const std::filesystem::path& log_dir,
                                          std::string_view date);

// The date text 30 days before the day of `today`; files of days before it are swept.
std::optional<std::string> audit_retention_cutoff(TimePoint today);

// Removes audit-YYYY-MM-DD.log files (exactly 20 bytes, valid UTF-8) whose date sorts
// strictly before the cutoff. Everything else is left alone; errors are ignored.
void sweep_audit_files(const std::filesystem::path& log_dir, std::string_view cutoff);

// The writer behind the durable sink. write_line() takes the mutex, switches to the file
// of the current UTC date (read from now()) when the date has changed, and writes the line
// in one piece. A day whose file cannot be opened loses its lines; the next date change
// tries again. A write that fails or is cut short (a full disk) leaves nothing of the line
// behind: the file is cut back to where the line began, so no half line is glued to the
// next. Lost lines are counted and told on standard error, at most once a minute:
// "audit trail: could not write to {path}: {error}; {n} lines lost".
class DailyAuditFile {
 public:
  DailyAuditFile(std::filesystem::path log_dir, std::string date, UniqueFd file);
  DailyAuditFile(const DailyAuditFile&) = delete;
  DailyAuditFile& operator=(const DailyAuditFile&) = delete;

  void write_line(std::string_view line);

  const std::filesystem::path& log_dir() const { return log_dir_; }
  std::string current_date() const;
  bool has_file() const;

 private:
  // Tells of the lost lines unless the last report is less than a minute old.
  void report_lost(std::int64_t now_seconds);

  const std::filesystem::path log_dir_;
  mutable std::mutex mutex_;
  std::string date_;
  UniqueFd file_;
  // Guarded by mutex_: lines lost since the last report, and the last error and report.
  std::uint64_t lost_ = 0;
  std::string last_error_;
  std::optional<std::int64_t> reported_at_;
};

}  // namespace orrelwick::toolkit
