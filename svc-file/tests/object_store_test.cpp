#include "svc-file/src/backup/object_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/memory_stream.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::svc_file {
namespace {

namespace fs = std::filesystem;
using fixtures::mode_of;
using fixtures::read_file;
using fixtures::write_file;
using test_support::MemoryStream;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

MATCHER_P(FailsWith, kind, "") { return !arg && arg.error().kind() == kind; }
MATCHER_P2(FailsWithText, kind, display, "") {
  return !arg && arg.error().kind() == kind && arg.error().display() == display;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = scratch_.path();
    root_ = base_ / "replica";
    fs::create_directory(root_);
  }

  Result<void, ServiceError> put(std::string_view key, std::string_view bytes) {
    toolkit::MemorySource source(bytes);
    return put_object(root_, key, source, bytes.size());
  }

  // Every file anywhere under the root whose name marks it as an unfinished write.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with(".tmp"))
        found.push_back(entry.path().string());
    }
    return found;
  }

  test_support::TempDir scratch_{"objstore"};
  fs::path base_;
  fs::path root_;
};

struct KeyCase {
  std::string_view key;
  std::string_view reason;  // empty: valid
};

TEST(ValidateKeyTest, AppliesTheRulesInOrder) {
  using namespace std::string_view_literals;
  const KeyCase cases[] = {
      {"", "key is empty"},
      {"a\0b"sv, "key contains a NUL byte"},
      {"/a\\\0"sv, "key contains a NUL byte"},
      {"/a\\b", "key contains a backslash"},
      {"/a", "key is absolute"},
      {"/", "key is absolute"},
      {"a/", "key has a trailing separator"},
      {"./a/../", "key has a trailing separator"},
      {"D:x", "key has a drive prefix"},
      {"x:", "key has a drive prefix"},
      {"a//b", "key has an empty segment"},
      {"a/./b", "key has a current-directory segment"},
      {"a/../b", "key has a parent-directory segment"},
      {".", "key has a current-directory segment"},
      {"..", "key has a parent-directory segment"},
      {"a/../b//c", "key has a parent-directory segment"},
      {"a//b/..", "key has an empty segment"},
      {"a", ""},
      {".lease", ""},
      {"generations/7/manifest", ""},
      {"...", ""},
      {"a/..b/.c", ""},
      {"1:x", ""},
      {"ab:c", ""},
      {"x/D:y", ""},
  };
  // The depth limit: 64 segments pass, 65 do not, and an earlier rule still wins.
  std::string deepest = "s";
  for (int i = 1; i < 64; ++i) deepest += "/s";
  const std::string too_deep = deepest + "/s";
  const std::string too_deep_dotted = too_deep + "/..";
  std::vector<KeyCase> all(std::begin(cases), std::end(cases));
  all.push_back({deepest, ""});
  all.push_back({too_deep, "key has more than 64 segments"});
  all.push_back({too_deep_dotted, "key has a parent-directory segment"});
  for (const auto& c : all) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.key)));
    auto result = validate_key(c.key);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                ServiceError(ServiceError::DestinationKeyInvalid{std::string(c.reason)}));
      EXPECT_EQ(result.error().display(), "invalid backup object key: " + std::string(c.reason));
    }
  }
}

