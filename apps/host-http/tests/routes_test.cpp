/*
 * Checks request routing without a socket: hand-built requests go through the host's real route
 * table, or through a small table of fakes, and the response and the reported refusal are compared
 * with what is expected. The fixture holds the host state and gathers refusals through a callback,
 * so cases that count refusals take a fresh fixture to start from an empty list. One fixed time
 * serves both signing and routing, which keeps signatures valid whenever the tests run. The fake
 * handler leaves its trace in globals, so the count must be reset before a case. The remaining
 * tests compare route labels, run ids and error bodies as text.
 */
#include "apps/host-http/src/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "client/src/signer.h"
#include "toolkit/src/audit_emit.h"

namespace orrelwick::host {
namespace {

// Given to the signer and to the router alike, so a signature's age is zero here and no result
// depends on the wall clock.
constexpr std::int64_t kNow = 1'800'000'000;
// The host state is built from this same vector that signs the requests, so a signature fails only
// when a test leaves it out or repeats it.
const std::vector<std::uint8_t> kSecret(32, 0x11);

struct Fixture {
  std::vector<Refusal> refusals;
  // The callback captures `this`, so a copied or moved Fixture would still append to the old
  // object's list. `refusals` is declared above `state`, so it is built first and destroyed last,
  // and the callback has a live vector as long as the state exists. Summaries are dropped.
  HostState state{HostSecret{kSecret},
                  RefusalReporter::Emitter{[this](const Refusal& r) { refusals.push_back(r); },
                                           [](const RefusalSummary&) {}}};
  // Incremented before use: the first signed request carries 31 zeros and a 1, the next one ends
  // in 2. Unsigned requests do not advance it.
  int nonce = 0;

  // Builds the request a client would send. With `sign` false there is no authorization header at
  // all, which differs from a header with a bad signature.
  Request request(Method method, std::string path, std::string body = "", bool sign = true) {
    Request r;
    r.method = method;
    r.path = std::move(path);
    r.peer = parse_peer("203.0.113.5");
    if (sign) {
      // Signs `r.path`, because `path` has been moved from by now. The body's digest must likewise
      // be taken before `body` is moved into the request below; the other way round, the signature
      // would cover the wrong text.
      std::string auth =
          client::authorization_value(kSecret, method_text(method), r.path, kNow,
                                      fmt::format("{:032x}", ++nonce), client::body_digest(body));
      r.headers.push_back({"authorization", auth});
    }
    r.body = std::move(body);
    return r;
  }

