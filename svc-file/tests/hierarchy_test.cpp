/*
 * Checks how nodes are inserted into a notebook database and read back: which position keys the
 * placements give, which inserts are refused and with what error, and which audit events come out.
 * Each test works on its own copy of a migrated database file, opened in SetUp and held in
 * connection_. Inserts go through insert_node, by way of one helper that expects success and one
 * that hands back the raw result. State such as archived flags, bad rows or a rival writer is set
 * up with SQL through exec on the same connection. Where events matter, a capture is created
 * before the inserts it should see and read after them.
 */
#include "svc-file/src/hierarchy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "svc-file/src/migrations.h"
#include "svc-file/tests/support/storage_fixtures.h"
#include "test-support/src/scratch.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::svc_file {
namespace {

namespace fs = std::filesystem;

// A fresh notebook database at the current schema in its own temporary directory.
class HierarchyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure anywhere in SetUp makes the test body be skipped, so no test runs with a
    // null connection_.
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    // The tests write to a copy, so the template keeps its content for the next test.
    fs::copy_file(fixtures::migrated_template(), dir_ / "notebook.db");
    auto opened = open_connection(dir_ / "notebook.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    connection_ = *opened;
  }
  // Lets go of the connection while scratch_ still exists. This also runs after a failed SetUp,
  // where resetting a null pointer does nothing.
  void TearDown() override { connection_.reset(); }

  // Runs raw SQL under the connection's lock. The guard is released on return, before the test
  // goes on to its next call. A failed ASSERT returns from this helper and not from the test,
  // which carries on.
  void exec(std::string_view sql) {
    auto guard = lock_connection(*connection_);
    ASSERT_TRUE(guard.has_value());
    auto ran = guard->db().exec(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
  }

  // For inserts that must work. A failure is recorded but does not stop the test: the caller then
  // gets a default Node, so later checks on its id or position may fail as a consequence of the
  // first one.
  Node insert(NodeKind kind, std::optional<std::string> parent, std::string name,
              Placement placement = Placement::last()) {
    auto node = insert_node(
        *connection_, NewNode{kind, std::move(parent), std::move(name), std::move(placement)});
    EXPECT_TRUE(node.has_value()) << node.error();
    return node.value_or(Node{});
  }

  // Same call without any expectation, for tests that look at the error themselves.
  Result<Node, ServiceError> try_insert(NodeKind kind, std::optional<std::string> parent,
                                        std::string name, Placement placement = Placement::last()) {
    return insert_node(*connection_,
                       NewNode{kind, std::move(parent), std::move(name), std::move(placement)});
  }

  // Keeps the order in which list_children returned the rows and does not sort, so comparing the
  // result also checks the listing order.
  std::vector<std::string> child_positions(const std::optional<std::string>& parent) {
    auto children = list_children(*connection_, parent);
    EXPECT_TRUE(children.has_value());
    std::vector<std::string> positions;
    for (const auto& child : children.value_or(std::vector<Node>{}))
      positions.push_back(child.position);
    return positions;
  }

  // Declared before connection_ and therefore destroyed after it, as members go in reverse order.
  test_support::TempDir scratch_{"hierarchy"};
  fs::path dir_;
  std::shared_ptr<NotebookConnection> connection_;
};

// Folds the three outcomes into one string, so that a plain comparison with a reason also fails
// readably when the insert went through or failed with some other kind of error.
std::string invalid_reason(const Result<Node, ServiceError>& result) {
  if (result) return "<inserted>";
  const auto* invalid = result.error().get_if<ServiceError::InvalidPosition>();
  return invalid ? invalid->reason : result.error().debug();
}

// The prefix matches both the plain target and the one ending in _failed, so a test that counts
// these events sees successes and refusals together.
std::vector<toolkit::LogEvent> audit_events(const toolkit::CaptureLogEvents& capture) {
  std::vector<toolkit::LogEvent> events;
  for (auto& event : capture.events()) {
    if (event.target.starts_with("orrelwick.hierarchy_mutation")) events.push_back(event);
  }
  return events;
}

// Accepts a field held as a string or as preformatted text. A field of the right name but another
// type does not end the search, and falls through to "<missing>" unless a later one matches.
std::string field_text(const toolkit::LogEvent& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name != name) continue;
    if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
    if (const auto* pre = std::get_if<toolkit::Preformatted>(&field.value)) return pre->text;
  }
  return "<missing>";
}

