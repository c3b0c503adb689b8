/*
 * Drives the host's HTTP/1.x reader and writer, its upload spooling and whole exchanges over
 * in-memory streams, with no socket or TLS. parse_from() and read_unchecked() run the grammar
 * alone; read_from() and direct read_request() calls add the early signature check and need a
 * Fixture, whose HostState holds kSecret and whose refusals vector collects what was turned away.
 * A read ends as a Request, a ready Response or a WireError, and request_of() reports the last two
 * as test failures. signed_put() signs with the same kSecret and kNow that the check is given.
 */
#include "apps/host-http/src/wire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/serve.h"
#include "client/src/signer.h"
#include "test-support/src/memory_stream.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/digest.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using test_support::MemoryStream;

// A fixed time, used both for signing and for checking, so the results do not depend on the real
// clock.
constexpr std::int64_t kNow = 1'800'000'000;
// Shared by the Fixture's host state and the client signer; if the two differed, the signed
// requests below would be refused.
const std::vector<std::uint8_t> kSecret(32, 0x5a);

// A host state whose refusal events are kept for inspection instead of audited.
struct Fixture {
  // Declared before state so that it exists before the reporter that fills it and outlives it. The
  // reporter captures this, so a Fixture has to stay where it was built.
  std::vector<Refusal> refusals;
  HostState state{HostSecret{kSecret},
                  RefusalReporter::Emitter{[this](const Refusal& r) { refusals.push_back(r); },
                                           [](const RefusalSummary&) {}}};
};

// A fresh directory for spool files, removed at the end.
// The shared scratch directory, with its path as a member and a count of its entries.
struct TempDir : test_support::TempDir {
  // The path member hides the base class's path() function, which is why the base call is
  // qualified.
  TempDir() : test_support::TempDir("wire-test"), path(test_support::TempDir::path()) {}
  fs::path path;
  // Counts direct entries only. The spool tests expect 0, since an unnamed file leaves no
  // directory entry.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
  }
};

// The grammar alone: the head, then the body, without the early signature check.
Result<ReadOutcome, WireError> read_unchecked(ByteSource& stream, const fs::path& spool_dir = {}) {
  WireReader reader(stream);
  // The peer is an address reserved for documentation; RetainsOnlyTheTwoHeadersItUses expects the
  // same one back from read_from().
  auto head = read_head(reader, parse_peer("192.0.2.7"));
  if (!head) return unexpected(head.error());
  // The body can be read only after the head, which supplies the path that selects the size cap
  // and the declared length.
  if (auto body = read_request_body(reader, *head, spool_dir); !body) {
    return unexpected(body.error());
  }
  return ReadOutcome(std::move(head->request));
}

// The piece argument limits how much one read of the stream hands over: 1 splits every CRLF, and
// SIZE_MAX sets no limit.
Result<ReadOutcome, WireError> parse_from(std::string input, std::size_t piece = SIZE_MAX) {
  MemoryStream stream(std::move(input), piece);
  return read_unchecked(stream);
}

// The whole read, the early signature check included.
Result<ReadOutcome, WireError> read_from(Fixture& fixture, std::string input,
                                         std::size_t piece = SIZE_MAX,
                                         const fs::path& spool_dir = {}) {
  MemoryStream stream(std::move(input), piece);
  WireReader reader(stream);
  return read_request(reader, fixture.state, kNow, parse_peer("192.0.2.7"), spool_dir);
}

// head_rest must be whole header lines, each with its own CRLF, because the empty line that ends
// the head is appended straight after it. The Host line counts too: get(header_lines(63)) has 64
// header lines.
std::string get(std::string_view head_rest = "") {
  return "GET /health HTTP/1.1\r\nHost: h\r\n" + std::string(head_rest) + "\r\n";
}

// Content-Length follows the real body size, so tests that need a wrong length write the head by
// hand or cut the result afterwards. As in get(), extra must be whole lines ending in CRLF.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n{}\r\n{}", path, body.size(), extra,
                     body);
}

std::string header_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += fmt::format("X-Pad-{}: {}\r\n", i, i);
  return lines;
}

// The exact message is part of the expectation, so rewording an error in the reader means changing
// the table too.
struct RefusedCase {
  std::string name;
  std::string input;
  WireErrorKind kind;
  std::string message;
};