TEST_F(ObjectStoreTest, StoresReadsListsAndDeletesANestedObject) {
  ASSERT_TRUE(put("x/y/z", "hello"));
  EXPECT_EQ(mode_of(root_ / "x"), 0700u);
  EXPECT_EQ(mode_of(root_ / "x/y"), 0700u);
  EXPECT_EQ(mode_of(root_ / "x/y/z"), 0600u);
  EXPECT_EQ(object_path(root_, "x/y/z"), root_ / "x" / "y" / "z");

  auto head = head_object(root_, "x/y/z");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, (ObjectInfo{"x/y/z", 5, std::nullopt}));

  MemoryStream sink("");
  auto copied = read_object(root_, "x/y/z", sink);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 5u);
  EXPECT_EQ(sink.output(), "hello");

  // Replacing keeps the key and swaps the bytes whole.
  ASSERT_TRUE(put("x/y/z", "replaced"));
  EXPECT_EQ(read_file(root_ / "x/y/z"), "replaced");

  auto listed = list_objects(root_, "");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(ObjectInfo{"x/y/z", 8, std::nullopt}));

  // Deleting removes the directories it leaves empty, up to the first that still holds
  // something, and never the root.
  ASSERT_TRUE(put("x/keep", "k"));
  ASSERT_TRUE(delete_object(root_, "x/y/z"));
  EXPECT_FALSE(fs::exists(root_ / "x/y"));
  EXPECT_TRUE(fs::is_directory(root_ / "x"));
  ASSERT_TRUE(delete_object(root_, "x/keep"));
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(delete_object(root_, "x/y/z"));  // already gone: still a success
  EXPECT_TRUE(delete_object(root_, "never/was"));
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(ObjectStoreTest, StoresAnEmptyObject) {
  ASSERT_TRUE(put("empty", ""));
  auto head = head_object(root_, "empty");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->size, 0u);
  MemoryStream sink("");
  EXPECT_EQ(read_object(root_, "empty", sink).value(), 0u);
}

TEST_F(ObjectStoreTest, AMismatchedByteCountKeepsTheEarlierObject) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"123456789", "9 bytes arrived, not the 10 declared"},
      {"12345678901", "11 bytes arrived, not the 10 declared"},
      // A source longer than declared is read no further than one byte past it.
      {std::string(200000, 'x'), "11 bytes arrived, not the 10 declared"},
  };
  ASSERT_TRUE(put("obj", "earlier"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    toolkit::MemorySource source(c.body);
    EXPECT_THAT(
        put_object(root_, "obj", source, 10),
        FailsWithText(ServiceError::Kind::BackupIo, "backup failed during write: " + c.reason));
    EXPECT_EQ(read_file(root_ / "obj"), "earlier");
    EXPECT_THAT(temp_files(), IsEmpty());
  }
}