// Keys are hex text whose string order is the sibling order. The expected values depend on the
// order of the inserts below, because each key is computed from the neighbours present at that
// moment.
TEST_F(HierarchyTest, PlacementsComputeTheExpectedKeys) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  EXPECT_EQ(root.position, "80");
  EXPECT_EQ(root.kind, NodeKind::Notebook);
  EXPECT_EQ(root.parent_id, std::nullopt);
  EXPECT_EQ(root.id.size(), 36u);
  EXPECT_EQ(root.id[14], '7');  // a version 7 UUID

  const Node a = insert(NodeKind::Group, root.id, "A");
  const Node c = insert(NodeKind::Group, root.id, "C");
  const Node d = insert(NodeKind::Group, root.id, "D");
  EXPECT_EQ(a.position, "80");
  // Appending to a lone "80" gives "c080"; appending again raises the leading pair by one, from c0
  // to c1.
  EXPECT_EQ(c.position, "c080");
  EXPECT_EQ(d.position, "c180");

  // Going to the front mirrors this: "4080" lies below "80", and the next one lowers the leading
  // pair from 40 to 3f.
  EXPECT_EQ(insert(NodeKind::Page, root.id, "first", Placement::first()).position, "4080");
  EXPECT_EQ(insert(NodeKind::Page, root.id, "very first", Placement::first()).position, "3f80");
  // The next sibling after A is C at "c080", so the new key must fall between "80" and "c080".
  EXPECT_EQ(insert(NodeKind::Page, root.id, "after A", Placement::after(a.id)).position, "bf80");
  EXPECT_EQ(insert(NodeKind::Page, root.id, "before A", Placement::before(a.id)).position, "4180");
  // Nothing fits between the pairs c0 and c1 of "c080" and "c180", so the key grows longer:
  // "c0c080" sorts after "c080" because its third character, c, is greater than 8.
  EXPECT_EQ(insert(NodeKind::Page, root.id, "after C", Placement::after(c.id)).position, "c0c080");
  EXPECT_EQ(insert(NodeKind::Page, root.id, "after D", Placement::after(d.id)).position, "c280");
  // Despite the name, this page lands directly before A and not at the front. The lower neighbour
  // is by now "4180", which gives "4280".
  EXPECT_EQ(insert(NodeKind::Page, root.id, "before all", Placement::before(a.id)).position,
            "4280");

  EXPECT_THAT(child_positions(root.id),
              ::testing::ElementsAre("3f80", "4080", "4180", "4280", "80", "bf80", "c080", "c0c080",
                                     "c180", "c280"));

  // There are two layers to check: the outer one says whether the read worked, the inner one
  // whether the node exists. The count of 10 is the three groups plus the seven pages.
  auto reread = read_node(*connection_, root.id);
  ASSERT_TRUE(reread.has_value() && reread->has_value());
  EXPECT_EQ((*reread)->child_count, 10u);
  EXPECT_GE((*reread)->updated_at, root.created_at);
}

TEST_F(HierarchyTest, ReadsAnswerAbsentNodesWithNothing) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  const Node page = insert(NodeKind::Page, root.id, "P");

  // An id that matches nothing is a successful read with an empty answer, not an error.
  auto missing = read_node(*connection_, "00000000-0000-7000-8000-000000000000");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto none = list_children(*connection_, std::string_view("no-such-node"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // No parent means the top level, so the notebook is listed and the page below it shows up only
  // in child_count.
  auto roots = list_children(*connection_, std::nullopt);
  ASSERT_TRUE(roots.has_value());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->front().id, root.id);
  EXPECT_EQ(roots->front().name, "Book");
  EXPECT_EQ(roots->front().child_count, 1u);

  auto kind = read_node_kind(*connection_, page.id);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, std::optional<std::string>("page"));
  auto no_kind = read_node_kind(*connection_, "nope");
  ASSERT_TRUE(no_kind.has_value());
  EXPECT_EQ(*no_kind, std::nullopt);

  // Stored flags other than 0 read as true, settings as stored, archived nodes listed.
  exec("UPDATE nodes SET is_archived = 1, is_template = 1, settings = '{\"a\":1}' WHERE id = '" +
       page.id + "'");
  auto children = list_children(*connection_, std::string_view(root.id));
  ASSERT_TRUE(children.has_value());
  ASSERT_EQ(children->size(), 1u);
  EXPECT_TRUE(children->front().is_archived);
  EXPECT_TRUE(children->front().is_template);
  EXPECT_EQ(children->front().settings, std::optional<std::string>("{\"a\":1}"));
}

// An unknown kind must surface as an error instead of being read as some default kind. The listing
// of the roots fails as well, since the damaged row is among them.
TEST_F(HierarchyTest, RowOfUnknownKindFailsTheRead) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  // Only a writer that bypasses the table's rules can store such a row.
  exec(
      "DROP TRIGGER nodes_parent_kind_check_update; PRAGMA ignore_check_constraints = ON; "
      "UPDATE nodes SET kind = 'canvas' WHERE id = '" +
      root.id + "'; PRAGMA ignore_check_constraints = OFF");
  auto read = read_node(*connection_, root.id);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ServiceError(ServiceError::Sqlite{"Integer 0 out of range at index 1"}));
  EXPECT_FALSE(list_children(*connection_, std::nullopt).has_value());
}