  // Passes the request's own peer as the last argument too, so the two cannot disagree in these
  // tests.
  Response route(const Request& r) { return route_request(state, r, kNow, r.peer); }
};

// The doubled braces are fmt's escape for single ones. The message goes in without JSON escaping,
// so this suits only messages free of quotes, backslashes and control characters.
std::string error_body(std::string_view message) {
  return fmt::format(R"({{"error":"{}"}})", message);
}

TEST(RoutesTest, SignedHealthAnswersOk) {
  Fixture f;
  auto response = f.route(f.request(Method::get, "/health"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  // Compared as text, so the order of the fields and the missing spaces are part of the check. The
  // notebook is false because the fixture opens none.
  EXPECT_EQ(body_text(response),
            R"({"status":"ok","host":"orrelwick-host","notebook":false,"single_writer":true})");
  EXPECT_TRUE(f.refusals.empty());
}

// The signature is checked before the route is looked up: the unknown path gets the same 401 and
// message as the existing ones, so an unsigned caller cannot find out which paths exist.
TEST(RoutesTest, EveryRouteNeedsASignature) {
  // The element type of the list is deduced from the first entry, so that one has to spell out
  // std::pair; the others convert to it.
  for (auto [method, path] : {std::pair{Method::get, "/health"},
                              {Method::post, "/pair/hello"},
                              {Method::get, "/backup/space"},
                              {Method::post, "/nope"}}) {
    SCOPED_TRACE(path);
    Fixture f;
    auto response = f.route(f.request(method, path, "", /*sign=*/false));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(body_text(response), error_body(kAuthRefusalMessage));
    // An ASSERT, because the lines after it index the list and would read past the end of an empty
    // one.
    ASSERT_EQ(f.refusals.size(), 1u);
    EXPECT_EQ(f.refusals[0].layer, RefusalLayer::auth);
    EXPECT_EQ(f.refusals[0].reason, "auth_missing");
    EXPECT_EQ(f.refusals[0].route, route_label(path));
  }
}

// Sends the same Request object twice, so timestamp, nonce and signature are identical. The first
// is served and the second refused; exactly one refusal also proves that the first reported none.
TEST(RoutesTest, ReplayedRequestIsRefused) {
  Fixture f;
  auto request = f.request(Method::get, "/health");
  EXPECT_EQ(f.route(request).status, 200);
  EXPECT_EQ(f.route(request).status, 401);
  ASSERT_EQ(f.refusals.size(), 1u);
  EXPECT_EQ(f.refusals[0].reason, "auth_replay");
}

// The requests here are signed, so they pass authentication and the refusal comes from the route
// layer. The message is what the client reads, while the reason and label go to the report.
TEST(RoutesTest, RefusalsOfTheRouteTable) {
  struct Case {
    Method method;
    std::string path;
    std::uint16_t status;
    std::string reason;
    std::string message;
  };
  // Paths match exactly, so a capital letter or a trailing slash gives 404. The method is checked
  // before the backup destination: POST /backup/space is 405, while GET on the same path reaches
  // the destination check and is 503. The key with a space is also answered with the missing
  // destination.
  const Case cases[] = {
      {Method::post, "/health", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::post, "/nope", 404, "no_such_route", "no such route"},
      {Method::get, "/Health", 404, "no_such_route", "no such route"},
      {Method::get, "/health/", 404, "no_such_route", "no such route"},
      {Method::post, "/pair/hello", 404, "no_such_route", "no such route"},
      {Method::post, "/pair/confirm", 404, "no_such_route", "no such route"},
      {Method::get, "/pair/hello", 404, "no_such_route", "no such route"},
      {Method::get, "/notebook/open", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::get, "/hierarchy/get-children", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::post, "/backup/space", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::get, "/backup/object/list", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::post, "/backup/object/get/abc", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::get, "/backup/object/put/abc", 405, "method_not_allowed",
       "that path exists but not for this method"},
      {Method::get, "/backup/space", 503, "not_a_destination",
       "this host is not configured as a backup destination — start it with --replica-dir"},
      {Method::get, "/backup/object/head/a b", 503, "not_a_destination",
       "this host is not configured as a backup destination — start it with --replica-dir"},
  };
  // The label each refusal is reported under: the route, its prefix for an object key, and
  // a hash for a path the table does not know.
  const std::map<std::string_view, std::string_view> labels = {
      {"/health", "/health"},
      {"/nope", "<unknown>/e5a1374e"},
      {"/Health", "<unknown>/399f5e24"},
      {"/health/", "<unknown>/7f4bf8ee"},
      {"/pair/hello", "/pair/hello"},
      {"/pair/confirm", "/pair/confirm"},
      {"/notebook/open", "/notebook/open"},
      {"/hierarchy/get-children", "/hierarchy/get-children"},
      {"/backup/space", "/backup/space"},
      {"/backup/object/list", "/backup/object/list"},
      {"/backup/object/get/abc", "/backup/object/get/"},
      {"/backup/object/put/abc", "/backup/object/put/"},
      {"/backup/object/head/a b", "/backup/object/head/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f;
    auto response = f.route(f.request(c.method, c.path));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_text(response), error_body(c.message));
    ASSERT_EQ(f.refusals.size(), 1u);
    EXPECT_EQ(f.refusals[0].layer, RefusalLayer::route);
    EXPECT_EQ(f.refusals[0].reason, c.reason);
    EXPECT_EQ(f.refusals[0].status, c.status);
    // A case added above without a label fails with a message naming its path, and the end
    // iterator is not dereferenced.
    const auto label = labels.find(c.path);
    if (label == labels.end())
      ADD_FAILURE() << "no label written down for " << c.path;
    else
      EXPECT_EQ(f.refusals[0].route, label->second);
    EXPECT_EQ(f.refusals[0].peer, parse_peer("203.0.113.5"));
  }
}

// Object routes are labelled by their prefix, so a key is dropped whole, slashes included, and an
// empty key gives the same label. The bare "/backup/object/" matches no route and is hashed like
// other unknown paths.
TEST(RoutesTest, RouteLabelsKeepKeysAndStrayPathsOutOfLogs) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"/health", "/health"},
      {"/pair/hello", "/pair/hello"},
      {"/notebook/open", "/notebook/open"},
      {"/hierarchy/get-children", "/hierarchy/get-children"},
      {"/backup/object/list", "/backup/object/list"},
      {"/backup/object/put/generations/7/manifest", "/backup/object/put/"},
      {"/backup/object/get/", "/backup/object/get/"},
      {"/backup/object/head/x", "/backup/object/head/"},
      {"/backup/object/delete/a/b", "/backup/object/delete/"},
      {"/nope", "<unknown>/" + toolkit::hash8("/nope")},
      {"/backup/object/", "<unknown>/" + toolkit::hash8("/backup/object/")},
      {"", "<unknown>/" + toolkit::hash8("")},
  };
  for (const auto& [path, label] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(route_label(path), label);
  }
  // The unknown cases above take their expected value from hash8 itself; this one fixes the shape
  // independently, as eight lower-case hex digits.
  EXPECT_THAT(route_label("/nope"), testing::MatchesRegex("<unknown>/[0-9a-f]{8}"));
}

TEST(RoutesTest, RunIds) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, "<none>"},
      {"bench-run_1.2", "bench-run_1.2"},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       "<malformed>"},
      {"two words", "<malformed>"},
      {"", "<malformed>"},
      {"caf\xc3\xa9", "<malformed>"},
  };
  for (const auto& [header, expected] : cases) {
    SCOPED_TRACE(header.value_or("(absent)"));
    EXPECT_EQ(run_id(header), expected);
  }
}