TEST_F(ObjectStoreTest, CopiesFromAFileDescriptorWithTheSameByteCountRule) {
  // Large enough to cross many pieces; odd so that the last piece is partial.
  std::string body(3 * kObjectPieceSize + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  const fs::path spool = base_ / "spool";
  write_file(spool, body);

  struct Case {
    std::uint64_t declared;
    bool ok;
  };
  for (const Case c :
       {Case{body.size(), true}, Case{body.size() - 1, false}, Case{body.size() + 1, false}}) {
    SCOPED_TRACE(c.declared);
    ASSERT_TRUE(put("big", "earlier"));
    const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    toolkit::FdSource source(fd);
    auto result = put_object(root_, "big", source, c.declared);
    ::close(fd);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(read_file(root_ / "big"), c.ok ? body : "earlier");
    if (!c.ok) {
      const std::uint64_t arrived = std::min<std::uint64_t>(body.size(), c.declared + 1);
      EXPECT_EQ(result.error().display(),
                fmt::format("backup failed during write: {} bytes arrived, not the {} declared",
                            arrived, c.declared));
    }
    EXPECT_THAT(temp_files(), IsEmpty());
  }
}

// A source on another file system (the kernel refuses to copy across, EXDEV) goes through the
// read loop, with the same byte-count rule.
TEST_F(ObjectStoreTest, CopiesFromAnotherFileSystemThroughTheReadLoop) {
  struct stat shm {};
  struct stat root {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &root) != 0 ||
      shm.st_dev == root.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/object-store-test-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string body(2 * kObjectPieceSize + 777, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 3);
  write_file(pattern, body);
  for (const std::uint64_t declared :
       {std::uint64_t{body.size()}, std::uint64_t{body.size() - 1}}) {
    SCOPED_TRACE(declared);
    ASSERT_TRUE(put("far", "earlier"));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    toolkit::FdSource source(fd);
    auto result = put_object(root_, "far", source, declared);
    EXPECT_EQ(result.has_value(), declared == body.size());
    EXPECT_EQ(read_file(root_ / "far"), declared == body.size() ? body : "earlier");
    EXPECT_THAT(temp_files(), IsEmpty());
  }
  ::close(fd);
  ::unlink(pattern.c_str());
}

TEST_F(ObjectStoreTest, ASourceReadErrorIsReportedByCategory) {
  ASSERT_TRUE(put("obj", "earlier"));
  MemoryStream source(std::string(100000, 'a'));
  source.fail_reads_at(100000, toolkit::OsError::from_code(EACCES));
  EXPECT_THAT(
      put_object(root_, "obj", source, 200000),
      FailsWithText(ServiceError::Kind::BackupIo, "backup failed during read: permission denied"));
  MemoryStream eof("abc");
  eof.fail_reads_at(3, toolkit::OsError::with_message("unexpected end of file"));
  EXPECT_THAT(put_object(root_, "obj", eof, 10),
              FailsWithText(ServiceError::Kind::BackupIo,
                            "backup failed during read: unexpected end of file"));
  EXPECT_EQ(read_file(root_ / "obj"), "earlier");
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(ObjectStoreTest, AFullDiskLeavesTheEarlierObjectAndNoTemporaryFile) {
  ASSERT_TRUE(put("obj", "earlier"));
  // A file-size limit stands in for a full disk: the write fails part-way with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  toolkit::ZeroSource zeros(500000);
  auto result = put_object(root_, "obj", zeros, 500000);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_THAT(result, FailsWithText(ServiceError::Kind::DestinationUnavailable,
                                    "backup destination is unavailable: " +
                                        toolkit::OsError::from_code(EFBIG).display()));
  EXPECT_EQ(read_file(root_ / "obj"), "earlier");
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(ObjectStoreTest, RefusesADeclaredSizeAboveTheLimitBeforeReading) {
  MemoryStream source("");
  source.fail_reads_at(0, toolkit::OsError::from_code(EIO));  // any read would fail
  EXPECT_THAT(put_object(root_, "huge", source, kObjectSizeLimit + 1),
              FailsWithText(ServiceError::Kind::DestinationObjectTooLarge,
                            "notebook is too large to back up (2147483649 bytes, limit "
                            "2147483648)"));
  EXPECT_FALSE(fs::exists(root_ / "huge"));
}

TEST_F(ObjectStoreTest, HeadAndReadOfWhatIsNotAnObject) {
  fs::create_directories(root_ / "dir/sub");
  write_file(root_ / "file", "f");
  for (std::string_view key : {"missing", "dir", "dir/sub", "no/such/thing"}) {
    SCOPED_TRACE(key);
    auto head = head_object(root_, key);
    ASSERT_TRUE(head);
    EXPECT_FALSE(head->has_value());
    MemoryStream sink("");
    EXPECT_THAT(
        read_object(root_, key, sink),
        FailsWithText(ServiceError::Kind::DestinationObjectMissing,
                      fmt::format("backup object '{}' is missing from the destination", key)));
  }
  // A key through an object is not a missing object but a failing path lookup.
  EXPECT_THAT(head_object(root_, "file/x"), FailsWith(ServiceError::Kind::DestinationUnavailable));
  EXPECT_THAT(head_object(root_, "a/../b"), FailsWith(ServiceError::Kind::DestinationKeyInvalid));
}

TEST_F(ObjectStoreTest, ReadCopiesAtMostTheAnnouncedLength) {
  const std::string body(200000, 'b');
  ASSERT_TRUE(put("obj", body));
  auto head = head_object(root_, "obj");
  ASSERT_TRUE(head && *head);
  const std::uint64_t announced = (*head)->size;

  // The file grows between the head and the copy: the copy still stops at the head's size.
  {
    std::ofstream grow(root_ / "obj", std::ios::binary | std::ios::app);
    grow << std::string(70000, 'g');
  }
  MemoryStream sink("");
  auto copied = read_object(root_, "obj", sink, announced);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, announced);
  EXPECT_EQ(sink.output(), body);

  // It shrinks: the copy is shorter, and says so by its count.
  fs::resize_file(root_ / "obj", 1000);
  MemoryStream short_sink("");
  EXPECT_EQ(read_object(root_, "obj", short_sink, announced).value(), 1000u);
  EXPECT_EQ(short_sink.output().size(), 1000u);
}

TEST_F(ObjectStoreTest, ASinkFailureIsAStreamError) {
  ASSERT_TRUE(put("obj", std::string(100000, 'c')));
  MemoryStream sink("");
  sink.fail_writes_after(1000);
  EXPECT_THAT(
      read_object(root_, "obj", sink),
      FailsWithText(ServiceError::Kind::BackupIo, "backup failed during stream: broken pipe"));
}

TEST_F(ObjectStoreTest, KeysNeverReachOutsideTheRootThroughSymbolicLinks) {
  const fs::path outside = base_ / "outside";
  fs::create_directory(outside);
  write_file(outside / "secret", "outside bytes");
  fs::create_directory_symlink(outside, root_ / "link");
  fs::create_symlink(outside / "secret", root_ / "alias");

  // Through a linked directory: nothing is created, read or removed outside.
  EXPECT_THAT(put("link/new", "x"), FailsWith(ServiceError::Kind::DestinationUnavailable));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(head_object(root_, "link/secret").value().has_value());
  MemoryStream sink("");
  EXPECT_THAT(read_object(root_, "link/secret", sink),
              FailsWith(ServiceError::Kind::DestinationObjectMissing));
  EXPECT_THAT(read_object(root_, "alias", sink),
              FailsWith(ServiceError::Kind::DestinationObjectMissing));
  EXPECT_TRUE(sink.output().empty());
  EXPECT_FALSE(head_object(root_, "alias").value().has_value());
  EXPECT_TRUE(delete_object(root_, "link/secret"));
  EXPECT_EQ(read_file(outside / "secret"), "outside bytes");

  // Links are never listed.
  ASSERT_TRUE(put("real", "r"));
  EXPECT_THAT(list_objects(root_, "").value(), ElementsAre(ObjectInfo{"real", 1, std::nullopt}));

  // A put over a linked key replaces the link itself, not what it points at.
  ASSERT_TRUE(put("alias", "stored"));
  EXPECT_FALSE(fs::is_symlink(root_ / "alias"));
  EXPECT_EQ(read_file(root_ / "alias"), "stored");
  EXPECT_EQ(read_file(outside / "secret"), "outside bytes");
}

TEST_F(ObjectStoreTest, AnUnnamedFileIsPlacedAsTheObject) {
  ASSERT_TRUE(put("gen/1/obj", "old bytes"));
  auto open_reader = [&] { return open_object(root_, "gen/1/obj"); };
  auto before = open_reader();
  ASSERT_TRUE(before);

  auto file = open_unnamed_file(root_);
  ASSERT_TRUE(file) << file.error().display();
  const std::string bytes = "new bytes, placed";
  ASSERT_TRUE(toolkit::write_all(file->get(), bytes));
  // Sealed while it has no name: private mode and its digest, before any placement.
  ::fchmod(file->get(), 0644);
  ASSERT_TRUE(seal_unnamed_file(file->get(), toolkit::sha256(bytes)));
  // The size must be the one declared; nothing changes otherwise.
  EXPECT_THAT(place_object(root_, "gen/1/obj", file->get(), bytes.size() + 1),
              FailsWith(ServiceError::Kind::BackupIo));
  EXPECT_EQ(read_file(root_ / "gen/1/obj"), "old bytes");

  auto placed = place_object(root_, "gen/1/obj", file->get(), bytes.size());
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(read_file(root_ / "gen/1/obj"), bytes);
  EXPECT_EQ(mode_of(root_ / "gen/1/obj"), 0600u);
  auto head = head_object(root_, "gen/1/obj");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->sha256, toolkit::to_hex(toolkit::sha256(bytes)));
  EXPECT_THAT(temp_files(), IsEmpty());
  // A reader opened before the placement keeps the old bytes.
  MemoryStream old_sink("");
  ASSERT_TRUE(copy_object(*before, old_sink));
  EXPECT_EQ(old_sink.output(), "old bytes");
  // Into a new directory, and through a link it refuses to follow.
  auto again = place_object(root_, "gen/2/fresh", file->get(), bytes.size());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(read_file(root_ / "gen/2/fresh"), bytes);
  fs::create_directory_symlink(base_, root_ / "link");
  EXPECT_THAT(place_object(root_, "link/x", file->get(), bytes.size()),
              FailsWith(ServiceError::Kind::DestinationUnavailable));
  EXPECT_FALSE(fs::exists(base_ / "x"));
}

// Every directory whose entries a placement changed is handed back to be flushed: those in
// which a missing directory of the key was made, then the object's own.
TEST_F(ObjectStoreTest, AnUnflushedPlacementNamesEveryDirectoryItChanged) {
  auto inode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  auto placed_inodes = [&](std::string_view key) {
    std::vector<ino_t> inodes;
    auto file = open_unnamed_file(root_);
    EXPECT_TRUE(file && toolkit::write_all(file->get(), "x"));
    auto placed = place_object_unflushed(root_, key, file->get(), 1);
    EXPECT_TRUE(placed && *placed);
    if (!placed || !*placed) return inodes;
    for (const auto& fd : (*placed)->directories) {
      struct stat st {};
      ::fstat(fd.get(), &st);
      inodes.push_back(st.st_ino);
    }
    return inodes;
  };
  const auto fresh = placed_inodes("data/ab/obj");
  EXPECT_THAT(fresh,
              ElementsAre(inode_of(root_), inode_of(root_ / "data"), inode_of(root_ / "data/ab")));
  const auto known = placed_inodes("data/ab/other");
  EXPECT_THAT(known, ElementsAre(inode_of(root_ / "data/ab")));
  EXPECT_EQ(read_file(root_ / "data/ab/other"), "x");
}

TEST_F(ObjectStoreTest, ListsByPlainPrefixSortedByBytes) {
  // "gen.x" and "gen0" sort on either side of everything under "gen/" ('.' < '/' < '0').
  for (std::string_view key : {"generations/1", "gen/1", "gen/b/2", "gen/a", "other", "Gen",
                               ".orrelwick-backup-reserve", "gen.x", "gen0"}) {
    ASSERT_TRUE(put(key, "x")) << key;
  }
  write_file(root_ / "gen" / ".tmpAbC123", "left by a killed write");
  write_file(root_ / "back\\slash", "not a valid key");
  write_file(root_ / "bad\xff", "not UTF-8");

  auto keys = [&](std::string_view prefix) {
    std::vector<std::string> out;
    auto listed = list_objects(root_, prefix);
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& info : *listed) out.push_back(info.key);
    }
    return out;
  };
  // The temporary file of an unfinished write is not an object.
  EXPECT_THAT(keys("gen"),
              ElementsAre("gen.x", "gen/1", "gen/a", "gen/b/2", "gen0", "generations/1"));
  EXPECT_THAT(keys("gen/"), ElementsAre("gen/1", "gen/a", "gen/b/2"));
  EXPECT_THAT(keys(""), ElementsAre(".orrelwick-backup-reserve", "Gen", "bad\xEF\xBF\xBD", "gen.x",
                                    "gen/1", "gen/a", "gen/b/2", "gen0", "generations/1", "other"));
  EXPECT_THAT(keys("nothing"), IsEmpty());
}

