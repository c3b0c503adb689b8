#include "svc-file/src/backup/directory_flush.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/src/fs.h"

namespace orrelwick::svc_file {
namespace {

namespace fs = std::filesystem;
using toolkit::OsError;
using toolkit::UniqueFd;

// A sync that records what it flushed, can be held at its first call (so that later puts
// gather behind it) and fails the calls it is told to.
class ScriptedSync {
 public:
  Result<void, OsError> operator()(int fd) {
    std::unique_lock hold(lock_);
    struct stat st {};
    ::fstat(fd, &st);
    const std::size_t call = calls_.size();
    calls_.push_back(st.st_ino);
    changed_.notify_all();
    if (call == 0) changed_.wait(hold, [&] { return released_; });
    if (call == fail_call_) return unexpected(OsError::from_code(EIO));
    return {};
  }
  void wait_for_calls(std::size_t n) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return calls_.size() >= n; });
  }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<ino_t> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }
  std::size_t fail_call_ = static_cast<std::size_t>(-1);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ino_t> calls_;
  bool released_ = false;
};

class DirectoryFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "dirflush-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    for (const char* name : {"a", "b", "c", "d"}) fs::create_directory(base_ / name);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::vector<UniqueFd> dir(const char* name) {
    std::vector<UniqueFd> one;
    one.push_back(*toolkit::open_fd(base_ / name, O_RDONLY | O_DIRECTORY));
    return one;
  }
  ino_t inode(const char* name) {
    struct stat st {};
    ::stat((base_ / name).c_str(), &st);
    return st.st_ino;
  }
  DirectoryFlusher::Sync through(ScriptedSync& sync) {
    return [&sync](int fd) { return sync(fd); };
  }
  fs::path base_;
};

// One put flushes alone; the puts placed while that flush runs wait for the next one, which
// covers them all at once, and none returns before a sync that began after its hand-over.
TEST_F(DirectoryFlushTest, PutsPlacedDuringAFlushShareTheNextOne) {
  ScriptedSync sync;
  DirectoryFlusher flusher(through(sync));
  auto first = flusher.add(dir("a"));
  Result<void, OsError> first_result;
  std::thread leader([&] { first_result = flusher.wait(first); });
  sync.wait_for_calls(1);  // the first flush is running (and held)

  auto second = flusher.add(dir("b"));
  auto third = flusher.add(dir("c"));
  auto again = flusher.add(dir("b"));  // a second put into the same directory
  std::vector<Result<void, OsError>> results(3);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      results[i] = flusher.wait(std::vector{second, third, again}[i]);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sync.calls().size(), 1u) << "no put may flush beside a running flush";
  sync.release();
  leader.join();
  for (auto& t : waiters) t.join();

  EXPECT_TRUE(first_result);
  for (const auto& result : results) EXPECT_TRUE(result);
  // The first batch held "a"; the second held "b" (twice, synced once) and "c".
  EXPECT_EQ(sync.calls(), (std::vector<ino_t>{inode("a"), inode("b"), inode("c")}));
}

// A sync that fails fails every put its batch covered, and only those.
TEST_F(DirectoryFlushTest, AFailedFlushFailsEveryPutItCovered) {
  ScriptedSync sync;
  sync.fail_call_ = 2;  // the second batch's second directory
  DirectoryFlusher flusher(through(sync));
  auto first = flusher.add(dir("a"));
  Result<void, OsError> first_result;
  std::thread leader([&] { first_result = flusher.wait(first); });
  sync.wait_for_calls(1);
  auto second = flusher.add(dir("b"));
  auto third = flusher.add(dir("c"));
  Result<void, OsError> second_result, third_result;
  std::thread a([&] { second_result = flusher.wait(second); });
  std::thread b([&] { third_result = flusher.wait(third); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sync.release();
  leader.join();
  a.join();
  b.join();

  EXPECT_TRUE(first_result);
  ASSERT_FALSE(second_result);
  EXPECT_EQ(second_result.error().code, EIO);
  ASSERT_FALSE(third_result);
  EXPECT_EQ(third_result.error().code, EIO);
  // A later put is flushed anew and succeeds.
  EXPECT_TRUE(flusher.wait(flusher.add(dir("d"))));
  EXPECT_EQ(sync.calls().back(), inode("d"));
}

}  // namespace
}  // namespace orrelwick::svc_file
