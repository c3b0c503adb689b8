// End-to-end: the real host serving a replica directory, spoken to over real TLS.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "client/src/http.h"
#include "client/src/signer.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;
using ::testing::HasSubstr;
using ::testing::Not;

using fault::write_pattern_file;

// Starts a new host process for each test, on a replica directory inside a scratch directory of
// its own, so tests can damage or remove the replica without touching one another.
class ObjectsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.path().empty());
    replica_ = base_ / "replica";
    // The host spools uploads in its temporary directory: keep them in ours, so that a
    // spool left by a killed host goes with the test.
    fs::create_directory(base_ / "spool");
    // The lambda limits the changed temporary directory to the moment the host is started. The
    // test process has its own setting back before it goes on.
    auto started = [&] {
      fault::ScopedTmpdir spool(base_ / "spool");
      return HostProcess::start({"--replica-dir", replica_.string(), "0"});
    }();
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }
  // The host object goes before the scratch directory, so nothing is still being served when the
  // files are removed.
  void TearDown() override { host_.reset(); }

  // A transport failure is reported here and an empty response returned, so that the caller's
  // comparisons fail instead of reading a result that isn't there. The message is evaluated only
  // when the check fails, which is when error() may be called.
  client::HttpResponse get(const std::string& path) {
    auto response = host_->client().get(path);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : client::HttpResponse{};
  }
  client::HttpResponse post(const std::string& path, std::string body = "") {
    auto response = host_->client().post(path, std::move(body));
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : client::HttpResponse{};
  }

  fault::ScratchDir base_{"objects-e2e"};
  fs::path replica_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(ObjectsE2eTest, StoresAndReturnsAnObjectByteForByte) {
  // The doubled braces are for fmt: the regular expression receives {36}, the length of an id in
  // hex digits and dashes.
  EXPECT_THAT(host_->stdout_text(),
              ::testing::ContainsRegex(fmt::format(
                  R"(\[orrelwick-host\] serving {} as a backup destination \(id [0-9a-f-]{{36}}\))",
                  replica_.string())));

  const std::string key = "generations/1/blob-5mib";
  const std::uint64_t size = 5 * 1024 * 1024;
  const fs::path source = base_ / "upload";
  const auto digest = write_pattern_file(source, size, 7);

  auto put = host_->client().post_file("/backup/object/put/" + key, source);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, R"({"key":"generations/1/blob-5mib","size":5242880})");

  // The digest is kept where the replica's file system keeps user extended attributes.
  const bool keeps = ::setxattr(source.c_str(), "user.probe", "1", 1, 0) == 0;
  // Where the probe attribute could not be set, no digest can be kept and the host answers a JSON
  // null, hence the quotes being part of the value.
  const std::string sha = keeps ? "\"" + toolkit::to_hex(digest) + "\"" : "null";
  EXPECT_EQ(get("/backup/object/head/" + key).body,
            R"({"present":true,"size":5242880,"sha256":)" + sha + "}");
  EXPECT_EQ(
      post("/backup/object/list", R"({"prefix":"generations/"})").body,
      R"({"objects":[{"key":"generations/1/blob-5mib","size":5242880,"sha256":)" + sha + "}]}");

  toolkit::Sha256 hasher;
  // The sink hashes the pieces as they arrive, so the 5 MiB body is checked by byte count and
  // digest.
  const client::BodySink sink =
      [&](std::span<const std::uint8_t> piece) -> Result<void, std::string> {
    hasher.update(piece);
    return {};
  };
  auto fetched = host_->client().get("/backup/object/get/" + key, &sink);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->header("content-type"), "application/octet-stream");
  EXPECT_EQ(fetched->body_bytes, size);
  EXPECT_EQ(toolkit::to_hex(hasher.finish()), toolkit::to_hex(digest));

  auto space = nlohmann::json::parse(get("/backup/space").body);
  EXPECT_GT(space["available"].get<std::uint64_t>(), 0u);
  // 64 MiB, the size of a whole reserve: the running host has one in place already.
  EXPECT_EQ(space["reserved"], 67108864);

  EXPECT_EQ(post("/backup/object/delete/" + key).body,
            R"({"key":"generations/1/blob-5mib","deleted":true})");
  EXPECT_EQ(get("/backup/object/head/" + key).body, R"({"present":false})");

  // The trail has every step, and neither the key nor the replica path.
  ASSERT_FALSE(host_->wait_for_audit({"host_object_deleted", "bucket=generations"}).empty());
  // Taken after the wait for the delete line. That is the last step, so the lines of the earlier
  // steps are in by now.
  const auto lines = host_->audit_lines();
  for (std::string_view op : {"host_object_put_intent", "host_object_put", "host_object_read",
                              "host_object_list", "host_object_delete_intent"}) {
    // The closing quote matters: without it a search for host_object_put would also be satisfied
    // by host_object_put_intent.
    const std::string quoted = fmt::format("op=\"{}\"", op);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(quoted) != std::string::npos;
    })) << op;
  }
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("blob-5mib")));
    EXPECT_THAT(line, Not(HasSubstr(replica_.string())));
  }
}

