// The host killed (SIGKILL) in the middle of object uploads, again and again, over one
// replica directory, while the body is being written into the object's own unnamed file.
// Every object stored before stays whole, byte for byte; the object being written holds
// its old bytes or its new ones, never a mixture; a killed upload leaves nothing behind,
// neither beside the objects nor in the temporary directory, and the next upload into that
// directory succeeds.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;
using fault::ScratchDir;

constexpr std::string_view kPut = "/backup/object/put/";

class FaultPutKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    fs::create_directory(spool_);
  }

  // A host serving the one replica directory; uploads spool into our own directory.
  std::unique_ptr<HostProcess> start_host() {
    fault::ScopedTmpdir tmpdir(spool_);
    auto started = HostProcess::start({"--replica-dir", replica_.string(), "0"});
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  std::string digest_of(const fs::path& path) {
    auto digest = fault::file_sha256(path);
    return digest ? toolkit::to_hex(*digest) : "<unreadable>";
  }

  // The spool files in `dir`.
  static std::vector<std::string> spool_files(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("orrelwick-upload-")) names.push_back(name);
    }
    return names;
  }

  ScratchDir scratch_{"fault-put"};
  fs::path replica_ = scratch_ / "replica";
  fs::path spool_ = scratch_ / "spool";
};

TEST_F(FaultPutKillTest, RepeatedKillsDuringUploadsLoseNoStoredObject) {
  // key -> the digest its file must have; the key being written may also hold `pending`.
  std::map<std::string, std::string> stored;
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto put = [&](HostProcess& h, const std::string& key, std::uint64_t size,
                       std::uint32_t seed) {
    const fs::path source = scratch_ / fmt::format("source-{}", seed);
    const auto digest = fault::write_pattern_file(source, size, seed);
    auto response = h.client().post_file(std::string(kPut) + key, source);
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(response->status, 200) << response->body;
    stored[key] = toolkit::to_hex(digest);
    fs::remove(source);
  };
  put(*host, "gen/1/a", 1 << 20, 1);
  put(*host, "gen/1/b", (3 << 20) + 17, 2);
  put(*host, "gen/1/empty", 0, 3);
  put(*host, "gen/2/c", 512 * 1024, 4);

  const fs::path large = scratch_ / "large";
  const std::string large_digest = toolkit::to_hex(fault::write_pattern_file(large, 64 << 20, 99));
  const fs::path dir = replica_ / "gen" / "1";

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Overwrite an object, or write a new one beside the others.
    const std::string key = round % 2 == 0 ? "gen/1/a" : fmt::format("gen/1/new-{}", round);
    std::atomic<bool> done{false};
    std::optional<std::uint16_t> status;
    std::thread upload([&] {
      auto response = host->client().post_file(std::string(kPut) + key, large);
      if (response) status = response->status;
      done = true;
    });
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!killed && !done && std::chrono::steady_clock::now() < deadline) {
      if (fault::writes_unnamed_file(host->pid())) {
        ::kill(host->pid(), SIGKILL);
        killed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    upload.join();
    while (host->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(killed) << "the upload ended before the host could be killed";

    // The key being written holds its old bytes or, when the rename happened before the
    // kill, the new ones. Everything else is exactly as stored.
    const std::string now_digest = digest_of(dir / fs::path(key).filename());
    if (stored.contains(key)) {
      EXPECT_TRUE(now_digest == stored[key] || now_digest == large_digest) << key;
    } else {
      EXPECT_TRUE(!fs::exists(replica_ / key) || now_digest == large_digest) << key;
    }
    if (now_digest == large_digest) stored[key] = large_digest;
    EXPECT_FALSE(status.has_value() && *status == 200 && now_digest != large_digest);
    for (const auto& [k, digest] : stored) EXPECT_EQ(digest_of(replica_ / k), digest) << k;

    // Nothing but the objects: the killed upload's file had no name.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(stored.contains("gen/1/" + name)) << name;
    }
    EXPECT_TRUE(spool_files(spool_).empty());

    // A new host over the same directory stores and returns the next object whole.
    host = start_host();
    ASSERT_TRUE(host);
    put(*host, fmt::format("gen/1/after-{}", round), 200'000 + round, 10 + round);
    auto fetched = host->client().get(fmt::format("/backup/object/get/gen/1/after-{}", round));
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(toolkit::to_hex(toolkit::sha256(fetched->body)),
              stored[fmt::format("gen/1/after-{}", round)]);
  }
  for (const auto& [k, digest] : stored) EXPECT_EQ(digest_of(replica_ / k), digest) << k;
}

}  // namespace
}  // namespace orrelwick::host