std::vector<RefusedCase> refused_cases() {
  // "X-Pad: " is 7 bytes, so the line fills the cap exactly and leaves no room for its line feed.
  // The accepted twin in AcceptsTheSubset is one letter shorter and fits with the feed included.
  std::string long_line = "X-Pad: " + std::string(kMaxLineBytes - 7, 'a');  // 8192, no LF
  std::string cut_body = post("/notebook/open", "0123456789");
  cut_body.resize(cut_body.size() - 7);  // the head and three of ten body bytes
  // Several rows sit one step past a limit: 18446744073709551616 is 2^64, 1048577 is 2^20 + 1 and
  // 2147483649 is 2^31 + 1. The rows over a body cap send no body, so the refusal rests on the
  // declared length alone. With two spaces the request line splits into "GET", an empty path and
  // "/health HTTP/1.1", which is why the message quotes that text as the version.
  return {
      {"http2", "GET /health HTTP/2\r\n\r\n", WireErrorKind::wire_unsupported,
       "this host speaks HTTP/1.x only, not `HTTP/2`"},
      {"lower case method", "get /health HTTP/1.1\r\n\r\n", WireErrorKind::wire_unsupported,
       "this host answers GET and POST only, not `get`"},
      {"put method", "PUT /health HTTP/1.1\r\n\r\n", WireErrorKind::wire_unsupported,
       "this host answers GET and POST only, not `PUT`"},
      {"two spaces", "GET  /health HTTP/1.1\r\n\r\n", WireErrorKind::wire_unsupported,
       "this host speaks HTTP/1.x only, not `/health HTTP/1.1`"},
      {"two parts", "GET /health\r\n\r\n", WireErrorKind::wire_malformed,
       "the request line is not `METHOD PATH VERSION`"},
      {"query string", "GET /health?x=1 HTTP/1.1\r\n\r\n", WireErrorKind::wire_malformed,
       "query strings are not supported — send parameters in the JSON body"},
      {"header without colon", get("Broken header \t\r\n"), WireErrorKind::wire_malformed,
       "header line is not `Name: value`: `Broken header`"},
      {"negative length", get("Content-Length: -5\r\n"), WireErrorKind::wire_malformed,
       "Content-Length is not a number: `-5`"},
      {"empty length", get("Content-Length:\r\n"), WireErrorKind::wire_malformed,
       "Content-Length is not a number: ``"},
      {"length overflows", get("Content-Length: 18446744073709551616\r\n"),
       WireErrorKind::wire_malformed, "Content-Length is not a number: `18446744073709551616`"},
      {"json body over cap", get("Content-Length: 1048577\r\n"), WireErrorKind::wire_too_large,
       "request body of 1048577 bytes exceeds the 1048576-byte cap for `/health`"},
      {"upload over cap",
       "POST /backup/object/put/a HTTP/1.1\r\nContent-Length: 2147483649\r\n\r\n",
       WireErrorKind::wire_too_large,
       "request body of 2147483649 bytes exceeds the 2147483648-byte cap for "
       "`/backup/object/put/a`"},
      {"identity transfer coding", get("Transfer-Encoding: identity\r\n"),
       WireErrorKind::wire_unsupported,
       "chunked transfer-encoding is not supported — send Content-Length"},
      {"65 header lines", get(header_lines(64)), WireErrorKind::wire_too_large,
       "more than 64 header lines"},
      {"line at cap without feed", "GET /health HTTP/1.1\r\n" + long_line + "\r\n\r\n",
       WireErrorKind::wire_too_large, "a single line exceeded the 8192-byte cap"},
      {"two authorizations", get("Authorization: a\r\nauthorization: b\r\n"),
       WireErrorKind::wire_malformed, "more than one Authorization header"},
      {"two run ids", get("X-Orrelwick-Run: a\r\nx-orrelwick-run: b\r\n"),
       WireErrorKind::wire_malformed, "more than one x-orrelwick-run header"},
      {"empty stream", "", WireErrorKind::wire_malformed,
       "the connection closed before a complete request"},
      {"head cut short", "GET /health HTTP/1.1\r\nHost: h\r\n", WireErrorKind::wire_malformed,
       "the connection closed before a complete request"},
      {"body cut short", cut_body, WireErrorKind::wire_malformed,
       "the connection closed after 3 of 10 body bytes"},
      {"not utf-8", "GET /h\xff HTTP/1.1\r\n\r\n", WireErrorKind::wire_io,
       "stream did not contain valid UTF-8"},
  };
}

TEST(WireReadTest, RefusesWhatTheSubsetDoesNotAllow) {
  const auto cases = refused_cases();
  // The same input must give the same error however it is cut up; pieces of 1 and 7 bytes put the
  // cuts inside lines, CRLF pairs and bodies.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      Fixture fixture;
      auto outcome = parse_from(c.input, piece);
      // Fatal, because error() is read next and is meaningful only when there is no value.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, c.kind);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
}