// Puts from many connections at once share their directory flushes; each answered put is in
// place with its bytes, is listed, and has its stored line in the trail.
TEST_F(ObjectsE2eTest, ConcurrentPutsAreEachStoredAndListed) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 12;
  // Sized before the threads start. Each thread appends to its own element, so no lock is needed,
  // and the vector never moves its strings.
  std::vector<std::string> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = host_->client();
      client.set_keep_alive(c % 2 == 0);  // half on kept connections, half on fresh ones
      for (int i = 0; i < kPerClient; ++i) {
        const std::string name = fmt::format("c{}-{}", c, i);
        const fs::path file = base_ / name;
        // Size depends on i and the pattern on both c and i. Two clients' files of equal size
        // therefore differ in content, and a mix-up between them shows in the digest check.
        write_pattern_file(file, 4096 + 997 * static_cast<std::uint64_t>(i), c * 100 + i);
        auto put =
            client.post_file(fmt::format("/backup/object/put/data/{:02x}/{}", i, name), file);
        statuses[c] += put ? fmt::format("{} ", put->status) : "failed ";
      }
    });
  }
  // The joins come before the status strings are read; until then the threads may still be writing
  // them.
  for (auto& t : clients) t.join();
  std::string all_ok;
  for (int i = 0; i < kPerClient; ++i) all_ok += "200 ";
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(statuses[c], all_ok) << "client " << c;

  auto listed = nlohmann::json::parse(post("/backup/object/list", R"({"prefix":"data/"})").body);
  ASSERT_EQ(listed["objects"].size(), std::size_t{kClients * kPerClient});
  for (const auto& object : listed["objects"]) {
    const std::string key = object["key"];
    // The part after the last slash is the name of the source file: data/0b/c3-11 was uploaded
    // from c3-11.
    const fs::path source = base_ / key.substr(key.rfind('/') + 1);
    EXPECT_EQ(object["size"].get<std::uint64_t>(), fs::file_size(source)) << key;
    // Reads the replica from disk, not through the host, so the stored file itself is compared.
    EXPECT_EQ(fault::file_sha256(replica_ / key), fault::file_sha256(source)) << key;
  }
  // The list was asked for after the last put had been answered. Once its line is in the trail,
  // the put lines can be counted.
  ASSERT_FALSE(host_->wait_for_audit({"host_object_list"}).empty());
  const auto lines = host_->audit_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            // The closing quote keeps the intent lines out, which would otherwise
                            // double the count of 96.
                            return line.find("op=\"host_object_put\"") != std::string::npos;
                          }),
            kClients * kPerClient);
}

TEST_F(ObjectsE2eTest, AnswersBadKeysMissingObjectsAndAVanishedReplica) {
  // The host does not decode %20 into a space; it refuses the percent sign itself.
  auto percent = get("/backup/object/get/a%20b");
  EXPECT_EQ(percent.status, 400);
  EXPECT_THAT(percent.body, HasSubstr("`%` cannot be sent this way"));

  // A put without a body is valid and leaves a file of zero bytes.
  EXPECT_EQ(post("/backup/object/put/empty").body, R"({"key":"empty","size":0})");
  EXPECT_EQ(fs::file_size(replica_ / "empty"), 0u);

  auto missing = get("/backup/object/get/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"error":"no object under key `nothing/here`","code":"object_missing"})");

  // Removes the directory under the running host, so this has to come after the checks that need a
  // replica. The host must notice at the next request and not create the directory again.
  fs::remove_all(replica_);
  const std::string gone =
      R"({"error":"the replica directory is not available: destination directory is no longer present"})";
  for (auto response : {get("/backup/space"), post("/backup/object/list", "{}"),
                        post("/backup/object/put/k", "bytes")}) {
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, gone);
  }
}