TEST_F(ObjectStoreTest, ARemovedRootIsReportedAsGone) {
  ASSERT_TRUE(put("a/b", "x"));
  fs::remove_all(root_);
  const std::string gone =
      "backup destination is unavailable: destination directory is no longer present";
  EXPECT_THAT(put("a/b", "y"), FailsWithText(ServiceError::Kind::DestinationUnavailable, gone));
  EXPECT_THAT(list_objects(root_, ""),
              FailsWithText(ServiceError::Kind::DestinationUnavailable, gone));
  EXPECT_THAT(available_space(root_),
              FailsWithText(ServiceError::Kind::DestinationUnavailable, gone));
  EXPECT_FALSE(head_object(root_, "a/b").value().has_value());
  EXPECT_TRUE(delete_object(root_, "a/b"));
  EXPECT_FALSE(fs::exists(root_));  // nothing was recreated
}

TEST_F(ObjectStoreTest, ReportsAvailableSpace) {
  auto space = available_space(root_);
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
}

TEST_F(ObjectStoreTest, WriteObjectNeedsAParentDirectory) {
  toolkit::MemorySource source("x");
  EXPECT_THAT(write_object("just-a-name", source, 1),
              FailsWithText(ServiceError::Kind::BackupIo,
                            "backup failed during write: object key has no parent directory"));
  toolkit::MemorySource again("x");
  ASSERT_TRUE(write_object(base_ / "made" / "file", again, 1));
  EXPECT_EQ(read_file(base_ / "made" / "file"), "x");
  EXPECT_EQ(mode_of(base_ / "made" / "file"), 0600u);
}

