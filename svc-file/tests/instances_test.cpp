/*
 * Checks that the canvas instances of a page are listed in layer order with their columns mapped,
 * and that the stored lifecycle columns are turned into a lifecycle or a precise error. The
 * fixture opens a copy of a migrated database, then adds a notebook, a page and a blob, which the
 * instance rows refer to. Rows are written with plain SQL, so that tests can also store values the
 * reader must refuse, and are read back through list_page_instances. The lifecycle parser is also
 * run directly over a table of cases, without a database.
 */
#include "svc-file/src/instances.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "svc-file/src/hierarchy.h"
#include "svc-file/src/migrations.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/scratch.h"

namespace orrelwick::svc_file {
namespace {

namespace fs = std::filesystem;

// Used both as the hash of the stored blob and as the source_hash of the instances, which have to
// agree.
const std::string kBlob(64, 'a');

// A notebook database at the current schema holding one page and one blob.
class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    fs::copy_file(fixtures::migrated_template(), dir_ / "notebook.db");
    auto opened = open_connection(dir_ / "notebook.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    connection_ = *opened;
    // The page needs the notebook's id as its parent, so the root comes first. page_id_ is then
    // what add_instance writes and listed_ids asks for.
    auto root = insert_node(*connection_, NewNode{NodeKind::Notebook, std::nullopt, "Book", {}});
    ASSERT_TRUE(root.has_value());
    auto page = insert_node(*connection_, NewNode{NodeKind::Page, root->id, "Page", {}});
    ASSERT_TRUE(page.has_value());
    page_id_ = page->id;
    exec("INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('" + kBlob +
         "', 10, 1, 1)");
  }
  void TearDown() override { connection_.reset(); }

  void exec(const std::string& sql) {
    auto guard = lock_connection(*connection_);
    ASSERT_TRUE(guard.has_value());
    auto ran = guard->db().exec(sql);
    // The statement is added to the message because most of them are assembled from parts.
    ASSERT_TRUE(ran.has_value()) << ran.error().message << " in " << sql;
  }

  // One instance row; `extra` names further columns and `values` their SQL literals.
  void add_instance(int n, std::int64_t z_index, std::int64_t z_minor, std::int64_t created_at,
                    std::string_view extra = "", std::string_view values = "") {
    // Both extra lists must have the same number of entries, and a leading comma is added just
    // when they are not empty. Row n gets x = n and y = -n. A negative n would put two minus signs
    // in a row, which starts an SQL comment. updated_at is one more than created_at, so a mix-up
    // of the two shows.
    exec(fmt::format(
        "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
        "z_index, z_minor, schema_version, created_at, updated_at{}) VALUES ('{}', '{}', "
        "'picture', '{}', {}, -{}, 10, 20, {}, {}, 1, {}, {}{})",
        extra.empty() ? "" : ", " + std::string(extra), instance_id(n), page_id_, kBlob, n, n,
        z_index, z_minor, created_at, created_at + 1,
        values.empty() ? "" : ", " + std::string(values)));
  }

  // Padding n to twelve digits gives an id of 36 characters, and makes the ids sort as text in the
  // order of their numbers.
  static std::string instance_id(int n) { return fmt::format("00000000-0000-7000-8000-{:012}", n); }

  // A failed listing is recorded as a test failure and returned as an empty list, so it cannot
  // pass for a page without instances.
  std::vector<std::string> listed_ids() {
    auto listed = list_page_instances(*connection_, page_id_);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> ids;
    for (const auto& instance : listed.value_or(std::vector<CanvasInstance>{}))
      ids.push_back(instance.id);
    return ids;
  }

  test_support::TempDir scratch_{"instances"};
  fs::path dir_;
  std::shared_ptr<NotebookConnection> connection_;
  std::string page_id_;
};

// The order is z_index, then z_minor, then created_at, then id. Row 7 leads with z_index -3 in
// spite of its high z_minor and late time. Rows 4, 5 and 6 tie on all but the id, and 6 is added
// before 5 so that insertion order would give a different result. Row 3 follows as the later one,
// row 2 has the higher z_minor, and row 1 the highest z_index.
TEST_F(InstancesTest, ListsInLayerOrderWithEveryTieBroken) {
  add_instance(1, 5, 0, 100);
  add_instance(2, 1, 2, 100);
  add_instance(3, 1, 1, 300);
  add_instance(4, 1, 1, 200);
  add_instance(6, 1, 1, 200);
  add_instance(5, 1, 1, 200);
  add_instance(7, -3, 9, 900);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{instance_id(7), instance_id(4), instance_id(5),
                                                    instance_id(6), instance_id(3), instance_id(2),
                                                    instance_id(1)}));
}

