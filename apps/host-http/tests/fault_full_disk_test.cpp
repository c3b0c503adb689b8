// The replica directory on a small file system that fills up: a put that does not fit
// is answered with its 503 (or 500) error, the object it would have replaced keeps its
// bytes, no temporary file stays behind, and once the failed write is gone a put that fits
// succeeds. The file system is a tmpfs mounted for the test; where the test may not mount
// one (no CAP_SYS_ADMIN), it is skipped with a message.
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;
using fault::ScratchDir;

constexpr std::uint64_t kFileSystemBytes = 8 << 20;

class FaultFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    fs::create_directory(mount_point_);
    fs::create_directory(spool_);
    const std::string options = fmt::format("size={},mode=0700", kFileSystemBytes);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system for the replica directory here ("
                   << std::strerror(errno) << "); the full-disk test needs CAP_SYS_ADMIN";
    }
    mounted_ = true;
    fault::ScopedTmpdir tmpdir(spool_);  // the spool of an upload stays off the small disk
    auto started = HostProcess::start({"--replica-dir", replica_.string(), "0"});
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  void TearDown() override {
    host_.reset();
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  client::HttpResponse put_file(const std::string& key, std::uint64_t size, std::uint32_t seed,
                                std::string* digest = nullptr) {
    const fs::path source = scratch_ / "source";
    const auto d = fault::write_pattern_file(source, size, seed);
    if (digest) *digest = toolkit::to_hex(d);
    auto response = host_->client().post_file("/backup/object/put/" + key, source);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : client::HttpResponse{};
  }

  std::vector<std::string> temporary_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(replica_)) {
      if (entry.path().filename().string().starts_with(".tmp")) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  ScratchDir scratch_{"fault-disk"};
  fs::path mount_point_ = scratch_ / "small";
  fs::path replica_ = mount_point_ / "replica";
  fs::path spool_ = scratch_ / "spool";
  bool mounted_ = false;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(FaultFullDiskTest, APutThatDoesNotFitFailsAndKeepsTheEarlierObject) {
  std::string kept;
  auto first = put_file("keep/one", 3 << 20, 1, &kept);
  ASSERT_EQ(first.status, 200) << first.body;

  // Replacing it needs room for the new bytes beside the old ones: there is none.
  auto replace = put_file("keep/one", 6 << 20, 2);
  EXPECT_THAT(replace.status, ::testing::AnyOf(503, 500)) << replace.body;
  EXPECT_THAT(replace.body, ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(toolkit::to_hex(fault::file_sha256(replica_ / "keep/one").value()), kept);

  // A new object larger than the whole file system.
  auto huge = put_file("keep/two", kFileSystemBytes + 1, 3);
  EXPECT_THAT(huge.status, ::testing::AnyOf(503, 500)) << huge.body;
  EXPECT_FALSE(fs::exists(replica_ / "keep/two"));
  EXPECT_EQ(toolkit::to_hex(fault::file_sha256(replica_ / "keep/one").value()), kept);
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
  EXPECT_NE(host_->wait_for_audit({"host_object_put_failed", "bucket=keep"}), "");

  // The failed writes left their space free again: a put that fits goes through.
  std::string small;
  auto fits = put_file("keep/three", 1 << 20, 4, &small);
  EXPECT_EQ(fits.status, 200) << fits.body;
  auto fetched = host_->client().get("/backup/object/get/keep/three");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(toolkit::to_hex(toolkit::sha256(fetched->body)), small);
}

}  // namespace
}  // namespace orrelwick::host
