/*
 * Checks the lock that keeps a notebook bundle to one holder at a time: refusal while it is held,
 * in the same process and across processes, its release, and the log events of both. The lock
 * lasts as long as the returned object, so inner scopes decide when it is dropped. For the
 * cross-process case a forked child holds the lock and keeps in step with the test over two pipes.
 */
#include "svc-file/src/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "svc-file/tests/support/storage_fixtures.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::svc_file {
namespace {

using fixtures::TempDir;

// The result points into the event, which has to outlive it; it is null if no field has that name.
const toolkit::LogValue* field(const toolkit::LogEvent& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::vector<toolkit::LogEvent> lock_events(const toolkit::CaptureLogEvents& capture) {
  std::vector<toolkit::LogEvent> out;
  for (auto& e : capture.events())
    if (e.target == "orrelwick_svc_file::lock") out.push_back(e);
  return out;
}

TEST(BundleLockTest, SecondAcquisitionIsRefusedAtOnceUntilTheFirstIsDropped) {
  TempDir dir;
  const auto bundle = dir / "Notes.orrelwick";
  std::filesystem::create_directory(bundle);

  {
    auto first = acquire_bundle_lock(bundle);
    ASSERT_TRUE(first.has_value()) << first.error();
    // A lock owned by the process, such as a POSIX record lock, would let this second attempt
    // through.
    auto second = acquire_bundle_lock(bundle);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), ServiceError(ServiceError::NotebookLocked{std::nullopt}));
    EXPECT_EQ(second.error().display(), "notebook bundle is locked by another process");
  }
  auto third = acquire_bundle_lock(bundle);
  EXPECT_TRUE(third.has_value());
  // The lock file stays and is reused; it is never written.
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle / ".orrelwick.lock"));
  EXPECT_EQ(std::filesystem::file_size(bundle / ".orrelwick.lock"), 0u);
}

// Runs `child` in a forked process that reports "ready" over a pipe and then waits until
// the parent closes its end.
class ChildProcess {
 public:
  template <class F>
  explicit ChildProcess(F child) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    // The child closes the pipe ends it does not use. If it kept release[1], the pipe would stay
    // open through its own copy and the read below would never return.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char status = child() ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      // No byte is ever sent; end of file is the signal. The _exit after it skips destructors, so
      // the child does not remove the temporary directory it shares with the parent.
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    // If the child dies before it reports, the read meets end of file and this 'n' stands.
    char status = 'n';
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    ok_ = status == 'y';
  }
  ~ChildProcess() { finish(); }

  bool ok() const { return ok_; }
  // The pipe has to be closed before the wait, because the child exits only then. Resetting both
  // members makes a second call do nothing, so the destructor may follow an explicit call.
  void finish() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ok_ = false;
};

TEST(BundleLockTest, LockHeldByAnotherProcessIsRefusedAndFreedWhenItExits) {
  TempDir dir;
  const auto bundle = dir / "Shared.orrelwick";
  std::filesystem::create_directory(bundle);

  {
    // The child exits without dropping its lock: the kernel releases it.
    ChildProcess holder([&] {
      auto lock = acquire_bundle_lock(bundle);
      if (!lock) return false;
      // A local lock would be dropped when the lambda returns, before the parent has tried.
      new BundleLock(std::move(*lock));  // never destroyed: the child never releases it
      return true;
    });
    ASSERT_TRUE(holder.ok());
    auto refused = acquire_bundle_lock(bundle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().get_if<ServiceError::NotebookLocked>() != nullptr);
  }
  // The holder's destructor has waited for the child to exit, so the lock is already free.
  auto later = acquire_bundle_lock(bundle);
  EXPECT_TRUE(later.has_value());
}

TEST(BundleLockTest, MissingDirectoryIsAnIoErrorOfOpeningTheLockFile) {
  TempDir dir;
  auto lock = acquire_bundle_lock(dir / "absent.orrelwick");
  ASSERT_FALSE(lock.has_value());
  const auto* io = lock.error().get_if<ServiceError::NotebookIo>();
  ASSERT_NE(io, nullptr) << lock.error();
  EXPECT_EQ(io->op, "open_lock_file");
  EXPECT_EQ(io->source.code, ENOENT);
}

TEST(BundleLockTest, LogsAcquisitionAndReleaseWithNotebookId) {
  TempDir dir;
  const auto bundle = dir / "Diary.orrelwick";
  std::filesystem::create_directory(bundle);
  toolkit::CaptureLogEvents capture;
  {
    auto lock = acquire_bundle_lock(bundle);
    ASSERT_TRUE(lock.has_value());
  }
  {
    // The trailing slash must not change the logged name, which is checked in events[2].
    auto lock = acquire_bundle_lock(bundle.string() + "/");
    ASSERT_TRUE(lock.has_value());
    lock->set_notebook_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  }
  const auto events = lock_events(capture);
  // Two rounds give acquired, released, acquired, released, at indexes 0 to 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields.at(0).value, toolkit::LogValue(std::string("notebook_lock_acquired")));
  EXPECT_EQ(*field(events[0], "basename"), toolkit::LogValue(std::string("Diary.orrelwick")));
  EXPECT_EQ(events[1].fields.at(0).value, toolkit::LogValue(std::string("notebook_lock_released")));
  EXPECT_EQ(*field(events[1], "notebook_id"), toolkit::LogValue(toolkit::Preformatted{"None"}));
  // The duration varies from run to run, so only its type is checked.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(*field(events[1], "held_ms")));
  EXPECT_EQ(
      *field(events[3], "notebook_id"),
      toolkit::LogValue(toolkit::Preformatted{"Some(\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\")"}));
  EXPECT_EQ(*field(events[2], "basename"), toolkit::LogValue(std::string("Diary.orrelwick")));
}

TEST(BundleLockTest, LockOnAPathWithoutPlainNameIsUnnamed) {
  // The root has no plain name either; a path ending in ".." stands in for it here.
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  // The path leads back to the temporary directory itself, so the lock file appears there.
  auto lock = acquire_bundle_lock(dir.path() / "sub" / "..");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(lock->basename(), "<unnamed>");
  EXPECT_TRUE(std::filesystem::exists(dir / ".orrelwick.lock"));
}

struct NameCase {
  std::string_view path;
  std::optional<std::string_view> name;
};
// A final dot is skipped, so "a/./b/." gives b, but "a/.." gives no name rather than a.
constexpr NameCase kNameCases[] = {
    {"/a/b/Notes.orrelwick", "Notes.orrelwick"},
    {"Notes.orrelwick//", "Notes.orrelwick"},
    {"a/./b/.", "b"},
    {"a/..", std::nullopt},
    {"", std::nullopt},
    {"///", std::nullopt},
    {".", std::nullopt},
    {"..", std::nullopt},
};

TEST(BundleLockTest, LastPlainNameSkipsSeparatorsAndDots) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(last_plain_name(c.path), c.name);
  }
}

}  // namespace
}  // namespace orrelwick::svc_file
