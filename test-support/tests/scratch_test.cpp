/*
 * Checks the scratch helpers against the real file system and the process environment. Both tests
 * put the guard object in an inner block and look at what is left once its destructor has run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test-support/src/scratch.h"

namespace orrelwick::test_support {
namespace {

namespace fs = std::filesystem;

TEST(ScratchTest, TempDirIsRemovedWholeEvenWhenReadOnly) {
  fs::path kept;
  {
    TempDir dir("scratch-test");
    ASSERT_FALSE(dir.path().empty());
    kept = dir.path();
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "f", "x", 0400);
    // Without write permission on "a" an ordinary user cannot delete what is in it, so the
    // destructor has to restore the mode before it can remove the tree.
    fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/f"}));
    EXPECT_EQ(mode_of(dir / "a" / "b" / "f"), 0400u);
    EXPECT_EQ(read_file(dir / "a" / "b" / "f"), "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ScratchTest, ScopedTmpdirRestoresTheOldValue) {
  TempDir outer("scratch-test");
  const char* before = ::getenv("TMPDIR");
  // Copied at once, because a later change of TMPDIR may invalidate the pointer getenv() returned.
  const std::optional<std::string> old = before ? std::optional<std::string>(before) : std::nullopt;
  {
    ScopedTmpdir scoped(outer.path());
    EXPECT_EQ(fs::temp_directory_path(), outer.path());
    TempDir inner("inner");
    EXPECT_EQ(inner.path().parent_path(), outer.path());
  }
  const char* after = ::getenv("TMPDIR");
  EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, old);
  EXPECT_TRUE(tree(outer.path()).empty());
}

}  // namespace
}  // namespace orrelwick::test_support
