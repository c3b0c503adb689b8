/*
 * Tests the backup object handlers in-process, on a real directory but without a network. A body
 * is spooled to a file as the wire layer does it, a handler stores it under the destination root,
 * and the returned Response is run through write_response into memory, since a streamed body is
 * produced only at that point. Audit events are collected by a CaptureLogEvents, which has to
 * exist before the calls it should see. Key extraction, error mapping, buckets and range parsing
 * are also tested on their own, and the last fixture sends requests through the route table to
 * cover the gate and the list body.
 */
#include "apps/host-http/src/objects.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/src/host_state.h"
#include "svc-file/src/backup/object_store.h"
#include "test-support/src/memory_stream.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using svc_file::ServiceError;
using test_support::MemoryStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed time for dispatch, so that no result depends on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Built with the JSON library, so quotes and backslashes in a message are escaped in the expected
// text too.
std::string error_body(std::string_view message) { return Json{{"error", message}}.dump(); }

// One audit event as "family op fields".
std::string event_line(const toolkit::LogEvent& event) {
  // Fields are found by name, so their position in the event doesn't matter. One that is absent
  // leaves an empty part, and one of another type makes std::get throw and the test fail.
  std::string op;
  std::string fields;
  for (const auto& field : event.fields) {
    if (field.name == "op") op = std::get<std::string>(field.value);
    if (field.name == "fields") fields = std::get<toolkit::Preformatted>(field.value).text;
  }
  return fmt::format("{} {} {}", event.target, op, fields);
}

std::vector<std::string> event_lines(const toolkit::CaptureLogEvents& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(event_line(event));
  return lines;
}

