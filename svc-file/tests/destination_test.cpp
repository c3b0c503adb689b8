/*
 * Checks how a folder is taken into use as a backup destination: its identity marker, its reserve
 * file and the reasons to refuse it. open_destination is run against real folders below a scratch
 * directory, while the free space comes from a SpaceReader passed in, so that a full or roomy disk
 * can be played without one. The marker's text format is tested apart from the disk through
 * parse_marker and serialize_marker. Several tests open the same folder twice, because a later
 * open must keep the identity, look at the reserve again and repeat the refusals.
 */
#include "svc-file/src/backup/destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "svc-file/src/backup/object_store.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::svc_file {
namespace {

namespace fs = std::filesystem;
using fixtures::mode_of;
using fixtures::read_file;
using fixtures::write_file;

// Tests for failure first, so error() is read only when there is one. Kind and whole text must
// both match; with the empty description, gmock builds one from the matcher's name.
MATCHER_P2(FailsWithText, kind, display, "") {
  return !arg && arg.error().kind() == kind && arg.error().display() == display;
}

// Ignores the path and reports a fixed number of bytes.
SpaceReader space_of(std::uint64_t bytes) {
  return [bytes](const fs::path&) -> Result<std::uint64_t, ServiceError> { return bytes; };
}
// One byte less than the reserve needs, the closest case in which it must not be written.
const SpaceReader kTight = space_of(kReserveSize - 1);
// 2^40 bytes; the shift is done on a 64-bit value because it would overflow an int.
const SpaceReader kRoomy = space_of(std::uint64_t{1} << 40);

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, base_ would be relative and the tests would write into the working
    // directory. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(scratch_.path().empty());
    base_ = scratch_.path();
  }
  // A folder counts as a notebook when both files are present; their contents are minimal because
  // the refusals below do not depend on them.
  void make_notebook(const fs::path& dir) {
    fs::create_directories(dir);
    write_file(dir / "format.json", "{}");
    write_file(dir / "notebook.db", "");
  }

  test_support::TempDir scratch_{"dest"};
  fs::path base_;
};

TEST_F(DestinationTest, AFreshPathGetsAMarkerAndAReserveThatLast) {
  // Neither "new" nor "replica" exists yet, so opening has to create both levels.
  const fs::path replica = base_ / "new" / "replica";
  auto opened = open_destination(replica, kRoomy);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->root, replica);
  EXPECT_EQ(mode_of(replica), 0700u);

  auto id = toolkit::parse_uuid(opened->destination_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4u);
  EXPECT_EQ(id->text(), opened->destination_id);  // lowercase hyphenated
  const fs::path marker = replica / kDestinationMarkerName;
  // Compared byte for byte: two-space indentation, format_version first and no newline at the end.
  EXPECT_EQ(read_file(marker), "{\n  \"format_version\": 1,\n  \"destination_id\": \"" +
                                   opened->destination_id + "\"\n}");
  EXPECT_EQ(mode_of(marker), 0600u);

  EXPECT_EQ(fs::file_size(replica / kDestinationReserveName), kReserveSize);
  EXPECT_TRUE(reserve_present(*opened));

  // A restart serves the same identity and leaves the marker as it was.
  const std::string marker_bytes = read_file(marker);
  auto again = open_destination(replica, kRoomy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->destination_id, opened->destination_id);
  EXPECT_EQ(read_file(marker), marker_bytes);

  // Only the marker and the reserve were written; no temporary file remains.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(replica))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are compared as a set.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(std::string(kDestinationMarkerName),
                                                     std::string(kDestinationReserveName)));
}

TEST_F(DestinationTest, TheReserveFollowsTheAvailableSpace) {
  const fs::path replica = base_ / "replica";
  // Too little space is no reason to refuse the destination: opening succeeds and only the reserve
  // is left out.
  auto opened = open_destination(replica, kTight);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(fs::exists(replica / kDestinationReserveName));
  EXPECT_FALSE(reserve_present(*opened));

  // A reserve of the wrong size stays while space is short, and is replaced once it is not.
  write_file(replica / kDestinationReserveName, "short");
  ASSERT_TRUE(ensure_reserve(*opened, kTight));
  EXPECT_EQ(read_file(replica / kDestinationReserveName), "short");
  // The file exists but holds 5 bytes, so presence means a reserve of the full size, not just a
  // file of that name.
  EXPECT_FALSE(reserve_present(*opened));
  ASSERT_TRUE(open_destination(replica, kRoomy));
  EXPECT_EQ(fs::file_size(replica / kDestinationReserveName), kReserveSize);
  // This uses the value returned by the first open, made before any reserve existed, so the answer
  // is taken from the disk at each call and not remembered.
  EXPECT_TRUE(reserve_present(*opened));

  // A space reading that fails means no reserve, not a failed open.
  fs::remove(replica / kDestinationReserveName);
  const SpaceReader failing = [](const fs::path&) -> Result<std::uint64_t, ServiceError> {
    return unexpected(ServiceError::DestinationUnavailable{"statfs failed"});
  };
  EXPECT_TRUE(open_destination(replica, failing));
  EXPECT_FALSE(reserve_present(*opened));
}