// The status depends on the kind alone, so an unsupported HTTP version or method is answered 411
// just as a chunked body is.
TEST(WireReadTest, StatusesAndWordsOfTheKinds) {
  EXPECT_EQ(wire_error_status(WireErrorKind::wire_malformed), 400);
  EXPECT_EQ(wire_error_status(WireErrorKind::wire_too_large), 413);
  EXPECT_EQ(wire_error_status(WireErrorKind::wire_unsupported), 411);
  EXPECT_EQ(wire_error_status(WireErrorKind::wire_io), 400);
  EXPECT_EQ(wire_error_word(WireErrorKind::wire_too_large), "wire_too_large");
  EXPECT_EQ(wire_error_word(WireErrorKind::wire_io), "wire_io");
}

// The reference points into outcome, so the outcome must be kept in a variable for as long as the
// request is used. ASSERT macros need a void function, so a failure is recorded here and an empty
// static request returned, which lets the calling test carry on.
const Request& request_of(const Result<ReadOutcome, WireError>& outcome) {
  static const Request empty;
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message;
    return empty;
  }
  if (!std::holds_alternative<Request>(*outcome)) {
    ADD_FAILURE() << "a ready response instead of a request";
    return empty;
  }
  return std::get<Request>(*outcome);
}

std::string memory_body(const Request& request) {
  // The variant holds a string for bodies kept in memory and a SpooledBody for uploads; an upload
  // here fails the test and reads as "".
  const auto* body = std::get_if<std::string>(&request.body);
  EXPECT_NE(body, nullptr);
  return body ? *body : std::string();
}

TEST(WireReadTest, AcceptsTheSubset) {
  struct Case {
    std::string name;
    std::string input;
    Method method;
    std::string path;
    std::string body;
  };
  // 7 bytes of name, 8184 letters and the line feed make 8192, so the cap counts the feed.
  std::string long_line = "X-Pad: " + std::string(kMaxLineBytes - 8, 'a') + "\n";  // 8192
  // The bodies show how the length is taken: of two Content-Length headers the last one counts, so
  // "ok!!" is cut to "ok", and without the header "{}" stays unread and the body is empty. The
  // version is whatever follows the second space, so "HTTP/1.1 extra" passes. Percent escapes and
  // dot segments in the path are left as sent.
  const Case cases[] = {
      {"http/1.0", "GET /health HTTP/1.0\r\n\r\n", Method::get, "/health", ""},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", Method::get, "/health", ""},
      {"version with spaces", "GET /x HTTP/1.1 extra\r\n\r\n", Method::get, "/x", ""},
      {"plus length", get("Content-Length: +5\r\n") + "hello", Method::get, "/health", "hello"},
      {"later length wins", get("Content-Length: 9\r\nContent-Length: 2\r\n") + "ok!!", Method::get,
       "/health", "ok"},
      {"post without length", "POST /notebook/open HTTP/1.1\r\n\r\n{}", Method::post,
       "/notebook/open", ""},
      {"64 header lines", get(header_lines(63)), Method::get, "/health", ""},
      {"line at cap with feed", "GET /health HTTP/1.1\r\n" + long_line + "\r\n", Method::get,
       "/health", ""},
      {"path kept as sent", "POST /a/%2e%2E/../b HTTP/1.1\r\n\r\n", Method::post, "/a/%2e%2E/../b",
       ""},
      {"json body", post("/instance/list", R"({"page_id":"p"})"), Method::post, "/instance/list",
       R"({"page_id":"p"})"},
  };
  // The longest row is over 8 KiB, so pieces of 100 bytes make the reader join one line from many
  // reads.
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}, SIZE_MAX}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      Fixture fixture;
      auto outcome = parse_from(c.input, piece);
      const Request& request = request_of(outcome);
      EXPECT_EQ(request.method, c.method);
      EXPECT_EQ(request.path, c.path);
      EXPECT_EQ(memory_body(request), c.body);
    }
  }
}