// Gives each test an empty replica directory. Spool and probe files go into base_, beside the
// replica and not in it, so they cannot turn up as objects in a listing.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = scratch_.path();
    destination_ = svc_file::BackupDestination{base_ / "replica", "id", false};
    // The root has to be there before a handler runs; without it they answer 503.
    fs::create_directory(destination_.root);
  }

  // A body spooled the way the wire layer spools an upload.
  SpooledBody spool(const std::string& bytes) {
    MemoryStream stream(bytes);
    WireReader reader(stream);
    auto spooled = reader.spool_body(bytes.size(), base_);
    EXPECT_TRUE(spooled);
    return std::move(*spooled);
  }

  // Runs a streamed body into memory, as the response writer would.
  static std::pair<std::string, StreamedWrite> written(const Response& response) {
    // Searches for the first blank line, which ends the head, and returns what follows it. A blank
    // line inside the body does no harm. If writing fails, the report is a default one.
    MemoryStream out("");
    auto report = write_response(out, response);
    std::string text = out.output();
    return {text.substr(text.find("\r\n\r\n") + 4), report.value_or(StreamedWrite{})};
  }

  // The body of a chunked answer, its chunks joined; "<unended>" marks a body cut short.
  static std::string dechunked(const Response& response) {
    std::string raw = written(response).first;
    std::string out;
    std::size_t at = 0;
    // Here `at` stands on a size line. For "5\r\nhello\r\n0\r\n" the line ends at 1 and the data
    // begins at 3; the next size line is at 1 + 2 + 5 + 2 = 10, where the 0 ends the body.
    for (;;) {
      const std::size_t eol = raw.find("\r\n", at);
      // No further size line although no zero chunk was seen, so the writer stopped before the
      // end.
      if (eol == std::string::npos) return out + "<unended>";
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      if (size == 0) return out;
      out += raw.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
  }

  // The digest JSON a head or list shows for these bytes: null where the file system keeps
  // no user extended attributes.
  std::string digest_json(std::string_view bytes) const {
    const fs::path probe = base_ / "probe";
    // The temporary stream is closed at the end of this statement, so the file exists when the
    // attribute is set on it.
    std::ofstream(probe) << "p";
    const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept ? "\"" + toolkit::to_hex(toolkit::sha256(bytes)) + "\"" : "null";
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test_support::TempDir scratch_{"objects-test"};
  fs::path base_;
  svc_file::BackupDestination destination_;
};

// An empty `key` marks a case that must be refused; the loop picks its branch by that.
struct KeyCase {
  std::string_view path;
  std::string_view key;    // when accepted
  std::string_view error;  // the 400 message when refused
};

// `shown` is the offending character as the message displays it, which for some characters is an
// escaped form.
std::string char_refusal(std::string_view shown) {
  return fmt::format(
      "object keys travel in the URL path and may use only A-Z a-z 0-9 - . _ ~ and / — `{}` "
      "cannot be sent this way. This host does not percent-decode.",
      shown);
}

// The character rule comes first and names the character it met; the keys in the first table pass
// it and are judged by their segments.
TEST(ExtractObjectKeyTest, AppliesTheCharacterRuleThenTheKeyRules) {
  const std::string prefix = "/backup/object/get/";
  const KeyCase cases[] = {
      {"generations/7/manifest", "generations/7/manifest", ""},
      {".lease", ".lease", ""},
      {"a-b_c~d.e/F9", "a-b_c~d.e/F9", ""},
      {"", "", "this route needs an object key after the prefix"},
      {"a/../b", "", "object key rejected: key has a parent-directory segment"},
      {"a/./b", "", "object key rejected: key has a current-directory segment"},
      {"a//b", "", "object key rejected: key has an empty segment"},
      {"a/", "", "object key rejected: key has a trailing separator"},
      {"/a", "", "object key rejected: key is absolute"},
  };
  const std::pair<std::string_view, std::string> char_cases[] = {
      {"a%20b", char_refusal("%")},
      {"a b", char_refusal(" ")},
      {"a\tb", char_refusal("\\t")},
      {"x\ny", char_refusal("\\n")},
      {"D:x", char_refusal(":")},
      {"it's", char_refusal("\\'")},
      {"say\"", char_refusal("\\\"")},
      {"back\\slash", char_refusal("\\\\")},
      {"caf\xC3\xA9", char_refusal("\xC3\xA9")},
      {"zero\xE2\x80\x8Bwidth", char_refusal("\\u{200b}")},
      {"bell\x07", char_refusal("\\u{7}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = extract_object_key(prefix + std::string(c.path), prefix);
    if (!c.key.empty()) {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().status, 400);
      EXPECT_EQ(body_text(key.error()), error_body(c.error));
    }
  }
  for (const auto& [path, message] : char_cases) {
    SCOPED_TRACE(path);
    auto key = extract_object_key(prefix + std::string(path), prefix);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, 400);
    EXPECT_EQ(body_text(key.error()), error_body(message));
  }
}

// One store error gives both the client's answer and the short reason for the audit trail, so each
// row checks the two together.
TEST(ObjectErrorResponseTest, MapsEachStoreErrorToItsAnswer) {
  struct Case {
    ServiceError error;
    std::uint16_t status;
    std::string body;
    std::string_view reason;
  };
  // The missing object is the one row with a `code` member, which lets a client tell it from other
  // 404 answers. In the size row, 3 is the object's size and 2 the limit.
  const Case cases[] = {
      {ServiceError::DestinationKeyInvalid{"key is empty"}, 400,
       error_body("object key rejected: key is empty"), "key_invalid"},
      {ServiceError::DestinationUnavailable{"gone"}, 503,
       error_body("the replica directory is not available: gone"), "destination_unavailable"},
      {ServiceError::DestinationObjectMissing{"a/b"}, 404,
       R"({"error":"no object under key `a/b`","code":"object_missing"})", "object_missing"},
      {ServiceError::DestinationObjectTooLarge{3, 2}, 413,
       error_body("object of 3 bytes exceeds the destination's 2-byte limit"), "object_too_large"},
      {ServiceError::BackupIo{"write", "9 bytes arrived, not the 10 declared"}, 500,
       error_body("the destination failed: backup failed during write: 9 bytes arrived, not the "
                  "10 declared"),
       "host_fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const Response response = object_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_text(response), c.body);
    EXPECT_EQ(object_failure_reason(c.error), c.reason);
  }
}

// A key is reduced to its first segment or a known file name; a bare name such as manifest becomes
// <other>, which keeps it out of the log.
TEST(ObjectBucketTest, ClassifiesKeysWithoutRevealingThem) {
  EXPECT_EQ(object_bucket("generations/7/manifest"), "generations");
  EXPECT_EQ(object_bucket(".lease"), ".lease");
  EXPECT_EQ(object_bucket(".orrelwick-backup-destination.json"),
            ".orrelwick-backup-destination.json");
  EXPECT_EQ(object_bucket(".orrelwick-backup-reserve"), ".orrelwick-backup-reserve");
  EXPECT_EQ(object_bucket("manifest"), "<other>");
  // For a prefix the segment has to be complete: "generations/" is recognised, but "gen" could
  // match several directories and becomes <other>. The same goes for .lease, which is a bucket as
  // a key but not as a prefix.
  EXPECT_EQ(prefix_bucket(""), "<all>");
  EXPECT_EQ(prefix_bucket("generations/"), "generations");
  EXPECT_EQ(prefix_bucket("gen"), "<other>");
  EXPECT_EQ(prefix_bucket(".lease"), "<other>");
}

TEST_F(ObjectsTest, PutHeadListGetDeleteWithHashedKeysInTheTrail) {
  // Created before the first call, because the exact list of events at the end starts with the
  // intent of the put.
  toolkit::CaptureLogEvents capture;
  const std::string key = "generations/7/manifest";
  const std::string bytes(200000, 'm');
  const std::string key8 = toolkit::hash8(key);

  Response put = handle_object_put(destination_, key, RequestBody(spool(bytes)));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(body_text(put), R"({"key":"generations/7/manifest","size":200000})");
  EXPECT_EQ(slurp(destination_.root / key), bytes);

  const std::string digest = digest_json(bytes);
  Response head = handle_object_head(destination_, key);
  EXPECT_EQ(body_text(head), R"({"present":true,"size":200000,"sha256":)" + digest + "}");

  // The two empty members leave the listing unpaged, so the answer has no `next`.
  Response list = handle_object_list(destination_, ListQuery{"generations/", {}, {}});
  EXPECT_EQ(dechunked(list), R"({"objects":[{"key":"generations/7/manifest","size":200000,)"
                             R"("sha256":)" +
                                 digest + "}]}");

  Response get = handle_object_get(destination_, key);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.content_type, "application/octet-stream");
  // The object's bytes are written out here, not in the handler call above. The report tells how
  // many were announced and how many were really copied.
  auto [body, report] = written(get);
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(report.announced, bytes.size());
  EXPECT_EQ(report.copied, bytes.size());
  EXPECT_FALSE(report.error);

  Response deleted = handle_object_delete(destination_, key);
  EXPECT_EQ(body_text(deleted), R"({"key":"generations/7/manifest","deleted":true})");
  EXPECT_FALSE(fs::exists(destination_.root / key));

  const std::string info = "orrelwick.host_object ";
  // Checks the exact sequence with nothing in between. The intent comes before the result for both
  // put and delete, so the trail shows an attempt even if the host stops halfway.
  EXPECT_THAT(
      event_lines(capture),
      ElementsAre(
          info + "host_object_put_intent bucket=generations key8=" + key8 + " size=200000",
          info + "host_object_put bucket=generations key8=" + key8 + " size=200000",
          info + "host_object_read bucket=generations key8=" + key8 + " mode=head size=200000",
          info + "host_object_list bucket=generations prefix8=" + toolkit::hash8("generations/") +
              " count=1",
          info + "host_object_read bucket=generations key8=" + key8 + " mode=get size=200000",
          info + "host_object_delete_intent bucket=generations key8=" + key8,
          info + "host_object_deleted bucket=generations key8=" + key8));
  for (const auto& line : event_lines(capture)) {
    EXPECT_THAT(line, Not(HasSubstr("manifest")));
    EXPECT_THAT(line, Not(HasSubstr(destination_.root.string())));
  }
}

// The same absence has two meanings: for head it is a normal answer and a normal event with
// size=absent, for get it is a 404 and a warning in the failure family.
TEST_F(ObjectsTest, AMissingObjectIsAbsentToHeadAndNotFoundToGet) {
  toolkit::CaptureLogEvents capture;
  EXPECT_EQ(body_text(handle_object_head(destination_, "manifest")), R"({"present":false})");
  Response get = handle_object_get(destination_, "manifest");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(body_text(get),
            R"({"error":"no object under key `manifest`","code":"object_missing"})");
  const std::string key8 = toolkit::hash8("manifest");
  EXPECT_THAT(event_lines(capture),
              ElementsAre("orrelwick.host_object host_object_read bucket=<other> key8=" + key8 +
                              " mode=head size=absent",
                          "orrelwick.host_object_failed host_object_read_failed bucket=<other> "
                          "key8=" +
                              key8 + " mode=get reason=object_missing"));
  // Index 0 is the head, index 1 the get.
  EXPECT_EQ(capture.events()[1].level, toolkit::Level::Warn);
}

// An upload of zero bytes is a real object: it creates a file, and reading it back completes
// without an error.
TEST_F(ObjectsTest, AnEmptyPutStoresAnEmptyObject) {
  Response put = handle_object_put(destination_, ".lease", RequestBody(spool("")));
  EXPECT_EQ(body_text(put), R"({"key":".lease","size":0})");
  EXPECT_TRUE(fs::is_regular_file(destination_.root / ".lease"));
  EXPECT_EQ(fs::file_size(destination_.root / ".lease"), 0u);
  auto [body, report] = written(handle_object_get(destination_, ".lease"));
  EXPECT_EQ(body, "");
  EXPECT_FALSE(report.error);
}

TEST_F(ObjectsTest, AGetSendsNoMoreThanItAnnounced) {
  // A body may also be passed as a string in memory; it need not be spooled.
  ASSERT_EQ(handle_object_put(destination_, "obj", RequestBody(std::string(100, 'a'))).status, 200);
  // The response is prepared while the object has 100 bytes, and that length is fixed from here
  // on. The file grows before the body is written.
  Response grown = handle_object_get(destination_, "obj");
  {
    std::ofstream append(destination_.root / "obj", std::ios::binary | std::ios::app);
    append << std::string(50, 'z');
  }
  auto [body, report] = written(grown);
  // The 50 appended bytes stay out. Sending them would run past the announced length and spoil
  // whatever follows on the connection.
  EXPECT_EQ(body, std::string(100, 'a'));
  EXPECT_EQ(report.copied, 100u);
  EXPECT_FALSE(report.error);

  // Prepared at 100 + 50 = 150 bytes, then the file is cut to 40 before the body is written.
  Response shrunk = handle_object_get(destination_, "obj");
  fs::resize_file(destination_.root / "obj", 40);
  auto [short_body, short_report] = written(shrunk);
  EXPECT_EQ(short_body.size(), 40u);
  EXPECT_EQ(short_report.announced, 150u);
  EXPECT_EQ(short_report.copied, 40u);  // recorded by the serve loop as a short body
}

TEST_F(ObjectsTest, AnUnreadableSpoolIsAHostFault) {
  toolkit::CaptureLogEvents capture;
  // A spooled body that names a file which does not exist, so the handler fails when it reopens
  // it.
  Response put = handle_object_put(destination_, "k",
                                   RequestBody(SpooledBody(base_ / "gone", toolkit::UniqueFd())));
  EXPECT_EQ(put.status, 500);
  EXPECT_THAT(std::string(body_text(put)),
              HasSubstr("the spooled request body could not be reopened: "));
  // Looks at the last event, so it doesn't matter what was recorded before the failure.
  EXPECT_THAT(event_lines(capture).back(),
              HasSubstr("host_object_put_failed bucket=<other> key8=" + toolkit::hash8("k") +
                        " reason=spool_unreadable"));
  // The failed put must leave nothing under its key, not even an empty file.
  EXPECT_FALSE(fs::exists(destination_.root / "k"));
}

TEST_F(ObjectsTest, ARemovedReplicaDirectoryAnswers503) {
  fs::remove_all(destination_.root);
  const std::string gone = error_body(
      "the replica directory is not available: destination directory is no longer present");
  // The put's body can still be spooled because spool files lie in base_, which was not removed.
  for (const Response& response :
       {handle_backup_space(destination_), handle_object_list(destination_, ListQuery{}),
        handle_object_put(destination_, "k", RequestBody(spool("x")))}) {
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(body_text(response), gone);
  }
}

// The reserve counts as all or nothing: a file of 5 bytes is reported as 0, and one of the full
// size as kReserveSize.
TEST_F(ObjectsTest, SpaceReportsTheReserveOnlyWhenItIsWhole) {
  auto space = Json::parse(body_text(handle_backup_space(destination_)));
  EXPECT_GT(space["available"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(space["reserved"], 0);
  std::ofstream(destination_.root / ".orrelwick-backup-reserve") << "short";
  EXPECT_EQ(Json::parse(body_text(handle_backup_space(destination_)))["reserved"], 0);
  // resize_file extends the file in place, so it is the length that makes the reserve whole, not
  // what is in it.
  fs::resize_file(destination_.root / ".orrelwick-backup-reserve", svc_file::kReserveSize);
  EXPECT_EQ(Json::parse(body_text(handle_backup_space(destination_)))["reserved"],
            svc_file::kReserveSize);
  // Matches the raw text, which also fixes the order of the two members.
  EXPECT_THAT(std::string(body_text(handle_backup_space(destination_))),
              ::testing::MatchesRegex(R"(\{"available":[0-9]+,"reserved":67108864\})"));
}

// Three outcomes are possible: a range to serve, a valid range with no byte in the object, and
// monostate for a header that is to be ignored.
TEST(ParseRangeTest, ReadsOnePlainByteRange) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    RangeRequest expected;
  };
  // Both ends of a ByteRange are included. For 100 bytes, -10 means the last ten, 90 to 99; -1000
  // is cut to the whole object, and 95-200 ends at 99. The number too long for 64 bits counts as
  // past the end, not as malformed. A reversed range, a list of ranges and another unit are
  // ignored.
  const Case cases[] = {
      {"bytes=0-9", 100, ByteRange{0, 9}},
      {"bytes=90-", 100, ByteRange{90, 99}},
      {"bytes=-10", 100, ByteRange{90, 99}},
      {"bytes=-1000", 100, ByteRange{0, 99}},
      {"bytes=95-200", 100, ByteRange{95, 99}},
      {"Bytes = 5-5", 100, ByteRange{5, 5}},
      {"bytes=99999999999999999999999-", 100, UnsatisfiableRange{}},
      {"bytes=100-", 100, UnsatisfiableRange{}},
      {"bytes=100-200", 100, UnsatisfiableRange{}},
      {"bytes=-0", 100, UnsatisfiableRange{}},
      {"bytes=0-", 0, UnsatisfiableRange{}},
      {"bytes=-5", 0, UnsatisfiableRange{}},
      {"bytes=9-0", 100, std::monostate{}},
      {"bytes=0-1,5-6", 100, std::monostate{}},
      {"items=0-9", 100, std::monostate{}},
      {"bytes=a-9", 100, std::monostate{}},
      {"bytes=-", 100, std::monostate{}},
      {"bytes 0-9", 100, std::monostate{}},
      {"", 100, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_range(c.header, c.size), c.expected);
  }
}

TEST_F(ObjectsTest, ARangeGetAnswersOnlyThoseBytes) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a range read from a slightly wrong offset gives
  // different text.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(handle_object_put(destination_, "pack", RequestBody(spool(bytes))).status, 200);

  // 65545 - 65530 + 1 = 16 bytes, placed across offset 65536 so that a read in 64 KiB pieces would
  // have to join two of them.
  Response part = handle_object_get(destination_, "pack", "bytes=65530-65545");
  EXPECT_EQ(part.status, 206);
  EXPECT_THAT(part.headers, ElementsAre(std::pair<std::string, std::string>{
                                "Content-Range", "bytes 65530-65545/70000"}));
  auto [body, report] = written(part);
  EXPECT_EQ(body, bytes.substr(65530, 16));
  EXPECT_EQ(report.announced, 16u);

  // A suffix range: the last 5 of 70000 bytes begin at 69995.
  Response tail = handle_object_get(destination_, "pack", "bytes=-5");
  EXPECT_EQ(written(tail).first, bytes.substr(69995));

  // 70000 is the size and so the first offset past the end. The header then gives just the size,
  // which tells the client what it could have asked for.
  Response outside = handle_object_get(destination_, "pack", "bytes=70000-");
  EXPECT_EQ(outside.status, 416);
  EXPECT_THAT(outside.headers,
              ElementsAre(std::pair<std::string, std::string>{"Content-Range", "bytes */70000"}));
  // Written out to check the status line and the extra header as they go over the wire, not just
  // as fields of the Response.
  MemoryStream out("");
  (void)write_response(out, outside);
  EXPECT_THAT(out.output(), HasSubstr("HTTP/1.1 416 Range Not Satisfiable\r\n"));
  EXPECT_THAT(out.output(), HasSubstr("\r\nContent-Range: bytes */70000\r\n"));

  // A Range this host cannot use is ignored: the whole object, 200.
  Response ignored = handle_object_get(destination_, "pack", "bytes=0-1,3-4");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(written(ignored).first, bytes);
}

