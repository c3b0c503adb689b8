/*
 * Chooses where log events go and writes them there. init_audit_sink() prepares the log folder,
 * sweeps old files and installs a FileSink around a DailyAuditFile; if a step on the way to the
 * open file fails, a StderrSink takes its place. Either sink formats the event with
 * format_log_line() before it takes its mutex, so threads wait for each other during the write and
 * not during formatting. DailyAuditFile changes files by date and keeps count of lost lines.
 * rotate_console_log() stands apart and shares no state with the sinks.
 */
#include "toolkit/src/audit_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::toolkit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The four-letter words carry a leading space, so all are five wide and the targets line up.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Characters that would hide or reshape what a reader sees: format controls, line and
// paragraph separators, bidirectional overrides, noncharacters.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  out += debug_escape(text, EscapeSet::audit_value);
  out.push_back('"');
}

// Plain strings are quoted and escaped here, but Preformatted text is copied untouched. Whoever
// builds one must already have dealt with line breaks and control characters.
void append_value(std::string& out, const LogValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& text) const { append_quoted(out, text); }
    void operator()(std::uint64_t n) const { fmt::format_to(std::back_inserter(out), "{}", n); }
    void operator()(std::int64_t n) const { fmt::format_to(std::back_inserter(out), "{}", n); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const Preformatted& p) const { out += p.text; }
  };
  std::visit(Visitor{out}, value);
}

class StderrSink : public LogSink {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}
  void write(const LogEvent& event) override {
    const std::string line = format_log_line(event, now(), colour_);
    std::lock_guard lock(mutex_);
    (void)write_all(STDERR_FILENO, line);
  }

 private:
  const bool colour_;
  std::mutex mutex_;
};

class FileSink : public LogSink {
 public:
  explicit FileSink(std::unique_ptr<DailyAuditFile> file) : file_(std::move(file)) {}
  void write(const LogEvent& event) override {
    file_->write_line(format_log_line(event, now(), false));
  }

 private:
  std::unique_ptr<DailyAuditFile> file_;
};

void install_stderr_sink() {
  install_log_sink(std::make_shared<StderrSink>(colour_for_no_color(std::getenv("NO_COLOR"))));
}

}  // namespace

std::string format_log_line(const LogEvent& event, std::chrono::system_clock::time_point when,
                            bool colour) {
  std::string line;
  line.reserve(128);
  const std::optional<std::string> stamp = rfc3339_micros(when);
  // A view into stamp, which must therefore outlive it. The placeholder stands in when the year is
  // outside 0 to 9999, so the event is still written.
  const std::string_view time_text = stamp ? std::string_view(*stamp) : "<unknown time>";
  if (colour) {
    line.append(kDim).append(time_text).append(kReset).push_back(' ');
    line.append(level_colour(event.level)).append(level_word(event.level)).append(kReset);
    line.push_back(' ');
    line.append(kDim).append(event.target).append(":").append(kReset).push_back(' ');
  } else {
    line.append(time_text).push_back(' ');
    line.append(level_word(event.level)).push_back(' ');
    line.append(event.target).append(": ");
  }
  // Puts one space between items and none before the first, whether that is the message or,
  // without one, the first field.
  bool first = true;
  if (event.message) {
    line.append(*event.message);
    first = false;
  }
  for (const LogField& field : event.fields) {
    if (!first) line.push_back(' ');
    first = false;
    if (colour) {
      line.append(kItalic).append(field.name).append(kReset);
      line.append(kDim).append("=").append(kReset);
    } else {
      line.append(field.name).push_back('=');
    }
    append_value(line, field.value);
  }
  line.push_back('\n');
  return line;
}

bool colour_for_no_color(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !is_valid_utf8(no_color);
}

std::string audit_file_name(std::string_view date) { return fmt::format("audit-{}.log", date); }

Result<UniqueFd, OsError> open_audit_file(const fs::path& log_dir, std::string_view date) {
  // Never through a link: a planted one would make the host append to a file of its choice.
  return open_fd(log_dir / audit_file_name(date), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
}

std::optional<std::string> audit_retention_cutoff(TimePoint today) {
  // For 2026-03-05 this gives 2026-02-03: the file of that day is kept, and that of 2026-02-02 is
  // swept.
  return utc_date_text(today - std::chrono::days(kAuditRetentionDays));
}

void sweep_audit_files(const fs::path& log_dir, std::string_view cutoff) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The length is 6 for "audit-", 10 for the date and 4 for ".log", which is why the date is
    // taken from offset 6. Dates are zero-padded with the year first, so comparing them as text
    // orders them by time.
    if (name.size() != 20 || !name.starts_with("audit-") || !name.ends_with(".log") ||
        !is_valid_utf8(name)) {
      continue;
    }
    // unlink, not remove: a directory that happens to carry such a name is not a file.
    if (std::string_view(name).substr(6, 10) < cutoff) (void)::unlink(it->path().c_str());
  }
}

DailyAuditFile::DailyAuditFile(fs::path log_dir, std::string date, UniqueFd file)
    : log_dir_(std::move(log_dir)), date_(std::move(date)), file_(std::move(file)) {}

void DailyAuditFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Tests for a different date, not a later one, so a clock set back also switches files. When the
  // time has no date text, the current file stays in use.
  if (std::optional<std::string> today = utc_date_text(now()); today && *today != date_) {
    auto opened = open_audit_file(log_dir_, *today);
    // A failed open leaves no descriptor, yet date_ still moves on below; the open is thus not
    // repeated for every line of that day.
    file_ = opened ? std::move(*opened) : UniqueFd();
    date_ = std::move(*today);
  }
  const std::int64_t seconds = unix_seconds(now());
  if (!file_) return;
  // One call for the whole line; a short one is finished once more to learn why it was
  // short, and anything of a line that is not wholly written is cut off again.
  const off_t start = ::lseek(file_.get(), 0, SEEK_END);
  ssize_t n = -1;
  // An interrupted call that returns -1 has written nothing, so repeating it cannot duplicate
  // text.
  do {
    n = ::write(file_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    // Losses held back by the report interval are told here once writing works again, if the
    // interval has passed.
    if (lost_ > 0) report_lost(seconds);
    return;
  }
  // A short write sets no errno, so EIO fills in until the second attempt gives the real reason.
  OsError error = n < 0 ? OsError::last() : OsError::from_code(EIO);
  if (n >= 0) {
    // If 60 of 100 bytes went out, this tries the other 40. Success makes the line whole, and it
    // does not count as lost.
    if (auto rest = write_all(file_.get(), line.substr(static_cast<std::size_t>(n))); rest) {
      if (lost_ > 0) report_lost(seconds);
      return;
    } else {
      error = rest.error();
    }
  }
  // start is -1 when the descriptor cannot seek, and then there is nothing to cut back to. The
  // mutex keeps lines of other threads from landing after start in the meantime.
  if (start >= 0) {
    while (::ftruncate(file_.get(), start) != 0 && errno == EINTR) {
    }
  }
  ++lost_;
  last_error_ = error.display();
  report_lost(seconds);
}

// The caller must hold mutex_. A report that comes too soon leaves lost_ as it is, so the count
// carries over: with one line lost at each of seconds 100, 130 and 170, the first report says 1,
// the second is held back and the third says 2.
void DailyAuditFile::report_lost(std::int64_t now_seconds) {
  constexpr std::int64_t kReportInterval = 60;
  if (reported_at_ && now_seconds - *reported_at_ < kReportInterval) return;
  const std::string message =
      fmt::format("[orrelwick-host] audit trail: could not write to {}: {}; {} lines lost\n",
                  (log_dir_ / audit_file_name(date_)).string(), last_error_, lost_);
  (void)write_all(STDERR_FILENO, message);
  reported_at_ = now_seconds;
  lost_ = 0;
}

std::string DailyAuditFile::current_date() const {
  std::lock_guard lock(mutex_);
  return date_;
}

bool DailyAuditFile::has_file() const {
  std::lock_guard lock(mutex_);
  return file_.valid();
}

void rotate_console_log(const fs::path& state_dir) {
  const fs::path log_dir = state_dir / "logs";
  const fs::path current = log_dir / "console.log";
  // A link is neither followed nor renamed: only the host's own regular file rotates, and
  // the mode is set on the file that was opened, never through a path that may be a link.
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) return;
  // The size must exceed the limit: a file of exactly 4194304 bytes stays.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) <= kConsoleLogRotateBytes) {
    return;
  }
  const fs::path previous = log_dir / "console.log.1";
  // rename() replaces an existing console.log.1, so one earlier log is kept at most.
  if (::rename(current.c_str(), previous.c_str()) != 0) return;
  // Reading rights are enough here, since fchmod() depends on owning the file and not on how it
  // was opened.
  auto rotated = open_fd(previous, O_RDONLY | O_NOFOLLOW);
  if (!rotated) return;
  while (::fchmod(rotated->get(), 0600) != 0 && errno == EINTR) {
  }
}

std::optional<fs::path> init_audit_sink(const std::optional<fs::path>& state_dir) {
  // The sink is installed once per process; a later call changes nothing on disk either.
  if (log_sink_installed()) return std::nullopt;
  if (!state_dir) {
    install_stderr_sink();
    return std::nullopt;
  }
  const fs::path log_dir = *state_dir / "logs";
  // The folders this creates are the user's alone.
  if (!create_private_directory(*state_dir) || !create_private_directory(log_dir)) {
    install_stderr_sink();
    return std::nullopt;
  }
  // Runs once the folder is known to exist. The file opened next is dated well after the cutoff,
  // so the sweep cannot take it.
  if (auto cutoff = audit_retention_cutoff(now())) sweep_audit_files(log_dir, *cutoff);

  std::optional<std::string> today = utc_date_text(now());
  // A clock without a date text is turned into an error, so that it shares the fallback to
  // standard error with a failed open.
  Result<UniqueFd, OsError> file =
      today ? open_audit_file(log_dir, *today)
            : Result<UniqueFd, OsError>(unexpected(OsError::from_code(EINVAL)));
  if (!file) {
    install_stderr_sink();
    return std::nullopt;
  }
  auto writer = std::make_unique<DailyAuditFile>(log_dir, std::move(*today), std::move(*file));
  // Another thread may have installed a sink since the check at the top; this writer is then
  // dropped and no directory is reported.
  if (!install_log_sink(std::make_shared<FileSink>(std::move(writer)))) return std::nullopt;
  return log_dir;
}

}  // namespace orrelwick::toolkit
