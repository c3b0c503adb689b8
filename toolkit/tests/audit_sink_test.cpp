/*
 * Tests the audit sink against real files: the layout of a line, the daily file and its change at
 * midnight, retention, console log rotation, and installing the sink. Directories come from
 * fresh_dir and time mostly from ManualClock, which lets expected lines and file names be written
 * out in full. The clock, the log sink, standard error and NO_COLOR belong to the whole process,
 * so tests that change them restore them, mostly through objects that act at the end of a scope. A
 * test that calls init_audit_sink first needs a SinkReset, because a call made while a sink is
 * installed does not replace it.
 */
#include "toolkit/src/audit_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test-support/src/scratch.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::toolkit {
namespace {

namespace fs = std::filesystem;

// 2026-03-05T08:15:02.000417Z
constexpr std::int64_t kMarch5 = 1'772'698'502;

// A fresh directory for one test, under one scratch directory this test binary removes
// whole when it ends.
fs::path fresh_dir(const std::string& name) {
  // The counter keeps directories apart even when two calls use the same name, giving for example
  // midnight_0 and midnight_1.
  static std::atomic<int> counter{0};
  static const test_support::TempDir scratch("audit-sink");
  const fs::path dir = scratch / fmt::format("{}_{}", name, counter++);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  // Binary mode compares the bytes as written. A file that cannot be opened reads as an empty
  // string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  // Zeroed because a failed EXPECT does not return: the mode is then 0 and not an indeterminate
  // value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so results
  // compare directly with values such as 0600.
  return st.st_mode & 07777;
}

// A process-wide test clock that a test moves by hand.
class ManualClock {
 public:
  // The installed function holds a pointer to this object, so the object must stay in place while
  // the clock is in use. The destructor takes the function out before micros_ is gone.
  explicit ManualClock(TimePoint start) : micros_(to_micros(start)) {
    set_clock_for_testing([this] {
      return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(micros_.load())));
    });
  }
  ~ManualClock() { set_clock_for_testing(nullptr); }
  void set(TimePoint t) { micros_ = to_micros(t); }

 private:
  static std::int64_t to_micros(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  // Atomic, so that a thread asking for the time may overlap with a test calling set().
  std::atomic<std::int64_t> micros_;
};

// Takes the installed sink away for the test and puts it back afterwards, so that
// init_audit_sink can be exercised more than once in this process.
class SinkReset {
 public:
  SinkReset() : previous_(replace_log_sink_for_testing(nullptr)) {}
  ~SinkReset() { replace_log_sink_for_testing(std::move(previous_)); }

 private:
  // Keeps the earlier sink alive while it is not installed; null if there was none.
  std::shared_ptr<LogSink> previous_;
};

// Shared by the plain and the coloured layout tests. It has one text value, which is written in
// quotes, and one Preformatted value, which is not.
LogEvent audit_event() {
  return LogEvent{"orrelwick.bundle_lifecycle",
                  Level::Info,
                  std::nullopt,
                  {{"op", std::string("notebook_opened")},
                   {"fields", Preformatted{"created=true seeded=false"}}}};
}

// The 417 microseconds appear as .000417, padded to six digits, and INFO is padded on the left to
// five characters, which explains the two spaces before it.
TEST(FormatLogLineTest, WritesTheAuditLayout) {
  EXPECT_EQ(format_log_line(audit_event(), time_from_unix(kMarch5, 417), false),
            "2026-03-05T08:15:02.000417Z  INFO orrelwick.bundle_lifecycle: "
            "op=\"notebook_opened\" fields=created=true seeded=false\n");
}

// Shorter words are padded on the left, so the targets line up. An event with neither message nor
// fields still has the colon and a space before the line feed.
TEST(FormatLogLineTest, LevelWordsAreFiveCharacters) {
  const std::pair<Level, std::string_view> levels[] = {{Level::Trace, " TRACE t: \n"},
                                                       {Level::Debug, " DEBUG t: \n"},
                                                       {Level::Info, "  INFO t: \n"},
                                                       {Level::Warn, "  WARN t: \n"},
                                                       {Level::Error, " ERROR t: \n"}};
  for (const auto& [level, tail] : levels) {
    const std::string line =
        format_log_line(LogEvent{"t", level, {}, {}}, time_from_unix(0), false);
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z" + std::string(tail));
  }
}