TEST_F(InstancesTest, MapsEveryColumn) {
  // The group is stored first because the first instance refers to it by id.
  exec("INSERT INTO groups(id, page_id, schema_version, created_at, updated_at) VALUES ('" +
       std::string(36, 'g') + "', '" + page_id_ + "', 1, 5, 5)");
  add_instance(
      1, 2, 3, 50, "settings, group_id, lifecycle, lifecycle_reason, lifecycle_note, lifecycle_at",
      "'{\"k\":1}', '" + std::string(36, 'g') + "', 'archived', 'other', '  keep me  ', 77");
  // Leaves out the optional columns to show what they read as. Its z_minor of 4 puts it behind the
  // first row, which has 3.
  add_instance(2, 2, 4, 50);
  // This is 2 to the power of 32, one more than an unsigned 32-bit number can hold. It reads as 0
  // and does not fail the row.
  exec("UPDATE canvas_instances SET schema_version = 4294967296 WHERE id = '" + instance_id(2) +
       "'");
  auto listed = list_page_instances(*connection_, page_id_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const CanvasInstance& first = (*listed)[0];
  EXPECT_EQ(first.id, instance_id(1));
  EXPECT_EQ(first.page_id, page_id_);
  EXPECT_EQ(first.kind, "picture");
  EXPECT_EQ(first.source_hash, kBlob);
  EXPECT_EQ(first.x, 1);
  EXPECT_EQ(first.y, -1);
  EXPECT_EQ(first.width, 10);
  EXPECT_EQ(first.height, 20);
  EXPECT_EQ(first.z_index, 2);
  EXPECT_EQ(first.z_minor, 3);
  EXPECT_EQ(first.settings, "{\"k\":1}");
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.created_at, 50);
  EXPECT_EQ(first.updated_at, 51);
  EXPECT_EQ(first.group_id, std::optional<std::string>(std::string(36, 'g')));
  // The note was stored with blanks around it; they are trimmed on reading.
  EXPECT_EQ(first.lifecycle, InstanceLifecycle::archived(ArchiveReason::Other, "keep me"));
  EXPECT_EQ(first.lifecycle_at, std::optional<std::int64_t>(77));

  const CanvasInstance& second = (*listed)[1];
  EXPECT_EQ(second.schema_version, 0u);  // 4294967296 does not fit
  EXPECT_EQ(second.settings, "{}");
  EXPECT_EQ(second.group_id, std::nullopt);
  EXPECT_EQ(second.lifecycle, InstanceLifecycle::active());
  EXPECT_EQ(second.lifecycle_at, std::nullopt);
}

// The bad row sorts between two good ones, so a listing that stopped early or skipped it would be
// noticed. An error must come back in place of a partial list.
TEST_F(InstancesTest, OneBadRowFailsTheWholeListing) {
  add_instance(1, 0, 0, 10);
  add_instance(2, 0, 1, 10, "lifecycle, lifecycle_reason, lifecycle_note",
               "'archived', 'wrong', 'x'");
  add_instance(3, 0, 2, 10);
  auto listed = list_page_instances(*connection_, page_id_);
  ASSERT_FALSE(listed.has_value());
  const auto* sqlite = listed.error().get_if<ServiceError::Sqlite>();
  ASSERT_NE(sqlite, nullptr) << listed.error();
  // Just the end of the text is compared, which leaves any context in front of it free to change.
  EXPECT_TRUE(sqlite->text.ends_with("a note is only meaningful with the `other` reason"))
      << sqlite->text;
}

// An unknown page gives an empty list, not an error, so callers cannot tell the two apart from
// this result.
TEST_F(InstancesTest, EmptyForAPageWithoutInstancesOrNoSuchPage) {
  EXPECT_TRUE(listed_ids().empty());
  auto none = list_page_instances(*connection_, "no-such-page");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A read-only bundle still lists.
  add_instance(1, 0, 0, 10);
  connection_->set_read_only(true);
  EXPECT_EQ(listed_ids().size(), 1u);
}

// One stored combination and its expected outcome. Either lifecycle is set and error stays empty,
// or lifecycle is empty and error holds the exact debug text.
struct LifecycleCase {
  std::string name;
  std::string state;
  // Empty optional and empty string are different inputs: with an archived state the first gives
  // ArchivedWithoutReason, the second UnknownReason.
  std::optional<std::string> reason;
  std::optional<std::string> note;
  // The lifecycle, or the error's debug form.
  std::optional<InstanceLifecycle> lifecycle;
  std::string error;
};