TEST_F(HierarchyTest, NameRulesRefuseSilently) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  std::string two_byte;
  // 255 characters of two bytes each make 510 bytes. The case is refused although 255 one-byte
  // characters pass, which shows that the limit counts bytes.
  for (int i = 0; i < 255; ++i) two_byte += "\xc3\xa9";  // é
  struct NameCase {
    std::string name;
    std::string reason;
  };
  // The explicit length of 3 in the NUL case is needed, as a string built from the bare literal
  // would end at the NUL and hold just "a".
  const NameCase cases[] = {
      {"", "name_empty"},
      {std::string(256, 'n'), "name_too_long"},
      {two_byte, "name_too_long"},
      {std::string("a\0b", 3), "name_contains_control_char"},
      {"a\nb", "name_contains_control_char"},
      {"a\rb", "name_contains_control_char"},
  };
  // Created after the root insert, whose own event would otherwise break the check for an empty
  // list.
  toolkit::CaptureLogEvents capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(invalid_reason(try_insert(NodeKind::Page, root.id, c.name)), c.reason);
  }
  EXPECT_TRUE(audit_events(capture).empty());
  // The longest name that is still accepted, one byte below the refused 256.
  EXPECT_EQ(insert(NodeKind::Page, root.id, std::string(255, 'n')).name.size(), 255u);
}

TEST_F(HierarchyTest, ParentKindViolationsCarryTheParentKindAndAnEvent) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  const Node page = insert(NodeKind::Page, root.id, "P");

  toolkit::CaptureLogEvents capture;
  auto under_page = try_insert(NodeKind::Page, page.id, "child");
  ASSERT_FALSE(under_page.has_value());
  // The error holds the kind of the refused node, then that of its parent. Both are "page" here;
  // the group case below tells the two apart, with no parent kind at the top level.
  EXPECT_EQ(under_page.error(),
            ServiceError(ServiceError::ParentKindViolation{"page", std::string("page")}));

  auto root_group = try_insert(NodeKind::Group, std::nullopt, "G");
  ASSERT_FALSE(root_group.has_value());
  EXPECT_EQ(root_group.error(),
            ServiceError(ServiceError::ParentKindViolation{"group", std::nullopt}));

  // Read before the orphan insert further down, so just the two refusals are counted. Their
  // node_id is empty because no node came into being.
  auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "orrelwick.hierarchy_mutation_failed");
  EXPECT_EQ(events[0].level, toolkit::Level::Warn);
  EXPECT_EQ(field_text(events[0], "op"), "move_rejected_parent_kind");
  EXPECT_EQ(field_text(events[0], "fields"), "node_id= kind=page reason=parent_kind_violation");
  EXPECT_EQ(field_text(events[1], "fields"), "node_id= kind=group reason=parent_kind_violation");

  // A parent id that names no node passes the trigger and trips the foreign key.
  auto orphan = try_insert(NodeKind::Page, std::string(36, 'x'), "P");
  ASSERT_FALSE(orphan.has_value());
  const auto* violation = orphan.error().get_if<ServiceError::ConstraintViolation>();
  ASSERT_NE(violation, nullptr) << orphan.error();
  // The extended code is the primary code 19 plus 3 times 256, which makes 787.
  EXPECT_EQ(violation->extended_code, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
}

TEST_F(HierarchyTest, SuccessfulInsertEmitsNodeInserted) {
  toolkit::CaptureLogEvents capture;
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  const Node group = insert(NodeKind::Group, root.id, "G");
  auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "orrelwick.hierarchy_mutation");
  EXPECT_EQ(events[0].level, toolkit::Level::Info);
  EXPECT_EQ(field_text(events[0], "op"), "node_inserted");
  // A root has no parent, and its parent_id is logged as empty text; the field is not left out.
  EXPECT_EQ(field_text(events[0], "fields"), "node_id=" + root.id + " kind=notebook parent_id=");
  EXPECT_EQ(field_text(events[1], "fields"),
            "node_id=" + group.id + " kind=group parent_id=" + root.id);
}