// The message follows the target without quotes, and the fields come after it. The values -3 and
// 18446744073709551615 show that signed and unsigned integers are kept apart.
TEST(FormatLogLineTest, MessageThenFieldsOfEveryKind) {
  const LogEvent event{"orrelwick.schema_migration",
                       Level::Info,
                       "v14 retired the legacy canvases table",
                       {{"op", std::string("legacy_canvases_purged")},
                        {"canvas_rows", std::int64_t{-3}},
                        {"index_rows", std::uint64_t{18446744073709551615u}},
                        {"ok", false}}};
  EXPECT_EQ(format_log_line(event, time_from_unix(kMarch5), false),
            "2026-03-05T08:15:02.000000Z  INFO orrelwick.schema_migration: v14 retired the "
            "legacy canvases table op=\"legacy_canvases_purged\" canvas_rows=-3 "
            "index_rows=18446744073709551615 ok=false\n");
}

// Unlike rendered audit fields, a text value here is quoted even when empty, and backslashes and
// line feeds inside it are escaped.
TEST(FormatLogLineTest, EscapesTextValues) {
  struct Case {
    std::string_view text, written;
  };
  // The row with a NUL gives its length, 3, because a view made from the bare literal would stop
  // at the NUL. In the last row C3 expects a continuation byte and "(" is not one, so C3 is
  // written as hexadecimal and "(" stays readable.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\u0085", "\"\\u{85}\""},
      {"line\u2028sep", "\"line\\u{2028}sep\""},
      {"\u202eevil", "\"\\u{202e}evil\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"bad\xff\xc3(", "\"bad\\xff\\xc3(\""},
  };
  for (const auto& c : cases) {
    // PrintToString makes control characters and the NUL visible in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const LogEvent event{"t", Level::Info, {}, {{"v", std::string(c.text)}}};
    EXPECT_EQ(format_log_line(event, time_from_unix(0), false),
              "1970-01-01T00:00:00.000000Z  INFO t: v=" + std::string(c.written) + "\n");
  }
}

// A Preformatted value passes through byte for byte, with its line feed and its single backslash.
// Whoever builds one must already have done the escaping it needs.
TEST(FormatLogLineTest, PreformattedIsWrittenRawEvenAcrossLines) {
  const LogEvent event{"t", Level::Warn, {}, {{"fields", Preformatted{"v=\"a\nb\" w=\\"}}}};
  EXPECT_EQ(format_log_line(event, time_from_unix(0), false),
            "1970-01-01T00:00:00.000000Z  WARN t: fields=v=\"a\nb\" w=\\\n");
}

// The timestamp, target and equals sign are dim, the field names italic and the level word
// coloured. Each of these is closed by its own reset, so the values are in the terminal's normal
// style.
TEST(FormatLogLineTest, ColoursForATerminal) {
  EXPECT_EQ(format_log_line(audit_event(), time_from_unix(kMarch5, 417), true),
            "\x1b[2m2026-03-05T08:15:02.000417Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2morrelwick.bundle_lifecycle:\x1b[0m "
            "\x1b[3mop\x1b[0m\x1b[2m=\x1b[0m\"notebook_opened\" "
            "\x1b[3mfields\x1b[0m\x1b[2m=\x1b[0mcreated=true seeded=false\n");
  // The layout is pinned above, so for the other levels it is enough to find the colour code
  // directly followed by the padded word.
  const std::pair<Level, std::string_view> colours[] = {{Level::Trace, "\x1b[35mTRACE"},
                                                        {Level::Debug, "\x1b[34mDEBUG"},
                                                        {Level::Warn, "\x1b[33m WARN"},
                                                        {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, word] : colours) {
    const std::string line = format_log_line(LogEvent{"t", level, {}, {}}, time_from_unix(0), true);
    EXPECT_NE(line.find(word), std::string::npos) << line;
  }
}

