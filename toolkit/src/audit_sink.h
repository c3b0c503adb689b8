// The process-wide sink behind log_event(): a daily audit file under <state>/logs (UTC day,
// 0600, kept 30 days), or standard error when that directory cannot be written. Installed
// once; every line is formatted whole and written in one call under one mutex.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "toolkit/src/log_event.h"

namespace orrelwick::toolkit {

inline constexpr int kAuditRetentionDays = 30;
inline constexpr std::uintmax_t kConsoleLogRotateBytes = 4 * 1024 * 1024;

// Rotates <state>/logs/console.log to console.log.1 when it is larger than 4 MiB.
void rotate_console_log(const std::filesystem::path& state_dir);

// Installs the sink; returns the log directory when the durable sink is active, nothing
// when events go to standard error (or when a sink was already installed).
std::optional<std::filesystem::path> init_audit_sink(
    const std::optional<std::filesystem::path>& state_dir);

// Formats one event as its line (with the line feed), coloured for a terminal or plain.
std::string format_log_line(const LogEvent& event, std::chrono::system_clock::time_point when,
                            bool colour);

}  // namespace orrelwick::toolkit