// ---- the checks of the route table, with a table of fakes ----

int g_handled = 0;
// The handler in the table is a plain function with no object to write to, so it leaves what it
// saw in globals.
std::string g_key;

Response fake_handler(const RouteCall& call) {
  ++g_handled;
  g_key = std::string(call.key);
  return json_response(R"({"handled":true})");
}

// Cuts the prefix off by length, without comparing it, so the path must begin with the prefix.
// "/object/a/b" gives "a/b", while "/object/" gives an empty key and is refused. The error is a
// whole response.
Result<std::string, Response> fake_key(std::string_view path, std::string_view prefix) {
  std::string key(path.substr(prefix.size()));
  if (key.empty() || key.find(' ') != std::string::npos)
    return unexpected(json_error(400, "bad key"));
  return key;
}

// The third column makes a path match as a prefix, which is why that route also has a key
// function; the fifth asks for a configured backup destination. The others match whole and need no
// key function.
constexpr Route kFakeRoutes[] = {
    {Method::post, "/json", false, BodyUse::in_memory, false, fake_handler, nullptr},
    {Method::get, "/gated", false, BodyUse::ignored, true, fake_handler, nullptr},
    {Method::get, "/object/", true, BodyUse::ignored, false, fake_handler, fake_key},
};

struct DispatchCase {
  std::string name;
  Method method;
  std::string path;
  bool spooled;
  std::uint16_t status;
  std::string reason;  // empty: no refusal reported
  // "L" is the label handed to the dispatcher. A refused key is reported under the route's prefix
  // instead.
  std::string route;
  bool handled;
};