// The value is not read as a yes or no: "0" turns colour off just as "1" does. Unset, empty and
// ill-formed values leave it on.
TEST(FormatLogLineTest, NoColorTurnsColourOffOnlyWhenNonEmptyUtf8) {
  EXPECT_TRUE(colour_for_no_color(nullptr));
  EXPECT_TRUE(colour_for_no_color(""));
  EXPECT_TRUE(colour_for_no_color("\xff\xfe"));
  EXPECT_FALSE(colour_for_no_color("1"));
  EXPECT_FALSE(colour_for_no_color("0"));
  EXPECT_FALSE(colour_for_no_color("caf\u00e9"));
}

// The clock moves two seconds across midnight between two writes, and the second write alone has
// to bring about the change of file.
TEST(DailyAuditFileTest, SwitchesFilesAtUtcMidnight) {
  const fs::path dir = fresh_dir("midnight");
  // 2026-03-05T23:59:59Z, then 2026-03-06T00:00:01Z.
  const std::int64_t before = 1'772'755'199;
  ManualClock clock(time_from_unix(before));
  auto fd = open_audit_file(dir, "2026-03-05");
  ASSERT_TRUE(fd);
  // Noted before the descriptor is moved into the DailyAuditFile, after which `fd` can no longer
  // be asked for it.
  const int old_fd = fd->get();
  DailyAuditFile file(dir, "2026-03-05", std::move(*fd));
  file.write_line("first\n");
  clock.set(time_from_unix(before + 2));
  file.write_line("second\n");
  EXPECT_EQ(file.current_date(), "2026-03-06");
  EXPECT_EQ(read_file(dir / "audit-2026-03-05.log"), "first\n");
  EXPECT_EQ(read_file(dir / "audit-2026-03-06.log"), "second\n");
  EXPECT_EQ(mode_of(dir / "audit-2026-03-06.log"), 0600u);
  // The previous day's descriptor is closed, not leaked.
  std::error_code ec;
  // The number may be free, in which case the link cannot be read, or already reused for another
  // file. Only a link to the old day's log means that the descriptor stayed open.
  const fs::path target = fs::read_symlink(fmt::format("/proc/self/fd/{}", old_fd), ec);
  EXPECT_TRUE(ec || target != dir / "audit-2026-03-05.log") << target;
}