TEST(WireReadTest, RetainsOnlyTheTwoHeadersItUses) {
  Fixture fixture;
  // The Authorization value is no usable signature, yet a request has to come back: for this GET
  // without a body the early check leaves the verdict to later code.
  auto outcome = read_from(fixture, get("AUTHORIZATION:  scheme a=b \r\nX-Other: 1\r\n"
                                        "X-Orrelwick-Run: run-1\t\r\n"));
  const Request& request = request_of(outcome);
  // Names come out in lower case and values lose the blanks and tabs around them, while inner
  // spaces stay.
  EXPECT_THAT(request.headers, testing::ElementsAre(Header{"authorization", "scheme a=b"},
                                                    Header{"x-orrelwick-run", "run-1"}));
  EXPECT_EQ(request.header("authorization"), "scheme a=b");
  // A header that is dropped looks the same as one that was not sent.
  EXPECT_EQ(request.header("x-other"), std::nullopt);
  ASSERT_TRUE(request.peer.has_value());
  EXPECT_EQ(request.peer->text(), "192.0.2.7");
}

// The cap is inclusive; the "json body over cap" row of refused_cases() covers one byte more.
TEST(WireReadTest, JsonBodyAtTheCapIsRead) {
  Fixture fixture;
  std::string body(kMaxBodyBytes, 'x');
  auto outcome = parse_from(post("/notebook/open", body));
  EXPECT_EQ(memory_body(request_of(outcome)).size(), kMaxBodyBytes);
}

// The pairing routes take unsigned bodies of a few hundred bytes: 4 KiB is the most.
TEST(WireReadTest, PairingBodiesAreSmall) {
  for (std::string_view path : {"/pair/hello", "/pair/confirm"}) {
    SCOPED_TRACE(path);
    Fixture fixture;
    // parse_from() applies the body cap without a signature check, so the path alone selects the
    // smaller limit.
    auto at_cap = parse_from(post(path, std::string(kMaxPairingBodyBytes, 'x')));
    EXPECT_EQ(memory_body(request_of(at_cap)).size(), kMaxPairingBodyBytes);
    auto over = parse_from(post(path, std::string(kMaxPairingBodyBytes + 1, 'x')));
    // A body this size would pass on /notebook/open, so the refusal comes from the pairing limit.
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, WireErrorKind::wire_too_large);
  }
}

TEST(WireReadTest, OversizedBodyIsRefusedBeforeItIsRead) {
  Fixture fixture;
  std::string head = get("Content-Length: 1048577\r\n");
  // Just 100 of the declared 1048577 bytes are there. A reader that tried to fetch the body first
  // would report a closed connection, not wire_too_large.
  MemoryStream stream(head + std::string(100, 'x'));
  WireReader reader(stream);
  auto outcome = read_request(reader, fixture.state, kNow, std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_LE(stream.consumed(), head.size() + 100);
  // Nothing was read past the buffer's one fill: the head and what came with it.
  EXPECT_EQ(outcome.error().kind, WireErrorKind::wire_too_large);
}

TEST(WireReadTest, ReadErrorsAreIoErrors) {
  Fixture fixture;
  MemoryStream stream(post("/notebook/open", "0123456789"));
  // The request line takes 30 bytes and the whole head 52, so a failure at 45 strikes inside the
  // Content-Length line. Running out of input there would be wire_malformed; a failing read is
  // wire_io and carries the system's own text.
  stream.fail_reads_at(45, toolkit::OsError::from_code(EAGAIN));
  auto outcome = read_unchecked(stream);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, WireErrorKind::wire_io);
  EXPECT_EQ(outcome.error().message, toolkit::OsError::from_code(EAGAIN).display());
}