std::vector<std::string> walk(const fs::path& root, std::string prefix,
                              std::optional<std::string> after) {
  std::vector<std::string> out;
  auto lister = ObjectLister::open(root, std::move(prefix), std::move(after));
  EXPECT_TRUE(lister);
  if (!lister) return out;
  for (;;) {
    auto info = lister->next();
    EXPECT_TRUE(info);
    if (!info || !*info) return out;
    out.push_back((*info)->key);
  }
}

// Listing after any key gives exactly the rest of the whole listing, in order: at a
// directory boundary, inside a directory, between keys and before everything.
TEST_F(ObjectStoreTest, ListingAfterAKeyContinuesTheWholeListing) {
  for (std::string_view key : {"a-", "a.b", "a/b/c", "a/b/d", "a/c", "a0", "b/x/y/z", "c"})
    ASSERT_TRUE(put(key, "x")) << key;
  const auto whole = walk(root_, "", std::nullopt);
  ASSERT_THAT(whole, ElementsAre("a-", "a.b", "a/b/c", "a/b/d", "a/c", "a0", "b/x/y/z", "c"));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(whole[i]);
    EXPECT_EQ(walk(root_, "", whole[i]),
              std::vector<std::string>(whole.begin() + static_cast<long>(i) + 1, whole.end()));
  }
  // Bounds that are not keys: a directory's own key, and texts between keys.
  EXPECT_THAT(walk(root_, "", "a/"), ElementsAre("a/b/c", "a/b/d", "a/c", "a0", "b/x/y/z", "c"));
  EXPECT_THAT(walk(root_, "", "a/b/"), ElementsAre("a/b/c", "a/b/d", "a/c", "a0", "b/x/y/z", "c"));
  EXPECT_THAT(walk(root_, "", "a/bz"), ElementsAre("a/c", "a0", "b/x/y/z", "c"));
  EXPECT_THAT(walk(root_, "", ""),
              ElementsAre("a-", "a.b", "a/b/c", "a/b/d", "a/c", "a0", "b/x/y/z", "c"));
  EXPECT_THAT(walk(root_, "a/", "a/b/c"), ElementsAre("a/b/d", "a/c"));
  EXPECT_THAT(walk(root_, "b", "b/x/y/z"), IsEmpty());
}