// The second write on the blocked day is lost too, although nothing new happens in between. The
// file is opened again once the date changes, and the lost lines do not end up in the previous
// day's file, which stays empty.
TEST(DailyAuditFileTest, ADayWhoseFileCannotOpenLosesItsLinesUntilTheNextDay) {
  const fs::path dir = fresh_dir("blocked");
  ManualClock clock(time_from_unix(kMarch5));
  auto fd = open_audit_file(dir, "2026-03-05");
  ASSERT_TRUE(fd);
  DailyAuditFile file(dir, "2026-03-05", std::move(*fd));
  // A directory where the next day's file would go makes its open fail.
  fs::create_directory(dir / "audit-2026-03-06.log");
  clock.set(time_from_unix(kMarch5 + 86'400));
  file.write_line("lost\n");
  EXPECT_FALSE(file.has_file());
  file.write_line("lost too\n");
  // Two days of 86,400 seconds after March 5, so the expected file is the one for March 7.
  clock.set(time_from_unix(kMarch5 + 2 * 86'400));
  file.write_line("third day\n");
  EXPECT_TRUE(file.has_file());
  EXPECT_EQ(read_file(dir / "audit-2026-03-05.log"), "");
  EXPECT_EQ(read_file(dir / "audit-2026-03-07.log"), "third day\n");
}

TEST(DailyAuditFileTest, OpensWithMode0600AndKeepsAnExistingFilesMode) {
  const fs::path dir = fresh_dir("modes");
  ASSERT_TRUE(open_audit_file(dir, "2026-03-05"));
  EXPECT_EQ(mode_of(dir / "audit-2026-03-05.log"), 0600u);
  { std::ofstream(dir / "audit-2026-03-04.log") << "old\n"; }
  // Differs from the 0600 given to new files, so a mode changed on opening would show.
  fs::permissions(dir / "audit-2026-03-04.log", fs::perms(0640));
  {
    auto fd = open_audit_file(dir, "2026-03-04");
    ASSERT_TRUE(fd);
    DailyAuditFile file(dir, "2026-03-04", std::move(*fd));
    // Sets the time to March 4, the file's own date. With any other date the write would go to a
    // different day's file.
    ManualClock clock(time_from_unix(kMarch5 - 86'400));
    file.write_line("appended\n");
  }
  EXPECT_EQ(mode_of(dir / "audit-2026-03-04.log"), 0640u);
  EXPECT_EQ(read_file(dir / "audit-2026-03-04.log"), "old\nappended\n");
  // Six characters for "audit-", ten for the date and four for ".log".
  EXPECT_EQ(audit_file_name("2026-03-05").size(), 20u);
}

// A link planted where an audit file goes is never followed: the file it names is not
// appended to (another account could aim it at the user's shell profile).
TEST(DailyAuditFileTest, NeverAppendsThroughALink) {
  const fs::path dir = fresh_dir("linked");
  const fs::path profile = dir / "profile";
  { std::ofstream(profile) << "export PATH\n"; }
  fs::create_symlink(profile, dir / "audit-2026-03-05.log");
  EXPECT_FALSE(open_audit_file(dir, "2026-03-05"));
  // The open has to fail and the target has to be intact: the content check would also notice a
  // file that was truncated or written before the failure.
  EXPECT_EQ(read_file(profile), "export PATH\n");
}

// Standard error, captured into a file for as long as the object lives.
class CapturedStderr {
 public:
  // The duplicate keeps the real standard error open under another number while descriptor 2
  // points at the file. The extra descriptor from open() can be closed, since descriptor 2 now
  // refers to the same open file.
  explicit CapturedStderr(const fs::path& file) : file_(file), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // May be called early to get the text. Setting saved_ to -1 marks the work as done, so the
  // destructor's later call does not use the closed descriptor again.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(file_);
  }

 private:
  fs::path file_;
  int saved_;
};

// A full file system under the logs: no line is half written (a cut-short line is cut off
// again), every lost line is counted, and standard error hears of it once a minute.
TEST(DailyAuditFileTest, AFullDiskLosesWholeLinesAndSaysSoOnceAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path dir = fresh_dir("full");
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  if (::system(fmt::format("mount -t tmpfs -o size=16k tmpfs '{}' 2>/dev/null", logs.string())
                   .c_str()) != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Unmounts on any way out of the test, including a failed ASSERT. The audit file lives in the
  // inner block below and is closed before this runs, since a file still open would keep the mount
  // busy.
  struct Unmount {
    fs::path at;
    // A cast does not quiet warn_unused_result, which _FORTIFY_SOURCE puts on system().
    ~Unmount() {
      if (::system(fmt::format("umount '{}'", at.string()).c_str()) != 0) {
      }
    }
  } unmount{logs};
  // Three of the four pages taken: one page, 4096 bytes, is left for the audit file.
  { std::ofstream(logs / "filler") << std::string(3 * 4096, 'x'); }

  ManualClock clock(time_from_unix(kMarch5));
  std::string captured;
  {
    CapturedStderr err(dir / "stderr");
    auto fd = open_audit_file(logs, "2026-03-05");
    ASSERT_TRUE(fd);
    DailyAuditFile file(logs, "2026-03-05", std::move(*fd));
    // A line is 100 bytes, so 40 lines take 4000 of the 4096 bytes. The 41st finds room for only
    // 96 and must be cut off again.
    const std::string line = std::string(99, 'a') + "\n";  // 41 lines would need 4100 bytes
    for (int i = 0; i < 30; ++i) file.write_line(line);
    clock.set(time_from_unix(kMarch5 + 30));
    // Ten of these still fit and make forty. The eleventh fails and causes the first report, with
    // 1 line lost; the other nineteen fail within that minute and are only counted.
    for (int i = 0; i < 30; ++i) file.write_line(line);  // within the minute: counted only
    clock.set(time_from_unix(kMarch5 + 91));             // a minute after the first report
    // It is now 61 seconds since the report made at 30 seconds. This line fails as well, so the
    // second report says 20: the nineteen that were counted and this one.
    file.write_line(line);
    // Puts standard error back before the assertions run, so their own output is not captured.
    captured = err.restore();
  }
  const std::string written = read_file(logs / "audit-2026-03-05.log");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += std::string(99, 'a') + "\n";
  // An exact comparison, so even a fragment of the 41st line at the end of the file would fail it.
  EXPECT_EQ(written, forty);
  const std::string path = (logs / "audit-2026-03-05.log").string();
  // Takes the system's wording for ENOSPC from OsError, so the test does not fix that text itself.
  const std::string error = OsError::from_code(ENOSPC).display();
  EXPECT_EQ(captured,
            fmt::format("[orrelwick-host] audit trail: could not write to {}: {}; 1 lines lost\n"
                        "[orrelwick-host] audit trail: could not write to {}: {}; 20 lines lost\n",
                        path, error, path, error));
}

// The cutoff is 30 days before March 5, and the cutoff day itself is kept: the file for February 3
// stays and the one for February 2 goes.
TEST(RetentionSweepTest, RemovesOnlyAuditFilesBeforeTheCutoff) {
  EXPECT_EQ(audit_retention_cutoff(time_from_unix(kMarch5)), "2026-02-03");
  const fs::path dir = fresh_dir("sweep");
  // The flag tells whether the name survives. The name must match exactly, with no suffix, short
  // month or capital letter. The 0000-00-00 name is removed although it is no real date, because
  // it has the right form and sorts before the cutoff. The name with ill-formed bytes has the
  // right length, so length alone does not make a match.
  const std::pair<std::string_view, bool> entries[] = {
      {"audit-2026-02-02.log", false},
      {"audit-2025-12-31.log", false},
      {"audit-2026-02-03.log", true},
      {"audit-2026-03-05.log", true},
      {"audit-2026-02-02.log.bak", true},
      {"audit-2026-2-2.log", true},
      {"Audit-2026-01-01.log", true},
      {"audit-2026-01-01.txt", true},
      {"console.log", true},
      {"audit-0000-00-00.log", false},
      {"audit-\xff\xfe\xfd\xfc-01-01.log", true},
  };
  for (const auto& [name, kept] : entries) std::ofstream(dir / std::string(name)) << "x";
  // A directory with an audit file's name is not a file and stays.
  fs::create_directory(dir / "audit-2026-01-02.log");
  sweep_audit_files(dir, "2026-02-03");
  for (const auto& [name, kept] : entries) {
    EXPECT_EQ(fs::exists(dir / std::string(name)), kept) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "audit-2026-01-02.log"));
  sweep_audit_files(dir / "missing", "2026-02-03");  // a missing directory is ignored
}

TEST(RotateConsoleLogTest, RotatesOnlyPastFourMebibytes) {
  const fs::path state = fresh_dir("rotate");
  const fs::path logs = state / "logs";
  fs::create_directories(logs);
  const fs::path console = logs / "console.log";
  const fs::path older = logs / "console.log.1";

  { std::ofstream(console) << ""; }
  // Exactly at the limit nothing happens; one byte more, further down, causes the rotation.
  // resize_file sets the size without writing megabytes of data.
  fs::resize_file(console, kConsoleLogRotateBytes);
  rotate_console_log(state);
  EXPECT_TRUE(fs::exists(console));
  EXPECT_FALSE(fs::exists(older));

  { std::ofstream(older) << "previous generation"; }
  // The older file starts with other content and mode 0644, so the size and mode checked below
  // show that it was replaced by the rotated log and left with mode 0600.
  fs::permissions(older, fs::perms(0644));
  fs::resize_file(console, kConsoleLogRotateBytes + 1);
  rotate_console_log(state);
  EXPECT_FALSE(fs::exists(console));
  ASSERT_TRUE(fs::exists(older));
  EXPECT_EQ(fs::file_size(older), kConsoleLogRotateBytes + 1);
  EXPECT_EQ(mode_of(older), 0600u);
}

// A large console.log that is a link is neither renamed nor has its target's mode changed.
TEST(RotateConsoleLogTest, NeverRenamesOrChmodsThroughALink) {
  const fs::path state = fresh_dir("rotate_link");
  fs::create_directories(state / "logs");
  const fs::path target = state / "users-file";
  { std::ofstream(target) << ""; }
  // One byte over the limit, so the size would call for rotation and being a link is the only
  // thing that prevents it.
  fs::resize_file(target, kConsoleLogRotateBytes + 1);
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, state / "logs" / "console.log");
  rotate_console_log(state);
  EXPECT_TRUE(fs::is_symlink(state / "logs" / "console.log"));
  EXPECT_FALSE(fs::exists(state / "logs" / "console.log.1"));
  EXPECT_EQ(mode_of(target), 0644u);
}

// Covers three states: no logs directory, no state directory at all, and a directory where
// console.log would be. The first two must not be created as a side effect.
TEST(RotateConsoleLogTest, IgnoresWhatIsNotARegularFileAndCreatesNothing) {
  const fs::path state = fresh_dir("rotate_odd");
  rotate_console_log(state);
  EXPECT_FALSE(fs::exists(state / "logs"));
  rotate_console_log(state / "missing");
  EXPECT_FALSE(fs::exists(state / "missing"));

  // This makes console.log itself a directory, along with its parent.
  fs::create_directories(state / "logs" / "console.log");
  rotate_console_log(state);
  EXPECT_TRUE(fs::is_directory(state / "logs" / "console.log"));
  EXPECT_FALSE(fs::exists(state / "logs" / "console.log.1"));
}

TEST(InitAuditSinkTest, InstallsTheDailyFileOnceAndSweeps) {
  // Must come before init_audit_sink, which would otherwise find a sink in place and install
  // nothing. It is declared before the clock, so the clock is removed first at the end.
  SinkReset reset;
  // Fixes both today's file name and the cutoff, February 3, which decides the fate of the two old
  // logs made below.
  ManualClock clock(time_from_unix(kMarch5, 417));
  const fs::path state = fresh_dir("init") / "nested" / "state";
  fs::create_directories(state / "logs");
  { std::ofstream(state / "logs" / "audit-2026-02-02.log") << "old"; }
  { std::ofstream(state / "logs" / "audit-2026-02-03.log") << "kept"; }

  const auto log_dir = init_audit_sink(state);
  // Compares an optional with a path, so an empty result fails here as well.
  ASSERT_EQ(log_dir, state / "logs");
  EXPECT_FALSE(fs::exists(state / "logs" / "audit-2026-02-02.log"));
  EXPECT_TRUE(fs::exists(state / "logs" / "audit-2026-02-03.log"));
  const fs::path today = state / "logs" / "audit-2026-03-05.log";
  EXPECT_EQ(mode_of(today), 0600u);

  emit_audit("orrelwick.bundle_lifecycle", "notebook_opened",
             {{"created", true}, {"seeded", false}});
  // The code is an std::uint8_t, a character type on common platforms, and must still be written
  // as the number 2.
  emit_audit_failed("orrelwick.host_lifecycle_failed", "host_start_failed",
                    {{"reason", "bad_argument"}, {"code", std::uint8_t{2}}});

  // A second call installs nothing and reports nothing durable; lines keep going to the
  // first file.
  const fs::path other = fresh_dir("init_other");
  EXPECT_FALSE(init_audit_sink(other));
  EXPECT_FALSE(fs::exists(other / "logs"));
  EXPECT_FALSE(init_audit_sink(std::nullopt));
  // An unknown family, so the line goes to orrelwick.audit and names the family in its `stream`
  // field. It lands in the first state directory's file, which shows that the earlier sink is
  // still the one in use.
  emit_audit("orrelwick.nope", "x", {});

  // The file is read while the sink is still installed, so a line has to be in the file by the
  // time its emit call returns.
  EXPECT_EQ(read_file(today),
            "2026-03-05T08:15:02.000417Z  INFO orrelwick.bundle_lifecycle: "
            "op=\"notebook_opened\" fields=created=true seeded=false\n"
            "2026-03-05T08:15:02.000417Z  WARN orrelwick.host_lifecycle_failed: "
            "op=\"host_start_failed\" fields=reason=bad_argument code=2\n"
            "2026-03-05T08:15:02.000417Z  INFO orrelwick.audit: op=\"x\" "
            "stream=\"orrelwick.nope\" fields=\n");
}

TEST(InitAuditSinkTest, FallsBackToStandardErrorWithColourUnlessNoColor) {
  struct Case {
    const char* label;
    bool unwritable;       // a state directory under a regular file, else none at all
    const char* no_color;  // nullptr: unset
    bool coloured;
  };
  const Case cases[] = {
      {"unwritable, NO_COLOR unset", true, nullptr, true},
      {"no state dir, NO_COLOR empty", false, "", true},
      {"unwritable, NO_COLOR=1", true, "1", false},
  };
  const char* saved = std::getenv("NO_COLOR");
  // Copied into a string because the pointer from getenv may become invalid once setenv or
  // unsetenv has run.
  const std::optional<std::string> saved_value =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew in each round, as init_audit_sink would not replace the sink left by the round
    // before.
    SinkReset reset;
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    std::optional<fs::path> state;
    if (c.unwritable) {
      const fs::path dir = fresh_dir("fallback");
      { std::ofstream(dir / "file") << "x"; }
      // A path below a regular file cannot be created by any user. Removing permissions would not
      // stop a test that runs as root.
      state = dir / "file" / "state";
    }
    ManualClock clock(time_from_unix(kMarch5));
    // An empty result means there is no durable log directory; the next check shows that a sink
    // was installed all the same.
    EXPECT_FALSE(init_audit_sink(state));
    EXPECT_TRUE(log_sink_installed());
    // Capturing begins after the setup, so the comparison sees the emitted line and not anything
    // printed during initialisation.
    testing::internal::CaptureStderr();
    emit_audit("orrelwick.host_lifecycle", "host_listening", {{"port", 7345u}});
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.coloured) {
      // The coloured bytes are pinned by ColoursForATerminal, so here the expected line can be
      // built with format_log_line.
      EXPECT_EQ(err, format_log_line(LogEvent{"orrelwick.host_lifecycle",
                                              Level::Info,
                                              {},
                                              {{"op", std::string("host_listening")},
                                               {"fields", Preformatted{"port=7345"}}}},
                                     time_from_unix(kMarch5), true));
    } else {
      EXPECT_EQ(err,
                "2026-03-05T08:15:02.000000Z  INFO orrelwick.host_lifecycle: "
                "op=\"host_listening\" fields=port=7345\n");
    }
  }
  // Puts back the earlier state, where unset and empty are different things.
  if (saved_value) {
    ::setenv("NO_COLOR", saved_value->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(InitAuditSinkTest, ThreadsNeverInterleaveLines) {
  // No ManualClock is used here, so the lines carry the real time and go to the file of the real
  // date.
  SinkReset reset;
  const fs::path state = fresh_dir("threads");
  ASSERT_TRUE(init_audit_sink(state));
  constexpr int kLines = 400;
  // Long values make a line far larger than one write the kernel keeps whole on a pipe.
  const std::string a(9000, 'a'), b(9000, 'b');
  auto emitter = [](const std::string& value) {
    for (int i = 0; i < kLines; ++i) {
      // The long value is the last field, so it runs to the end of the line and can be compared
      // whole when the file is read back.
      emit_audit("orrelwick.search_mutation", "search_backfill_started",
                 {{"volume", static_cast<unsigned>(i)}, {"mode", value}});
    }
  };
  // std::cref stops std::thread from copying the strings. They outlive the threads, which are
  // joined before the end of the scope.
  std::thread t1(emitter, std::cref(a)), t2(emitter, std::cref(b));
  t1.join();
  t2.join();
  // Taken after both threads have finished, so it names the file of the day on which the run
  // ended.
  std::string date = *utc_date_text(now());
  std::ifstream in(state / "logs" / audit_file_name(date));
  int count_a = 0, count_b = 0;
  for (std::string line; std::getline(in, line);) {
    const auto pos = line.find(" mode=");
    // A line broken off before its last field would lack this text and end the test here.
    ASSERT_NE(pos, std::string::npos);
    // " mode=" is six characters long, so the value starts at pos + 6.
    const std::string value = line.substr(pos + 6);
    if (value == a) {
      ++count_a;
    } else if (value == b) {
      ++count_b;
    } else {
      // A value that mixes both letters or has the wrong length equals neither string. One such
      // line is proof enough, so the loop stops there.
      ADD_FAILURE() << "torn line of " << line.size() << " bytes";
      break;
    }
  }
  // Around midnight a few lines may land in the next day's file.
  EXPECT_LE(count_a, kLines);
  EXPECT_LE(count_b, kLines);
  EXPECT_GT(count_a + count_b, 0);
}

}  // namespace
}  // namespace orrelwick::toolkit