// The digest kept at the put is compared with the bytes read by the get. This needs extended
// attributes, so the test is skipped where they cannot be set.
TEST_F(ObjectsTest, ADamagedObjectIsCutShortAndRecorded) {
  if (digest_json("x") == "null") GTEST_SKIP() << "no user extended attributes here";
  const std::string bytes(150000, 'd');
  ASSERT_EQ(handle_object_put(destination_, "data/ab/pack", RequestBody(spool(bytes))).status, 200);
  Response good = handle_object_get(destination_, "data/ab/pack");
  // A whole get of an undamaged object carries the stored digest in a header, so the client can
  // check the bytes as well.
  EXPECT_THAT(good.headers,
              ElementsAre(std::pair<std::string, std::string>{
                  std::string(kDigestHeader), toolkit::to_hex(toolkit::sha256(bytes))}));
  EXPECT_EQ(written(good).first, bytes);

  {
    std::fstream file(destination_.root / "data/ab/pack",
                      std::ios::binary | std::ios::in | std::ios::out);
    // One 'd' becomes an 'X'. The length stays the same, so only the digest can reveal the change.
    file.seekp(12345);
    file.put('X');
  }
  // Begins after the good put and get, so the damaged get is the only source of events.
  toolkit::CaptureLogEvents capture;
  auto [body, report] = written(handle_object_get(destination_, "data/ab/pack"));
  // The mismatch is found while the body is on its way out. Holding back the rest makes the answer
  // shorter than announced, which the client can see.
  EXPECT_LT(body.size(), bytes.size());
  EXPECT_TRUE(report.error);
  // Exactly one event: a get that fails its digest is not recorded as a successful read as well.
  EXPECT_THAT(event_lines(capture),
              ElementsAre("orrelwick.host_object_failed host_object_read_failed bucket=data key8=" +
                          toolkit::hash8("data/ab/pack") + " mode=get reason=digest_mismatch"));
}