// A directory with more entries than one pass keeps, files and directories mixed: every
// object once, in order.
TEST_F(ObjectStoreTest, ListsADirectoryLargerThanOnePass) {
  std::vector<std::string> expected;
  for (int i = 0; i < 9000; ++i) {
    const std::string name = fmt::format("f{:05}", i);
    if (i % 1000 == 7) {
      fs::create_directory(root_ / name);
      write_file(root_ / name / "in", "x");
      expected.push_back(name + "/in");
    } else {
      write_file(root_ / name, "x");
      expected.push_back(name);
    }
  }
  const auto listed = walk(root_, "", std::nullopt);
  ASSERT_EQ(listed.size(), expected.size());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(walk(root_, "", "f04007/in"),
            std::vector<std::string>(expected.begin() + 4008, expected.end()));
}

// A tree far deeper than any key may be cannot exhaust descriptors: the walk keeps only a
// couple open, skips what no key can name, and still lists the rest.
TEST_F(ObjectStoreTest, ADeepTreeCannotExhaustDescriptorsWhileListing) {
  ASSERT_TRUE(put("shallow/object", "x"));
  {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1100; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    const int file = ::openat(fd, "deep", O_WRONLY | O_CREAT, 0600);
    ::close(file);
    ::close(fd);
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto listed = list_objects(root_, "");
  auto under_d = list_objects(root_, "d/d/");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(*listed, ElementsAre(ObjectInfo{"shallow/object", 1, std::nullopt}));
  ASSERT_TRUE(under_d);
  EXPECT_THAT(*under_d, IsEmpty());
}

TEST_F(ObjectStoreTest, APutThatMustNotReplaceLeavesTheEarlierObject) {
  toolkit::MemorySource first("new");
  ASSERT_TRUE(
      put_object(root_, "k", first, 3, PutOptions{.replace = false, .sha256 = std::nullopt}));
  toolkit::MemorySource second("other");
  EXPECT_THAT(
      put_object(root_, "k", second, 5, PutOptions{.replace = false, .sha256 = std::nullopt}),
      FailsWithText(ServiceError::Kind::DestinationObjectExists,
                    "backup object 'k' already exists and this destination is "
                    "append-only"));
  EXPECT_EQ(read_file(root_ / "k"), "new");
  EXPECT_THAT(temp_files(), IsEmpty());
}

// Whether the file system under `dir` keeps user extended attributes.
bool keeps_user_attributes(const fs::path& dir) {
  const fs::path probe = dir / "xattr-probe";
  write_file(probe, "p");
  const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

std::string hex_digest(std::string_view bytes) { return toolkit::to_hex(toolkit::sha256(bytes)); }

TEST_F(ObjectStoreTest, KeepsTheDigestAndRefusesToSendDamagedBytesWhole) {
  if (!keeps_user_attributes(root_)) GTEST_SKIP() << "no user extended attributes here";
  struct Case {
    std::size_t size;
    std::size_t flipped;  // offset of the byte damaged on the disk
  };
  // Several pieces hashed in line; then an object large enough to be hashed on a second
  // thread, damaged early and in its very last byte.
  const std::size_t large = (std::size_t{5} << 20) + 777;
  for (const Case c : {Case{200000, 1000}, Case{large, 1000}, Case{large, large - 1}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, flipped at " << c.flipped);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    toolkit::MemorySource source(bytes);
    ASSERT_TRUE(put_object(root_, "p/obj", source, bytes.size(),
                           PutOptions{.sha256 = toolkit::sha256(bytes)}));
    const std::string digest = hex_digest(bytes);
    auto head = head_object(root_, "p/obj");
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->sha256, digest);
    auto listed = list_objects(root_, "");
    ASSERT_TRUE(listed);
    EXPECT_THAT(*listed, ElementsAre(ObjectInfo{"p/obj", bytes.size(), digest}));
    MemoryStream whole("");
    ASSERT_TRUE(read_object(root_, "p/obj", whole));
    EXPECT_TRUE(whole.output() == bytes);

    // One flipped byte on the disk: the copy stops short of the last piece.
    {
      const int fd = ::open((root_ / "p/obj").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const char flipped = static_cast<char>(bytes[c.flipped] ^ 1);
      ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(c.flipped)), 1);
      ::close(fd);
    }
    MemoryStream damaged("");
    EXPECT_THAT(read_object(root_, "p/obj", damaged),
                FailsWith(ServiceError::Kind::DestinationObjectDigestMismatch));
    EXPECT_LT(damaged.output().size(), bytes.size());
    // A part of the object is sent without the check (it cannot be made without the rest).
    auto opened = open_object(root_, "p/obj");
    ASSERT_TRUE(opened);
    MemoryStream part("");
    ASSERT_TRUE(stream_object(*opened, part, 10, 100));
    EXPECT_EQ(part.output(), bytes.substr(10, 100));
  }
}

// Hands out its bytes and, at its first read, notes what a listing shows and which names
// are in the directory meanwhile: the write's temporary file is there then.
class WatchedSource final : public toolkit::ByteSource {
 public:
  WatchedSource(std::string_view bytes, fs::path root, fs::path dir)
      : bytes_(bytes), root_(std::move(root)), dir_(std::move(dir)) {}
  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override {
    if (!watched_) {
      watched_ = true;
      for (const auto& entry : fs::directory_iterator(dir_))
        names.push_back(entry.path().filename());
      if (auto listed = list_objects(root_, "")) {
        for (const auto& info : *listed) listed_keys.push_back(info.key);
      }
    }
    return bytes_.read(out);
  }
  std::vector<std::string> names;
  std::vector<std::string> listed_keys;

 private:
  toolkit::MemorySource bytes_;
  fs::path root_;
  fs::path dir_;
  bool watched_ = false;
};

TEST_F(ObjectStoreTest, TemporaryNamesCannotBeKeysAndKeysShapedLikeEarlierOnesAreListed) {
  ASSERT_TRUE(put("gen/a", "a"));
  WatchedSource source("b", root_, root_ / "gen");
  ASSERT_TRUE(put_object(root_, "gen/b", source, 1));
  // The write's temporary name breaks the key rule, so no listing ever shows it.
  ASSERT_EQ(source.names.size(), 2u);
  const std::string tmp = source.names[0] == "a" ? source.names[1] : source.names[0];
  EXPECT_TRUE(is_temporary_name(tmp)) << tmp;
  EXPECT_THAT(validate_key("gen/" + tmp), FailsWith(ServiceError::Kind::DestinationKeyInvalid));
  EXPECT_THAT(source.listed_keys, ElementsAre("gen/a"));

  // An earlier host's unfinished write (no digest) stays out of listings; a client's key of
  // the same shape, stored with its digest as every put through the host is, is listed.
  write_file(root_ / "gen" / ".tmpAbC123", "left by an earlier host's killed write");
  write_file(root_ / "gen" / ".tmp\\QwErTy", "left by a killed write");
  if (!keeps_user_attributes(root_)) GTEST_SKIP() << "no user extended attributes here";
  toolkit::MemorySource client_bytes("kept");
  ASSERT_TRUE(put_object(root_, "gen/.tmpXyZ789", client_bytes, 4,
                         PutOptions{.sha256 = toolkit::sha256("kept")}));
  auto listed = list_objects(root_, "gen/");
  ASSERT_TRUE(listed);
  std::vector<std::string> keys;
  for (const auto& info : *listed) keys.push_back(info.key);
  EXPECT_THAT(keys, ElementsAre("gen/.tmpXyZ789", "gen/a", "gen/b"));
}

TEST_F(ObjectStoreTest, AnObjectWithoutAStoredDigestReportsNone) {
  // A put without a digest, or a file system that refuses the attribute (tmpfs without
  // user attributes, for one), leaves the digest absent and the bytes unchecked.
  ASSERT_TRUE(put("plain", "bytes"));
  auto head = head_object(root_, "plain");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->sha256, std::nullopt);
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm) && !keeps_user_attributes(shm)) {
    std::string pattern = (shm / "objstore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    toolkit::MemorySource source("bytes");
    EXPECT_TRUE(
        put_object(pattern, "k", source, 5, PutOptions{.sha256 = toolkit::sha256("bytes")}));
    auto there = head_object(pattern, "k");
    EXPECT_TRUE(there && *there && !(*there)->sha256);
    fs::remove_all(pattern);
  }
}

// The host killed in the middle of a large write: the earlier object survives byte for byte.
TEST_F(ObjectStoreTest, AKilledWriterLeavesTheEarlierObjectIntact) {
  const std::string earlier(100000, 'e');
  ASSERT_TRUE(put("victim", earlier));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[1]);
    toolkit::FdSource source(pipe_fds[0]);
    auto result = put_object(root_, "victim", source, 64 * 1024 * 1024);
    ::_exit(result ? 0 : 1);
  }
  ::close(pipe_fds[0]);
  const std::string chunk(1 << 20, 'n');
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(::write(pipe_fds[1], chunk.data(), chunk.size()), (ssize_t)chunk.size());
  // Wait until the new bytes are visibly on their way into a temporary file.
  for (int i = 0; i < 500; ++i) {
    auto temps = temp_files();
    if (!temps.empty() && fs::file_size(temps.front()) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(temp_files(), testing::SizeIs(1));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(root_ / "victim"), earlier);
}

}  // namespace
}  // namespace orrelwick::svc_file