// The cases pin the order of the rules. An active state wins before reason and note are looked at.
// A note is trimmed before it is judged: 1024 bytes inside four spaces still pass, a trailing LF
// disappears while an inner one is refused, and a blank note counts as none, which is fine for
// "wrong" but an error for "other".
std::vector<LifecycleCase> lifecycle_cases() {
  // Exactly the longest note allowed; one more byte gives the NoteTooLong case.
  const std::string kb(1024, 'n');
  return {
      {"active ignores leftovers", "active", "wrong", "x", InstanceLifecycle::active(), ""},
      {"active ignores unknown reason", "active", "bogus", std::nullopt,
       InstanceLifecycle::active(), ""},
      {"other keeps trimmed note", "archived", "other", "  word  ",
       InstanceLifecycle::archived(ArchiveReason::Other, "word"), ""},
      {"other trims unicode white space", "archived", "other", "\u3000\u00a0word\u2029",
       InstanceLifecycle::archived(ArchiveReason::Other, "word"), ""},
      {"wrong with blank note", "archived", "wrong", " \t ",
       InstanceLifecycle::archived(ArchiveReason::Wrong, std::nullopt), ""},
      {"superseded without note", "archived", "superseded", std::nullopt,
       InstanceLifecycle::archived(ArchiveReason::Superseded, std::nullopt), ""},
      {"irrelevant without note", "archived", "irrelevant", "",
       InstanceLifecycle::archived(ArchiveReason::Irrelevant, std::nullopt), ""},
      {"wrong with note", "archived", "wrong", "x", std::nullopt, "NoteWithoutOther"},
      {"capital Other", "archived", "Other", "x", std::nullopt, "UnknownReason(\"Other\")"},
      {"empty reason", "archived", "", std::nullopt, std::nullopt, "UnknownReason(\"\")"},
      {"no reason", "archived", std::nullopt, "x", std::nullopt, "ArchivedWithoutReason"},
      {"deleted", "deleted", std::nullopt, std::nullopt, std::nullopt, "UnknownState(\"deleted\")"},
      {"capital Active", "Active", std::nullopt, std::nullopt, std::nullopt,
       "UnknownState(\"Active\")"},
      {"empty state", "", std::nullopt, std::nullopt, std::nullopt, "UnknownState(\"\")"},
      {"other without note", "archived", "other", std::nullopt, std::nullopt, "OtherWithoutNote"},
      {"other with blank note", "archived", "other", "   ", std::nullopt, "OtherWithoutNote"},
      {"note of 1024 bytes", "archived", "other", kb,
       InstanceLifecycle::archived(ArchiveReason::Other, kb), ""},
      {"note of 1024 bytes in spaces", "archived", "other", "  " + kb + "  ",
       InstanceLifecycle::archived(ArchiveReason::Other, kb), ""},
      {"note of 1025 bytes", "archived", "other", kb + "n", std::nullopt,
       "NoteTooLong { len: 1025, max: 1024 }"},
      {"note with inner LF", "archived", "other", "a\nb", std::nullopt, "NoteHasControlChars"},
      {"note with inner CR", "archived", "other", "a\rb", std::nullopt, "NoteHasControlChars"},
      {"note with NUL", "archived", "other", std::string("a\0b", 3), std::nullopt,
       "NoteHasControlChars"},
      {"note with trailing LF", "archived", "other", "ab\n",
       InstanceLifecycle::archived(ArchiveReason::Other, "ab"), ""},
  };
}

TEST(Lifecycle, ParsesTheThreeColumns) {
  for (const auto& c : lifecycle_cases()) {
    // Names the case in the failure message. A failed ASSERT below ends the whole test, so the
    // cases after it are not tried.
    SCOPED_TRACE(c.name);
    auto parsed = parse_lifecycle(c.state, c.reason, c.note);
    if (c.lifecycle) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.lifecycle);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().debug(), c.error);
    }
  }
}

// Pins the numeric values 0 to 3 as well as the words, so reordering the enumerators fails here.
// The two arrays run in parallel and must be kept in the same order.
TEST(Lifecycle, ReasonWordsAndNumbers) {
  const ArchiveReason all[] = {ArchiveReason::Superseded, ArchiveReason::Wrong,
                               ArchiveReason::Irrelevant, ArchiveReason::Other};
  const char* words[] = {"superseded", "wrong", "irrelevant", "other"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(archive_reason_text(all[i]), words[i]);
    EXPECT_EQ(parse_archive_reason(words[i]), all[i]);
  }
  // Matching is case-sensitive, and an unknown word gives an empty optional.
  EXPECT_EQ(parse_archive_reason("WRONG"), std::nullopt);
}

}  // namespace
}  // namespace orrelwick::svc_file