TEST_F(ObjectsTest, AnAppendOnlyDestinationAddsButNeverReplacesOrDeletes) {
  // Handlers take the destination as an argument, so the flag applies to the calls that follow.
  destination_.append_only = true;
  toolkit::CaptureLogEvents capture;
  const std::string refused = error_body("this backup destination is append-only");
  EXPECT_EQ(handle_object_put(destination_, "snapshots/1", RequestBody(spool("first"))).status,
            200);
  Response again = handle_object_put(destination_, "snapshots/1", RequestBody(spool("second")));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(body_text(again), refused);
  // The 403 alone would not prove that the file was left alone, so its bytes are checked too.
  EXPECT_EQ(slurp(destination_.root / "snapshots/1"), "first");
  Response deleted = handle_object_delete(destination_, "snapshots/1");
  EXPECT_EQ(deleted.status, 403);
  EXPECT_EQ(body_text(deleted), refused);
  EXPECT_TRUE(fs::exists(destination_.root / "snapshots/1"));
  // The marker is an object like any other, so it is protected too.
  std::ofstream(destination_.root / ".orrelwick-backup-destination.json") << "{}";
  EXPECT_EQ(
      handle_object_put(destination_, ".orrelwick-backup-destination.json", RequestBody(spool("x")))
          .status,
      403);
  // Leases come and go.
  for (std::string_view lease : {".lease", "locks/.lease"}) {
    SCOPED_TRACE(lease);
    EXPECT_EQ(handle_object_put(destination_, lease, RequestBody(spool("a"))).status, 200);
    EXPECT_EQ(handle_object_put(destination_, lease, RequestBody(spool("b"))).status, 200);
    EXPECT_EQ(handle_object_delete(destination_, lease).status, 200);
  }
  // x.lease merely ends in the same letters. It may be added like any new key, but not deleted.
  EXPECT_EQ(handle_object_put(destination_, "x.lease", RequestBody(spool("a"))).status, 200);
  EXPECT_EQ(handle_object_delete(destination_, "x.lease").status, 403);
  const auto lines = event_lines(capture);
  // The four refusals are the second put and the delete of snapshots/1, the put over the marker,
  // and the delete of x.lease.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("reason=append_only"); }),
            4);
}