// Each case fills either id or error; an empty error marks a text that must be accepted.
struct MarkerCase {
  std::string_view text;
  std::string_view id;     // expected id when accepted
  std::string_view error;  // expected reason when refused
};

TEST(MarkerTest, ParsesObjectsAndArrays) {
  // Versions 0 and 1 are accepted and 2 is too new; 4294967296 is 2^32, one above the u32 range.
  // Arrays give the fields in the order version, id. The position in a refusal is the end of the
  // whole text, not the wrong value: {"format_version":1} has 20 characters and so reports column
  // 20, and the version -1 is reported at column 42, where the closing brace stands.
  const MarkerCase cases[] = {
      {R"({"format_version":0,"destination_id":"x"})", "x", ""},
      {R"({"format_version":1,"destination_id":"abc","extra":[1,2]})", "abc", ""},
      {R"({"destination_id":"later","format_version":1})", "later", ""},
      {R"([1,"from-array"])", "from-array", ""},
      {"{\n  \"format_version\": 1,\n  \"destination_id\": \"pretty\"\n}", "pretty", ""},
      {R"({"format_version":2,"destination_id":"x"})", "",
       "marker format_version 2 is newer than this build supports (1)"},
      {R"([7,"x"])", "", "marker format_version 7 is newer than this build supports (1)"},
      {R"({"format_version":1})", "", "missing field `destination_id` at line 1 column 20"},
      {"{\n  \"destination_id\": \"x\"\n}", "",
       "missing field `format_version` at line 3 column 1"},
      {R"({"format_version":-1,"destination_id":"x"})", "",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"format_version":4294967296,"destination_id":"x"})", "",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"format_version":"1","destination_id":"x"})", "",
       "invalid type: string \"1\", expected u32 at line 1 column 43"},
      {R"({"format_version":1,"destination_id":7})", "",
       "invalid type: integer `7`, expected a string at line 1 column 39"},
      {R"({"format_version":1.0,"destination_id":"x"})", "",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 43"},
      {R"({"format_version":"\u0001","destination_id":"x"})", "",
       R"(invalid type: string "\u{1}", expected u32 at line 1 column 48)"},
      {R"([1])", "", "invalid length 1, expected an array of 2 elements at line 1 column 3"},
      {R"("x")", "",
       "invalid type: string \"x\", expected a destination marker at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_marker(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(parsed->destination_id, c.id);
    } else {
      // The reason in the table is only the tail; the fixed prefix is added here so that the whole
      // message is compared.
      EXPECT_THAT(parsed, FailsWithText(
                              ServiceError::Kind::DestinationMarkerMalformed,
                              "backup destination marker is unreadable: " + std::string(c.error)));
    }
  }
}

