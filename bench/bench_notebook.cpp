// The cost of the notebook read routes over signed HTTPS. A notebook with 10,000 pages under
// one group and a page with 2,000 instances is built through the storage library, then
// opened in a real host; /health, /hierarchy/get-children of the group and /instance/list
// of the page are timed round-robin, each request on a fresh pinned TLS connection as
// clients make them. The report gives each route's median and the extra cost of its
// database work and serialisation over /health, measured in the same run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/host_process.h"
#include "svc-file/src/bundle.h"
#include "svc-file/src/hierarchy.h"
#include "svc-file/src/instances.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/uuid.h"

namespace {

using namespace orrelwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 10000;
constexpr int kInstances = 2000;
constexpr int kRounds = 60;
constexpr int kWarmup = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_notebook: %s\n", what.c_str());
  std::exit(1);
}

// Distinct keys of one length sort as their bodies do; any body ending in the terminator is
// a valid position.
std::string page_position(int index) {
  const std::uint8_t body[] = {static_cast<std::uint8_t>(0x10 + index / 256),
                               static_cast<std::uint8_t>(index % 256), 0x80};
  return toolkit::to_hex(std::span<const std::uint8_t>(body));
}

struct Series {
  std::string name;
  std::vector<double> millis;
  std::size_t bytes = 0;

  double median() {
    std::sort(millis.begin(), millis.end());
    return millis[millis.size() / 2];
  }
};

struct Fixture {
  std::string group_id;
  std::string page_id;
  double children_db_ms = 0;  // the storage reads alone, in this process
  double instances_db_ms = 0;
};

// The two storage reads the routes make, timed directly on the fixture's connection.
void time_storage_reads(svc_file::NotebookConnection& connection, Fixture& fixture) {
  Series children{"children", {}, 0};
  Series instances{"instances", {}, 0};
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    auto start = Clock::now();
    auto listed = svc_file::list_children(connection, std::string_view(fixture.group_id));
    const double children_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!listed || listed->size() != kPages) fail("list_children");
    start = Clock::now();
    auto placed = svc_file::list_page_instances(connection, fixture.page_id);
    const double instances_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!placed || placed->size() != kInstances) fail("list_page_instances");
    if (round >= kWarmup) {
      children.millis.push_back(children_ms);
      instances.millis.push_back(instances_ms);
    }
  }
  fixture.children_db_ms = children.median();
  fixture.instances_db_ms = instances.median();
}

Fixture build_notebook(const fs::path& bundle_dir) {
  fs::create_directories(bundle_dir);
  auto bundle = svc_file::create_bundle(bundle_dir);
  if (!bundle) fail("create_bundle: " + bundle.error().display());
  svc_file::NotebookConnection& connection = *bundle->connection;

  auto root = svc_file::insert_node(connection, {svc_file::NodeKind::Notebook, std::nullopt,
                                                 "Bench", svc_file::Placement::last()});
  if (!root) fail("root: " + root.error().display());
  auto group = svc_file::insert_node(
      connection, {svc_file::NodeKind::Group, root->id, "Archive", svc_file::Placement::last()});
  if (!group) fail("group: " + group.error().display());
  auto page = svc_file::insert_node(
      connection, {svc_file::NodeKind::Page, root->id, "Canvas", svc_file::Placement::last()});
  if (!page) fail("page: " + page.error().display());

  Fixture fixture{group->id, page->id, 0, 0};
  {
    auto guard = svc_file::lock_connection(connection);
    if (!guard) fail("lock: " + guard.error().display());
    svc_file::Database& db = guard->db();
    const std::string blob(64, 'e');
    std::string sql = "BEGIN;";
    sql += fmt::format(
        "INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('{}', 1024, 1, 1);",
        blob);
    for (int i = 0; i < kPages; ++i) {
      sql += fmt::format(
          "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES "
          "('{}', 'page', '{}', 'Page {}', '{}', unixepoch(), unixepoch());",
          toolkit::uuid_v7_text(), group->id, i, page_position(i));
    }
    for (int i = 0; i < kInstances; ++i) {
      sql += fmt::format(
          "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
          "z_index, z_minor, settings, schema_version, created_at, updated_at) VALUES ('{}', '{}', "
          "'picture', '{}', {}, {}, 320, 240, {}, {}, '{{\"caption\":\"item {}\"}}', 1, "
          "unixepoch(), unixepoch());",
          toolkit::uuid_v7_text(), page->id, blob, i * 7, i * 3, i % 50, i / 50, i);
    }
    sql += "COMMIT;";
    if (auto ran = db.exec(sql); !ran) fail("fill: " + ran.error().message);
  }
  time_storage_reads(connection, fixture);
  return fixture;
}

void timed_post(client::HostClient& client, Series& series, std::string_view path,
                const std::string& body, bool record) {
  const auto start = Clock::now();
  auto response = path == "/health" ? client.get(path) : client.post(path, body);
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!response) fail(std::string(path) + ": " + response.error().message);
  if (response->status != 200) fail(fmt::format("{}: status {}", path, response->status));
  if (record) {
    series.millis.push_back(elapsed);
    series.bytes = response->body.size();
  }
}

}  // namespace

int main() {
  auto host = host::e2e::HostProcess::start({"0"});
  if (!host) fail("host: " + host.error());
  const fs::path bundle_dir = (*host)->home() / "Bench.orrelwick";
  const Fixture fixture = build_notebook(bundle_dir);

  client::HostClient client = (*host)->client();
  auto opened = client.post("/notebook/open", nlohmann::json{{"path", bundle_dir.string()}}.dump());
  if (!opened || opened->status != 200) fail("open failed");
  // A notebook this large is indexed for search on a background thread; timing starts once
  // it is done, so every request sees the connection to itself.
  if ((*host)->wait_for_audit({"search_backfill_completed"}, std::chrono::seconds(300)).empty())
    fail("the search backfill did not finish");

  const std::string children_body = nlohmann::json{{"parent_id", fixture.group_id}}.dump();
  const std::string instances_body = nlohmann::json{{"page_id", fixture.page_id}}.dump();
  Series health{"/health", {}, 0};
  Series children{"/hierarchy/get-children (10000 pages)", {}, 0};
  Series instances{"/instance/list (2000 instances)", {}, 0};
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    const bool record = round >= kWarmup;
    timed_post(client, health, "/health", "", record);
    timed_post(client, children, "/hierarchy/get-children", children_body, record);
    timed_post(client, instances, "/instance/list", instances_body, record);
  }

  const double base = health.median();
  std::printf("notebook read routes, %d rounds, fresh TLS connection per request\n", kRounds);
  std::printf("%-40s %10s %10s %8s %10s %10s\n", "route", "median ms", "extra ms", "ratio",
              "of it db", "bytes");
  const double db_ms[] = {0, fixture.children_db_ms, fixture.instances_db_ms};
  int row = 0;
  for (Series* s : {&health, &children, &instances}) {
    const double median = s->median();
    std::printf("%-40s %10.3f %10.3f %8.2f %10.3f %10zu\n", s->name.c_str(), median, median - base,
                median / base, db_ms[row++], s->bytes);
  }
  std::printf(
      "extra ms: over /health in this run; of it db: the storage read alone, timed\n"
      "in-process on the same notebook; the rest is JSON writing and the transfer\n");
  return 0;
}