// Through the real route table: the gate, the key check and the list body.
class ObjectRoutesTest : public ObjectsTest {
 protected:
  // Hands a request to the real route table with the label computed from its path, so routing, the
  // destination gate and key extraction run as they do for a request from the wire.
  Response dispatch(Method method, std::string path, std::string body = "") {
    Request request;
    request.method = method;
    request.path = std::move(path);
    request.peer = parse_peer("203.0.113.5");
    request.body = std::move(body);
    return dispatch_request(route_table(), state_, request, route_label(request.path), kNow,
                            request.peer);
  }

  // Declared before state_, whose reporter writes into it, so it is destroyed after the state.
  std::vector<Refusal> refusals_;
  // Single refusals are kept for the test to look at; summaries are dropped.
  HostState state_{HostSecret{std::vector<std::uint8_t>(32, 1)},
                   RefusalReporter::Emitter{[this](const Refusal& r) { refusals_.push_back(r); },
                                            [](const RefusalSummary&) {}}};
};

// state_.destination is not set here. The path with %20 would be a 400 by the key rules but
// answers 503 as well, so the gate comes before the key check.
TEST_F(ObjectRoutesTest, WithoutADestinationEveryBackupRouteIsGated) {
  for (auto [method, path] : {std::pair{Method::get, "/backup/space"},
                              {Method::post, "/backup/object/list"},
                              {Method::get, "/backup/object/get/a%20b"},
                              {Method::post, "/backup/object/delete/x"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dispatch(method, path).status, 503);
  }
}

TEST_F(ObjectRoutesTest, RoutesReachTheHandlers) {
  // Opens the gate. The objects below are stored by calling the handler directly, but on the same
  // root the routes now use.
  state_.destination = destination_;
  ASSERT_EQ(handle_object_put(destination_, "gen/1", RequestBody(std::string("a"))).status, 200);
  ASSERT_EQ(handle_object_put(destination_, "generations/1", RequestBody(std::string("b"))).status,
            200);
  ASSERT_EQ(handle_object_put(destination_, "other", RequestBody(std::string("c"))).status, 200);

  // Returns the listed keys in order, followed by the `next` value if the answer has one. A
  // refused request gives its status as the single entry, so both kinds can be compared in one
  // line.
  auto keys = [&](std::string body) {
    Response response = dispatch(Method::post, "/backup/object/list", std::move(body));
    std::vector<std::string> out;
    if (response.status != 200) return std::vector<std::string>{fmt::format("{}", response.status)};
    const Json parsed = Json::parse(dechunked(response));
    for (const auto& o : parsed["objects"]) out.push_back(o["key"]);
    // A paged answer says where the next page starts; an unpaged one says nothing of it.
    if (parsed.contains("next")) out.push_back("next=" + parsed["next"].dump());
    return out;
  };
  // `next` is the last key on the page, ready to be sent back as `after`. Keys are in byte order:
  // "/" sorts before "e", so gen/1 comes before generations/1.
  EXPECT_THAT(keys(R"({"limit":2})"),
              ElementsAre("gen/1", "generations/1", "next=\"generations/1\""));
  // `after` is exclusive, so the second page starts behind generations/1. A null `next` marks the
  // last page.
  EXPECT_THAT(keys(R"({"after":"generations/1","limit":2})"), ElementsAre("other", "next=null"));
  // `after` need not be an existing key; "gen/" sorts just before gen/1. 10000 is the largest
  // limit accepted, and 10001 is refused below.
  EXPECT_THAT(keys(R"({"after":"gen/","limit":10000})"),
              ElementsAre("gen/1", "generations/1", "other", "next=null"));
  // By position the members are prefix, after and limit.
  EXPECT_THAT(keys(R"(["", "gen/1", 1])"), ElementsAre("generations/1", "next=\"generations/1\""));
  // Without a limit the answer is not paged, so there is no `next` even when nothing is left to
  // list.
  EXPECT_THAT(keys(R"({"after":"other"})"), ElementsAre());
  EXPECT_THAT(keys(R"({"limit":0})"), ElementsAre("400"));
  EXPECT_THAT(keys(R"({"limit":10001})"), ElementsAre("400"));
  EXPECT_THAT(keys(R"({"limit":-1})"), ElementsAre("400"));
  // The prefix is compared as plain text, not by directory, so "gen" also finds generations/1.
  // With the slash, in the next call, it no longer does.
  EXPECT_THAT(keys(R"({"prefix":"gen"})"), ElementsAre("gen/1", "generations/1"));
  EXPECT_THAT(keys(R"(["gen/"])"), ElementsAre("gen/1"));
  // A null prefix means the same as none.
  EXPECT_THAT(keys(R"({"prefix":null})"), ElementsAre("gen/1", "generations/1", "other"));
  EXPECT_THAT(keys("{}"), ElementsAre("gen/1", "generations/1", "other"));
  Response bad = dispatch(Method::post, "/backup/object/list", R"({"prefix":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(std::string(body_text(bad)), HasSubstr("request body rejected: "));

  EXPECT_EQ(body_text(dispatch(Method::get, "/backup/object/head/gen/1")),
            R"({"present":true,"size":1,"sha256":)" + digest_json("a") + "}");
  EXPECT_EQ(body_text(dispatch(Method::post, "/backup/object/delete/gen/1")),
            R"({"key":"gen/1","deleted":true})");

  Response empty = dispatch(Method::get, "/backup/object/get/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_text(empty), error_body("this route needs an object key after the prefix"));
  Response parent = dispatch(Method::get, "/backup/object/head/a/../b");
  EXPECT_EQ(body_text(parent),
            error_body("object key rejected: key has a parent-directory segment"));
  // Just the two rejected keys are reported. The list bodies answered with 400 above are not
  // counted as refusals.
  ASSERT_EQ(refusals_.size(), 2u);
  EXPECT_EQ(refusals_[0].reason, "key_rejected");
  // The recorded route is the fixed prefix, without the key the client sent.
  EXPECT_EQ(refusals_[0].route, "/backup/object/get/");
  EXPECT_EQ(refusals_[1].route, "/backup/object/head/");
  EXPECT_EQ(refusals_[1].status, 400);
}

}  // namespace
}  // namespace orrelwick::host