TEST(MarkerTest, ReportsSyntaxErrorsWithTheirPosition) {
  // The texts cover empty input, an object left open, a trailing comma, text after a complete
  // object, and a bad word behind blank lines.
  for (std::string_view text : {"", "{", "{\"format_version\":1,}", "{} trailing", "\n\n  nope"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_marker(text);
    ASSERT_FALSE(parsed);
    ASSERT_EQ(parsed.error().kind(), ServiceError::Kind::DestinationMarkerMalformed);
    EXPECT_THAT(parsed.error().display(),
                ::testing::MatchesRegex("backup destination marker is unreadable: .+ at line "
                                        "[0-9]+ column [0-9]+"));
    // The parser library's own exception tag must not reach the message.
    EXPECT_THAT(parsed.error().display(), ::testing::Not(::testing::HasSubstr("json.exception")));
  }
  EXPECT_THAT(parse_marker("\n\n  nope").error().display(),
              ::testing::HasSubstr("at line 3 column 4"));
}

TEST(MarkerTest, SerializesAsTheHostWritesIt) {
  EXPECT_EQ(serialize_marker({1, "0b5e2c1a-0000-4000-8000-000000000000"}),
            "{\n  \"format_version\": 1,\n  \"destination_id\": "
            "\"0b5e2c1a-0000-4000-8000-000000000000\"\n}");
  // "id" is no UUID and still survives the round trip: the parser takes any string as an identity.
  auto back = parse_marker(serialize_marker({1, "id"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (DestinationMarker{1, "id"}));
}

TEST_F(DestinationTest, AMarkerOnDiskIsReadAndNeverRewritten) {
  const fs::path replica = base_ / "replica";
  fs::create_directories(replica);
  // The older version, the extra field and the compact layout would each be changed if the marker
  // were written out again, so equal bytes prove that it was left alone.
  const std::string text = R"({"format_version":0,"destination_id":"x","note":"kept"})";
  write_file(replica / kDestinationMarkerName, text);
  auto opened = open_destination(replica, kTight);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->destination_id, "x");
  EXPECT_EQ(read_file(replica / kDestinationMarkerName), text);

  write_file(replica / kDestinationMarkerName, R"({"format_version":2,"destination_id":"x"})");
  EXPECT_THAT(open_destination(replica, kTight),
              FailsWithText(ServiceError::Kind::DestinationMarkerMalformed,
                            "backup destination marker is unreadable: marker format_version 2 is "
                            "newer than this build supports (1)"));
}

TEST_F(DestinationTest, AMarkerThatCannotBeReadMakesTheDestinationUnavailable) {
  const fs::path replica = base_ / "replica";
  fs::create_directories(replica / kDestinationMarkerName);  // a directory in its place
  // A marker that exists but cannot be read is not treated as missing, which would give the folder
  // a new identity. It is also kept apart from a malformed one, since its contents were never
  // seen.
  EXPECT_THAT(open_destination(replica, kTight),
              FailsWithText(ServiceError::Kind::DestinationUnavailable,
                            "backup destination is unavailable: read the destination marker: " +
                                toolkit::OsError::from_code(EISDIR).display()));
}

TEST_F(DestinationTest, AFolderThatCannotBeCreatedMakesTheDestinationUnavailable) {
  // A regular file as the parent makes creation fail for every user, root included, which a folder
  // without write permission would not.
  write_file(base_ / "file", "not a directory");
  auto opened = open_destination(base_ / "file" / "replica", kTight);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ServiceError::Kind::DestinationUnavailable);
  EXPECT_THAT(
      opened.error().display(),
      ::testing::StartsWith("backup destination is unavailable: create the replica folder: "));
  EXPECT_THAT(opened.error().display(), ::testing::HasSubstr("(os error "));
}

// Needs root: a replica folder of another account, open to all, is refused, not adopted.
TEST_F(DestinationTest, AFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder owned by another account needs root";
  const fs::path replica = base_ / "shared";
  fs::create_directories(replica);
  // With all permissions granted, access is no obstacle, so the refusal can only rest on the
  // owner.
  fs::permissions(replica, fs::perms::all);
  ASSERT_EQ(::chown(replica.c_str(), 65534, 65534), 0);
  auto opened = open_destination(replica, kTight);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ServiceError::Kind::DestinationUnavailable);
  EXPECT_THAT(opened.error().display(),
              ::testing::HasSubstr("the replica folder belongs to another account (uid 65534"));
  // The owner is checked before the marker is written, so a refused folder gets none.
  EXPECT_FALSE(fs::exists(replica / kDestinationMarkerName));
}

// Clients read, replace and delete everything in a destination: one that already holds a
// notebook bundle, at any depth, is refused and named; plain objects are no bundle.
TEST_F(DestinationTest, AFolderHoldingANotebookIsRefused) {
  const fs::path replica = base_ / "replica";
  fs::create_directories(replica / "generations" / "1");
  write_file(replica / "generations" / "1" / "pack.orrelwick", "an object, not a folder");
  // The name ending alone does not make a bundle: this one is a plain file. This open also leaves
  // a marker behind, so the refusal below shows that an already adopted folder is searched again.
  ASSERT_TRUE(open_destination(replica, kTight));

  // Placed three levels down and with its ending in capitals, so neither depth nor letter case may
  // hide it.
  const fs::path bundle = replica / "old" / "desk" / "Notes.ORRELWICK";
  make_notebook(bundle);
  auto opened = open_destination(replica, kTight);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ServiceError(ServiceError::BackupDestinationHoldsNotebook{
                                bundle.string(), kNotebookScanFolders}));
  EXPECT_THAT(opened.error().display(), ::testing::HasSubstr("found by a walk of at most 10000"));
}

TEST_F(DestinationTest, RefusesAPathInsideANotebookFolder) {
  const fs::path bundle = base_ / "Notes.orrelwick";
  make_notebook(bundle);
  fs::create_directory_symlink(bundle, base_ / "link");
  const std::string refusal = "a backup destination cannot be inside a notebook folder";
  // The paths are the bundle itself, a missing child, several missing levels, a way in through a
  // symlink, and a ".." behind a folder that does not exist. The last two show that comparing the
  // path as written would not be enough.
  for (const fs::path& replica :
       {bundle, bundle / "replica", bundle / "not" / "yet" / "there", base_ / "link" / "sub",
        fs::path(base_ / "elsewhere" / ".." / "Notes.orrelwick" / "x")}) {
    SCOPED_TRACE(replica);
    EXPECT_THAT(open_destination(replica, kTight),
                FailsWithText(ServiceError::Kind::BackupDestinationInsideNotebook, refusal));
  }
  // The refusal must come before any folder is created, or the notebook would be left with stray
  // directories.
  EXPECT_FALSE(fs::exists(bundle / "replica"));
  EXPECT_FALSE(fs::exists(bundle / "not"));

  // One of the two files alone does not make a notebook folder.
  const fs::path half = base_ / "half";
  fs::create_directories(half);
  write_file(half / "format.json", "{}");
  EXPECT_TRUE(open_destination(half / "replica", kTight));
}

}  // namespace
}  // namespace orrelwick::svc_file