TEST(WireReadTest, ReadsTheKeepAliveAndExpectHeaders) {
  struct Case {
    std::string headers;
    bool keep_alive;
    bool expect_continue;
  };
  // Keeping the connection has to be asked for, even in HTTP/1.1: without a Connection header the
  // flag is false. The header is read as a comma-separated list without regard to case, and
  // "close" outweighs "keep-alive" in the same list.
  const Case cases[] = {
      {"", false, false},
      {"Connection: keep-alive\r\n", true, false},
      {"connection: Keep-Alive, Upgrade\r\n", true, false},
      {"Connection: keep-alive, close\r\n", false, false},
      {"Connection: close\r\n", false, false},
      {"Expect: 100-Continue\r\n", false, true},
      {"Expect: 200-ok\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    MemoryStream stream(get(c.headers));
    WireReader reader(stream);
    // Only the head is read here; both flags are known before a body is touched, which a client
    // waiting for 100-continue depends on.
    auto head = read_head(reader, std::nullopt);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(head->expect_continue, c.expect_continue);
  }
}

TEST(WireReadTest, HeadScannerFindsWhereTheReaderCanDecide) {
  struct Case {
    std::string name;
    std::string bytes;
    bool decidable;
  };
  // Decidable means the reader can already accept or refuse, so some of the true rows are bad
  // input: a line that fills the cap without a feed, a byte that is not UTF-8, a 65th header line.
  // One byte or one line less must stay undecided, because a line feed or the empty line could
  // still make the head valid.
  const Case cases[] = {
      {"whole head", get("X: 1\r\n"), true},
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\n", true},
      {"head and body", post("/notebook/open", "{}"), true},
      {"no empty line yet", "GET / HTTP/1.1\r\nA: b\r\n", false},
      {"half a line", "GET / HTT", false},
      {"empty request line", "\r\n", true},
      {"line at the cap without feed", "GET / HTTP/1.1\r\n" + std::string(kMaxLineBytes, 'a'),
       true},
      {"line just under the cap", "GET / HTTP/1.1\r\n" + std::string(kMaxLineBytes - 1, 'a'),
       false},
      {"not utf-8", "GET /\xff HTTP/1.1\r\n", true},
      {"65 header lines", "GET / HTTP/1.1\r\n" + header_lines(65), true},
      {"64 header lines", "GET / HTTP/1.1\r\n" + header_lines(64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScanner whole;
    EXPECT_EQ(whole.feed(c.bytes), c.decidable);
    // Fed a byte at a time, as a trickling client sends it, it decides at the same point.
    HeadScanner trickled;
    bool decided = false;
    for (std::size_t n = 1; n <= c.bytes.size() && !decided; ++n) {
      // feed() is given everything received so far, not just the new byte: call n passes the first
      // n bytes. For a row that is not decidable, every one of these prefixes must stay undecided.
      decided = trickled.feed(std::string_view(c.bytes).substr(0, n));
    }
    EXPECT_EQ(decided, c.decidable);
  }
}

TEST(WireReadTest, AnUnsignedBodyIsRefusedBeforeItIsRead) {
  Fixture fixture;
  // 1048576 is exactly the cap, so the size check lets it through and the missing signature has to
  // be what stops it.
  std::string head = "POST /notebook/open HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
  // The piece size equals the head, so the first read delivers the head and nothing else. Any
  // attempt at the body would show up in consumed().
  MemoryStream stream(head + std::string(1000, 'x'), head.size());
  WireReader reader(stream);
  auto outcome = read_request(reader, fixture.state, kNow, std::nullopt);
  ASSERT_TRUE(outcome.has_value());
  // An early refusal is a successful read that holds a finished response; the error side of the
  // result is for input that could not be read or parsed.
  ASSERT_TRUE(std::holds_alternative<Response>(*outcome));
  EXPECT_EQ(std::get<Response>(*outcome).status, 401);
  EXPECT_EQ(stream.consumed(), head.size());
  ASSERT_EQ(fixture.refusals.size(), 1u);
  EXPECT_EQ(fixture.refusals[0].reason, "auth_missing");
  EXPECT_EQ(fixture.refusals[0].route, "/notebook/open");
}

// ---- uploads ----

std::string signed_put(std::string_view path, std::string_view body,
                       std::optional<std::string_view> declared = std::nullopt) {
  // The signature covers the digest of declared when that is given, otherwise of the body really
  // sent.
  auto digest = client::body_digest(declared ? *declared : body);
  std::string auth = client::authorization_value(kSecret, "POST", path, kNow,
                                                 "0123456789abcdef0123456789abcdef", digest);
  // The header line needs its own CRLF, since post() adds just the empty line after it.
  return post(path, body, "Authorization: " + auth + "\r\n");
}

TEST(WireUploadTest, SpoolsASignedUploadWhileHashingIt) {
  Fixture fixture;
  TempDir dir;
  std::string body;
  // The product is cut to its low 8 bits. As 7 is odd, every 256 bytes run through all byte
  // values, so NUL, CR and LF occur in the body and must pass through untouched.
  for (int i = 0; i < 200'000; ++i) body.push_back(static_cast<char>(i * 7));
  {
    // At 3000 bytes a read, the 200000-byte body takes more than 60 reads, so the digest is built
    // up across pieces. The inner block ends the request's life before the directory is counted
    // again.
    auto outcome = read_from(fixture, signed_put("/backup/object/put/a/b", body), 3000, dir.path);
    const Request& request = request_of(outcome);
    const auto* spool = std::get_if<SpooledBody>(&request.body);
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(spool->length(), body.size());
    EXPECT_EQ(spool->digest(), toolkit::sha256(body));
    // An unnamed file: nothing in the directory, even while the request lives.
    EXPECT_TRUE(spool->path().empty());
    EXPECT_EQ(dir.entries(), 0u);
    // With no path to open, reopen() is how a reader gets at the bytes; the descriptor it returns
    // must read from the start.
    auto fd = spool->reopen();
    ASSERT_TRUE(fd.has_value());
    // One byte larger than the body, so a spool that held too much would give a longer string and
    // fail the comparison.
    std::string stored(body.size() + 1, '\0');
    stored.resize(static_cast<std::size_t>(::read(fd->get(), stored.data(), stored.size())));
    EXPECT_EQ(stored, body);
    EXPECT_TRUE(fixture.refusals.empty());
  }
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(WireUploadTest, AnUploadToAReplicaIsSpooledAsAnUnnamedFileOfIt) {
  TempDir replica;
  TempDir temporary;
  MemoryStream stream("hello, replica");
  WireReader reader(stream);
  // 14 is the length of "hello, replica". With a replica directory given as well, store_root()
  // must name that one and not the temporary directory.
  auto spool = reader.spool_body(14, temporary.path, replica.path);
  ASSERT_TRUE(spool.has_value()) << spool.error().message;
  EXPECT_EQ(spool->store_root(), replica.path);
  EXPECT_EQ(replica.entries() + temporary.entries(), 0u);
}

TEST(WireUploadTest, ReopenRefusesAReplacedFile) {
  // A named spool (where unnamed files are refused) is reopened by its path.
  TempDir dir;
  const fs::path path = dir.path / "orrelwick-upload-test";
  std::ofstream(path) << "abc";
  // The descriptor is opened on the "abc" file before the replacement, which gives the spool
  // something to tell the two files apart by.
  SpooledBody spool(path, toolkit::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(spool.reopen().has_value());
  fs::remove(path);
  // Same path, different file: going by the name alone would hand out "other" as the body that was
  // received.
  std::ofstream(path) << "other";
  EXPECT_FALSE(spool.reopen().has_value());
}

TEST(WireUploadTest, TheStartUpSweepRemovesOnlyADeadHostsSpoolFiles) {
  TempDir dir;
  auto make = [&](const std::string& name, bool old) {
    // The temporary stream closes at the end of this statement, so its write is finished before
    // the time is set back; a later flush would make the file look fresh again.
    std::ofstream(dir.path / name) << "x";
    if (old) {
      const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(dir.path / name, then);
    }
  };
  // Each of the other three files lacks one condition for removal: "fresh" is too new, "alive" is
  // locked, and "other-file" has a different name prefix. That leaves a count of 1.
  make("orrelwick-upload-dead", true);
  make("orrelwick-upload-fresh", false);
  make("orrelwick-upload-alive", true);
  make("other-file", true);
  // A living host holds its spool locked.
  toolkit::UniqueFd held(::open((dir.path / "orrelwick-upload-alive").c_str(), O_RDONLY));
  // flock() locks belong to the open file, not to the process, so the sweep meets this lock even
  // though it runs in the same process. held must stay open until the sweep is done.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(sweep_spool_residue(dir.path), 1u);
  EXPECT_FALSE(fs::exists(dir.path / "orrelwick-upload-dead"));
  EXPECT_TRUE(fs::exists(dir.path / "orrelwick-upload-fresh"));
  EXPECT_TRUE(fs::exists(dir.path / "orrelwick-upload-alive"));
  EXPECT_TRUE(fs::exists(dir.path / "other-file"));
}

TEST(WireUploadTest, EmptyUploadIsSpooled) {
  Fixture fixture;
  TempDir dir;
  auto outcome = read_from(fixture, signed_put("/backup/object/put/k", ""), SIZE_MAX, dir.path);
  // An upload of zero bytes still arrives as a spool, not as an empty string; std::get throws if
  // the variant holds anything else.
  const auto& spool = std::get<SpooledBody>(request_of(outcome).body);
  EXPECT_EQ(spool.length(), 0u);
  EXPECT_EQ(spool.digest(), toolkit::sha256(std::string_view()));
}

TEST(WireUploadTest, UnsignedUploadIsAnsweredBeforeItsBodyIsRead) {
  Fixture fixture;
  TempDir dir;
  // 2147483648 is exactly the upload cap, so the size is allowed and the refusal comes from the
  // missing signature.
  std::string head = "POST /backup/object/put/k/1 HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n";
  // As the first read ends with the head, consumed() shows whether any of the 1000 body bytes were
  // asked for.
  MemoryStream stream(head + std::string(1000, 'x'), head.size());
  WireReader reader(stream);
  auto outcome = read_request(reader, fixture.state, kNow, parse_peer("::1"), dir.path);
  ASSERT_TRUE(outcome.has_value());
  const auto* response = std::get_if<Response>(&*outcome);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 401);
  // The doubled braces are fmt's escape for single ones, so the expected body is plain JSON with
  // the message inside.
  EXPECT_EQ(body_text(*response), fmt::format(R"({{"error":"{}"}})", kAuthRefusalMessage));
  EXPECT_EQ(stream.consumed(), head.size());
  EXPECT_EQ(dir.entries(), 0u);
  ASSERT_EQ(fixture.refusals.size(), 1u);
  EXPECT_EQ(fixture.refusals[0].layer, RefusalLayer::auth);
  EXPECT_EQ(fixture.refusals[0].reason, "auth_missing");
  // For uploads the route recorded is the fixed prefix without the object's key, here "k/1";
  // "/notebook/open" above is recorded whole.
  EXPECT_EQ(fixture.refusals[0].route, "/backup/object/put/");
  EXPECT_EQ(fixture.refusals[0].status, 401);
}

TEST(WireUploadTest, UploadWithoutDeclaredDigestIsRefusedEarly) {
  Fixture fixture;
  TempDir dir;
  std::string path = "/backup/object/put/k";
  // The signature is made over the right digest, but DeclareBody::no leaves that digest
  // undeclared. This must be refused with its own reason, distinct from auth_missing.
  std::string auth =
      client::authorization_value(kSecret, "POST", path, kNow, "00112233445566778899aabbccddeeff",
                                  client::body_digest("abc"), client::DeclareBody::no);
  auto outcome =
      read_from(fixture, post(path, "abc", "Authorization: " + auth + "\r\n"), SIZE_MAX, dir.path);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<Response>(*outcome));
  ASSERT_EQ(fixture.refusals.size(), 1u);
  EXPECT_EQ(fixture.refusals[0].reason, "auth_undeclared_digest");
}

TEST(WireUploadTest, UploadCutShortLeavesNoFile) {
  Fixture fixture;
  TempDir dir;
  std::string input = signed_put("/backup/object/put/k", std::string(100'000, 'z'));
  // The last 30000 bytes are all body, so the head and its signature stay intact and spooling
  // starts; 100000 - 30000 gives the 70000 in the message.
  input.resize(input.size() - 30'000);
  auto outcome = read_from(fixture, input, SIZE_MAX, dir.path);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "the connection closed after 70000 of 100000 body bytes");
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(WireUploadTest, UnwritableSpoolDirectoryIsAnIoError) {
  Fixture fixture;
  // The upload is signed so that the read gets past the early check and on to creating the spool,
  // which fails in a directory that does not exist.
  auto outcome =
      read_from(fixture, signed_put("/backup/object/put/k", "abc"), SIZE_MAX, "/nonexistent/dir");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, WireErrorKind::wire_io);
  EXPECT_THAT(outcome.error().message, testing::HasSubstr("temporary file"));
}

// ---- writing ----

TEST(WireWriteTest, WritesTheFixedHead) {
  MemoryStream sink("");
  // A body held in memory gives no report; reports are for streamed bodies. The length of 25 is 10
  // bytes of {"error":" plus 13 of message plus 2 to close.
  auto report = write_response(sink, json_error(404, "no such route"));
  EXPECT_FALSE(report.has_value());
  EXPECT_EQ(sink.output(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 25\r\n"
            "Connection: close\r\n\r\n{\"error\":\"no such route\"}");
}

TEST(WireWriteTest, ReasonPhrases) {
  // A status without a phrase of its own falls back to the one for 500, as the 409 row shows.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
      {500, "Internal Server Error"},
      {206, "Partial Content"},
      {403, "Forbidden"},
      {416, "Range Not Satisfiable"},
      {409, "Internal Server Error"},
  };
  for (auto [status, phrase] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(reason_phrase(status), phrase);
  }
}

// The announced length and the bytes produced are set separately, so a case can promise more or
// less than it delivers. The lambda copies bytes because it runs inside write_response(), after
// this function has returned.
Response streamed(std::uint64_t length, std::string bytes, bool fail_after = false) {
  Response response{200, std::string(kOctetStreamContentType), {}, {}};
  response.body =
      StreamedBody{length,
                   [bytes, fail_after](ByteSink& sink) -> Result<std::uint64_t, std::string> {
                     if (auto w = sink.write_all(bytes); !w) return unexpected(w.error().display());
                     // Fails after the bytes have gone out, like a source that breaks off partway
                     // through.
                     if (fail_after) return unexpected(std::string("disk went away"));
                     return bytes.size();
                   },
                   false};
  return response;
}

TEST(WireWriteTest, CountsAStreamedBody) {
  struct Case {
    std::string name;
    Response response;
    std::uint64_t copied;
    bool failed;
  };
  // A short body is not an error in itself: 5 copied against 8 announced is left for the caller to
  // compare. When 5 bytes are written against an announced 3, the write is refused as a whole, so
  // nothing counts as copied.
  Case cases[] = {
      {"complete", streamed(5, "hello"), 5, false},
      {"short", streamed(8, "hello"), 5, false},
      {"failed", streamed(8, "hello", true), 5, true},
      {"grows past its length", streamed(3, "hello"), 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream sink("");
    auto report = write_response(sink, c.response);
    // Fatal, since the report is dereferenced next.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->copied, c.copied);
    EXPECT_EQ(report->error.has_value(), c.failed);
    // The head goes out before the body is produced, so it reads 200 with the announced length
    // even in the failing cases.
    EXPECT_THAT(sink.output(), testing::StartsWith(fmt::format(
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                   report->announced)));
  }
}

TEST(WireWriteTest, HeadWriteFailureOfAStreamedBodyIsReported) {
  MemoryStream sink("");
  // Ten bytes end inside the status line, so the body never starts: copied stays 0 and the error
  // is set.
  sink.fail_writes_after(10);
  auto report = write_response(sink, streamed(5, "hello"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->copied, 0u);
  EXPECT_TRUE(report->error.has_value());
}

// ---- one connection's exchange over an in-memory stream ----

namespace serving {

struct ServeCase {
  std::string name;
  std::string input;
  std::string answer_start;
  std::string layer_reason;  // "" when nothing is refused
  // The value serve_stream() is expected to return: true when the answer was given while part of
  // the request could still be unread.
  bool unread_input;
};

// Describes the first refusal alone, in the order layer, reason, status, route, for example "auth
// auth_missing 401 /backup/object/put/".
std::string layer_reason(const std::vector<Refusal>& refusals) {
  if (refusals.empty()) return "";
  return fmt::format("{} {} {} {}", layer_word(refusals[0].layer), refusals[0].reason,
                     refusals[0].status, refusals[0].route);
}

TEST(WireServeTest, AnswersEveryOutcomeOfTheReader) {
  // A GET has no body, so the digest signed is that of the empty string.
  std::string signed_health =
      "GET /health HTTP/1.1\r\nAuthorization: " +
      client::authorization_value(kSecret, "GET", "/health", kNow,
                                  "0123456789abcdef0123456789abcdef", client::body_digest("")) +
      "\r\n\r\n";
  // The grammar and early upload rows are answered before the request is read to its end, hence
  // true; the upload counts although its 9 bytes are not in the stream. A request whose head could
  // not be parsed is recorded under the route "<unparsed>".
  const ServeCase cases[] = {
      {"signed health", signed_health, "HTTP/1.1 200 OK\r\n", "", false},
      {"grammar", "GET /health HTTP/2\r\n\r\n", "HTTP/1.1 411 Length Required\r\n",
       "parse wire_unsupported 411 <unparsed>", true},
      {"read error", "GET /health HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "connection wire_io 400 <unparsed>", false},
      {"early upload refusal", "POST /backup/object/put/k HTTP/1.1\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", "auth auth_missing 401 /backup/object/put/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    MemoryStream stream(c.input);
    // The failure is placed right after the last byte. Without it the reader would see a plain end
    // of input, which is wire_malformed and not wire_io.
    if (c.name == "read error")
      stream.fail_reads_at(c.input.size(), toolkit::OsError::from_code(EAGAIN));
    EXPECT_EQ(serve_stream(fixture.state, stream, kNow, parse_peer("192.0.2.7")), c.unread_input);
    EXPECT_THAT(stream.output(), testing::StartsWith(c.answer_start));
    EXPECT_EQ(layer_reason(fixture.refusals), c.layer_reason);
  }
}

TEST(WireServeTest, ReadErrorsAreAnsweredWithTheReadingPrefix) {
  Fixture fixture;
  MemoryStream stream("");
  // Fails before the first byte, as a failed TLS handshake would. The reader's own message has no
  // prefix, as ReadErrorsAreIoErrors shows, so "could not read the request: " is added while
  // serving.
  stream.fail_reads_at(0, toolkit::OsError::with_message("tls: wrong version number"));
  (void)serve_stream(fixture.state, stream, kNow, std::nullopt);
  EXPECT_THAT(
      stream.output(),
      testing::EndsWith(R"({"error":"could not read the request: tls: wrong version number"})"));
}

}  // namespace serving
}  // namespace
}  // namespace orrelwick::host