// Calls the dispatcher directly with unsigned requests: authentication is not its task, and the
// unsigned "/json" case is served with 200.
TEST(RoutesTest, TableChecksRunBeforeTheHandler) {
  // POST on the gated route expects 405 and not 503, which fixes the order of the method and
  // destination checks. The spooled body is answered with 400 but leaves no refusal report, unlike
  // a refused key.
  const DispatchCase cases[] = {
      {"json route", Method::post, "/json", false, 200, "", "", true},
      {"spooled body refused", Method::post, "/json", true, 400, "", "", false},
      {"gate without destination", Method::get, "/gated", false, 503, "not_a_destination", "L",
       false},
      {"gate before method", Method::post, "/gated", false, 405, "method_not_allowed", "L", false},
      {"key passed on", Method::get, "/object/a/b", false, 200, "", "", true},
      {"key refused", Method::get, "/object/a b", false, 400, "key_rejected", "/object/", false},
      {"empty key refused", Method::get, "/object/", false, 400, "key_rejected", "/object/", false},
      {"prefix under other method", Method::post, "/object/x", false, 405, "method_not_allowed",
       "L", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    g_handled = 0;
    Request request = f.request(c.method, c.path, "", false);
    // Swaps the in-memory body for an empty spooled one without a file. The kind of body alone has
    // to cause the refusal.
    if (c.spooled) request.body = SpooledBody("", toolkit::UniqueFd());
    auto response = dispatch_request(kFakeRoutes, f.state, request, "L", kNow, request.peer);
    EXPECT_EQ(response.status, c.status);
    // Counts the calls, so a handler run twice would fail as well as one run after a refusal.
    EXPECT_EQ(g_handled, c.handled ? 1 : 0);
    if (c.reason.empty()) {
      EXPECT_TRUE(f.refusals.empty());
    } else {
      ASSERT_EQ(f.refusals.size(), 1u);
      EXPECT_EQ(f.refusals[0].reason, c.reason);
      EXPECT_EQ(f.refusals[0].route, c.route);
      EXPECT_EQ(f.refusals[0].status, c.status);
    }
  }
  // Each handler run overwrites the stored key, so the key is checked after a dispatch of its own.
  Fixture f;
  auto request = f.request(Method::get, "/object/a/b", "", false);
  (void)dispatch_request(kFakeRoutes, f.state, request, "L", kNow, request.peer);
  EXPECT_EQ(g_key, "a/b");
}

// The table above compares statuses and reasons; the texts a client reads are fixed here.
TEST(RoutesTest, GateAndStreamedBodyMessages) {
  Fixture f;
  auto gated = f.request(Method::get, "/gated", "", false);
  EXPECT_EQ(body_text(dispatch_request(kFakeRoutes, f.state, gated, "L", kNow, gated.peer)),
            error_body("this host is not configured as a backup destination — start it with "
                       "--replica-dir"));
  auto json = f.request(Method::post, "/json", "", false);
  json.body = SpooledBody("", toolkit::UniqueFd());
  EXPECT_EQ(body_text(dispatch_request(kFakeRoutes, f.state, json, "L", kNow, json.peer)),
            error_body("this route does not accept a streamed body"));
}

TEST(ResponseTest, ErrorBodiesAreCompactAndOrdered) {
  EXPECT_EQ(body_text(json_error(404, "no such route")), R"({"error":"no such route"})");
  // The exact text puts "error" before "code", so a change of field order shows up here.
  EXPECT_EQ(body_text(json_error_with_code(404, "no object under key `a`", "object_missing")),
            R"({"error":"no object under key `a`","code":"object_missing"})");
  EXPECT_EQ(body_text(json_error(400, "say \"hi\"\n")), R"({"error":"say \"hi\"\n"})");
  // Text that is not UTF-8 cannot be written as JSON: the fixed fallback body.
  auto broken = json_error(400, "bad \xff byte");
  // The status survives even though the message had to be replaced.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(body_text(broken), R"({"error":"the error could not be serialized"})");
}

}  // namespace
}  // namespace orrelwick::host