TEST_F(ObjectsE2eTest, AnUploadWithoutABodyDigestIsRefusedBeforeItsBody) {
  const std::string path = "/backup/object/put/x";
  // Signed for an empty body and without declaring one, while the head below announces a million
  // bytes.
  auto authorization =
      host_->client().signer().sign("POST", path, std::string_view(""), client::DeclareBody::no);
  ASSERT_TRUE(authorization);
  auto connection = host_->client().connect();
  ASSERT_TRUE(connection) << connection.error().message;
  // Only the head: a body of a million bytes is announced and never sent.
  ASSERT_TRUE(connection->write_all(fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\nContent-Length: 1000000\r\n\r\n", path,
      connection->authority(), *authorization)));
  // The answer has to come from the head alone. A host that first waited for the body would leave
  // this read with nothing to return.
  auto response = client::read_response(*connection);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 401);
  EXPECT_FALSE(fs::exists(replica_ / "x"));
}

// The host killed while a large upload is being written into place: the earlier object
// stays whole, byte for byte.
TEST_F(ObjectsE2eTest, AKilledHostLeavesTheEarlierObjectIntact) {
  const std::string key = "generations/9/pack";
  const fs::path earlier = base_ / "earlier";
  const auto earlier_digest = write_pattern_file(earlier, 1 << 20, 1);
  auto first = host_->client().post_file("/backup/object/put/" + key, earlier);
  ASSERT_TRUE(first && first->status == 200);

  const fs::path large = base_ / "large";
  // 96 MiB, to keep the write going long enough for the loop below to catch it.
  write_pattern_file(large, 96u << 20, 2);
  // Becomes true only if a response came back. A connection cut by the kill gives an error and
  // leaves it false.
  std::atomic<bool> answered{false};
  std::thread upload([&] {
    auto response = host_->client().post_file("/backup/object/put/" + key, large);
    answered = response.has_value();
  });
  // Kill the host as soon as the new bytes are on their way into the object's own unnamed
  // file.
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends in one of three ways: the write was seen and the host killed, the upload was answered
  // first, or a minute went by. The last two fail at the assertion on killed.
  while (!killed && !answered && std::chrono::steady_clock::now() < deadline) {
    if (fault::writes_unnamed_file(host_->pid())) {
      ::kill(host_->pid(), SIGKILL);
      killed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Joined before the next assertion, since a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the whole program.
  upload.join();
  ASSERT_TRUE(killed) << "the upload finished before its file was seen";
  while (host_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(answered);
  // Still the 1 MiB of the first upload, neither the 96 MiB of the second nor a part of it.
  EXPECT_EQ(fs::file_size(replica_ / key), 1u << 20);
  // A file that cannot be read is replaced by a default digest, so the comparison fails with a
  // message and does not throw.
  EXPECT_EQ(toolkit::to_hex(fault::file_sha256(replica_ / key).value_or(toolkit::Sha256Digest{})),
            toolkit::to_hex(earlier_digest));
}

// A range of a stored object, through the real wire: the Range header reaches the handler
// and the answer carries Content-Range; past the end the answer is 416.
TEST_F(ObjectsE2eTest, ARangeGetAnswersPartialContent) {
  const fs::path source = base_ / "pack";
  write_pattern_file(source, 300000, 3);
  ASSERT_TRUE(host_->client().post_file("/backup/object/put/data/pack", source));
  std::ifstream in(source, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto ranged = [&](std::string range) {
    client::HttpRequest request;
    request.path = "/backup/object/get/data/pack";
    request.headers.push_back({"Range", std::move(range)});
    auto response = host_->client().send(std::move(request));
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : client::HttpResponse{};
  };
  // An open end runs to the last byte: 299000 to 299999 is the final 1000 of 300000 bytes.
  auto tail = ranged("bytes=299000-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("content-range"), "bytes 299000-299999/300000");
  EXPECT_EQ(tail.body, bytes.substr(299000));
  // Both ends are included, so 10-19 is ten bytes.
  EXPECT_EQ(ranged("bytes=10-19").body, bytes.substr(10, 10));
  // Offsets count from 0, so 300000 is the first one past the end.
  auto beyond = ranged("bytes=300000-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */300000");
}

// A byte flipped on the backup disk: the host stops the get short of the whole object and
// records why; the client never holds the damaged bytes as a whole answer.
TEST_F(ObjectsE2eTest, AFlippedByteOnDiskEndsTheGetShort) {
  const fs::path source = base_ / "pack";
  write_pattern_file(source, 1 << 20, 5);
  // Without user extended attributes no digest is stored with the object, and the host has nothing
  // to compare the bytes with.
  if (::setxattr(source.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  ASSERT_TRUE(host_->client().post_file("/backup/object/put/data/ab/pack", source));
  {
    // Opening for both reading and writing keeps the contents; output alone would empty the file.
    // The block closes the stream, so the change is written out before the get.
    std::fstream file(replica_ / "data/ab/pack", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(777);
    file.put('\0');
    file.seekp(778);
    file.put('\1');
  }
  auto fetched = host_->client().get("/backup/object/get/data/ab/pack");
  // The head has already promised the full length when the damage is found, so the client sees a
  // transport error and not an error status.
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message, HasSubstr("the response ended after"));
  EXPECT_THAT(host_->wait_for_audit({"host_object_read_failed", "reason=digest_mismatch"}),
              HasSubstr("bucket=data"));
}

// The real binary with --append-only: new keys are stored, nothing is replaced or deleted,
// leases come and go; the start-up line and host_starting say so.
TEST(AppendOnlyE2eTest, AddsButNeverReplacesOrDeletes) {
  // Declared outside the inner block, so that the host is gone before its directory is removed.
  const fault::ScratchDir scratch("append-only-e2e");
  const fs::path& base = scratch.path();
  {
    auto started =
        HostProcess::start({"--append-only", "--replica-dir", (base / "replica").string(), "0"});
    ASSERT_TRUE(started.has_value()) << started.error();
    // Two steps: the first star opens the result, the second the pointer in it.
    auto& host = **started;
    EXPECT_THAT(host.stdout_text(), HasSubstr("append-only: clients may add objects"));
    EXPECT_THAT(host.wait_for_audit({"host_starting"}), HasSubstr("append_only=true"));
    auto client = host.client();
    auto status = [&](std::string_view method, std::string path, std::string body = "") {
      auto response = method == "GET" ? client.get(path) : client.post(path, std::move(body));
      EXPECT_TRUE(response) << response.error().message;
      return response ? std::pair{response->status, response->body}
                      : std::pair<std::uint16_t, std::string>{0, ""};
    };
    const std::pair<std::uint16_t, std::string> refused{
        403, R"({"error":"this backup destination is append-only"})"};
    EXPECT_EQ(status("POST", "/backup/object/put/snapshots/1", "one").first, 200);
    // The key exists, so the second put is refused. The get at the end confirms that "one" is
    // still what is stored.
    EXPECT_EQ(status("POST", "/backup/object/put/snapshots/1", "two"), refused);
    EXPECT_EQ(status("POST", "/backup/object/delete/snapshots/1"), refused);
    EXPECT_EQ(status("POST", "/backup/object/put/.orrelwick-backup-destination.json", "{}"),
              refused);
    EXPECT_EQ(status("POST", "/backup/object/delete/.orrelwick-backup-reserve"), refused);
    // A lease key is the exception: it may be written, overwritten and deleted.
    EXPECT_EQ(status("POST", "/backup/object/put/.lease", "a").first, 200);
    EXPECT_EQ(status("POST", "/backup/object/put/.lease", "b").first, 200);
    EXPECT_EQ(status("POST", "/backup/object/delete/.lease").first, 200);
    EXPECT_EQ(status("GET", "/backup/object/get/snapshots/1").second, "one");
  }
}

}  // namespace
}  // namespace orrelwick::host
