// The host killed (SIGKILL) while it opens a notebook at an old schema version: once while
// it takes the rollback copy, and at several points of the migration that follows. After
// every kill the database opens at its old version or the new one, never damaged (judged
// by the sqlite3 command-line tool: integrity_check, foreign_key_check, every row still
// there), and a new host opens and migrates the notebook despite what the kill left.
#include <signal.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/host_process.h"
#include "svc-file/src/connection.h"
#include "svc-file/src/embedded_migrations.h"
#include "svc-file/src/sqlite.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;
using fault::ScratchDir;

constexpr int kPages = 100'000;

constexpr std::string_view kRootId = "00000000-0000-7000-8000-000000000000";

// How long the test's requests wait for an answer: longer than the host gives itself to
// migrate the notebook (its maintenance deadline, at least a minute), so that a slow or
// loaded machine (a sanitizer build on two cores) is waited for instead of failing by the
// client's own 15 s; a host that overruns its deadline still answers, with its refusal.
const client::ConnectOptions kPatient{.timeout = 2 * svc_file::kMaintenanceDeadlineFloor,
                                      .sessions = nullptr};

// A notebook bundle at schema version 1: a root and kPages pages under it.
void build_version_one_bundle(const fs::path& bundle) {
  fs::create_directories(bundle);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((bundle / "notebook.db").c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, svc_file::DatabaseClose> db(raw);
  const auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql.substr(0, 80);
    sqlite3_free(error);
  };
  for (const auto& script : svc_file::embedded_migration_scripts()) {
    if (script.name.starts_with("01_") && script.name.ends_with(".up.sql")) {
      exec(std::string(script.text));
    }
  }
  exec("BEGIN");
  exec(
      fmt::format("INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
                  "VALUES ('{}', 'notebook', NULL, 'Book', '80', 1700000000, 1700000000)",
                  kRootId));
  exec(fmt::format(
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {}) "
      "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
      "SELECT printf('00000000-0000-7000-8000-%012d', n), 'page', '{}', "
      "printf('Page %d of the book', n), printf('%08x80', n), 1700000000, 1700000000 FROM c",
      kPages, kRootId));
  exec("COMMIT");
  exec("PRAGMA user_version = 1");
  std::ofstream(bundle / "format.json")
      << fmt::format(R"({{"format":"orrelwick","format_version":"0.1.0","notebook_id":"{}",)"
                     R"("created_at":1700000000,"created_by":"fault test"}})",
                     kRootId);
}

struct DatabaseReading {
  std::string integrity;
  int version = -1;
  std::string foreign_keys;
  long nodes = -1;
};

// What the sqlite3 tool sees in the database.
DatabaseReading read_database(const fs::path& db) {
  const auto run = [&](std::string_view sql) {
    auto result = fault::run_command({"sqlite3", db.string(), std::string(sql)});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  };
  DatabaseReading reading;
  reading.integrity = run("PRAGMA integrity_check");
  reading.version = std::stoi("0" + run("PRAGMA user_version"));
  reading.foreign_keys = run("PRAGMA foreign_key_check");
  reading.nodes = std::stol("0" + run("SELECT count(*) FROM nodes"));
  return reading;
}

enum class KillPoint { rollback_copy, migration };

struct KillCase {
  std::string_view name;
  KillPoint point;
  std::chrono::milliseconds delay;  // after the kill point was seen
};

constexpr KillCase kKillCases[] = {
    {"copy", KillPoint::rollback_copy, std::chrono::milliseconds(0)},
    {"copy_later", KillPoint::rollback_copy, std::chrono::milliseconds(40)},
    {"migration_start", KillPoint::migration, std::chrono::milliseconds(0)},
    {"migration_later", KillPoint::migration, std::chrono::milliseconds(150)},
};

class FaultMigrationKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new ScratchDir("fault-migration-fixture");
    build_version_one_bundle(fixture_->path() / "book.orrelwick");
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  static fs::path fixture_bundle() { return fixture_->path() / "book.orrelwick"; }

  static std::optional<std::string> file_starting(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) return name;
    }
    return std::nullopt;
  }

  static ScratchDir* fixture_;
};

ScratchDir* FaultMigrationKillTest::fixture_ = nullptr;

TEST_F(FaultMigrationKillTest, AKilledOpenLeavesTheOldOrTheNewVersionUndamaged) {
  if (!fault::have_program("sqlite3")) GTEST_SKIP() << "the sqlite3 tool is not installed";
  ASSERT_FALSE(HasFatalFailure());
  int killed_mid_migration = 0;
  for (const auto& c : kKillCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("fault-migration");
    const fs::path bundle = scratch / "book.orrelwick";
    fs::copy(fixture_bundle(), bundle, fs::copy_options::recursive);

    auto started = HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto host = std::move(*started);
    std::atomic<bool> answered{false};
    std::thread open([&] {
      auto response = host->client(kPatient).post(
          "/notebook/open", fmt::format(R"({{"path":"{}"}})", bundle.string()));
      answered = response.has_value();
    });
    const std::string_view seen =
        c.point == KillPoint::rollback_copy ? "notebook.db.bak-v1.tmp" : "notebook.db.bak-v1";
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!killed && !answered && std::chrono::steady_clock::now() < deadline) {
      auto name = file_starting(bundle, seen);
      if (name && (c.point == KillPoint::rollback_copy || *name == seen)) {
        std::this_thread::sleep_for(c.delay);
        ::kill(host->pid(), SIGKILL);
        killed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    open.join();
    while (host->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(killed) << "the notebook opened before the host could be killed";

    const auto after_kill = read_database(bundle / "notebook.db");
    EXPECT_EQ(after_kill.integrity, "ok");
    EXPECT_THAT(after_kill.version, ::testing::AnyOf(1, 18));
    EXPECT_EQ(after_kill.foreign_keys, "");
    EXPECT_EQ(after_kill.nodes, kPages + 1);
    if (c.point == KillPoint::migration && after_kill.version == 1) ++killed_mid_migration;

    // A new host opens what the kill left and brings it to the current version.
    started = HostProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    host = std::move(*started);
    auto reopened = host->client(kPatient).post("/notebook/open",
                                                fmt::format(R"({{"path":"{}"}})", bundle.string()));
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(reopened->status, 200) << reopened->body;
    EXPECT_THAT(reopened->body, ::testing::HasSubstr(R"("child_count":100000)"));
    host.reset();
    const auto after_reopen = read_database(bundle / "notebook.db");
    EXPECT_EQ(after_reopen.integrity, "ok");
    EXPECT_EQ(after_reopen.version, 18);
    EXPECT_EQ(after_reopen.nodes, kPages + 1);
  }
  // At least one kill fell between the rollback copy and the migration's commit.
  EXPECT_GE(killed_mid_migration, 1);
}

}  // namespace
}  // namespace orrelwick::host