// The search for an archived ancestor has a fixed depth, and this test pins both sides of that
// limit.
TEST_F(HierarchyTest, ArchivedAncestryIsFoundUpToSixtyFourStepsAboveTheParent) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  // chain[0] is directly under the root; chain[i] under chain[i - 1].
  std::vector<Node> chain;
  std::string parent = root.id;
  for (int i = 0; i < 67; ++i) {
    chain.push_back(insert(NodeKind::Group, parent, "g" + std::to_string(i)));
    parent = chain.back().id;
  }
  const auto set_archived = [&](const Node& node, int flag) {
    exec("UPDATE nodes SET is_archived = " + std::to_string(flag) + " WHERE id = '" + node.id +
         "'");
  };

  // An archived grandparent refuses the insert and names the parent.
  set_archived(chain[1], 1);
  {
    toolkit::CaptureLogEvents capture;
    auto refused = try_insert(NodeKind::Page, chain[2].id, "P");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ServiceError(ServiceError::NodeIsArchived{chain[2].id}));
    auto events = audit_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "orrelwick.hierarchy_mutation_failed");
    // The op is the same as for a successful insert, so here it is the target that marks the
    // failure.
    EXPECT_EQ(field_text(events[0], "op"), "node_inserted");
    EXPECT_EQ(field_text(events[0], "fields"),
              "node_id=" + chain[2].id + " kind=<archived> reason=node_is_archived");
  }
  // Without this reset the limit check would fail: chain[1] is 64 steps above chain[65] and would
  // still be found from there.
  set_archived(chain[1], 0);

  // chain[0] is 64 steps above chain[64] and 65 above chain[65].
  set_archived(chain[0], 1);
  auto at_limit = try_insert(NodeKind::Page, chain[64].id, "P");
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error(), ServiceError(ServiceError::NodeIsArchived{chain[64].id}));
  EXPECT_TRUE(try_insert(NodeKind::Page, chain[65].id, "P").has_value());

  // The archived parent itself counts.
  EXPECT_FALSE(try_insert(NodeKind::Page, chain[0].id, "P").has_value());
}

// A sibling that exists elsewhere and one that does not exist at all are refused for the same
// reason.
TEST_F(HierarchyTest, SiblingMustBeUnderTheSameParent) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  const Node g1 = insert(NodeKind::Group, root.id, "G1");
  const Node g2 = insert(NodeKind::Group, root.id, "G2");
  const Node p1 = insert(NodeKind::Page, g1.id, "P1");
  EXPECT_EQ(invalid_reason(try_insert(NodeKind::Page, g2.id, "X", Placement::after(p1.id))),
            "sibling_id_not_under_parent");
  EXPECT_EQ(invalid_reason(try_insert(NodeKind::Page, g2.id, "X", Placement::before("nope"))),
            "sibling_id_not_under_parent");
  // A root sibling is looked up among the roots.
  EXPECT_EQ(invalid_reason(
                try_insert(NodeKind::Notebook, std::nullopt, "Book 2", Placement::after(g1.id))),
            "sibling_id_not_under_parent");
  // The refused "Book 2" left nothing behind, so the root at "80" is still the last one and the
  // new key is the same as for an append.
  EXPECT_EQ(insert(NodeKind::Notebook, std::nullopt, "Book 2", Placement::after(root.id)).position,
            "c080");
}

TEST_F(HierarchyTest, ReadOnlyConnectionRefusesBeforeTouchingTheDatabase) {
  connection_->set_read_only(true);
  auto refused = try_insert(NodeKind::Notebook, std::nullopt, "Book");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ServiceError(ServiceError::ReadOnlyBundle{}));
  // The name is checked first.
  EXPECT_EQ(invalid_reason(try_insert(NodeKind::Notebook, std::nullopt, "")), "name_empty");
  // Writing is allowed again before the listing, which then proves that neither refused insert
  // stored a row.
  connection_->set_read_only(false);
  auto roots = list_children(*connection_, std::nullopt);
  ASSERT_TRUE(roots.has_value());
  EXPECT_TRUE(roots->empty());
}

TEST_F(HierarchyTest, PositionCollisionsAreRetriedFourTimes) {
  const Node root = insert(NodeKind::Notebook, std::nullopt, "Book");
  // Another writer takes every key this host computes, just before its insert lands.
  exec(
      "CREATE TEMP TRIGGER steal_position BEFORE INSERT ON nodes WHEN NEW.name = 'contested' "
      "BEGIN INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
      "VALUES (lower(hex(randomblob(18))), NEW.kind, NEW.parent_id, 'thief', NEW.position, "
      "unixepoch(), unixepoch()); END");

  auto refused = try_insert(NodeKind::Page, root.id, "contested");
  ASSERT_FALSE(refused.has_value());
  // The error names the parent whose children collided and carries the count 4.
  EXPECT_EQ(refused.error(), ServiceError(ServiceError::PositionCollisionUnresolvable{root.id, 4}));

  // Nothing of the failed attempts stays behind.
  auto children = list_children(*connection_, std::string_view(root.id));
  ASSERT_TRUE(children.has_value());
  EXPECT_TRUE(children->empty());
}

}  // namespace
}  // namespace orrelwick::svc_file
